// What gets stopped, what is printed, and the exit status.

#include "harness.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace
{

class Arguments : public testing::TestWithParam<std::vector<std::string>>
{
};

// The first case is the plain run; the others must not differ from it.
TEST_P(Arguments, ChangeNothing)
{
    int listener = listen_play_port();
    Named running = start(targets);
    Named others = start(look_alikes);

    Result run = run_stop(GetParam());

    expect_clean_stop(run, running, others);
    EXPECT_THAT(drain(listener), testing::ElementsAre(play_action));
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, Arguments,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--help"},
                    std::vector<std::string>{"-h", "--version", "-v"}, std::vector<std::string>{""},
                    std::vector<std::string>{"aplaymidi"},
                    std::vector<std::string>{"DORVx", "-9", "-s", "KILL"},
                    std::vector<std::string>{"; exit 3", "$(exit 4)", "`exit 5`", "|", "&"},
                    std::vector<std::string>{std::string(100000, 'x')}),
    [](const testing::TestParamInfo<std::vector<std::string>> &info) {
        return info.index == 0 ? std::string("none") : "set" + std::to_string(info.index);
    });

TEST(Stop, NobodyListeningChangesNothing)
{
    Named running = start(targets);
    Named others = start(look_alikes);

    Result run = run_stop();

    expect_clean_stop(run, running, others);
}

TEST(Stop, RunsKillallWithBothNamesAndNoOptions)
{
    std::string dir = fake_killall(R"(printf '%s\n' "$@" >"$0.args")");
    Result run = run_stop({"--ignored"}, path_with(dir));
    EXPECT_EQ(exit_code(run), 0);
    EXPECT_EQ(read_file(dir + "/killall.args"), "aplaymidi\nDORV\n");
}

// With only one of the names running, killall exits 1 after stopping it.
class OneNameRunning : public testing::TestWithParam<std::pair<std::string, std::string>>
{
};

TEST_P(OneNameRunning, StillSucceeds)
{
    const auto &[name, missing] = GetParam();
    Named running = start({name, name});

    Result run = run_stop();

    EXPECT_EQ(exit_code(run), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::HasSubstr(missing));
    expect_terminated(running);
}

INSTANTIATE_TEST_SUITE_P(Stop, OneNameRunning,
                         testing::Values(std::pair{"aplaymidi", "DORV"},
                                         std::pair{"DORV", "aplaymidi"}),
                         [](const auto &info) { return info.param.first; });

struct Ending {
    const char *killall; // body of the stand-in killall
    int status;          // exit status the command must give
    mode_t mode = 0755;  // of the stand-in killall
};

// Which shell is /bin/sh for the run, and how the stand-in killall ends.
class ShellEnding : public testing::TestWithParam<std::tuple<const char *, Ending>>
{
};

TEST_P(ShellEnding, GivesExitStatus)
{
    const auto &[shell, ending] = GetParam();
    Launch launch;
    std::string dir = fake_killall(ending.killall);
    ASSERT_EQ(chmod((dir + "/killall").c_str(), ending.mode), 0);
    // The stand-in alone: a shell that cannot execute it would look further.
    launch.path = dir;
    launch.in_child = as_bin_sh(shell);

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), ending.status) << shell << ", killall stand-in: " << ending.killall;
    EXPECT_EQ(run.out, "");
    if (ending.mode != 0755) {
        EXPECT_THAT(run.err, testing::HasSubstr("killall")) << "the shell says what it cannot run";
    }
}

