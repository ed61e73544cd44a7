/*
 * Both functions walk a sequencer list by a cursor that the caller passes in, a client number or
 * an index, so nothing is kept between calls.
 */
#include "seq_lists.hpp"
#include "asound.hpp"

#include <string.h>

int next_aplaymidi(snd_seq_t *sequencer, int after, pid_t *pid)
{
    snd_seq_client_info_t *client = nullptr;
    ASOUND_ALLOCA(&client, snd_seq_client_info);
    asound.snd_seq_client_info_set_client(client, after);
    // Each query overwrites `client` with the next higher client found, which is where the
    // following query starts from.
    while (asound.snd_seq_query_next_client(sequencer, client) >= 0) {
        if (strcmp(asound.snd_seq_client_info_get_name(client), "aplaymidi") == 0) {
            *pid = asound.snd_seq_client_info_get_pid(client);
            return asound.snd_seq_client_info_get_client(client);
        }
    }
    return -1;
}

bool port_reader(snd_seq_t *sequencer, snd_seq_addr_t port, int index, snd_seq_addr_t *reader)
{
    snd_seq_query_subscribe_t *readers = nullptr;
    ASOUND_ALLOCA(&readers, snd_seq_query_subscribe);
    asound.snd_seq_query_subscribe_set_root(readers, &port);
    asound.snd_seq_query_subscribe_set_type(readers, SND_SEQ_QUERY_SUBS_READ);
    asound.snd_seq_query_subscribe_set_index(readers, index);
    // An index past the last reader fails like any other error, so either ends the caller's walk.
    if (asound.snd_seq_query_port_subscribers(sequencer, readers) < 0)
        return false;
    *reader = *asound.snd_seq_query_subscribe_get_addr(readers);
    return true;
}
