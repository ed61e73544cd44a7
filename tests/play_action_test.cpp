// What reaches the play-action listener on UDP port 5282.

#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <unistd.h>

namespace
{

struct Seen {
    int count = 0;
    std::string path;
    std::string types;
    int argc = -1;
};

TEST(PlayAction, LibloDecodesItAsPlayWithNoArguments)
{
    lo_server server = lo_server_new_with_proto("5282", LO_UDP, nullptr);
    ASSERT_NE(server, nullptr);
    Seen seen;
    lo_server_add_method(
        server, nullptr, nullptr,
        [](const char *path, const char *types, lo_arg **, int argc, lo_message, void *data) {
            auto *seen = static_cast<Seen *>(data);
            ++seen->count;
            seen->path = path;
            seen->types = types;
            seen->argc = argc;
            return 0;
        },
        &seen);

    run_stop();
    while (lo_server_recv_noblock(server, 0) > 0) {
    }
    lo_server_free(server);

    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.path, "/actions/play");
    EXPECT_EQ(seen.types, "");
    EXPECT_EQ(seen.argc, 0);
}

// The stand-in killall looks at the listener's receive queue the moment the
// shell starts it: the datagram must already be there, not merely on its way.
TEST(PlayAction, HasArrivedBeforeTheShellRunsKillall)
{
    int listener = listen_play_port();
    std::string dir = fake_killall(
        R"(awk 'NR > 1 && $2 ~ /:14A2$/ { split($5, q, ":"); print q[2] }' /proc/net/udp >"$0.queue")");

    Result run = run_stop({}, path_with(dir));

    EXPECT_EQ(exit_code(run), 0);
    std::string queue = read_file(dir + "/killall.queue");
    ASSERT_EQ(queue.size(), 9u) << "listener not found in /proc/net/udp: '" << queue << "'";
    EXPECT_NE(queue, "00000000\n") << "nothing queued on port 5282 when killall ran";
    EXPECT_EQ(drain(listener).size(), 1u);
    close(listener);
}

} // namespace