std::string ending_name(const testing::TestParamInfo<std::tuple<const char *, Ending>> &info)
{
    const auto &[shell, ending] = info.param;
    std::string name = std::string(shell).substr(std::string(shell).rfind('/') + 1) + "_";
    for (const char *c = ending.killall; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// dash forks for the last command of `sh -c`, bash execs it; killall ended
// by a signal must give 128 + n either way.
INSTANTIATE_TEST_SUITE_P(
    KillallEnds, ShellEnding,
    testing::Combine(testing::Values("/bin/dash", "/bin/bash"),
                     testing::Values(Ending{"exit 0", 0}, Ending{"exit 1", 0}, Ending{"exit 2", 2},
                                     Ending{"exit 126", 126}, Ending{"exit 127", 127},
                                     Ending{"exit 255", 255}, Ending{"kill -HUP $$", 128 + SIGHUP},
                                     Ending{"kill -TERM $$", 128 + SIGTERM},
                                     Ending{"kill -KILL $$", 128 + SIGKILL})),
    ending_name);

// A killall that cannot be executed: dash says "Permission denied" and
// exits 127, bash exits 126.
INSTANTIATE_TEST_SUITE_P(KillallNotExecutable, ShellEnding,
                         testing::Values(std::tuple{"/bin/dash", Ending{"exit 0", 127, 0644}},
                                         std::tuple{"/bin/bash", Ending{"exit 0", 126, 0644}}),
                         ending_name);

// `kill $PPID` ends the shell itself, which system() sees as a signal. Only
// a shell that forks for its last command is there to be ended: under bash
// the parent is the command.
INSTANTIATE_TEST_SUITE_P(ShellEnds, ShellEnding,
                         testing::Combine(testing::Values("/bin/dash"),
                                          testing::Values(Ending{"kill -HUP $PPID", 128 + SIGHUP},
                                                          Ending{"kill -TERM $PPID", 128 + SIGTERM},
                                                          Ending{"kill -KILL $PPID",
                                                                 128 + SIGKILL})),
                         ending_name);

// The stop button run by an operator, beside processes of a service user
// that the operator may not signal. killall exits 1 both for a name that
// matched nothing and for a match it was not allowed to signal.
enum class Setting {
    plain,
    // What keeps killall from stopping anything at all:
    proc_unmounted,       // /proc is an empty directory
    proc_empty,           // an empty file system covers /proc
    proc_of_parent_pidns, // a PID namespace of its own, the parent's /proc
    kill_refused,         // kill() refused with EACCES, as a security module may
};

struct Scene {
    const char *name;
    std::vector<std::string> own;      // the operator's: each must end by SIGTERM
    std::vector<std::string> service;  // the service user's, running: left alone
    std::vector<std::string> zombies;  // the service user's, ended but not reaped
    std::vector<std::string> headless; // the service user's, main thread ended, running
    int status;                        // exit status the command must give
    Setting setting = Setting::plain;  // otherwise the operator's are left alone too
};

// Has kill() and pidfd_send_signal(), both ways to signal a process that
// the command and killall use, fail with EACCES from now on, as a security
// module may make them: numbered as on this architecture, which they run as.
bool refuse_signals()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Whether refuse_signals() works here, tried in a child of its own.
bool signals_can_be_refused()
{
    pid_t child = fork();
    if (child == 0)
        _exit(refuse_signals() ? 0 : 1);
    int status;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Gives the command the setting, in the child before exec, as root.
void impose(Setting setting)
{
    bool ok = true;
    switch (setting) {
    case Setting::plain:
        break;
    case Setting::proc_unmounted:
        // The tests' /proc covers the machine's: every one must go.
        ok = unshare(CLONE_NEWNS) == 0 && umount2("/proc", MNT_DETACH) == 0;
        while (ok && umount2("/proc", MNT_DETACH) == 0) {
        }
        ok = ok && errno == EINVAL;
        break;
    case Setting::proc_empty:
        ok = unshare(CLONE_NEWNS) == 0 && mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0;
        break;
    case Setting::proc_of_parent_pidns: {
        // The command is the first process of the new namespace; its parent
        // hands on how it ended.
        pid_t child = unshare(CLONE_NEWPID) == 0 ? fork() : -1;
        if (child > 0) {
            int status;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
                _exit(124);
            _exit(WEXITSTATUS(status));
        }
        ok = child == 0;
        break;
    }
    case Setting::kill_refused:
        ok = refuse_signals();
        break;
    }
    if (!ok)
        _exit(124);
}

class OtherUsers : public testing::TestWithParam<Scene>
{
};

TEST_P(OtherUsers, OnlyWhatIsLeftRunningFails)
{
    NEED_OTHER_USERS();
    const Scene &scene = GetParam();
    if (scene.setting == Setting::kill_refused && !signals_can_be_refused()) {
        if (!under_emulator())
            FAIL() << "cannot install a seccomp filter";
        GTEST_SKIP() << "under an emulator that refuses to install a seccomp filter (qemu-user)";
    }
    Named own = start(scene.own, operator_user);
    Named service = start(scene.service, service_user);
    Named zombies = start(scene.zombies, service_user);
    Named headless = start(scene.headless, service_user, Threads::worker);
    for (const auto &[name, pid] : zombies) {
        siginfo_t info;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    Launch launch;
    launch.in_child = [setting = scene.setting] {
        impose(setting);
        if (!become(operator_user))
            _exit(124);
    };

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), scene.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (scene.status == 1 && scene.setting == Setting::plain) {
        EXPECT_THAT(run.err, testing::HasSubstr("Operation not permitted"));
    }
    if (scene.setting == Setting::plain)
        expect_terminated(own);
    else
        expect_spared(own);
    expect_spared(service);
    expect_spared(headless);
    for (const auto &[name, pid] : zombies)
        wait_end_signal(pid);
}

const std::vector<std::string> one_of_each{"aplaymidi", "DORV"};

INSTANTIATE_TEST_SUITE_P(
    Stop, OtherUsers,
    testing::Values(
        Scene{"ServiceDorvLeftRunning", {"aplaymidi"}, {"DORV"}, {}, {}, 1},
        Scene{"ServiceAplaymidiLeftRunning", {"DORV", "DORV"}, {"aplaymidi"}, {}, {}, 1},
        Scene{"ServiceBothAmongOwn", one_of_each, {"DORV", "aplaymidi"}, {}, {}, 1},
        Scene{"ServiceDorvZombie", {"aplaymidi"}, {}, {"DORV"}, {}, 0},
        Scene{"ServiceDorvMainThreadEnded", {"aplaymidi"}, {}, {}, {"DORV"}, 1},
        Scene{"ServiceLookAlikesOnly", {"aplaymidi"}, look_alikes, {}, {}, 0},
        Scene{"OwnTargetsOnly", targets, {}, {}, {}, 0}, Scene{"NothingRunning", {}, {}, {}, {}, 0},
        Scene{"ProcUnmounted", one_of_each, {}, {}, {}, 1, Setting::proc_unmounted},
        Scene{"ProcEmpty", one_of_each, {}, {}, {}, 1, Setting::proc_empty},
        Scene{
            "ProcOfParentPidNamespace", one_of_each, {}, {}, {}, 1, Setting::proc_of_parent_pidns},
        Scene{"KillRefusedWithEacces", one_of_each, {}, {}, {}, 1, Setting::kill_refused}),
    [](const testing::TestParamInfo<Scene> &info) { return std::string(info.param.name); });

TEST(Stop, NothingRunningIsSuccess)
{
    Result run = run_stop();
    EXPECT_EQ(exit_code(run), 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::HasSubstr("aplaymidi: no process found"));
    EXPECT_THAT(run.err, testing::HasSubstr("DORV: no process found"));
}

TEST(Stop, KillallMissingIsFailure)
{
    int listener = listen_play_port();
    Named running = start(targets);

    Result run = run_stop({}, scratch_dir());

    EXPECT_EQ(exit_code(run), 127);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::HasSubstr("killall"));
    EXPECT_EQ(drain(listener).size(), 1u) << "the play action goes out all the same";
    expect_spared(running);
    close(listener);
}

// An ignored SIGCHLD is inherited through exec; it must not stop system()
// from collecting the shell.
TEST(Stop, InheritedIgnoredSigchldChangesNothing)
{
    Named running = start(targets);

    Launch launch;
    launch.in_child = [] { signal(SIGCHLD, SIG_IGN); };
    Result run = run_stop(launch);

    expect_clean_stop(run, running, {});
}

} // namespace
