#include "starters.hpp"
#include "clock.hpp"
#include "make_room.hpp"
#include "proc_file.hpp"
#include "unit_name.hpp"
#include "unit_restart.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The children of `pid` as its main thread's children file lists them, with
// a space before each: " 12 34 ". Null where it cannot be read whole.
static char *read_children(pid_t pid)
{
    char path[48];
    static char list[4096];
    (void)snprintf(path, sizeof path, "%d/task/%d/children", static_cast<int>(pid),
                   static_cast<int>(pid));
    list[0] = ' ';
    const ssize_t size = read_text(proc_dir(), path, list + 1, sizeof list - 1);
    return size < 0 || static_cast<size_t>(size) == sizeof list - 2 ? nullptr : list;
}

// Whether the process `pid`, whose stat line is `line`, reads its terminal
// on its standard input, as an interactive shell does. Where /proc will not
// show another user's descriptors, it is taken to.
static bool reads_terminal(pid_t pid, const stat_line &line)
{
    char path[32];
    (void)snprintf(path, sizeof path, "%d/fd/0", static_cast<int>(pid));
    struct stat input = {};
    const int proc = proc_dir();
    if (proc == -1)
        return false;
    if (fstatat(proc, path, &input, 0) == -1)
        return errno == EACCES || errno == EPERM;
    // The kernel's own encoding of the terminal's device number.
    const auto tty = static_cast<unsigned int>(line.tty);
    return S_ISCHR(input.st_mode) && major(input.st_rdev) == ((tty >> 8) & 0xfff) &&
           minor(input.st_rdev) == ((tty & 0xff) | ((tty >> 12) & 0xfff00));
}

// Whether the parent `up` of `child` starts no other: the kill stops it
// too, or a manager starts its processes for its units alone (restarted or
// not as the unit says, which is asked of it), or it is an interactive
// shell, which reads its terminal and runs each command as a job of its
// own: its own process group, in the shell's session. A program that
// starts each player in a session of its own is no shell.
static bool starts_no_other(const stat_line &child, pid_t up, const stat_line &parent)
{
    return strcmp(parent.name, "aplaymidi") == 0 || strcmp(parent.name, "DORV") == 0 ||
           strcmp(parent.name, "systemd") == 0 ||
           (child.session == parent.session && child.group != parent.group && parent.tty != 0 &&
            reads_terminal(up, parent));
}

static bool named_one_of(const char *name, const char *const *names)
{
    for (; *names != nullptr; ++names) {
        if (strcmp(name, *names) == 0)
            return true;
    }
    return false;
}

// Whether `pid`, named `name`, ends when the one command that it runs ends,
// so that what started it is the starter to judge: a program that runs a
// command and waits for it (timeout, sudo), or a shell given one simple
// command with -c, which has nothing to do after it. Those that exec the
// command (nice, env, setpriv) are never a parent.
static bool ends_with_its_command(pid_t pid, const char *name)
{
    static const char *const runners[] = {
        "timeout", "sudo",   "su",   "runuser", "doas",  "pkexec", "flock", "time",    "setsid",
        "nice",    "ionice", "chrt", "taskset", "nohup", "stdbuf", "env",   "setpriv", nullptr};
    static const char *const shells[] = {"sh",  "dash", "bash", "ash",
                                         "ksh", "mksh", "zsh",  nullptr};
    if (named_one_of(name, runners))
        return true;
    if (!named_one_of(name, shells))
        return false;
    // "sh\0-c\0aplaymidi song.mid\0", options before -c allowed: "-ec".
    char path[32];
    static char arguments[4096];
    (void)snprintf(path, sizeof path, "%d/cmdline", static_cast<int>(pid));
    const ssize_t size = read_text(proc_dir(), path, arguments, sizeof arguments);
    if (size <= 0 || static_cast<size_t>(size) == sizeof arguments - 1)
        return false;
    const char *end = arguments + size;
    const char *command = nullptr;
    for (const char *at = arguments + strlen(arguments) + 1;
         command == nullptr && at < end && at[0] == '-' && strcmp(at, "--") != 0;
         at += strlen(at) + 1) {
        if (at[1] != '-' && strchr(at, 'c') != nullptr)
            command = at + strlen(at) + 1;
    }
    if (command == nullptr || command >= end || strpbrk(command, ";&|\n()`") != nullptr)
        return false;
    // Nor a loop or a condition, which need a list, but may be on one line.
    static const char *const compound[] = {"while",  "until", "for", "if",   "case",
                                           "select", "{",     "!",   nullptr};
    char first[8] = {};
    (void)sscanf(command, " %7s", first);
    return !named_one_of(first, compound);
}

