// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV.

#include <stdlib.h>
#include <sys/wait.h>

#include "play_action.hpp"

int main(int, char **)
{
    send_play_action();

    int status = system("killall aplaymidi DORV");
    if (status == -1)
        return 255;
    if (WIFEXITED(status)) {
        // killall exits 1 when a name matched no process it could signal: with
        // nothing left running under that name, the stop has still done its job.
        int code = WEXITSTATUS(status);
        return code == 1 ? 0 : code;
    }
    // Ended by a signal: its number, plus 128 when a core was written.
    return status & 0xff;
}
