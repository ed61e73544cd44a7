// stopDORV: tell the play-action listener to play, then stop aplaymidi and DORV.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "play_action.hpp"

// Reads the start of the file at `path` under the directory `dir`, without
// stdio, which would cost more than the read for each of thousands of files.
static ssize_t read_at(int dir, const char *path, char *buf, size_t size)
{
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    const ssize_t got = read(fd, buf, size);
    (void)close(fd);
    return got;
}

// Whether the process `pid` of the /proc open at `proc` is an aplaymidi or a
// DORV that is still alive and that the caller may not signal.
static bool unstoppable(int proc, const char *pid)
{
    char *end;
    const long number = strtol(pid, &end, 10);
    if (number <= 0 || *end != '\0')
        return false;
    // Any refusal counts, whether for credentials or by a security module.
    // Asking costs less than reading the name, so it comes first.
    if (kill(static_cast<pid_t>(number), 0) == 0 || errno == ESRCH)
        return false;
    // The kernel's 15-byte process name, which killall compares both names with.
    char path[32];
    char name[16];
    (void)snprintf(path, sizeof path, "%s/comm", pid);
    const ssize_t length = read_at(proc, path, name, sizeof name);
    const bool target = (length == 10 && memcmp(name, "aplaymidi\n", 10) == 0) ||
                        (length == 5 && memcmp(name, "DORV\n", 5) == 0);
    if (!target)
        return false;
    // A zombie has ended, unless only its main thread has and others run on:
    // "pid (name) state" and 16 more fields, then the number of threads.
    char stat[512];
    (void)snprintf(path, sizeof path, "%s/stat", pid);
    const ssize_t size = read_at(proc, path, stat, sizeof stat - 1);
    if (size <= 0)
        return false;
    stat[size] = '\0';
    const char *field = strrchr(stat, ')');
    if (field == nullptr || field[1] != ' ')
        return false;
    const char state = field[2];
    for (int spaces = 0; field != nullptr && spaces < 18; ++spaces)
        field = strchr(field + 1, ' ');
    return state != 'Z' || (field != nullptr && strtol(field + 1, nullptr, 10) > 1);
}

// Whether /proc confirms the stop: it shows the caller itself, so killall saw
// the caller's processes, and no target is left that the caller may not
// signal. Without /proc, or with another PID namespace's, killall found
// nothing to stop, which is no success.
static bool stop_confirmed()
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1)
        return false;
    char self[16];
    const ssize_t length = readlinkat(proc, "self", self, sizeof self - 1);
    if (length <= 0) {
        (void)close(proc);
        return false;
    }
    self[length] = '\0';
    DIR *dir = strtol(self, nullptr, 10) == getpid() ? fdopendir(proc) : nullptr;
    if (dir == nullptr) {
        (void)close(proc);
        return false;
    }
    bool left = false;
    for (const dirent *entry; !left && (entry = readdir(dir)) != nullptr;)
        left = unstoppable(proc, entry->d_name);
    (void)closedir(dir);
    return !left;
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
    // caller may not stop, or a /proc that cannot tell, is not.
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == 1)
        return stop_confirmed() ? 0 : 1;
    return code;
}
