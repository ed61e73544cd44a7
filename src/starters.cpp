#include "starters.hpp"
#include "clock.hpp"
#include "proc_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// What /proc/PID/stat tells of a process that matters here.
struct stat_line {
    char name[16];
    char state;
    pid_t parent;
    pid_t group;
    int tty;
    unsigned long long started;
};

// Reads the stat line of `pid`: false with errno set where it cannot.
static bool read_stat(pid_t pid, stat_line *line)
{
    char path[32];
    char stat[512];
    (void)snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const ssize_t size = read_at(AT_FDCWD, path, stat, sizeof stat - 1);
    if (size <= 0)
        return false;
    stat[size] = '\0';
    // "pid (name) state ppid pgrp session tty_nr", 14 fields, starttime: the
    // name may hold spaces and parentheses, so it ends at the last ')'.
    const char *open = strchr(stat, '(');
    const char *close = strrchr(stat, ')');
    errno = EINVAL;
    if (open == nullptr || close == nullptr || close < open)
        return false;
    const size_t length = static_cast<size_t>(close - open - 1);
    const size_t kept = length < sizeof line->name ? length : sizeof line->name - 1;
    memcpy(line->name, open + 1, kept);
    line->name[kept] = '\0';
    int parent = 0;
    int group = 0;
    if (sscanf(close + 1,
               " %c %d %d %*d %d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &line->state, &parent, &group, &line->tty, &line->started) != 5)
        return false;
    line->parent = parent;
    line->group = group;
    return true;
}

// The children of `pid` as its main thread's children file lists them, with
// a space before each: " 12 34 ". Null where it cannot be read whole.
static char *read_children(pid_t pid)
{
    char path[48];
    static char list[4096];
    (void)snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                   static_cast<int>(pid));
    list[0] = ' ';
    const ssize_t size = read_at(AT_FDCWD, path, list + 1, sizeof list - 2);
    if (size < 0 || static_cast<size_t>(size) == sizeof list - 2)
        return nullptr;
    list[size + 1] = '\0';
    return list;
}

// Whether the parent `parent` of the player `player` starts no other: the
// kill stops it too, or a manager starts its processes for its units alone
// (restarted or not as the unit says), or a shell runs the player as a job
// of its own on its terminal, as only an interactive shell does.
static bool starts_no_other(const stat_line &player, const stat_line &parent)
{
    return strcmp(parent.name, "aplaymidi") == 0 || strcmp(parent.name, "DORV") == 0 ||
           strcmp(parent.name, "systemd") == 0 || (player.group != parent.group && parent.tty != 0);
}

void note_starters(const players *found, starters *noted)
{
    memset(noted, 0, sizeof *noted);
    for (int i = 0; i < found->count; ++i) {
        // One of another user's plays on, and the status says so already.
        const pid_t pid = found->player[i].pid;
        stat_line player = {};
        stat_line parent = {};
        if (pid <= 0 || kill(pid, 0) == -1 || !read_stat(pid, &player) || player.parent <= 1)
            continue;
        if (!read_stat(player.parent, &parent)) {
            noted->untold = true;
            continue;
        }
        bool known = starts_no_other(player, parent);
        for (int s = 0; s < noted->count && !known; ++s)
            known = noted->list[s].pid == player.parent;
        if (known)
            continue;
        if (noted->count == noted->room) {
            const int more = noted->room == 0 ? 4 : noted->room * 2;
            auto *grown = static_cast<starters::starter *>(
                realloc(noted->list, sizeof *noted->list * static_cast<size_t>(more)));
            if (grown == nullptr) {
                noted->untold = true;
                break;
            }
            noted->list = grown;
            noted->room = more;
        }
        const char *children = read_children(player.parent);
        char *kept = children == nullptr ? nullptr : strdup(children);
        if (kept == nullptr) {
            noted->untold = true;
            continue;
        }
        noted->list[noted->count++] = {player.parent, parent.started, kept};
    }
}

// Whether `children` names a process that `before` does not.
static bool new_child(const char *before, const char *children)
{
    char *end = nullptr;
    for (const char *at = children;; at = end) {
        const long pid = strtol(at, &end, 10);
        if (end == at)
            return false;
        char listed[24];
        (void)snprintf(listed, sizeof listed, " %ld ", pid);
        if (strstr(before, listed) == nullptr)
            return true;
    }
}

// Whether the process `pid`, started at `started`, is this command's parent
// or one of its ancestors.
static bool waits_on_us(pid_t pid, unsigned long long started)
{
    stat_line line = {};
    for (pid_t up = getppid(); up > 0 && read_stat(up, &line); up = line.parent) {
        if (up == pid && line.started == started)
            return true;
    }
    return false;
}

bool starters_ended(starters *noted)
{
    bool ended = !noted->untold;
    const long long deadline = now_ns() + 1000000000LL;
    for (int s = 0; s < noted->count && ended; ++s) {
        const starters::starter &starter = noted->list[s];
        if (waits_on_us(starter.pid, starter.started))
            continue;
        for (;;) {
            stat_line line = {};
            if (!read_stat(starter.pid, &line)) {
                ended = errno == ENOENT || errno == ESRCH;
                break;
            }
            if (line.started != starter.started || line.state == 'Z')
                break;
            // A starter that has just gone has no children file.
            const char *children = read_children(starter.pid);
            if (children == nullptr) {
                ended = !read_stat(starter.pid, &line) && (errno == ENOENT || errno == ESRCH);
                break;
            }
            if (new_child(starter.children, children) || now_ns() >= deadline) {
                ended = false;
                break;
            }
            pause_ms(1);
        }
    }
    for (int s = 0; s < noted->count; ++s)
        free(noted->list[s].children);
    free(noted->list);
    noted->list = nullptr;
    noted->count = noted->room = 0;
    return ended;
}
