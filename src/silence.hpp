#ifndef STOPDORV_SILENCE_HPP
#define STOPDORV_SILENCE_HPP

#include <sys/types.h>

// What the ALSA sequencer clients named "aplaymidi" are connected to, found
// before they are stopped: once one has gone, nothing tells any more where
// it played. As many as the kernel has; what memory cannot hold is noted.
struct players {
    struct aplaymidi {
        int client;
        pid_t pid;
        bool others; // the caller may not signal it
        bool there;  // still in the sequencer after the wait
    };
    struct fed_port {
        int player; // index into player[]
        int client;
        int port;
        bool held; // subscribed to by the command's own port
    };
    void *seq;           // the sequencer, open from the look to the silence
    int own_client;      // the command's client and port, subscribed to each
    int own_port;        // fed port (-1: none), which holds its device open
    bool lost;           // a player or a port could not be held in memory
    long long looked_ns; // when the look ended, and the kill began
    int count, room;
    aplaymidi *player;
    int feeds, feed_room;
    fed_port *feed;
};

// Finds every aplaymidi client and the ports that it plays to, and
// subscribes a port of the command's own to each of them, so that a MIDI
// interface's output stays open when the players' subscriptions go. Costs
// one read of /proc/asound/seq/clients; libasound is loaded only when that
// names an aplaymidi client. Prints nothing.
void find_players(players *found);

// Waits, briefly, for the players that the caller could signal to end, then
// silences every port that they fed and that no player of another user's
// still feeds: sustain pedal off (CC 64 = 0), All Notes Off (CC 123), then
// All Sound Off (CC 120), on all 16 channels, at the pace that each
// receiver takes them (a kernel client, such as Midi Through, at the pace
// of the clients that read from it). Then looks, for as long as the kill
// took and 250 ms at least, for an aplaymidi that it did not find before
// (a loop that started one again).
// False if a port that a player fed did not take the silence though it is
// still there, a player that the caller could signal did not end, an
// aplaymidi plays again, or something could not be held in memory. Closes
// the sequencer, and with it the command's subscriptions.
bool silence_players(players *found);

#endif
