#include "silence.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// libasound's functions, looked up when it is loaded. Linked outright, the
// library would cost every run its start-up, though most runs find no
// aplaymidi to ask about.
static decltype(snd_lib_error_set_handler) *error_set_handler;
static decltype(snd_seq_open) *seq_open;
static decltype(snd_seq_close) *seq_close;
static decltype(snd_seq_client_info_sizeof) *client_info_sizeof;
static decltype(snd_seq_client_info_set_client) *client_info_set_client;
static decltype(snd_seq_client_info_get_client) *client_info_get_client;
static decltype(snd_seq_client_info_get_name) *client_info_get_name;
static decltype(snd_seq_client_info_get_pid) *client_info_get_pid;
static decltype(snd_seq_query_next_client) *query_next_client;
static decltype(snd_seq_get_any_client_info) *get_any_client_info;
static decltype(snd_seq_port_info_sizeof) *port_info_sizeof;
static decltype(snd_seq_port_info_set_client) *port_info_set_client;
static decltype(snd_seq_port_info_set_port) *port_info_set_port;
static decltype(snd_seq_port_info_get_port) *port_info_get_port;
static decltype(snd_seq_query_next_port) *query_next_port;
static decltype(snd_seq_query_subscribe_sizeof) *subscribe_sizeof;
static decltype(snd_seq_query_subscribe_set_root) *subscribe_set_root;
static decltype(snd_seq_query_subscribe_set_type) *subscribe_set_type;
static decltype(snd_seq_query_subscribe_set_index) *subscribe_set_index;
static decltype(snd_seq_query_subscribe_get_addr) *subscribe_get_addr;
static decltype(snd_seq_query_port_subscribers) *query_port_subscribers;
static decltype(snd_seq_event_output_direct) *event_output_direct;

template <typename F> static bool look_up(void *library, F *&function, const char *name)
{
    function = reinterpret_cast<F *>(dlsym(library, name));
    return function != nullptr;
}

// alsa-lib's own messages would be the command's: it prints none. The
// library's handler type is variadic.
static void quiet( // NOLINT(cert-dcl50-cpp)
    const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
    const char * /*fmt*/, ...)
{
}

static bool load_alsa()
{
    void *alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr)
        return false;
    const bool loaded = look_up(alsa, error_set_handler, "snd_lib_error_set_handler") &&
                        look_up(alsa, seq_open, "snd_seq_open") &&
                        look_up(alsa, seq_close, "snd_seq_close") &&
                        look_up(alsa, client_info_sizeof, "snd_seq_client_info_sizeof") &&
                        look_up(alsa, client_info_set_client, "snd_seq_client_info_set_client") &&
                        look_up(alsa, client_info_get_client, "snd_seq_client_info_get_client") &&
                        look_up(alsa, client_info_get_name, "snd_seq_client_info_get_name") &&
                        look_up(alsa, client_info_get_pid, "snd_seq_client_info_get_pid") &&
                        look_up(alsa, query_next_client, "snd_seq_query_next_client") &&
                        look_up(alsa, get_any_client_info, "snd_seq_get_any_client_info") &&
                        look_up(alsa, port_info_sizeof, "snd_seq_port_info_sizeof") &&
                        look_up(alsa, port_info_set_client, "snd_seq_port_info_set_client") &&
                        look_up(alsa, port_info_set_port, "snd_seq_port_info_set_port") &&
                        look_up(alsa, port_info_get_port, "snd_seq_port_info_get_port") &&
                        look_up(alsa, query_next_port, "snd_seq_query_next_port") &&
                        look_up(alsa, subscribe_sizeof, "snd_seq_query_subscribe_sizeof") &&
                        look_up(alsa, subscribe_set_root, "snd_seq_query_subscribe_set_root") &&
                        look_up(alsa, subscribe_set_type, "snd_seq_query_subscribe_set_type") &&
                        look_up(alsa, subscribe_set_index, "snd_seq_query_subscribe_set_index") &&
                        look_up(alsa, subscribe_get_addr, "snd_seq_query_subscribe_get_addr") &&
                        look_up(alsa, query_port_subscribers, "snd_seq_query_port_subscribers") &&
                        look_up(alsa, event_output_direct, "snd_seq_event_output_direct");
    if (loaded)
        (void)error_set_handler(quiet);
    return loaded;
}

// Whether the kernel's list of sequencer clients names an aplaymidi: the
// cheap look that spares libasound to every run without one. No such list,
// no sequencer, and nothing plays through one. Read without stdio, whose
// buffers would cost more than the look.
static bool seq_lists_aplaymidi()
{
    const int clients = open("/proc/asound/seq/clients", O_RDONLY | O_CLOEXEC);
    if (clients == -1)
        return false;
    // A client's line, as against a port's: Client 128 : "aplaymidi" [User]
    static const char client_line[] = ": \"aplaymidi\" [";
    const size_t keep = sizeof client_line - 2;
    static char buffer[4096];
    size_t kept = 0;
    bool listed = false;
    ssize_t got;
    while (!listed && (got = read(clients, buffer + kept, sizeof buffer - kept)) > 0) {
        const size_t size = kept + static_cast<size_t>(got);
        listed = memmem(buffer, size, client_line, sizeof client_line - 1) != nullptr;
        // The end of this piece, which may hold the start of a name.
        kept = size < keep ? size : keep;
        memmove(buffer, buffer + size - kept, kept);
    }
    (void)close(clients);
    return listed;
}

