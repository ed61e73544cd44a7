// What gets stopped, what is printed, and the exit status.

#include "harness.hpp"

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

// Where a stand-in runs in the tree of systemd's cgroups: the cgroup below
// /sys/fs/cgroup that lists it (none: it is in no tree), its name, and the
// status. A service's DORV is asked about, and with no manager to ask (a
// tmpfs over /run), that cannot be told: 1. One that no service holds
// needs no asking: 0. cgroup v1's tree lies below "systemd".
struct InCgroup {
    const char *name;
    const char *cgroup;
    const char *stand_in;
    int status;
};

void PrintTo(const InCgroup &place, std::ostream *out)
{
    *out << place.stand_in << " in " << (*place.cgroup != '\0' ? place.cgroup : "no cgroup");
}

class DorvInCgroup : public testing::TestWithParam<InCgroup>
{
};

TEST_P(DorvInCgroup, IsAskedAboutInAServiceAlone)
{
    const InCgroup &place = GetParam();
    Named running = start({place.stand_in});
    const std::string tree = scratch_dir();
    if (*place.cgroup != '\0') {
        std::filesystem::create_directories(tree + "/" + place.cgroup);
        std::ofstream(tree + "/" + place.cgroup + "/cgroup.procs") << running[0].second << "\n";
    }

    Launch launch;
    launch.in_child = [tree] {
        // sysfs, then the tree in its place; and no manager's socket.
        if (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/sys", "tmpfs", 0, nullptr) != 0 ||
            mkdir("/sys/fs", 0755) != 0 || mkdir("/sys/fs/cgroup", 0755) != 0 ||
            mount(tree.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
            _exit(124);
    };
    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), place.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (std::string(place.stand_in) == "DORV")
        expect_terminated(running);
    else
        expect_spared(running);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, DorvInCgroup,
    testing::Values(
        InCgroup{"SystemService", "system.slice/show.service", "DORV", 1},
        InCgroup{"TemplateInASlice", "system.slice/system-show.slice/show@night.service", "DORV",
                 1},
        InCgroup{"UsersService",
                 "user.slice/user-1000.slice/user@1000.service/app.slice/show.service", "DORV", 1},
        InCgroup{"CgroupV1Tree", "systemd/system.slice/show.service", "DORV", 1},
        InCgroup{"SessionScope", "user.slice/user-1000.slice/session-2.scope", "DORV", 0},
        InCgroup{"UsersManager", "user.slice/user-1000.slice/user@1000.service/init.scope", "DORV",
                 0},
        InCgroup{"LookAlikeInAService", "system.slice/show.service", "DORVx", 0},
        InCgroup{"NoTree", "", "DORV", 0}),
    [](const testing::TestParamInfo<InCgroup> &info) { return std::string(info.param.name); });

} // namespace
