// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "play_action.hpp"

int main(int /*argc*/, char ** /*argv*/)
{
    // An ignored SIGCHLD survives exec, and with it the kernel reaps the shell
    // before system() can collect it: a stop that worked would report failure.
    (void)signal(SIGCHLD, SIG_DFL);

    send_play_action();

    // A fixed command line, nothing from outside: running it is the job.
    const int status = system("killall aplaymidi DORV"); // NOLINT(cert-env33-c)
    if (status == -1)
        return 255;
    // 128 + n, as shells report it: the same whether the shell forked killall
    // or became it, and clear of killall's own exit codes.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    // killall exits 1 when a name matched no process it could signal: with
    // nothing left running under that name, the stop has still done its job.
    const int code = WEXITSTATUS(status);
    return code == 1 ? 0 : code;
}
