// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV,
// and silence what aplaymidi played to.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "confirm.hpp"
#include "dorv_services.hpp"
#include "play_action.hpp"
#include "players.hpp"
#include "silence.hpp"
#include "starters.hpp"

int main(int /*argc*/, char ** /*argv*/)
{
    // An ignored SIGCHLD survives exec, and with it the kernel reaps the shell
    // before system() can collect it: a stop that worked would report failure.
    (void)signal(SIGCHLD, SIG_DFL);

    send_play_action();

    // Where each aplaymidi plays can be asked only while it runs: its notes
    // are left sounding when it ends, and are silenced after the kill.
    players found{};
    find_players(&found);
    // And what started each, which may start another once it has ended; and
    // the services that a DORV runs in, which systemd may start again.
    starters started{};
    begin_starters(&started);
    for (int i = 0; i < found.player_count; ++i)
        note_starters(&started, found.player[i].pid);
    note_dorv_services(&started);

    // A fixed command line, nothing from outside: running it is the job.
    const int status = system("killall aplaymidi DORV"); // NOLINT(cert-env33-c)
    const bool silenced = silence_players(&found);
    forget_players(&found);
    const bool ended = starters_ended(&started);
    if (status == -1)
        return 255;
    // 128 + n, as shells report it: the same whether the shell forked killall
    // or became it, and clear of killall's own exit codes.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    // killall exits 0 once it has signalled a match of each name, and 1 when
    // a name matched nothing or it was not allowed to signal a match. Either
    // way, nothing left to stop is success; a match left running that the
    // caller may not stop, or a /proc that cannot tell, is not; nor is a
    // synth left sounding that an ended aplaymidi played to, nor a script
    // that goes on to play again.
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == 1)
        return stop_confirmed() && silenced && ended ? 0 : 1;
    return code;
}
