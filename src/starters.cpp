#include "starters.hpp"
#include "clock.hpp"
#include "make_room.hpp"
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
    char name[16] = {};
    char state = '\0';
    pid_t parent = 0;
    pid_t group = 0;
    int tty = 0;
    unsigned long long started = 0;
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
    // From the state on, each field a number: the fields 4 to 22.
    line->state = close[1] == ' ' ? close[2] : '\0';
    unsigned long long field[19] = {};
    const char *from = close + 3;
    for (unsigned long long &value : field) {
        char *end = nullptr;
        value = strtoull(from, &end, 10);
        if (end == from)
            return false;
        from = end;
    }
    line->parent = static_cast<pid_t>(field[0]);
    line->group = static_cast<pid_t>(field[1]);
    line->tty = static_cast<int>(field[3]);
    line->started = field[18];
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

// The systemd service that `pid` is in, from the path of its cgroup:
// "0::/system.slice/show.service" (cgroup v2; v1 names the same path after
// "name=systemd:"), or a user's, below their manager's own service:
// ".../user@1000.service/app.slice/show.service". False for none: a
// session's scope, or a cgroup namespace of its own, is no service.
static bool read_service(pid_t pid, starters::service *service)
{
    char path[32];
    char cgroup[2048];
    (void)snprintf(path, sizeof path, "/proc/%d/cgroup", static_cast<int>(pid));
    const ssize_t size = read_at(AT_FDCWD, path, cgroup, sizeof cgroup - 1);
    if (size <= 0)
        return false;
    cgroup[size] = '\0';
    char *line = strncmp(cgroup, "0::", 3) == 0 ? cgroup : strstr(cgroup, "\n0::");
    if (line == nullptr)
        line = strstr(cgroup, ":name=systemd:");
    if (line == nullptr || (line = strstr(line, ":/")) == nullptr)
        return false;
    line[strcspn(line, "\n")] = '\0';
    service->user = system_manager;
    for (char *rest = line + 2, *part; (part = strsep(&rest, "/")) != nullptr;) {
        const size_t length = strlen(part);
        char *end = nullptr;
        const unsigned long user = strncmp(part, "user@", 5) == 0 ? strtoul(part + 5, &end, 10) : 0;
        if (end != nullptr && end != part + 5 && strcmp(end, ".service") == 0) {
            service->user = static_cast<uid_t>(user);
        } else if (length > 8 && strcmp(part + length - 8, ".service") == 0 &&
                   length < sizeof service->name) {
            memcpy(service->name, part, length + 1);
            return true;
        }
    }
    return false;
}

// Notes the service that the player `pid` is in, once.
static void note_service(pid_t pid, starters *noted)
{
    starters::service service = {};
    if (!read_service(pid, &service))
        return;
    for (int s = 0; s < noted->service_count; ++s) {
        if (noted->services[s].user == service.user &&
            strcmp(noted->services[s].name, service.name) == 0)
            return;
    }
    if (!make_room(noted->services, noted->service_room, noted->service_count)) {
        noted->untold = true;
        return;
    }
    noted->services[noted->service_count++] = service;
}

void note_starters(const players *found, starters *noted)
{
    *noted = starters{};
    for (int i = 0; i < found->player_count; ++i) {
        // One of another user's plays on, and the status says so already.
        const pid_t pid = found->player[i].pid;
        stat_line player = {};
        stat_line parent = {};
        if (pid <= 0 || kill(pid, 0) == -1 || !read_stat(pid, &player))
            continue;
        note_service(pid, noted);
        if (player.parent <= 1)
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
        if (!make_room(noted->list, noted->room, noted->count)) {
            noted->untold = true;
            break;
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

// Whether `children` names a process that was not a child of `starter`
// before the kill.
static bool new_child(const starters::starter &starter, const char *children)
{
    char *end = nullptr;
    for (const char *at = children;; at = end) {
        const long pid = strtol(at, &end, 10);
        if (end == at)
            return false;
        char listed[24];
        (void)snprintf(listed, sizeof listed, " %ld ", pid);
        if (strstr(starter.children, listed) == nullptr)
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

// Waits until `starter` has ended, up to `deadline`: false where it has
// started another program first, or is still there then.
static bool starter_ended(const starters::starter &starter, long long deadline)
{
    for (;;) {
        stat_line line = {};
        if (!read_stat(starter.pid, &line))
            return errno == ENOENT || errno == ESRCH;
        if (line.started != starter.started || line.state == 'Z')
            return true;
        // A starter that has just gone has no children file.
        const char *children = read_children(starter.pid);
        if (children == nullptr)
            return !read_stat(starter.pid, &line) && (errno == ENOENT || errno == ESRCH);
        if (new_child(starter, children) || now_ns() >= deadline)
            return false;
        pause_ms(1);
    }
}

bool starters_ended(starters *noted)
{
    bool ended = !noted->untold;
    const long long deadline = now_ns() + 1000000000LL;
    for (int s = 0; s < noted->count && ended; ++s) {
        const starters::starter &starter = noted->list[s];
        ended = waits_on_us(starter.pid, starter.started) || starter_ended(starter, deadline);
    }
    for (int s = 0; s < noted->service_count && ended; ++s)
        ended = unit_restarts(noted->services[s].user, noted->services[s].name) == 0;
    for (int s = 0; s < noted->count; ++s)
        free(noted->list[s].children);
    free(noted->list);
    free(noted->services);
    noted->list = nullptr;
    noted->services = nullptr;
    noted->count = noted->room = noted->service_count = noted->service_room = 0;
    return ended;
}
