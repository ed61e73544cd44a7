#ifndef STOPDORV_TESTS_HARNESS_HPP
#define STOPDORV_TESTS_HARNESS_HPP

// Tools for black-box tests of the built command. They are meant to run inside
// the private PID, network and mount namespaces that the test main sets up.

#include <string>
#include <sys/types.h>
#include <vector>

struct Result {
    int status; // wait status of the command
    std::string out;
    std::string err;
};

// Runs the command with `args` after its name and standard input from
// /dev/null, and waits for it. An empty `path` keeps the test's own PATH.
Result run_stop(const std::vector<std::string> &args = {}, const std::string &path = "",
                bool ignore_sigchld = false);

// Exit code of a run, or -1 if it did not exit normally.
int exit_code(const Result &run);

// Starts a stand-in process whose name is `name` and returns once it runs.
pid_t start_stand_in(const std::string &name);

// Waits for a child to end and gives the signal that ended it, or 0 if it exited.
int wait_end_signal(pid_t pid);

// Whether a child had been left alone: SIGKILL is sent now, and any fatal
// signal sent earlier (say SIGTERM from killall) would have won over it.
bool was_spared(pid_t pid);

// A fresh directory holding an executable `killall` shell script with `body`,
// to be put first on the command's PATH.
std::string fake_killall(const std::string &body);

// Where the tests keep their files; the test main points it at a private tmpfs.
extern std::string scratch_root;

// A fresh directory under scratch_root.
std::string scratch_dir();

// A UDP socket bound to 127.0.0.1:5282, as the play-action listener would be.
int listen_play_port();

// Every datagram queued on a socket, without waiting for more.
std::vector<std::string> drain(int fd);

std::string read_file(const std::string &path);

// The test's own PATH with `dir` in front of it.
std::string path_with(const std::string &dir);

#endif
