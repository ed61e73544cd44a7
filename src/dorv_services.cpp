#include "dorv_services.hpp"
#include "proc_file.hpp"
#include "unit_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static bool ends_with(const char *name, const char *end)
{
    const size_t length = strlen(name);
    const size_t end_length = strlen(end);
    return length > end_length && strcmp(name + length - end_length, end) == 0;
}

// Whether the cgroup `name` in the directory open at `dir` lists a DORV
// that the caller may signal among its processes.
static bool holds_dorv(int dir, const char *name)
{
    char path[300];
    static char procs[8192];
    (void)snprintf(path, sizeof path, "%s/cgroup.procs", name);
    const ssize_t size = read_text(dir, path, procs, sizeof procs);
    if (size <= 0)
        return false;
    char *end = nullptr;
    for (const char *at = procs;; at = end) {
        const long pid = strtol(at, &end, 10);
        if (end == at)
            return false;
        // Asking costs less than reading the name; one that refuses is left
        // running, and the status says so already.
        char comm[16];
        if (pid <= INT_MAX && may_signal(static_cast<pid_t>(pid)) &&
            read_name(static_cast<pid_t>(pid), comm) && strcmp(comm, "DORV") == 0)
            return true;
    }
}

// The directory `name` in the one that `dir` reads, open: null where it
// cannot be.
static DIR *open_below(DIR *dir, const char *name)
{
    const int at = dirfd(dir);
    const int fd = at < 0 ? -1 : openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *below = fd == -1 ? nullptr : fdopendir(fd);
    if (below == nullptr && fd != -1)
        (void)close(fd);
    return below;
}

// Walks the slices below `root` (system.slice, user.slice), into users'
// managers, and notes each service that holds a DORV. A stack of open
// directories, as deep as slices nest, with each level's user, whose
// manager runs the services below it.
static void walk(const char *root, starters *noted)
{
    const int most = 12;
    DIR *open_at[most];
    uid_t user_at[most];
    int depth = 0;
    open_at[0] = opendir(root);
    user_at[0] = system_manager;
    if (open_at[0] == nullptr)
        return;
    while (depth >= 0) {
        const dirent *entry = readdir(open_at[depth]);
        if (entry == nullptr) {
            (void)closedir(open_at[depth--]);
            continue;
        }
        const char *name = entry->d_name;
        if (entry->d_type != DT_DIR || name[0] == '.')
            continue;
        uid_t user = user_at[depth];
        const bool manager = user_manager(name, &user);
        const char *service = manager ? nullptr : service_named(name);
        if (service != nullptr && holds_dorv(dirfd(open_at[depth]), name))
            note_unit(noted, user, service);
        DIR *below = (manager || ends_with(name, ".slice")) && depth + 1 < most
                         ? open_below(open_at[depth], name)
                         : nullptr;
        if (below != nullptr) {
            open_at[++depth] = below;
            user_at[depth] = user;
        }
    }
}

void note_dorv_services(starters *noted)
{
    // cgroup v2, or the tree that systemd keeps in cgroup v1's "name=systemd"
    // hierarchy where the machine boots with both.
    static const char *const roots[][2] = {
        {"/sys/fs/cgroup/system.slice", "/sys/fs/cgroup/systemd/system.slice"},
        {"/sys/fs/cgroup/user.slice", "/sys/fs/cgroup/systemd/user.slice"},
    };
    for (const auto &root : roots)
        walk(access(root[0], F_OK) == 0 ? root[0] : root[1], noted);
}
