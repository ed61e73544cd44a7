#ifndef STOPDORV_TESTS_HARNESS_HPP
#define STOPDORV_TESTS_HARNESS_HPP

// Tools for black-box tests of the built command. They are meant to run inside
// the private PID, network and mount namespaces that the test main sets up.

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The build's programs as the tests run them: the test main copies them into
// the tests' private /tmp with mode 0755, so that any user may run them.
extern std::string stop_program;
extern std::string stand_in_program;
extern std::string fail_system_library; // a system() that gives -1, to preload
extern std::string stop_button_program; // the desktop's launcher, running stop_program
// The launcher for a prefix that needs quoting: it runs QUOTED_PREFIX/bin/stopDORV.
extern std::string quoted_button_program;

// How to start the command.
struct Launch {
    std::string program = stop_program;
    std::vector<std::string> args;    // after the command's name
    std::string path;                 // PATH; empty keeps the test's own
    std::vector<std::string> wrapper; // a program to run it under, with its options
    std::function<void()> in_child;   // last step in the child before exec
};

struct Result {
    int status; // wait status of the command
    std::string out;
    std::string err;
};

// Starts the command with standard input from /dev/null and standard output
// and error on `out` and `err` (-1: /dev/null), and does not wait for it.
pid_t start_stop(const Launch &launch, int out = -1, int err = -1);

// For Launch::in_child: `shell` is /bin/sh for the command, bound over it in
// a mount namespace of the child's own.
std::function<void()> as_bin_sh(const std::string &shell);

// Runs the command and waits for it, keeping what it wrote.
Result run_stop(const Launch &launch);
Result run_stop(const std::vector<std::string> &args = {}, const std::string &path = "");

// Exit code of a run, or -1 if it did not exit normally.
int exit_code(const Result &run);

// The datagram of the play action: "/actions/play" padded to 16 bytes, then
// the empty type tag string ",".
extern const std::string play_action;

// Users of the tests' own, which nothing else on a machine runs as: only real
// root can be them, and tests that need them skip elsewhere (or fail, see
// skips_fail()).
constexpr uid_t own_user = static_cast<uid_t>(-1); // the tests' own, unchanged
constexpr uid_t operator_user = 2000005283;        // who presses the stop button
constexpr uid_t service_user = 2000005284;         // whose service DORV may be

// The test run's process outside its PID namespace, set by the test main:
// unique on the machine while the run lasts, so that what two runs at once
// must not share can be named after it.
extern pid_t run_pid;

// A user at its process limit, whom nothing else may run as while it is:
// the limit counts a user's processes in its user namespace. In the
// machine's, or another that other runs share, one of this run's own
// (2000100000 and its PID); in the one that the test main makes for an
// ordinary user, whose ids no other run has, one next to those above.
extern uid_t loner_user;

// Whether this process can take on the users above.
bool other_users_possible();

// Why the test main, run by an ordinary user, could not map the users above
// onto the user's subordinate ids; "" where it did, or did not need to.
extern std::string other_users_missing;

// Skips a test that needs them where they cannot be had; where skips fail
// (CI, and its fresh systems), fails it instead.
#define NEED_OTHER_USERS()                                                                         \
    if (!other_users_possible()) {                                                                 \
        const std::string why_not = other_users_missing.empty()                                    \
                                        ? "that needs real root, or a user namespace that maps "   \
                                          "their ids"                                              \
                                        : other_users_missing;                                     \
        if (skips_fail())                                                                          \
            FAIL() << "cannot take on other users here: " << why_not;                              \
        GTEST_SKIP() << "cannot take on other users here: " << why_not;                            \
    }

// In a child, before exec: becomes `uid`, as user and group, with no other
// groups; false if it could not.
bool become(uid_t uid);

// How a stand-in runs: its main thread waiting; or ended while another waits
// (the process then shows as a zombie, though it still runs); or spinning.
enum class Runs { waiting, headless, busy };

// Starts a stand-in process whose name is `name`, run as `uid`, and returns
// once it runs.
pid_t start_stand_in(const std::string &name, uid_t uid = own_user, Runs runs = Runs::waiting);

// Stand-ins with their names, for the messages of failed expectations.
using Named = std::vector<std::pair<std::string, pid_t>>;
Named start(const std::vector<std::string> &names, uid_t uid = own_user, Runs runs = Runs::waiting);

// Three of each name the command stops, and names it must leave alone.
extern const std::vector<std::string> targets;
extern const std::vector<std::string> look_alikes;

// Expects every one to end by SIGTERM, or to have been left alone.
void expect_terminated(const Named &stand_ins);
void expect_spared(const Named &stand_ins);

// Expects a run that exited 0 and printed nothing, after which every one of
// `running` ended by SIGTERM and every one of `others` was left alone.
void expect_clean_stop(const Result &run, const Named &running, const Named &others);

// Whether a skip is a failure (STOPDORV_NO_SKIP=1, as the project's CI and
// fresh systems set it): where every test can run, each must.
bool skips_fail();

// Whether the tests run under an emulator of another architecture
// (qemu-user), which hosts some things differently or not at all.
bool under_emulator();

// Whether this process is in the machine's own user namespace, which maps
// every id onto itself: a map of some ids alone, even root onto root
// ("0 0 1", as root's `unshare --user --map-user=0` makes), is another's.
bool in_machine_user_namespace();

// Adds an option to ASAN_OPTIONS, for the command started next.
void add_asan_option(const std::string &option);

// Runs the command once and gives the most memory that it, its shell or
// killall held, in kilobytes.
long peak_memory_kb(const Launch &launch);

// The memory that the machine has available now, in kilobytes.
long available_memory_kb();

// Waits for a child to end and gives the signal that ended it, or 0 if it exited.
int wait_end_signal(pid_t pid);

// Whether a child had been left alone: SIGKILL is sent now, and any fatal
// signal sent earlier (say SIGTERM from killall) would have won over it.
bool was_spared(pid_t pid);

// What failed: `step`, and errno's text.
std::string why(const char *step);

// Writes `text` to the file at `path`, as a child about to exec may: it
// allocates nothing.
bool write_text(const char *path, const char *text);

// In a process that has just entered a user namespace of its own: denies
// setgroups and maps the one user `inside_uid` onto `outside_uid`, and the
// one group `inside_gid` onto `outside_gid`. Allocates nothing.
bool write_id_maps(unsigned inside_uid, unsigned outside_uid, unsigned inside_gid,
                   unsigned outside_gid);

// Writes an executable shell script with `body` at `path`.
void write_script(const std::string &path, const std::string &body);

// A fresh directory holding an executable `killall` shell script with `body`,
// to be put first on the command's PATH.
std::string fake_killall(const std::string &body);

// A fresh directory in the tests' private /tmp, which every user may read.
std::string scratch_dir();

// A UDP socket bound to 127.0.0.1:5282, as the play-action listener would be.
int listen_play_port();

// Every datagram queued on a socket, without waiting for more.
std::vector<std::string> drain(int fd);

std::string read_file(const std::string &path);

// The test's own PATH with `dir` in front of it.
std::string path_with(const std::string &dir);

#endif
