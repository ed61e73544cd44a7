#ifndef STOPDORV_PROC_FILE_HPP
#define STOPDORV_PROC_FILE_HPP

#include <sys/types.h>

// Reads the file at `path` under the directory open at `dir` (AT_FDCWD for
// an absolute path) into `buf`, of `size` bytes, and ends it with a NUL:
// the bytes read, size - 1 where it may not have fitted, or -1 with errno
// set. Without stdio, which would cost more than the read for each of
// thousands of /proc's files.
ssize_t read_text(int dir, const char *path, char *buf, size_t size);

// /proc, opened at the first call and kept for the run: -1 where it
// cannot be. Names read relative to it cost a fifth less than whole paths.
int proc_dir();

// Whether a failed read of a process's file means only that it has gone.
bool gone();

// Whether the caller may signal the process `pid`, or it has gone: a
// refusal of any kind counts, whether for credentials or by a security
// module. Never for a `pid` of 0 or less, which names no one process.
bool may_signal(pid_t pid);

// The kernel's name of a process, from `text`, what its comm file holds:
// the name and a newline. A kernel worker's names its work too,
// "kworker/1:2-events", past the 15 bytes that a name has: cut there.
void parse_name(const char *text, char (&name)[16]);

// The kernel's name of the process `pid`: false with errno set where it
// cannot be read.
bool read_name(pid_t pid, char (&name)[16]);

// What a process's stat line tells that matters here.
struct stat_line {
    char name[16] = {}; // the kernel's name, at most 15 bytes
    char state = '\0';  // 'R', 'S', 'Z' and so on
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    int tty = 0;                    // the terminal, in the kernel's encoding; 0 for none
    long threads = 0;               // a zombie with more than one runs on
    unsigned long long started = 0; // in clock ticks after boot: a new process may take its number
};

// Reads `text`, a /proc/PID/stat line, into `line`: false where it is not
// one. The name may hold spaces, parentheses and newlines, so it ends at
// the last ')'.
bool parse_stat(const char *text, stat_line *line);

// Reads the stat line of `pid`: false with errno set where it cannot
// (ENOENT or ESRCH where it has gone, EINVAL where the line is not one).
bool read_stat(pid_t pid, stat_line *line);

#endif
