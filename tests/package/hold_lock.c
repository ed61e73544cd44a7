/* Stands in for another program's apt: takes a write lock on FILE as apt
 * takes its locks (fcntl, F_SETLK), says so with a line on standard output,
 * holds it for SECONDS, and ends.
 * usage: hold_lock FILE SECONDS */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    int fd;

    if (argc != 3)
        return 2;
    fd = open(argv[1], O_RDWR | O_CREAT, 0640);
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("holding %s\n", argv[1]);
    fflush(stdout);
    sleep((unsigned)atoi(argv[2]));
    return 0;
}
