// The command under valgrind's memcheck: no error, no definite or indirect leak.

#include "harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

// Runs the command once under valgrind with targets alive and the port open, so that sending and
// stopping both happen while memory is checked.
TEST(Memcheck, CleanRun)
{
    int listener = listen_play_port();
    Named running = start(targets);
    Launch launch;
    // A memory error or a listed leak turns the exit status into 99, which the check for 0
    // catches.
    launch.wrapper = {VALGRIND_PATH,
                      "--quiet",
                      "--vgdb=no",
                      "--error-exitcode=99",
                      "--leak-check=full",
                      "--show-leak-kinds=definite,indirect",
                      "--errors-for-leak-kinds=definite,indirect"};

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), 0) << run.err;
    // With --quiet, valgrind adds nothing here unless it has something to report.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(drain(listener).size(), 1u);
    expect_terminated(running);
    close(listener);
}

} // namespace
