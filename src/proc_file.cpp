#include "proc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

ssize_t read_at(int dir, const char *path, char *buf, size_t size)
{
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    const ssize_t got = read(fd, buf, size);
    (void)close(fd);
    return got;
}
