#include "harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Takes the reason from errno, so it must directly follow the call that failed.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    // The child wrote through a duplicate of this descriptor, which shares its offset, so reading
    // would otherwise start at the end of the output.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// A file, unlike a pipe, cannot fill up and block the command, so run_stop may wait first and read
// afterwards. The name goes at once, and the open descriptor keeps the data.
int scratch_file()
{
    std::string name = "/tmp/out-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        fail("mkstemp");
    unlink(name.c_str());
    return fd;
}

} // namespace

pid_t run_pid = getpid();
std::string other_users_missing;
// With run_pid 1234 this is 2000101234. A later change to run_pid does not carry over.
uid_t loner_user = 2000100000 + static_cast<uid_t>(run_pid);
std::string stop_program = STOPDORV_PATH;
std::string stand_in_program = STAND_IN_PATH;
std::string fail_system_library = FAIL_SYSTEM_PATH;
std::string stop_button_program = STOP_BUTTON_PATH;
std::string quoted_button_program = QUOTED_BUTTON_PATH;

// The explicit length keeps the zero bytes, at the first of which the string would otherwise end:
// 13 + 3 for the address, 1 + 3 for the type tag.
const std::string play_action("/actions/play\0\0\0,\0\0\0", 20);

const std::vector<std::string> targets{"aplaymidi", "aplaymidi", "aplaymidi",
                                       "DORV",      "DORV",      "DORV"};
const std::vector<std::string> look_alikes{"DORVx", "xDORV",      "dorv",     "Dorv",
                                           "DORV.", "aplaymidi2", "aplaymid", "APLAYMIDI"};

pid_t start_stop(const Launch &launch, int out, int err)
{
    // argv points into these strings, so the list must be complete before the pointers are taken
    // and must live until exec. With a wrapper, its first word is what execv runs, and that needs
    // a path because execv does not search PATH.
    std::vector<std::string> words = launch.wrapper;
    words.push_back(launch.program);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out < 0 ? null : out, 1) < 0 ||
            dup2(err < 0 ? null : err, 2) < 0)
            _exit(125);
        if (!launch.path.empty())
            setenv("PATH", launch.path.c_str(), 1);
        // LeakSanitizer cannot stop the world under an emulator.
        if (under_emulator())
            add_asan_option("detect_leaks=0");
        if (launch.in_child)
            launch.in_child();
        // Returns only on failure, which a caller then sees as exit code 125. _exit keeps the
        // child from flushing buffers and running exit handlers inherited from the test.
        execv(argv[0], argv.data());
        _exit(125);
    }
    return pid;
}

std::function<void()> as_bin_sh(const std::string &shell)
{
    // Holds its own copy of `shell`, since it runs later, in start_stop's child. Exit code 124
    // tells its failure from start_stop's 125.
    return [shell] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(shell.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
            _exit(124);
    };
}

