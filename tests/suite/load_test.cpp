// Many targets, many runs, and runs under conditions a caller may impose:
// nothing may be lost.

#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST(Load, OneRunStopsSixHundredTargets)
{
    std::vector<std::string> names(300, "aplaymidi");
    names.insert(names.end(), 300, "DORV");
    Named running = start(names);
    Named others = start(look_alikes);

    Result run = run_stop();

    expect_clean_stop(run, running, others);
}

TEST(Load, RunsInARowEachSendOneDatagram)
{
    constexpr int runs = 300;
    int listener = listen_play_port();
    int ok = 0;
    for (int n = 0; n < runs; ++n) {
        Result run = run_stop();
        std::vector<std::string> got = drain(listener);
        bool good = exit_code(run) == 0 && got.size() == 1 && got[0] == play_action;
        EXPECT_TRUE(good) << "run " << n << ": exit " << exit_code(run) << ", " << got.size()
                          << " datagrams";
        ok += good;
    }
    EXPECT_EQ(ok, runs);
    close(listener);
}

// As many at once as the memory allows, up to all of them: a sanitized
// command under an emulator takes hundreds of megabytes.
TEST(Load, RunsAtOnceEachSendOneDatagram)
{
    constexpr size_t runs = 200;
    const long per_run = 2 * peak_memory_kb(Launch{});
    const size_t at_once =
        std::clamp<size_t>(static_cast<size_t>(available_memory_kb() / 2 / per_run), 1, runs);
    RecordProperty("at_once", static_cast<int>(at_once));
    std::printf("%zu runs at once, each taking up to %ld kB\n", at_once, per_run / 2);

    int listener = listen_play_port();
    // Room for every datagram however late they are read: past the system's
    // cap where that is allowed (not in a user namespace), else up to it,
    // which is twice the default. The queue is read between starts too.
    int room = 4 << 20;
    ASSERT_TRUE(setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0 ||
                setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0)
        << std::strerror(errno);
    Named running = start(targets);

    std::vector<std::string> got;
    auto collect = [&] {
        for (auto &datagram : drain(listener))
            got.push_back(std::move(datagram));
    };
    std::vector<pid_t> pids;
    size_t waited = 0;
    int exited_zero = 0;
    auto wait_oldest = [&] {
        int status;
        pid_t pid = pids[waited++];
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        exited_zero += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        collect();
    };
    while (pids.size() < runs) {
        if (pids.size() - waited == at_once)
            wait_oldest();
        pids.push_back(start_stop(Launch{}));
        collect();
    }
    while (waited < pids.size())
        wait_oldest();
    collect();

    EXPECT_EQ(exited_zero, static_cast<int>(runs));
    EXPECT_EQ(got.size(), runs);
    EXPECT_THAT(got, testing::Each(play_action));
    expect_terminated(running);
    close(listener);
}

// A caller may start the command with standard input, output and error
// closed: liblo's socket then takes one of their numbers, and killall finds
// no standard error for its complaint about the name that is not running.
TEST(Fault, ClosedStandardStreams)
{
    int listener = listen_play_port();
    Named running = start({"DORV", "DORV"});
    Launch launch;
    launch.in_child = [] {
        close(0);
        close(1);
        close(2);
    };

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), 0);
    EXPECT_THAT(drain(listener), testing::ElementsAre(play_action));
    expect_terminated(running);
    close(listener);
}

// A user at its process limit: system() cannot start the shell, which
// glibc reports as a shell exit of 127 (other libcs give -1, so 255). The
// user is one that nothing else runs as (not nobody, whom daemons use), nor
// any other test at the same time, nor another run (loner_user).
TEST(Fault, NoChildProcessCanBeCreated)
{
    if (under_emulator())
        GTEST_SKIP() << "under qemu-user: it starts a thread of its own before the program "
                        "runs, so with no process to spare nothing can start at all";
    NEED_OTHER_USERS();
    Launch launch;
    launch.in_child = [loner = loner_user] {
        rlimit none{0, 0};
        // A leak checker's own thread could not start either.
        add_asan_option("detect_leaks=0");
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || !become(loner))
            _exit(124);
    };
    int listener = listen_play_port();
    Named running = start(targets);

    Result run = run_stop(launch);

    EXPECT_THAT(exit_code(run), testing::AnyOf(127, 255));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(drain(listener).size(), 1u) << "the play action needs no process";
    expect_spared(running);
    close(listener);
}

// glibc's system() gives -1 only when it cannot wait for the shell, which no
// caller can bring about once SIGCHLD is reset: a preloaded system() that
// fails so stands in for it.
TEST(Fault, SystemItselfFails)
{
    int listener = listen_play_port();
    Named running = start(targets);
    Launch launch;
    launch.in_child = [] {
        setenv("LD_PRELOAD", fail_system_library.c_str(), 1);
        // AddressSanitizer would insist on being loaded first.
        add_asan_option("verify_asan_link_order=0");
    };

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(drain(listener), testing::ElementsAre(play_action));
    expect_spared(running);
    close(listener);
}

} // namespace
