#include "confirm.hpp"
#include "proc_file.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether a failed read of a process's file means only that it has gone.
static bool gone()
{
    return errno == ENOENT || errno == ESRCH;
}

// What one entry of /proc tells about the stop.
enum class Seen {
    nothing, // no process, or one that the caller may signal, or one gone
    other,   // one that the caller may not signal, named by /proc: no target left
    left,    // an aplaymidi or DORV left running that the caller may not signal
    unknown, // one that the caller may not signal, nor tell what it is
};

// Looks at the process `pid` of the /proc open at `proc`.
static Seen look_at(int proc, const char *pid)
{
    char *end;
    const long number = strtol(pid, &end, 10);
    if (number <= 0 || *end != '\0')
        return Seen::nothing;
    // Any refusal counts, whether for credentials or by a security module.
    // Asking costs less than reading the name, so it comes first.
    if (kill(static_cast<pid_t>(number), 0) == 0 || errno == ESRCH)
        return Seen::nothing;
    // The kernel's 15-byte process name, which killall compares both names
    // with. A /proc mounted hidepid=noaccess lists it but will not tell it.
    // A process's number has at most a dozen digits: the name is not cut.
    char path[32];
    char name[16];
    (void)snprintf(path, sizeof path, "%.16s/comm", pid);
    const ssize_t length = read_at(proc, path, name, sizeof name);
    if (length == -1)
        return gone() ? Seen::nothing : Seen::unknown;
    const bool target = (length == 10 && memcmp(name, "aplaymidi\n", 10) == 0) ||
                        (length == 5 && memcmp(name, "DORV\n", 5) == 0);
    if (!target)
        return Seen::other;
    // A zombie has ended, unless only its main thread has and others run on:
    // "pid (name) state" and 16 more fields, then the number of threads.
    char stat[512];
    (void)snprintf(path, sizeof path, "%.16s/stat", pid);
    const ssize_t size = read_at(proc, path, stat, sizeof stat - 1);
    if (size <= 0)
        return size == -1 && gone() ? Seen::other : Seen::unknown;
    stat[size] = '\0';
    const char *field = strrchr(stat, ')');
    if (field == nullptr || field[1] != ' ')
        return Seen::unknown;
    const char state = field[2];
    for (int spaces = 0; field != nullptr && spaces < 18; ++spaces)
        field = strchr(field + 1, ' ');
    const bool running = state != 'Z' || (field != nullptr && strtol(field + 1, nullptr, 10) > 1);
    return running ? Seen::left : Seen::other;
}

// Whether /proc gives the process `pid` an owner other than the caller, whose
// processes alone a hidepid=invisible or ptraceable mount would show it.
static bool owned_by_other(int proc, const char *pid)
{
    struct stat owner = {};
    return fstatat(proc, pid, &owner, 0) == 0 && owner.st_uid != geteuid();
}

// Whether the caller may trace any process, which /proc then shows it
// whatever its hidepid= says.
static bool may_trace_any()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0;
}

// Whether the caller is in the machine's own user namespace, the one that
// maps every id onto itself. In any other, the kernel judges a capability
// or a group against each process's own namespace, in the machine's
// numbers: neither then proves that /proc shows the caller everything.
static bool in_machine_user_namespace(int proc)
{
    // Its one line: "0 0 4294967295", the fields padded with spaces.
    char map[64];
    const ssize_t length = read_at(proc, "self/uid_map", map, sizeof map - 1);
    map[length > 0 ? length : 0] = '\0';
    char *end = map;
    const unsigned long inside = strtoul(end, &end, 10);
    const unsigned long outside = strtoul(end, &end, 10);
    const unsigned long count = strtoul(end, &end, 10);
    return length > 0 && inside == 0 && outside == 0 && count == 4294967295UL && *end == '\n';
}

// Whether `gid` is one of the caller's groups.
static bool in_group(gid_t gid)
{
    // Room for as many as a process may have, in memory that is not touched
    // beyond what getgroups() fills.
    static gid_t groups[NGROUPS_MAX];
    const int count = getgroups(NGROUPS_MAX, groups);
    bool found = getegid() == gid;
    for (int i = 0; !found && i < count; ++i)
        found = groups[i] == gid;
    return found;
}

