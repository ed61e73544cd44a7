// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "play_action.hpp"

// Whether a process named aplaymidi or DORV is left that the caller may not
// signal. Both names fit the kernel's 15-byte process name, which is what
// killall compares them with. A zombie has stopped already.
static bool unstoppable_left()
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool left = false;
    for (const dirent *entry; !left && (entry = readdir(proc)) != nullptr;) {
        char *end;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[32];
        char stat[128] = "";
        (void)snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *file = fopen(path, "re");
        if (file == nullptr)
            continue;
        const bool got = fgets(stat, sizeof stat, file) != nullptr;
        (void)fclose(file);
        // "pid (name) state ...": the name may itself hold ") ".
        const char *name = strchr(stat, '(');
        const char *name_end = strrchr(stat, ')');
        if (!got || name == nullptr || name_end == nullptr || name_end[1] != ' ')
            continue;
        const size_t length = static_cast<size_t>(name_end - ++name);
        const bool target = (length == 9 && strncmp(name, "aplaymidi", 9) == 0) ||
                            (length == 4 && strncmp(name, "DORV", 4) == 0);
        left = target && name_end[2] != 'Z' && kill(static_cast<pid_t>(pid), 0) == -1 &&
               errno == EPERM;
    }
    closedir(proc);
    return left;
}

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
    // killall exits 0 once it has signalled a match of each name, and 1 when
    // a name matched nothing or it was not allowed to signal a match. Either
    // way, nothing left to stop is success; a match left running that the
    // caller may not stop is not.
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == 1)
        return unstoppable_left() ? 1 : 0;
    return code;
}
