#ifndef STOPDORV_PROC_FILE_HPP
#define STOPDORV_PROC_FILE_HPP

#include <sys/types.h>

// Reads the start of the file at `path` under the directory open at `dir`
// (AT_FDCWD for an absolute path): the bytes read, or -1 with errno set.
// Without stdio, which would cost more than the read for each of thousands
// of /proc's files.
ssize_t read_at(int dir, const char *path, char *buf, size_t size);

#endif
