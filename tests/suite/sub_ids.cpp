/*
 * Puts the calling process into a user namespace of its own as root, with a block of further ids
 * mapped where the machine allows it. The id files and the PATH are searched first; a helper child
 * then waits on one pipe while this process unshares, runs both mappers when told, and sends back
 * their complaints on another. Where ranges or mappers are missing, or the mappers fail, the
 * caller alone is mapped. The returned text explains a missing block, while error reports that the
 * setup itself failed.
 */
#include "sub_ids.hpp"

#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Range {
    unsigned long start = 0;
    unsigned long count = 0;
};

// The caller's first range in `file` ("owner:start:count", the owner by
// name or number) of at least `wanted` ids, or a range of none. `top` is
// raised to the end of the highest range that the file gives anyone.
Range subordinate(const char *file, const std::string &name, unsigned long wanted,
                  unsigned long &top)
{
    // A file that cannot be opened yields no lines, and so a range of none.
    std::ifstream in(file);
    std::string line;
    Range found;
    const std::string number = std::to_string(geteuid());
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string owner, start, count;
        if (!std::getline(fields, owner, ':') || !std::getline(fields, start, ':') ||
            !std::getline(fields, count))
            continue;
        char *end_start = nullptr, *end_count = nullptr;
        const unsigned long s = std::strtoul(start.c_str(), &end_start, 10);
        const unsigned long c = std::strtoul(count.c_str(), &end_count, 10);
        // strtoul leaves its end pointer on a null for an empty field too, so emptiness needs its
        // own test. Trailing text, such as a fourth field, makes the line be skipped.
        if (start.empty() || count.empty() || *end_start != '\0' || *end_count != '\0')
            continue;
        // Done before the owner is looked at, since a proposed block must clear other users'
        // ranges too: 100000:65536 raises top to 165536.
        top = std::max(top, s + c);
        if (found.count == 0 && (owner == name || owner == number) && c >= wanted)
            found = {s, c};
    }
    return found;
}

// The program `name` on the PATH, or "".
std::string on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    // Empty PATH entries, which a shell takes as the current directory, are passed over.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (std::string file = dir + "/" + name; !dir.empty() && access(file.c_str(), X_OK) == 0)
            return file;
    return "";
}

// Runs `argv` and gives whether it exited 0.
bool run(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (const auto &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // execv does not search the PATH, so the first word must be a path. If it fails, _exit keeps
    // the child from returning into the caller's code.
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Maps the caller alone, as root, as an unprivileged process may map
// itself; the user map may already have been written by newuidmap.
bool map_self(uid_t uid, gid_t gid)
{
    // A user map can be written only once. It reads as empty until then, so text here means that
    // newuidmap succeeded before newgidmap failed.
    std::ifstream current("/proc/self/uid_map");
    std::string mapped;
    current >> mapped;
    const std::string uid_map = "0 " + std::to_string(uid) + " 1";
    const std::string gid_map = "0 " + std::to_string(gid) + " 1";
    // The order matters: the kernel lets an unprivileged process write its gid_map only after
    // setgroups has been denied.
    return write_text("/proc/self/setgroups", "deny") &&
           (!mapped.empty() || write_text("/proc/self/uid_map", uid_map.c_str())) &&
           write_text("/proc/self/gid_map", gid_map.c_str());
}

} // namespace

// Check error first: when a pipe, the fork or unshare fails, the returned text can be "" although
// nothing was mapped.
std::string enter_user_namespace(unsigned first, unsigned count, std::string &error)
{
    // Read before unshare: in a new namespace without maps, these calls give the overflow id
    // instead of the caller's.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const passwd *pw = getpwuid(uid);
    const std::string name = pw != nullptr ? pw->pw_name : std::to_string(uid);

    // Both files raise the same top, so one proposed line fits either. With no ranges at all it
    // proposes 100000.
    unsigned long top = 100000;
    const Range users = subordinate("/etc/subuid", name, count, top);
    const Range groups = subordinate("/etc/subgid", name, count, top);
    const std::string newuidmap = on_path("newuidmap");
    const std::string newgidmap = on_path("newgidmap");
    std::string missing;
    if (users.count == 0 || groups.count == 0) {
        // A block past every other, of useradd's size.
        const std::string line = name + ":" + std::to_string(top) + ":65536";
        missing = "no subordinate ids of " + std::to_string(count) + " or more for " + name +
                  ": add the line '" + line + "' to " +
                  (users.count == 0 && groups.count == 0 ? "/etc/subuid and to /etc/subgid"
                   : users.count == 0                    ? "/etc/subuid"
                                                         : "/etc/subgid");
    } else if (newuidmap.empty() || newgidmap.empty()) {
        missing = "no newuidmap and newgidmap to map the subordinate ids (apt install uidmap)";
    }

    // The mappers write this process's maps from outside its namespace, so
    // a child started before it is made runs them once told to; what they
    // say comes back on a pipe.
    const pid_t self = getpid();
    int go[2] = {-1, -1}, said[2] = {-1, -1};
    pid_t helper = -1;
    if (missing.empty()) {
        // Close-on-exec keeps the pipe ends out of the mappers; the copy that dup2 makes on
        // standard error stays open for them.
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0)
            return error = why("pipe"), missing;
        const auto id = [](unsigned long n) { return std::to_string(n); };
        // After the process id come triples of inside id, outside id and length. With first 1,
        // count 65535 and a range from 100000, id 0 is the caller, 1 is 100000 and 65535 is
        // 165534. Since 0 is taken, first must be at least 1.
        const std::vector<std::string> map_users{newuidmap, id(self),        "0",      id(uid), "1",
                                                 id(first), id(users.start), id(count)};
        const std::vector<std::string> map_groups{
            newgidmap, id(self), "0", id(gid), "1", id(first), id(groups.start), id(count)};
        helper = fork();
        if (helper < 0)
            return error = why("fork"), missing;
        if (helper == 0) {
            // While the child held this write end itself, its read could never see end of file if
            // the parent died.
            close(go[1]);
            close(said[0]);
            char byte;
            if (dup2(said[1], 2) < 0 || read(go[0], &byte, 1) != 1)
                _exit(1);
            _exit(run(map_users) && run(map_groups) ? 0 : 1);
        }
        close(go[0]);
        // Otherwise the read loop below would wait for ever on this process's own write end.
        close(said[1]);
    }

    if (unshare(CLONE_NEWUSER) != 0) {
        error = why("unshare");
        if (helper > 0) {
            // The helper is still waiting for its byte, so it is ended and reaped here.
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
        return missing;
    }
    if (helper > 0) {
        // The byte's value is not looked at; its arrival says that the namespace now exists.
        const bool told = write(go[1], "", 1) == 1;
        close(go[1]);
        std::string message;
        char buf[512];
        // Read to the end before waitpid, so that a long message cannot fill the pipe and block
        // the helper.
        for (ssize_t n; (n = read(said[0], buf, sizeof buf)) > 0;)
            message.append(buf, static_cast<size_t>(n));
        close(said[0]);
        int status = 0;
        const bool mapped = told && waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
                            WEXITSTATUS(status) == 0;
        if (mapped)
            return "";
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        missing = "newuidmap and newgidmap could not map the subordinate ids of " + name +
                  (message.empty() ? "" : ": " + message);
    }
    // Reached with missing set in every case, so even a successful fallback tells the caller why
    // the block is absent.
    if (!map_self(uid, gid))
        error = why("user namespace id map");
    return missing;
}
