#include "silence.hpp"
#include "asound.hpp"
#include "clock.hpp"
#include "seq_lists.hpp"
#include "seq_pool.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>

// Whether the sequencer has the client `number`, named aplaymidi, of the
// process `pid`: a new client may take the number of one gone.
static bool player_there(snd_seq_t *sequencer, int number, pid_t pid)
{
    snd_seq_client_info_t *client = nullptr;
    ASOUND_ALLOCA(&client, snd_seq_client_info);
    return asound.snd_seq_get_any_client_info(sequencer, number, client) >= 0 &&
           asound.snd_seq_client_info_get_pid(client) == pid &&
           strcmp(asound.snd_seq_client_info_get_name(client), "aplaymidi") == 0;
}

static bool client_exists(snd_seq_t *sequencer, int number)
{
    snd_seq_client_info_t *client = nullptr;
    ASOUND_ALLOCA(&client, snd_seq_client_info);
    return asound.snd_seq_get_any_client_info(sequencer, number, client) >= 0;
}

// Whether the command's port is still subscribed to `client`:`port`. The
// kernel ends a subscription when either port goes, so a port that has gone
// is never taken for a new one of the same number.
static bool still_held(const players *found, int client, int port)
{
    const snd_seq_addr_t own = {static_cast<unsigned char>(found->own_client),
                                static_cast<unsigned char>(found->own_port)};
    snd_seq_addr_t to = {};
    for (int index = 0; port_reader(found->sequencer, own, index, &to); ++index) {
        if (to.client == client && to.port == port)
            return true;
    }
    return false;
}

// How many more events the receivers of the port `to` can take: the free
// space of its client's input pool; or, for a kernel client without one
// (Midi Through, which passes each event on as it comes), the least of the
// clients that read from the port. -1 where none has a pool to fill.
static int receivers_free(snd_seq_t *sequencer, const pollfd *device, snd_seq_addr_t to)
{
    const int free_events = input_free(device, to.client);
    if (free_events >= 0)
        return free_events;
    int least = -1;
    snd_seq_addr_t reader = {};
    for (int index = 0; port_reader(sequencer, to, index, &reader); ++index) {
        const int theirs = input_free(device, reader.client);
        if (theirs >= 0 && (least < 0 || theirs < least))
            least = theirs;
    }
    return least;
}

// Sends the port `to` what silences a synth, pedal first and All Sound Off
// last: All Notes Off after it would put the voices that it cut back into
// their release. An event that finds the receiver's input pool full is
// lost, and so is all that the pool holds, so each waits for space; a
// receiver that makes none for a second, or the whole silence's
// `deadline`, gives up. What waits in a pool has been delivered: a synth
// stopped with SIGSTOP takes it when continued. `device` is the
// sequencer's file, which the kernel is asked about the pools through.
static bool silence_port(const players *found, const pollfd *device, snd_seq_addr_t to,
                         long long deadline)
{
    static const unsigned int controls[] = {64, 123, 120};
    // Space kept for what others send the same client meanwhile.
    const int spare = 4;
    int free_events = receivers_free(found->sequencer, device, to);
    snd_seq_event_t event;
    for (const unsigned int control : controls) {
        for (int channel = 0; channel < 16; ++channel) {
            const long long stalled = now_ns() + 1000000000LL;
            while (free_events >= 0 && free_events <= spare) {
                if (now_ns() >= stalled || now_ns() >= deadline)
                    return false;
                pause_ms(1);
                free_events = receivers_free(found->sequencer, device, to);
            }
            snd_seq_ev_clear(&event);
            snd_seq_ev_set_direct(&event);
            if (found->own_port >= 0)
                snd_seq_ev_set_source(&event, found->own_port);
            snd_seq_ev_set_dest(&event, to.client, to.port);
            snd_seq_ev_set_controller(&event, channel, control, 0);
            if (asound.snd_seq_event_output_direct(found->sequencer, &event) < 0)
                return false;
            if (free_events > 0)
                --free_events;
        }
    }
    return true;
}

