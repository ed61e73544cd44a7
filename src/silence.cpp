#include "silence.hpp"
#include "clock.hpp"
#include "make_room.hpp"
#include "seq_room.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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
static decltype(snd_seq_client_id) *client_id;
static decltype(snd_seq_create_simple_port) *create_simple_port;
static decltype(snd_seq_connect_to) *connect_to;
static decltype(snd_seq_poll_descriptors) *poll_descriptors;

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
                        look_up(alsa, event_output_direct, "snd_seq_event_output_direct") &&
                        look_up(alsa, client_id, "snd_seq_client_id") &&
                        look_up(alsa, create_simple_port, "snd_seq_create_simple_port") &&
                        look_up(alsa, connect_to, "snd_seq_connect_to") &&
                        look_up(alsa, poll_descriptors, "snd_seq_poll_descriptors");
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
    if (port == nullptr || subscribers == nullptr) {
        found->lost = true;
    } else {
        port_info_set_client(port, client);
        port_info_set_port(port, -1);
    }
    while (port != nullptr && subscribers != nullptr && query_next_port(seq, port) >= 0) {
        const snd_seq_addr_t root = {static_cast<unsigned char>(client),
                                     static_cast<unsigned char>(port_info_get_port(port))};
        subscribe_set_root(subscribers, &root);
        // The ports that read from the player's: where it plays.
        subscribe_set_type(subscribers, SND_SEQ_QUERY_SUBS_READ);
        for (int index = 0;; ++index) {
            subscribe_set_index(subscribers, index);
            if (query_port_subscribers(seq, subscribers) < 0)
                break;
            if (!make_room(found->feed, found->feed_room, found->feeds)) {
                found->lost = true;
                break;
            }
            const snd_seq_addr_t *to = subscribe_get_addr(subscribers);
            found->feed[found->feeds++] = {player, to->client, to->port, false};
        }
    }
    free(subscribers);
    free(port);
}

// The first feed of the port that feed `f` goes to.
static int first_feed(const players *found, int f)
{
    int g = 0;
    while (found->feed[g].client != found->feed[f].client ||
           found->feed[g].port != found->feed[f].port)
        ++g;
    return g;
}

// Subscribes a port of the command's own to each fed port. A MIDI
// interface's port (snd-seq-midi) keeps its device open only while someone
// is subscribed: when the players' subscriptions go with them, it closes,
// and refuses what is sent to it directly.
static void hold_feeds(snd_seq_t *seq, players *found)
{
    if (found->feeds == 0)
        return;
    found->own_port =
        create_simple_port(seq, "stopDORV", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                           SND_SEQ_PORT_TYPE_APPLICATION);
    if (found->own_port < 0)
        return;
    for (int f = 0; f < found->feeds; ++f) {
        const int g = first_feed(found, f);
        found->feed[f].held = g < f ? found->feed[g].held
                                    : connect_to(seq, found->own_port, found->feed[f].client,
                                                 found->feed[f].port) >= 0;
    }
}

void find_players(players *found)
{
    memset(found, 0, sizeof *found);
    found->own_port = -1;
    if (!seq_lists_aplaymidi() || !load_alsa())
        return;
    snd_seq_t *seq = nullptr;
    if (seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0)
        return;
    found->seq = seq;
    found->own_client = client_id(seq);
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    if (client == nullptr) {
        found->lost = true;
    } else {
        client_info_set_client(client, -1);
    }
    while (client != nullptr && query_next_client(seq, client) >= 0) {
        if (strcmp(client_info_get_name(client), "aplaymidi") != 0)
            continue;
        if (!make_room(found->player, found->room, found->count)) {
            found->lost = true;
            break;
        }
        found->player[found->count] = {client_info_get_client(client), client_info_get_pid(client),
                                       false, false};
        add_feeds(seq, found, found->count++);
    }
    free(client);
    hold_feeds(seq, found);
    found->looked_ns = now_ns();
}