// The systemd service that `pid` is in, and whose manager runs it, as its
// cgroup names them. Valid until the next call.
static const char *read_service(pid_t pid, uid_t *user)
{
    char path[32];
    // Room for cgroup v1's line a controller, each with a path that may
    // hold two names of 255 bytes.
    static char cgroup[16384];
    (void)snprintf(path, sizeof path, "%d/cgroup", static_cast<int>(pid));
    if (read_text(proc_dir(), path, cgroup, sizeof cgroup) <= 0)
        return nullptr;
    return cgroup_service(cgroup, user);
}

void note_unit(starters *noted, uid_t user, const char *name)
{
    for (int s = 0; s < noted->service_count; ++s) {
        if (noted->services[s].user == user && strcmp(noted->services[s].name, name) == 0)
            return;
    }
    if (strlen(name) >= sizeof noted->services[0].name ||
        !make_room(noted->services, noted->service_room, noted->service_count)) {
        noted->untold = true;
        return;
    }
    starters::service &service = noted->services[noted->service_count++];
    service.user = user;
    (void)snprintf(service.name, sizeof service.name, "%s", name);
}

// Notes what started the process whose stat line is `child`: its parent,
// or, through the wrappers that end with it, the first ancestor that does
// not, unless that starts no other.
static void note_starter(stat_line child, starters *noted)
{
    stat_line parent = {};
    pid_t up = child.parent;
    for (int depth = 0;; ++depth) {
        if (up <= 1)
            return;
        if (depth == 64 || !read_stat(up, &parent)) {
            noted->untold = true;
            return;
        }
        if (starts_no_other(child, up, parent))
            return;
        for (int s = 0; s < noted->count; ++s) {
            if (noted->list[s].pid == up)
                return;
        }
        if (!ends_with_its_command(up, parent.name))
            break;
        child = parent;
        up = parent.parent;
    }
    if (!make_room(noted->list, noted->room, noted->count)) {
        noted->untold = true;
        return;
    }
    const char *children = read_children(up);
    char *kept = children == nullptr ? nullptr : strdup(children);
    if (kept == nullptr) {
        noted->untold = true;
        return;
    }
    noted->list[noted->count++] = {up, parent.started, kept};
}

void begin_starters(starters *noted)
{
    *noted = starters{};
    noted->looked_ns = now_ns();
}

void note_starters(starters *noted, pid_t pid)
{
    // One of another user's plays on, and the status says so already.
    stat_line player = {};
    if (!may_signal(pid) || !read_stat(pid, &player))
        return;
    uid_t user = system_manager;
    if (const char *service = read_service(pid, &user))
        note_unit(noted, user, service);
    note_starter(player, noted);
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
            return gone();
        if (line.started != starter.started || line.state == 'Z')
            return true;
        // A starter that has just gone has no children file.
        const char *children = read_children(starter.pid);
        if (children == nullptr)
            return !read_stat(starter.pid, &line) && gone();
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
        ended =
            unit_restarts(noted->services[s].user, noted->services[s].name, noted->looked_ns) == 0;
    for (int s = 0; s < noted->count; ++s)
        free(noted->list[s].children);
    free(noted->list);
    free(noted->services);
    noted->list = nullptr;
    noted->services = nullptr;
    noted->count = noted->room = noted->service_count = noted->service_room = 0;
    return ended;
}
