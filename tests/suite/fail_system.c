/* Preloaded into the command by a test: system() fails as glibc's does when
 * it cannot wait for the shell, without running anything. */
#include <errno.h>
#include <stdlib.h>

int system(const char *command)
{
    (void)command;
    errno = ECHILD;
    return -1;
}
