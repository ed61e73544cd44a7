/* Runs one command with its output on /dev/null and prints its wall time in
 * microseconds. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char **argv)
{
    posix_spawn_file_actions_t quiet;
    struct timespec a, b;
    pid_t pid;
    int status;

    if (argc < 2)
        return 2;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    /* Read only once the file actions are ready, so that their setup stays out of the time. */
    clock_gettime(CLOCK_MONOTONIC, &a);
    /* posix_spawn() does not search PATH, so argv[1] must be the path of the program. */
    if (posix_spawn(&pid, argv[1], &quiet, NULL, argv + 1, environ) != 0 ||
        waitpid(pid, &status, 0) != pid)
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* The nanosecond difference may be negative: 1 s and -999500000 ns give 1000000 - 999500,
       printed as 500.0. */
    printf("%.1f\n", (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3);
    return 0;
}