static void add_feeds(snd_seq_t *seq, players *found, int player)
{
    auto *port = static_cast<snd_seq_port_info_t *>(calloc(1, port_info_sizeof()));
    auto *subscribers = static_cast<snd_seq_query_subscribe_t *>(calloc(1, subscribe_sizeof()));
    const int client = found->player[player].client;
    const int most = sizeof found->feed / sizeof found->feed[0];
    if (port != nullptr && subscribers != nullptr) {
        port_info_set_client(port, client);
        port_info_set_port(port, -1);
    }
    while (port != nullptr && subscribers != nullptr && query_next_port(seq, port) >= 0) {
        const snd_seq_addr_t root = {static_cast<unsigned char>(client),
                                     static_cast<unsigned char>(port_info_get_port(port))};
        subscribe_set_root(subscribers, &root);
        // The ports that read from the player's: where it plays.
        subscribe_set_type(subscribers, SND_SEQ_QUERY_SUBS_READ);
        for (int index = 0; found->feeds < most; ++index) {
            subscribe_set_index(subscribers, index);
            if (query_port_subscribers(seq, subscribers) < 0)
                break;
            const snd_seq_addr_t *to = subscribe_get_addr(subscribers);
            found->feed[found->feeds++] = {player, to->client, to->port};
        }
    }
    free(subscribers);
    free(port);
}

void find_players(players *found)
{
    memset(found, 0, sizeof *found);
    if (!seq_lists_aplaymidi() || !load_alsa())
        return;
    snd_seq_t *seq = nullptr;
    if (seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
        return;
    found->seq = seq;
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    if (client == nullptr)
        return;
    client_info_set_client(client, -1);
    const int most = sizeof found->player / sizeof found->player[0];
    while (found->count < most && query_next_client(seq, client) >= 0) {
        if (strcmp(client_info_get_name(client), "aplaymidi") != 0)
            continue;
        found->player[found->count] = {client_info_get_client(client), client_info_get_pid(client)};
        add_feeds(seq, found, found->count++);
    }
    free(client);
}

// Whether the sequencer still has the client of `player`: the same number
// with the same process, since a new client may take the number of one gone.
static bool still_there(snd_seq_t *seq, const players *found, int player)
{
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    const bool there = client != nullptr &&
                       get_any_client_info(seq, found->player[player].client, client) >= 0 &&
                       client_info_get_pid(client) == found->player[player].pid &&
                       strcmp(client_info_get_name(client), "aplaymidi") == 0;
    free(client);
    return there;
}

static bool client_exists(snd_seq_t *seq, int number)
{
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    const bool exists = client == nullptr || get_any_client_info(seq, number, client) >= 0;
    free(client);
    return exists;
}

static long long now_ns()
{
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Sends the port `client`:`port` what silences a synth, pedal first and All
// Sound Off last: All Notes Off after it would put the voices that it cut
// back into their release.
static bool silence_port(snd_seq_t *seq, int client, int port)
{
    static const unsigned int controls[] = {64, 123, 120};
    snd_seq_event_t event;
    for (const unsigned int control : controls) {
        for (int channel = 0; channel < 16; ++channel) {
            snd_seq_ev_clear(&event);
            snd_seq_ev_set_direct(&event);
            snd_seq_ev_set_dest(&event, client, port);
            snd_seq_ev_set_controller(&event, channel, control, 0);
            if (event_output_direct(seq, &event) < 0)
                return false;
        }
    }
    return true;
}

bool silence_players(players *found)
{
    auto *seq = static_cast<snd_seq_t *>(found->seq);
    if (seq == nullptr)
        return true;
    bool silenced = true;
    // A player that the caller could signal ends as soon as the kernel has
    // delivered SIGTERM; one of another user's, or of another PID namespace
    // (pid 0), plays on, and is not waited for.
    bool ended[sizeof found->player / sizeof found->player[0]] = {};
    const long long deadline = now_ns() + 1000000000LL;
    for (int i = 0; i < found->count; ++i) {
        const pid_t pid = found->player[i].pid;
        const bool signalled = pid > 0 && (kill(pid, 0) == 0 || errno == ESRCH);
        while (signalled && still_there(seq, found, i) && now_ns() < deadline) {
            const timespec pause = {0, 1000000};
            (void)nanosleep(&pause, nullptr);
        }
        ended[i] = !still_there(seq, found, i);
        silenced = silenced && (ended[i] || !signalled);
    }
    for (int f = 0; f < found->feeds; ++f) {
        const int client = found->feed[f].client;
        const int port = found->feed[f].port;
        // Each port once, and none that a player left running still feeds.
        bool skip = !ended[found->feed[f].player];
        for (int g = 0; g < found->feeds && !skip; ++g)
            skip = found->feed[g].client == client && found->feed[g].port == port &&
                   (g < f || !ended[found->feed[g].player]);
        // A port whose client has gone with it makes no more sound.
        if (!skip && !silence_port(seq, client, port) && client_exists(seq, client))
            silenced = false;
    }
    (void)seq_close(seq);
    found->seq = nullptr;
    return silenced;
}
