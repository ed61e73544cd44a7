#include "players.hpp"
#include "asound.hpp"
#include "clock.hpp"
#include "make_room.hpp"
#include "seq_lists.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// Notes the ports that the player `player` of `found` plays to: those
// subscribed to read from any of its ports.
static void add_feeds(players *found, int player)
{
    snd_seq_port_info_t *port = nullptr;
    ASOUND_ALLOCA(&port, snd_seq_port_info);
    const int client = found->player[player].client;
    asound.snd_seq_port_info_set_client(port, client);
    asound.snd_seq_port_info_set_port(port, -1);
    while (asound.snd_seq_query_next_port(found->sequencer, port) >= 0) {
        const snd_seq_addr_t from = {
            static_cast<unsigned char>(client),
            static_cast<unsigned char>(asound.snd_seq_port_info_get_port(port))};
        snd_seq_addr_t to = {};
        for (int index = 0; port_reader(found->sequencer, from, index, &to); ++index) {
            if (!make_room(found->feed, found->feed_room, found->feed_count)) {
                found->out_of_memory = true;
                break;
            }
            found->feed[found->feed_count++] = {player, to.client, to.port, false};
        }
    }
}

int first_feed(const players *found, int f)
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
static void hold_feeds(players *found)
{
    if (found->feed_count == 0)
        return;
    found->own_port = asound.snd_seq_create_simple_port(
        found->sequencer, "stopDORV", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_APPLICATION);
    if (found->own_port < 0)
        return;
    for (int f = 0; f < found->feed_count; ++f) {
        const int g = first_feed(found, f);
        players::fed_port &feed = found->feed[f];
        feed.held = g < f ? found->feed[g].held
                          : asound.snd_seq_connect_to(found->sequencer, found->own_port,
                                                      feed.client, feed.port) >= 0;
    }
}

void find_players(players *found)
{
    *found = players{};
    if (!seq_lists_aplaymidi())
        return;
    if (!load_asound() || asound.snd_seq_open(&found->sequencer, "default", SND_SEQ_OPEN_OUTPUT,
                                              SND_SEQ_NONBLOCK) < 0) {
        found->sequencer = nullptr;
        found->unopened = true;
        return;
    }
    found->own_client = asound.snd_seq_client_id(found->sequencer);
    pid_t pid = 0;
    for (int client = -1; (client = next_aplaymidi(found->sequencer, client, &pid)) >= 0;) {
        if (!make_room(found->player, found->player_room, found->player_count)) {
            found->out_of_memory = true;
            break;
        }
        found->player[found->player_count] = {client, pid, false, false};
        add_feeds(found, found->player_count++);
    }
    hold_feeds(found);
    found->kill_began_ns = now_ns();
}

void forget_players(players *found)
{
    if (found->sequencer != nullptr)
        (void)asound.snd_seq_close(found->sequencer);
    free(found->feed);
    free(found->player);
    *found = players{};
}
