// What gets stopped, what is printed, and the exit status.

#include "harness.hpp"

#include <cctype>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
};

// Which shell is /bin/sh for the run, and how the stand-in killall ends.
class ShellEnding : public testing::TestWithParam<std::tuple<const char *, Ending>>
{
};

TEST_P(ShellEnding, GivesExitStatus)
{
    const auto &[shell, ending] = GetParam();
    Launch launch;
    launch.path = path_with(fake_killall(ending.killall));
    launch.in_child = as_bin_sh(shell);

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), ending.status) << shell << ", killall stand-in: " << ending.killall;
    EXPECT_EQ(run.out, "");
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
struct Scene {
    const char *name;
    std::vector<std::string> own;     // the operator's: each must end by SIGTERM
    std::vector<std::string> service; // the service user's, running: left alone
    std::vector<std::string> zombies; // the service user's, ended but not reaped
    int status;                       // exit status the command must give
};

class OtherUsers : public testing::TestWithParam<Scene>
{
};

TEST_P(OtherUsers, OnlyWhatIsLeftRunningFails)
{
    NEED_OTHER_USERS();
    const Scene &scene = GetParam();
    Named own = start(scene.own, operator_user);
    Named service = start(scene.service, service_user);
    Named zombies = start(scene.zombies, service_user);
    for (const auto &[name, pid] : zombies) {
        siginfo_t info;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    Launch launch;
    launch.in_child = [] {
        if (!become(operator_user))
            _exit(124);
    };

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), scene.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (scene.status == 1) {
        EXPECT_THAT(run.err, testing::HasSubstr("Operation not permitted"));
    }
    expect_terminated(own);
    expect_spared(service);
    for (const auto &[name, pid] : zombies)
        wait_end_signal(pid);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, OtherUsers,
    testing::Values(Scene{"ServiceDorvLeftRunning", {"aplaymidi"}, {"DORV"}, {}, 1},
                    Scene{"ServiceAplaymidiLeftRunning", {"DORV", "DORV"}, {"aplaymidi"}, {}, 1},
                    Scene{
                        "ServiceBothAmongOwn", {"aplaymidi", "DORV"}, {"DORV", "aplaymidi"}, {}, 1},
                    Scene{"ServiceDorvZombie", {"aplaymidi"}, {}, {"DORV"}, 0},
                    Scene{"ServiceLookAlikesOnly", {"aplaymidi"}, look_alikes, {}, 0},
                    Scene{"OwnTargetsOnly", targets, {}, {}, 0},
                    Scene{"NothingRunning", {}, {}, {}, 0}),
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

TEST(Stop, KillallNotExecutableIsFailure)
{
    std::string dir = fake_killall("exit 0");
    ASSERT_EQ(chmod((dir + "/killall").c_str(), 0644), 0);

    Result run = run_stop({}, dir);

    // dash says "Permission denied" and exits 127; bash exits 126.
    EXPECT_THAT(exit_code(run), testing::AnyOf(126, 127));
    EXPECT_THAT(run.err, testing::HasSubstr("killall"));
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
