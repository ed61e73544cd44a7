// What reaches the play-action listener on UDP port 5282.

#include "harness.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Where /etc/hosts does not name localhost and the name server never
// answers, the datagram still goes out at once, and the kill follows it.
// The test's own hosts, resolv.conf and nsswitch.conf are bound over those
// there are; where one is missing, glibc's default is as bad: no hosts, a
// name server on 127.0.0.1, "dns" among the sources.
TEST(PlayAction, WaitsOnNoNameServer)
{
    // A name server that takes every question and answers none.
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string etc = scratch_dir();
    std::ofstream(etc + "/hosts") << "127.0.0.1\tshow-controller\n";
    std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    std::ofstream(etc + "/nsswitch.conf") << "hosts: files dns\n";
    int listener = listen_play_port();
    Named running = start({"DORV"});
    Launch launch;
    launch.in_child = [&etc] {
        bool ok = unshare(CLONE_NEWNS) == 0;
        for (const char *name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
            const std::string path = "/etc/" + std::string(name);
            struct stat file;
            ok = ok &&
                 (stat(path.c_str(), &file) != 0 ||
                  mount((etc + "/" + name).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0);
        }
        if (!ok)
            _exit(124);
    };

    const auto begin = std::chrono::steady_clock::now();
    Result run = run_stop(launch);
    const auto took = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_LT(took, std::chrono::milliseconds(under_emulator() ? 3000 : 500));
    expect_terminated(running);
    EXPECT_EQ(drain(listener).size(), 1u);
    close(listener);
    close(server);
}

} // namespace
