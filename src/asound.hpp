#ifndef STOPDORV_ASOUND_HPP
#define STOPDORV_ASOUND_HPP

#include <alloca.h>
#include <alsa/asoundlib.h>
#include <string.h>

// libasound's functions that the command calls, one a line, by the
// library's own names.
#define ASOUND_FUNCTIONS(F)                                                                        \
    F(snd_lib_error_set_handler)                                                                   \
    F(snd_seq_open)                                                                                \
    F(snd_seq_close)                                                                               \
    F(snd_seq_client_id)                                                                           \
    F(snd_seq_client_info_sizeof)                                                                  \
    F(snd_seq_client_info_set_client)                                                              \
    F(snd_seq_client_info_get_client)                                                              \
    F(snd_seq_client_info_get_name)                                                                \
    F(snd_seq_client_info_get_pid)                                                                 \
    F(snd_seq_query_next_client)                                                                   \
    F(snd_seq_get_any_client_info)                                                                 \
    F(snd_seq_port_info_sizeof)                                                                    \
    F(snd_seq_port_info_set_client)                                                                \
    F(snd_seq_port_info_set_port)                                                                  \
    F(snd_seq_port_info_get_port)                                                                  \
    F(snd_seq_query_next_port)                                                                     \
    F(snd_seq_query_subscribe_sizeof)                                                              \
    F(snd_seq_query_subscribe_set_root)                                                            \
    F(snd_seq_query_subscribe_set_type)                                                            \
    F(snd_seq_query_subscribe_set_index)                                                           \
    F(snd_seq_query_subscribe_get_addr)                                                            \
    F(snd_seq_query_port_subscribers)                                                              \
    F(snd_seq_create_simple_port)                                                                  \
    F(snd_seq_connect_to)                                                                          \
    F(snd_seq_event_output_direct)                                                                 \
    F(snd_seq_poll_descriptors)

// Those functions, once load_asound() has looked them up: asound.snd_seq_open(...).
struct asound_functions {
#define ASOUND_DECLARE(name) decltype(::name) *name; // NOLINT(bugprone-macro-parentheses)
    ASOUND_FUNCTIONS(ASOUND_DECLARE)
#undef ASOUND_DECLARE
};
extern asound_functions asound;

// Loads libasound and looks up its functions, with its error messages off:
// false where it cannot. Linked outright, the library would cost every run
// its start-up, though most runs find no aplaymidi to ask about.
bool load_asound();

// Points `ptr` at one of libasound's info structs (`kind`, say
// snd_seq_client_info), zeroed on the stack, as the library's own
// snd_seq_..._alloca macros do, through the loaded library.
#define ASOUND_ALLOCA(ptr, kind)                                                                   \
    do {                                                                                           \
        *(ptr) = static_cast<kind##_t *>(alloca(asound.kind##_sizeof()));                          \
        memset(*(ptr), 0, asound.kind##_sizeof());                                                 \
    } while (0)

#endif
