#ifndef STOPDORV_PLAYERS_HPP
#define STOPDORV_PLAYERS_HPP

#include <alsa/asoundlib.h>
#include <sys/types.h>

// What the ALSA sequencer clients named "aplaymidi" are connected to, found
// before they are stopped: once one has gone, nothing tells any more where
// it played. As many as the kernel has; what memory cannot hold is noted.
struct players {
    struct aplaymidi {
        int client = -1;
        pid_t pid = 0;
        bool unsignalled = false; // the caller may not signal it
        bool stayed = false;      // still in the sequencer after the wait for it
    };
    struct fed_port {
        int player = -1; // index into player[]
        int client = -1;
        int port = -1;
        bool held = false; // subscribed to by the command's own port
    };
    snd_seq_t *sequencer = nullptr; // open from the look to the silence
    int own_client = -1;            // the command's client and port, subscribed to each
    int own_port = -1;              // fed port (-1: none), which holds its device open
    bool out_of_memory = false;     // a player or a port could not be held
    bool unopened = false;          // an aplaymidi is listed, but the sequencer would not open
    long long kill_began_ns = 0;    // when the look ended, and the kill began
    int player_count = 0, player_room = 0;
    aplaymidi *player = nullptr;
    int feed_count = 0, feed_room = 0;
    fed_port *feed = nullptr;
};

// Finds every aplaymidi client and the ports that it plays to, and
// subscribes a port of the command's own to each of them, so that a MIDI
// interface's output stays open when the players' subscriptions go. Costs
// one read of /proc/asound/seq/clients; libasound is loaded only when that
// names an aplaymidi client, and where it cannot be, or the sequencer not
// opened, that is noted: nothing then tells what the players fed. Prints
// nothing.
void find_players(players *found);

// Closes the sequencer that find_players() opened, and with it the
// command's subscriptions, and frees what it noted.
void forget_players(players *found);

// The first feed in `found` of the port that feed `f` goes to.
int first_feed(const players *found, int f);

#endif