Result run_stop(const Launch &launch)
{
    int out = scratch_file();
    int err = scratch_file();
    pid_t pid = start_stop(launch, out, err);
    Result run{};
    if (waitpid(pid, &run.status, 0) != pid)
        fail("waitpid");
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

Result run_stop(const std::vector<std::string> &args, const std::string &path)
{
    Launch launch;
    launch.args = args;
    launch.path = path;
    return run_stop(launch);
}

int exit_code(const Result &run)
{
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

std::string scratch_dir()
{
    std::string name = "/tmp/XXXXXX";
    if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0)
        fail("mkdtemp");
    return name;
}

bool other_users_possible()
{
    // Tried in a child because setuid, done as root, cannot be undone, and the test process still
    // needs its privileges.
    pid_t probe = fork();
    if (probe < 0)
        fail("fork");
    if (probe == 0)
        _exit(become(operator_user) ? 0 : 1);
    int status;
    if (waitpid(probe, &status, 0) != probe)
        fail("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool become(uid_t uid)
{
    // The user comes last: after setuid the process may no longer change its groups.
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

pid_t start_stand_in(const std::string &name, uid_t uid, Runs runs)
{
    // The kernel names a process after the file it was started from, so a
    // symbolic link called `name` is enough to give the stand-in that name.
    std::string link = scratch_dir() + "/" + name;
    if (symlink(stand_in_program.c_str(), link.c_str()) != 0)
        fail("symlink");

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // own_user is no real id, so it must never reach become.
        if (dup2(ready[1], 1) < 0 || (uid != own_user && !become(uid)))
            _exit(125);
        const char *how = runs == Runs::headless ? "worker" : runs == Runs::busy ? "busy" : nullptr;
        execl(link.c_str(), name.c_str(), how, static_cast<char *>(nullptr));
        _exit(125);
    }
    // With this end left open, the read below would never see end of file if the child died before
    // writing its byte.
    close(ready[1]);
    char byte;
    ssize_t n = read(ready[0], &byte, 1);
    close(ready[0]);
    if (n != 1)
        throw std::runtime_error("stand-in " + name + " did not start");
    return pid;
}

Named start(const std::vector<std::string> &names, uid_t uid, Runs runs)
{
    Named started;
    for (const auto &name : names)
        started.emplace_back(name, start_stand_in(name, uid, runs));
    return started;
}

void expect_terminated(const Named &stand_ins)
{
    for (const auto &[name, pid] : stand_ins)
        EXPECT_EQ(wait_end_signal(pid), SIGTERM) << name << " [" << pid << "] was not terminated";
}

void expect_spared(const Named &stand_ins)
{
    for (const auto &[name, pid] : stand_ins)
        EXPECT_TRUE(was_spared(pid)) << name << " [" << pid << "] was signalled";
}

void expect_clean_stop(const Result &run, const Named &running, const Named &others)
{
    EXPECT_EQ(exit_code(run), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    expect_terminated(running);
    expect_spared(others);
}

bool skips_fail()
{
    const char *no_skip = std::getenv("STOPDORV_NO_SKIP");
    return no_skip != nullptr && std::strcmp(no_skip, "1") == 0;
}

bool under_emulator()
{
    // Decided when the build was configured (tests/CMakeLists.txt), where the
    // timeouts are set by the same rule.
    return STOPDORV_UNDER_EMULATOR != 0;
}

bool in_machine_user_namespace()
{
    // The starting values make an unreadable map count as false. The machine's own map reads "0 0
    // 4294967295".
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295UL;
}

void add_asan_option(const std::string &option)
{
    const char *options = std::getenv("ASAN_OPTIONS");
    // "a=1" becomes "a=1:detect_leaks=0"; an unset or empty variable becomes the option alone,
    // with no leading colon.
    std::string all = options != nullptr && *options != '\0' ? options + (":" + option) : option;
    setenv("ASAN_OPTIONS", all.c_str(), 1);
}

long peak_memory_kb(const Launch &launch)
{
    pid_t pid = start_stop(launch);
    int status;
    rusage usage{};
    // The usage covers the child and the descendants it waited for; ru_maxrss is the largest
    // single process among them, not their sum.
    if (wait4(pid, &status, 0, &usage) != pid)
        fail("wait4");
    return usage.ru_maxrss;
}

long available_memory_kb()
{
    std::istringstream meminfo(read_file("/proc/meminfo"));
    std::string key;
    long kb = 0;
    // Each round takes a name and its number, and ignore drops the unit. If the field never
    // appears, the result is 0.
    while (meminfo >> key >> kb && key != "MemAvailable:")
        meminfo.ignore(256, '\n');
    return key == "MemAvailable:" ? kb : 0;
}

int wait_end_signal(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) != pid)
        fail("waitpid");
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool was_spared(pid_t pid)
{
    // A child that has already ended stays a zombie until waited for, so its pid cannot have
    // passed to another process.
    kill(pid, SIGKILL);
    return wait_end_signal(pid) == SIGKILL;
}

std::string why(const char *step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

bool write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const auto length = static_cast<ssize_t>(std::strlen(text));
    // Must go out in a single write, as the kernel accepts an id map only once.
    const bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(length)) == length;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool write_id_maps(unsigned inside_uid, unsigned outside_uid, unsigned inside_gid,
                   unsigned outside_gid)
{
    char uid_map[64];
    char gid_map[64];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1", inside_uid, outside_uid);
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1", inside_gid, outside_gid);
    // The order matters: without privileges, the kernel refuses gid_map until setgroups is denied.
    // Mapping 0 onto 1000 writes "0 1000 1".
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", uid_map) && write_text("/proc/self/gid_map", gid_map);
}

void write_script(const std::string &path, const std::string &body)
{
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    if (chmod(path.c_str(), 0755) != 0)
        fail("chmod " + path);
}

std::string fake_killall(const std::string &body)
{
    std::string dir = scratch_dir();
    write_script(dir + "/killall", body);
    return dir;
}

std::string path_with(const std::string &dir)
{
    const char *path = std::getenv("PATH");
    return dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

int listen_play_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5282);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is fixed, so this fails while an earlier socket from here is still open.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        fail("bind 127.0.0.1:5282");
    return fd;
}

std::vector<std::string> drain(int fd)
{
    std::vector<std::string> datagrams;
    char buf[65536];
    // An empty datagram gives 0 and is kept; only an error, such as an empty queue, ends the loop.
    // The buffer exceeds the largest UDP payload, so nothing is cut.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
        datagrams.emplace_back(buf, static_cast<size_t>(n));
    return datagrams;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