// Whether the sequencer has an aplaymidi client that the look did not find.
static bool new_player(const players *found)
{
    pid_t pid = 0;
    for (int client = -1; (client = next_aplaymidi(found->sequencer, client, &pid)) >= 0;) {
        bool known = false;
        for (int i = 0; i < found->player_count && !known; ++i)
            known = found->player[i].client == client && found->player[i].pid == pid;
        if (!known)
            return true;
    }
    return false;
}

// Waits up to a second for the players that the caller could signal to
// leave the sequencer, and notes which are still there. A player that the
// caller could signal ends as soon as the kernel has delivered SIGTERM; one
// of another user's, or of another PID namespace (pid 0), plays on, and is
// not waited for. False if one that the caller could signal is still there.
static bool wait_for_players(players *found)
{
    bool ended = true;
    const long long deadline = now_ns() + 1000000000LL;
    for (int i = 0; i < found->player_count; ++i) {
        players::aplaymidi &player = found->player[i];
        player.unsignalled = player.pid <= 0 || (kill(player.pid, 0) == -1 && errno != ESRCH);
        while (!player.unsignalled && player_there(found->sequencer, player.client, player.pid) &&
               now_ns() < deadline)
            pause_ms(1);
        player.stayed = player_there(found->sequencer, player.client, player.pid);
        ended = ended && (player.unsignalled || !player.stayed);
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
    for (int g = f; g < found->feed_count && !alone; ++g) {
        const players::aplaymidi &player = found->player[found->feed[g].player];
        alone = found->feed[g].client == feed.client && found->feed[g].port == feed.port &&
                player.unsignalled && player.stayed;
    }
    return alone;
}

// Silences each fed port that is not left alone, within 5 s in all. False if
// one that is still there did not take it.
static bool silence_feeds(const players *found)
{
    pollfd device = {-1, 0, 0};
    if (asound.snd_seq_poll_descriptors(found->sequencer, &device, 1, POLLOUT) != 1)
        device.fd = -1;
    const long long give_up = now_ns() + 5000000000LL;
    bool silenced = true;
    for (int f = 0; f < found->feed_count; ++f) {
        const players::fed_port &feed = found->feed[f];
        // A port whose client has gone makes no more sound: a port that was
        // held and is no longer has gone, though its number be taken again.
        if (left_alone(found, f) || (feed.held && !still_held(found, feed.client, feed.port)))
            continue;
        const snd_seq_addr_t to = {static_cast<unsigned char>(feed.client),
                                   static_cast<unsigned char>(feed.port)};
        if (!silence_port(found, &device, to, give_up) &&
            (feed.held ? still_held(found, feed.client, feed.port)
                       : client_exists(found->sequencer, feed.client)))
            silenced = false;
    }
    return silenced;
}

// Whether an aplaymidi that the look did not find comes within `watch` ns,
// where a player that it found has gone: a loop, or a restart, is one
// program start away from the end of the one it follows.
static bool played_again(const players *found, long long watch)
{
    bool any_gone = false;
    for (int i = 0; i < found->player_count; ++i)
        any_gone = any_gone || !found->player[i].stayed;
    const long long watched = now_ns() + watch;
    while (any_gone) {
        if (new_player(found))
            return true;
        if (now_ns() >= watched)
            break;
        pause_ms(5);
    }
    return false;
}

bool silence_players(players *found)
{
    // A player that the sequencer lists may have left its synth sounding.
    if (found->sequencer == nullptr)
        return !found->unopened;
    // The kill took two program starts, the shell's and killall's: a player
    // started again takes one, and on a slow board its start, libasound's
    // and the sequencer's open take a tenth of a second or more. So the
    // watch for one lasts as long as the kill took, 250 ms at least and 1 s
    // at the most.
    long long watch = now_ns() - found->kill_began_ns;
    watch = watch < 250000000LL ? 250000000LL : watch > 1000000000LL ? 1000000000LL : watch;
    bool silenced = !found->out_of_memory;
    silenced = wait_for_players(found) && silenced;
    silenced = silence_feeds(found) && silenced;
    return silenced && !played_again(found, watch);
}
