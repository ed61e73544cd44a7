/* Stands in for aplaymidi, DORV and their look-alikes: it runs under whatever
 * name it was started by, says so with one byte on standard output, and then
 * waits until a signal ends it. */
#include <unistd.h>

int main(void)
{
    if (write(STDOUT_FILENO, "", 1) != 1)
        return 1;
    for (;;)
        pause();
}
