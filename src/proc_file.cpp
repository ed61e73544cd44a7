/*
 * Reads small files of /proc with a single read() each and parses a process's name and stat line.
 * read_name() and read_stat() build a path from the PID, read it under the descriptor that
 * proc_dir() shares, and hand the text to a parser. The reason for a failure travels in errno, so
 * gone() has to be asked straight after the failed call, before another call overwrites it.
 */
#include "proc_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t read_text(int dir, const char *path, char *buf, size_t size)
{
    buf[0] = '\0';
    // No directory to read under: proc_dir() found no /proc.
    if (dir < 0 && dir != AT_FDCWD) {
        errno = EBADF;
        return -1;
    }
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    const ssize_t got = read(fd, buf, size - 1);
    const int error = errno;
    (void)close(fd);
    buf[got > 0 ? got : 0] = '\0';
    // close() may change errno, so the read's own error is put back for gone().
    errno = error;
    return got;
}

int proc_dir()
{
    static int proc = -1;
    // A failed open leaves -1 here, so the next call tries again.
    if (proc == -1)
        proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return proc;
}

bool gone()
{
    return errno == ENOENT || errno == ESRCH;
}

bool may_signal(pid_t pid)
{
    // Signal 0 delivers nothing: kill() only checks existence and permission.
    return pid > 0 && (kill(pid, 0) == 0 || errno == ESRCH);
}

void parse_name(const char *text, char (&name)[16])
{
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        --length;
    if (length > sizeof name - 1)
        length = sizeof name - 1;
    memcpy(name, text, length);
    name[length] = '\0';
}

bool read_name(pid_t pid, char (&name)[16])
{
    char path[32];
    char comm[64];
    (void)snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
    if (read_text(proc_dir(), path, comm, sizeof comm) == -1)
        return false;
    parse_name(comm, name);
    return true;
}

bool parse_stat(const char *text, stat_line *line)
{
    // "pid (name) state ppid pgrp session tty_nr" and 15 more numbers, the
    // 20th field the thread count and the 22nd the start time.
    const char *open = strchr(text, '(');
    const char *close = strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0')
        return false;
    const size_t length = static_cast<size_t>(close - open - 1);
    // A 20-byte name keeps 15 bytes, leaving the last for the NUL.
    const size_t kept = length < sizeof line->name ? length : sizeof line->name - 1;
    memcpy(line->name, open + 1, kept);
    line->name[kept] = '\0';
    line->state = close[2];
    // field[0] is the line's 4th field, so field[16] is the 20th and field[18] the 22nd.
    long long field[19] = {};
    const char *from = close + 3;
    for (long long &value : field) {
        char *end = nullptr;
        value = strtoll(from, &end, 10);
        if (end == from)
            return false;
        from = end;
    }
    line->parent = static_cast<pid_t>(field[0]);
    line->group = static_cast<pid_t>(field[1]);
    line->session = static_cast<pid_t>(field[2]);
    line->tty = static_cast<int>(field[3]);
    line->threads = static_cast<long>(field[16]);
    line->started = static_cast<unsigned long long>(field[18]);
    return true;
}

bool read_stat(pid_t pid, stat_line *line)
{
    char path[32];
    char stat[512];
    (void)snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    if (read_text(proc_dir(), path, stat, sizeof stat) == -1)
        return false;
    // parse_stat() sets no EINVAL for a malformed line, so it is put there first.
    errno = EINVAL;
    return parse_stat(stat, line);
}