// Whether the hidepid= and gid= options of the /proc mount in `options`
// (as in mountinfo: "rw,hidepid=invisible,gid=42") let the caller see every
// process. noaccess lists every one, and the look names those it hides;
// invisible leaves out what the caller may not trace, unless it is in the
// gid= group (root's by default), which only the machine's user namespace
// can tell (`proc` is asked); ptraceable does so for everyone.
static bool options_show_all(char *options, int proc)
{
    const char *hidepid = "off";
    gid_t gid = 0;
    for (char *rest = options, *option; (option = strsep(&rest, ",\n")) != nullptr;) {
        if (strncmp(option, "hidepid=", 8) == 0)
            hidepid = option + 8;
        else if (strncmp(option, "gid=", 4) == 0)
            gid = static_cast<gid_t>(strtoul(option + 4, nullptr, 10));
    }
    if (strcmp(hidepid, "off") == 0 || strcmp(hidepid, "0") == 0 ||
        strcmp(hidepid, "noaccess") == 0 || strcmp(hidepid, "1") == 0)
        return true;
    return (strcmp(hidepid, "invisible") == 0 || strcmp(hidepid, "2") == 0) && in_group(gid) &&
           in_machine_user_namespace(proc);
}

// The file at `path` under the /proc open at `proc`, to be read by line.
static FILE *open_in(int proc, const char *path)
{
    const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    FILE *file = fd == -1 ? nullptr : fdopen(fd, "r");
    if (file == nullptr && fd != -1)
        (void)close(fd);
    return file;
}

// Whether the /proc open at `proc` lists every process to the caller, as its
// mount's options say in the caller's mountinfo. Only asked when nothing
// cheaper has told: reading mountinfo costs tens of microseconds, as much as
// asking kill() about dozens of processes.
static bool shows_all(int proc)
{
    if (may_trace_any() && in_machine_user_namespace(proc))
        return true;
    // The mount that `proc` lies on, from the "mnt_id:" line of its fdinfo;
    // then that mount's line in mountinfo:
    // "id parent major:minor root point options [tags] - type source super".
    char path[32];
    char fdinfo[256];
    (void)snprintf(path, sizeof path, "self/fdinfo/%d", proc);
    const ssize_t length = read_at(proc, path, fdinfo, sizeof fdinfo - 1);
    fdinfo[length > 0 ? length : 0] = '\0';
    const char *field = strstr(fdinfo, "\nmnt_id:");
    const unsigned long long id = field == nullptr ? 0 : strtoull(field + 8, nullptr, 10);
    FILE *file = id == 0 ? nullptr : open_in(proc, "self/mountinfo");
    char *line = nullptr;
    size_t size = 0;
    bool all = false;
    while (file != nullptr && getline(&line, &size, file) != -1) {
        char *super = strstr(line, " - proc ");
        if (strtoull(line, nullptr, 10) != id || super == nullptr)
            continue;
        super = strchr(super + 8, ' ');
        all = super != nullptr && options_show_all(super + 1, proc);
        break;
    }
    free(line);
    if (file != nullptr)
        (void)fclose(file);
    return all;
}

bool stop_confirmed()
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1)
        return false;
    char self[16];
    const ssize_t length = readlinkat(proc, "self", self, sizeof self - 1);
    if (length <= 0) {
        (void)close(proc);
        return false;
    }
    self[length] = '\0';
    DIR *dir = strtol(self, nullptr, 10) == getpid() ? fdopendir(proc) : nullptr;
    if (dir == nullptr) {
        (void)close(proc);
        return false;
    }
    // A /proc that names another user's process to the caller hides none:
    // with hidepid=invisible or ptraceable it lists only the caller's own.
    // Only where it named none is its mount asked.
    bool others_named = false;
    Seen seen = Seen::nothing;
    for (const dirent *entry; (entry = readdir(dir)) != nullptr;) {
        seen = look_at(proc, entry->d_name);
        if (seen == Seen::left || seen == Seen::unknown)
            break;
        if (seen == Seen::other && !others_named)
            others_named = owned_by_other(proc, entry->d_name);
    }
    const bool confirmed =
        seen != Seen::left && seen != Seen::unknown && (others_named || shows_all(proc));
    (void)closedir(dir);
    return confirmed;
}
