// Runs the tests inside private PID, network and mount namespaces, so that the
// command's killall sees only the tests' own processes and port 5282 is theirs,
// with a /tmp of their own that goes away with them, however they end. Each
// test that CTest runs is a process of its own and so gets namespaces of its
// own. Where they cannot be made, the tests are skipped (code 77), never run
// against the machine; with STOPDORV_NO_SKIP=1 that is a failure instead.

#include "harness.hpp"
#include "sub_ids.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

constexpr int skip_code = 77;

// Moves this process into new mount and network namespaces (and a user
// namespace when not root) and a new PID namespace for its next child.
std::string unshare_all()
{
    if (geteuid() != 0) {
        static_assert(service_user == operator_user + 1);
        std::string error;
        other_users_missing = enter_user_namespace(operator_user, 3, error);
        if (!error.empty())
            return error;
        if (other_users_missing.empty())
            loner_user = operator_user + 2;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0)
        return why("unshare");
    return "";
}

// Copies the file open on `from` to `to`, mode 0755 whatever the umask.
std::string copy_program(int from, const std::string &to)
{
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0)
        return why(to.c_str());
    char buf[65536];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0)
        if (write(fd, buf, static_cast<size_t>(n)) != n)
            break;
    bool ok = n == 0 && fchmod(fd, 0755) == 0;
    std::string error = ok ? "" : why(to.c_str());
    close(fd);
    return error;
}

// Makes every mount of this namespace private, so that no mount made here
// reaches another namespace. Where / is no mount point (a chroot, or
// autopkgtest's unshare testbed), that cannot be done for all at once: each
// mount in mountinfo is made private instead, which leaves the mount that
// holds / out of sight. That is safe only in a user namespace other than
// the machine's (a mount namespace made in a less privileged one gets every
// shared mount as a slave, so nothing made in it reaches the machine's).
std::string make_mounts_private()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    if (errno != EINVAL)
        return why("make mounts private");
    if (in_machine_user_namespace())
        return "/ is no mount point, and this is the machine's user namespace";
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        // id, parent, major:minor, root, mount point (octal escapes).
        std::istringstream fields(line);
        std::string skip, point;
        fields >> skip >> skip >> skip >> skip >> point;
        std::string path;
        for (size_t i = 0; i < point.size(); ++i)
            if (point[i] == '\\' && i + 3 < point.size()) {
                path += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += point[i];
            }
        if (mount(nullptr, path.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
            return why(("make " + path + " private").c_str());
    }
    return "";
}

// Run as PID 1 of the new PID namespace. The build's programs are copied into
// the private /tmp, where any user of the tests may run them, whatever the
// build's modes and even if the build itself lies under /tmp.
std::string set_up_inside()
{
    if (std::string error = make_mounts_private(); !error.empty())
        return error;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return why("mount /proc");

    const std::pair<const char *, std::string *> programs[] = {
        {STOPDORV_PATH, &stop_program},
        {STAND_IN_PATH, &stand_in_program},
        {FAIL_SYSTEM_PATH, &fail_system_library},
        {STOP_BUTTON_PATH, &stop_button_program},
        {QUOTED_BUTTON_PATH, &quoted_button_program}};
    int fds[std::size(programs)];
    for (size_t i = 0; i < std::size(programs); ++i)
        if ((fds[i] = open(programs[i].first, O_RDONLY | O_CLOEXEC)) < 0)
            return why(programs[i].first);
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return why("mount tmpfs on /tmp");
    // Valgrind and others follow TMPDIR, which may name a shared directory.
    setenv("TMPDIR", "/tmp", 1);
    if (mkdir("/tmp/bin", 0755) != 0 || chmod("/tmp/bin", 0755) != 0)
        return why("mkdir /tmp/bin");
    for (size_t i = 0; i < std::size(programs); ++i) {
        const char *name = std::strrchr(programs[i].first, '/');
        *programs[i].second = std::string("/tmp/bin/") + (name ? name + 1 : programs[i].first);
        std::string error = copy_program(fds[i], *programs[i].second);
        close(fds[i]);
        if (!error.empty())
            return error;
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
              (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
    std::string error = up ? "" : why("bring loopback up");
    if (fd >= 0)
        close(fd);
    return error;
}

int refuse(const std::string &reason)
{
    bool strict = skips_fail();
    std::fprintf(stderr, "%s: cannot isolate the tests (%s)\n", strict ? "FAILED" : "SKIPPED",
                 reason.c_str());
    return strict ? 1 : skip_code;
}

// Everything that the tests start (the command, the stand-ins, killall)
// gets the suite's own environment, so that nothing of the caller's reaches
// it: above all a preloaded library, such as faketime's, which cannot work
// in a stand-in run as another user. Only the PATH, the suite's own switch
// and the sanitizers' options stay.
void own_environment()
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char *name :
         {"PATH", "STOPDORV_NO_SKIP", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            kept.emplace_back(name, value);
    clearenv();
    for (const auto &[name, value] : kept)
        setenv(name.c_str(), value.c_str(), 1);
    // The tests read what killall says, and its messages are translated.
    setenv("LC_ALL", "C", 1);
}

} // namespace

int main(int argc, char **argv)
{
    own_environment();

    // Only once GoogleTest has read its flags, in whatever spelling, is it
    // known whether this run lists the tests (as CTest does to find them) and
    // so runs none, the one case that needs no namespace.
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    run_pid = getpid();
    std::string error = unshare_all();
    if (!error.empty())
        return refuse(error);

    pid_t init = fork();
    if (init < 0)
        return refuse(why("fork"));
    if (init == 0) {
        // With this process gone, the namespace and all in it go too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        error = set_up_inside();
        if (!error.empty())
            return refuse(error);
        return RUN_ALL_TESTS();
    }

    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
