#ifndef STOPDORV_SILENCE_HPP
#define STOPDORV_SILENCE_HPP

#include <sys/types.h>

// What an ALSA sequencer client named "aplaymidi" is connected to, found
// before it is stopped: once it has gone, nothing tells any more where it
// played. Kept in fixed arrays: aplaymidi plays to a handful of ports.
struct players {
    void *seq; // the sequencer, open from the look to the silence
    int count;
    struct {
        int client;
        pid_t pid;
    } player[32];
    int feeds;
    struct {
        int player; // index into player[]
        int client;
        int port;
    } feed[128];
};

// Finds every aplaymidi client and the ports that it plays to. Costs one
// read of /proc/asound/seq/clients; libasound is loaded only when that
// names an aplaymidi client. Prints nothing.
void find_players(players *found);

// Waits, briefly, for the players that the caller could signal to end, then
// silences every port that they fed and that no player still running feeds:
// sustain pedal off (CC 64 = 0), All Notes Off (CC 123), then All Sound Off
// (CC 120), on all 16 channels. False if a port that an ended player fed
// refused that, though its client is still there, or a player that the
// caller could signal did not end. Closes the sequencer.
bool silence_players(players *found);

#endif
