#include "confirm.hpp"
#include "proc_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// What one entry of /proc tells about the stop.
enum class Seen {
    nothing, // no process, or one that the caller may signal, or one gone
    other,   // one that the caller may not signal, named by /proc: no target left
    left,    // an aplaymidi or DORV left running that the caller may not signal
    unknown, // one that the caller may not signal, nor tell what it is
};

// Looks at the process that the entry `pid` of /proc names.
static Seen look_at(const char *pid)
{
    char *end;
    const long number = strtol(pid, &end, 10);
    if (number <= 0 || number > INT_MAX || *end != '\0')
        return Seen::nothing;
    // Asking costs less than reading the name, so it comes first.
    if (may_signal(static_cast<pid_t>(number)))
        return Seen::nothing;
    // The kernel's 15-byte process name, which killall compares both names
    // with. A /proc mounted hidepid=noaccess lists it but will not tell it.
    char name[16];
    if (!read_name(static_cast<pid_t>(number), name))
        return gone() ? Seen::nothing : Seen::unknown;
    if (strcmp(name, "aplaymidi") != 0 && strcmp(name, "DORV") != 0)
        return Seen::other;
    // A zombie has ended, unless only its main thread has and others run on.
    stat_line line;
    if (!read_stat(static_cast<pid_t>(number), &line))
        return gone() ? Seen::other : Seen::unknown;
    return line.state != 'Z' || line.threads > 1 ? Seen::left : Seen::other;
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
    const ssize_t length = read_text(proc, "self/uid_map", map, sizeof map);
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
    (void)read_text(proc, path, fdinfo, sizeof fdinfo);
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
    const int proc = proc_dir();
    if (proc == -1)
        return false;
    char self[16];
    const ssize_t length = readlinkat(proc, "self", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    if (strtol(self, nullptr, 10) != getpid())
        return false;
    // A file of the listing's own: reading a directory moves its offset.
    const int listing = openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing == -1 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing != -1)
            (void)close(listing);
        return false;
    }
    // A /proc that names another user's process to the caller hides none:
    // with hidepid=invisible or ptraceable it lists only the caller's own.
    // Only where it named none is its mount asked.
    bool others_named = false;
    Seen seen = Seen::nothing;
    for (const dirent *entry; (entry = readdir(dir)) != nullptr;) {
        seen = look_at(entry->d_name);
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
