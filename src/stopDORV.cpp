// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV.

#include <stdlib.h>
#include <sys/wait.h>

#include "play_action.hpp"

int main(int /*argc*/, char ** /*argv*/)
{
    send_play_action();

    // A fixed command line, nothing from outside: running it is the job.
    int status = system("killall aplaymidi DORV"); // NOLINT(cert-env33-c)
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