// Whether the sequencer has the client `number`, named aplaymidi, of the
// process `pid`: a new client may take the number of one gone.
static bool player_there(snd_seq_t *seq, int number, pid_t pid)
{
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    const bool there = client != nullptr && get_any_client_info(seq, number, client) >= 0 &&
                       client_info_get_pid(client) == pid &&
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

// Whether the command's port is still subscribed to `client`:`port`. The
// kernel ends a subscription when either port goes, so a port that has gone
// is never taken for a new one of the same number.
static bool still_held(snd_seq_t *seq, const players *found, int client, int port)
{
    auto *subscribers = static_cast<snd_seq_query_subscribe_t *>(calloc(1, subscribe_sizeof()));
    if (subscribers == nullptr)
        return true;
    const snd_seq_addr_t root = {static_cast<unsigned char>(found->own_client),
                                 static_cast<unsigned char>(found->own_port)};
    subscribe_set_root(subscribers, &root);
    subscribe_set_type(subscribers, SND_SEQ_QUERY_SUBS_READ);
    bool held = false;
    for (int index = 0; !held; ++index) {
        subscribe_set_index(subscribers, index);
        if (query_port_subscribers(seq, subscribers) < 0)
            break;
        const snd_seq_addr_t *to = subscribe_get_addr(subscribers);
        held = to->client == client && to->port == port;
    }
    free(subscribers);
    return held;
}

// How many more events the receivers of the port `to` have room for: its
// client's input pool; or, for a kernel client without one (Midi Through,
// which passes each event on as it comes), the least room of the clients
// that read from the port. -1 where none has a pool to fill.
static int receivers_room(snd_seq_t *seq, const pollfd *sequencer, snd_seq_addr_t to)
{
    const int room = input_room(sequencer, to.client);
    if (room >= 0)
        return room;
    auto *readers = static_cast<snd_seq_query_subscribe_t *>(calloc(1, subscribe_sizeof()));
    if (readers == nullptr)
        return -1;
    subscribe_set_root(readers, &to);
    subscribe_set_type(readers, SND_SEQ_QUERY_SUBS_READ);
    int least = -1;
    for (int index = 0;; ++index) {
        subscribe_set_index(readers, index);
        if (query_port_subscribers(seq, readers) < 0)
            break;
        const int theirs = input_room(sequencer, subscribe_get_addr(readers)->client);
        if (theirs >= 0 && (least < 0 || theirs < least))
            least = theirs;
    }
    free(readers);
    return least;
}

// Sends the port `to` what silences a synth, pedal first and All Sound Off
// last: All Notes Off after it would put the voices that it cut back into
// their release. An event that finds the receiver's input pool full is
// lost, and so is all that the pool holds, so each waits for room; a
// receiver that makes none for a second, or the whole silence's
// `deadline`, gives up. What waits in a pool has been delivered: a synth
// stopped with SIGSTOP takes it when continued.
static bool silence_port(snd_seq_t *seq, const players *found, const pollfd *sequencer,
                         snd_seq_addr_t to, long long deadline)
{
    static const unsigned int controls[] = {64, 123, 120};
    // Room kept for what others send the same client meanwhile.
    const int spare = 4;
    int room = receivers_room(seq, sequencer, to);
    snd_seq_event_t event;
    for (const unsigned int control : controls) {
        for (int channel = 0; channel < 16; ++channel) {
            const long long stalled = now_ns() + 1000000000LL;
            while (room >= 0 && room <= spare) {
                if (now_ns() >= stalled || now_ns() >= deadline)
                    return false;
                pause_ms(1);
                room = receivers_room(seq, sequencer, to);
            }
            snd_seq_ev_clear(&event);
            snd_seq_ev_set_direct(&event);
            if (found->own_port >= 0)
                snd_seq_ev_set_source(&event, found->own_port);
            snd_seq_ev_set_dest(&event, to.client, to.port);
            snd_seq_ev_set_controller(&event, channel, control, 0);
            if (event_output_direct(seq, &event) < 0)
                return false;
            if (room > 0)
                --room;
        }
    }
    return true;
}

// Whether the sequencer has an aplaymidi client that the look did not find.
static bool new_player(snd_seq_t *seq, const players *found)
{
    auto *client = static_cast<snd_seq_client_info_t *>(calloc(1, client_info_sizeof()));
    if (client == nullptr)
        return false;
    client_info_set_client(client, -1);
    bool seen = false;
    while (!seen && query_next_client(seq, client) >= 0) {
        if (strcmp(client_info_get_name(client), "aplaymidi") != 0)
            continue;
        seen = true;
        for (int i = 0; i < found->count && seen; ++i)
            seen = found->player[i].client != client_info_get_client(client) ||
                   found->player[i].pid != client_info_get_pid(client);
    }
    free(client);
    return seen;
}

// Waits up to a second for the players that the caller could signal to
// leave the sequencer, and notes which are still there. A player that the
// caller could signal ends as soon as the kernel has delivered SIGTERM; one
// of another user's, or of another PID namespace (pid 0), plays on, and is
// not waited for. False if one that the caller could signal is still there.
static bool wait_for_players(snd_seq_t *seq, players *found)
{
    bool ended = true;
    const long long deadline = now_ns() + 1000000000LL;
    for (int i = 0; i < found->count; ++i) {
        players::aplaymidi &player = found->player[i];
        player.others = player.pid <= 0 || (kill(player.pid, 0) == -1 && errno != ESRCH);
        while (!player.others && player_there(seq, player.client, player.pid) &&
               now_ns() < deadline)
            pause_ms(1);
        player.there = player_there(seq, player.client, player.pid);
        ended = ended && (player.others || !player.there);
    }
    return ended;
}

// Whether the port of feed `f` is to be left alone: another of its feeds
// came first, or another user's player still feeds it. One that the caller
// signalled but that is still there (stopped, or deaf to SIGTERM) is
// silenced all the same: the first SIGCONT ends it.
static bool left_alone(const players *found, int f)
{
    const players::fed_port &feed = found->feed[f];
    bool alone = first_feed(found, f) < f;
    for (int g = f; g < found->feeds && !alone; ++g) {
        const players::aplaymidi &player = found->player[found->feed[g].player];
        alone = found->feed[g].client == feed.client && found->feed[g].port == feed.port &&
                player.others && player.there;
    }
    return alone;
}

// Silences each fed port that is not left alone, within 5 s in all. False if
// one that is still there did not take it.
static bool silence_feeds(snd_seq_t *seq, const players *found)
{
    pollfd sequencer = {-1, 0, 0};
    if (poll_descriptors(seq, &sequencer, 1, POLLOUT) != 1)
        sequencer.fd = -1;
    const long long give_up = now_ns() + 5000000000LL;
    bool silenced = true;
    for (int f = 0; f < found->feeds; ++f) {
        const players::fed_port &feed = found->feed[f];
        // A port whose client has gone makes no more sound: a port that was
        // held and is no longer has gone, though its number be taken again.
        if (left_alone(found, f) || (feed.held && !still_held(seq, found, feed.client, feed.port)))
            continue;
        const snd_seq_addr_t to = {static_cast<unsigned char>(feed.client),
                                   static_cast<unsigned char>(feed.port)};
        if (!silence_port(seq, found, &sequencer, to, give_up) &&
            (feed.held ? still_held(seq, found, feed.client, feed.port)
                       : client_exists(seq, feed.client)))
            silenced = false;
    }
    return silenced;
}

// Whether an aplaymidi that the look did not find comes within `watch` ns,
// where a player that it found has gone: a loop, or a restart, is one
// program start away from the end of the one it follows.
static bool played_again(snd_seq_t *seq, const players *found, long long watch)
{
    bool any_gone = false;
    for (int i = 0; i < found->count; ++i)
        any_gone = any_gone || !found->player[i].there;
    const long long watched = now_ns() + watch;
    while (any_gone) {
        if (new_player(seq, found))
            return true;
        if (now_ns() >= watched)
            break;
        pause_ms(5);
    }
    return false;
}

bool silence_players(players *found)
{
    auto *seq = static_cast<snd_seq_t *>(found->seq);
    if (seq == nullptr)
        return true;
    // The kill took two program starts, the shell's and killall's: a player
    // started again takes one, and on a slow board its start, libasound's
    // and the sequencer's open take a tenth of a second or more. So the
    // watch for one lasts as long as the kill took, 250 ms at least and 1 s
    // at the most.
    long long watch = now_ns() - found->looked_ns;
    watch = watch < 250000000LL ? 250000000LL : watch > 1000000000LL ? 1000000000LL : watch;
    bool silenced = !found->lost;
    silenced = wait_for_players(seq, found) && silenced;
    silenced = silence_feeds(seq, found) && silenced;
    silenced = silenced && !played_again(seq, found, watch);
    (void)seq_close(seq);
    found->seq = nullptr;
    free(found->feed);
    free(found->player);
    found->feed = nullptr;
    found->player = nullptr;
    return silenced;
}
