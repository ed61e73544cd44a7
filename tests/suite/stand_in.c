/* Stands in for aplaymidi, DORV and their look-alikes: it runs under whatever
 * name it was started by, says so with one byte on standard output, and then
 * waits until a signal ends it. Given "worker", its main thread ends and a
 * second thread does the waiting, so that the process shows as a zombie
 * while it still runs; given "busy", it spins instead of waiting. */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

static void *wait_for_signal(void *unused)
{
    (void)unused;
    if (write(STDOUT_FILENO, "", 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    pthread_t thread;
    if (argc < 2)
        wait_for_signal(NULL);
    if (strcmp(argv[1], "busy") == 0) {
        if (write(STDOUT_FILENO, "", 1) != 1)
            return 1;
        for (volatile unsigned long spins = 0;; spins = spins + 1) {
        }
    }
    if (pthread_create(&thread, NULL, wait_for_signal, NULL) != 0)
        return 1;
    pthread_exit(NULL);
}
