// The desktop's stop button: the launcher runs the command, passes its exit
// status on, and tells how it went in a notification and the system log,
// with stand-ins for notify-send and logger. No wait may hang it.

#include "harness.hpp"

#include <chrono>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// How the stand-in notify-send behaves, as the desktop's notification
// service would make it.
enum class Service {
    answers, // shows the notification
    missing, // notify-send is not installed
    refuses, // no service on the bus: notify-send fails at once
    hangs,   // a service that never answers
};

// Where the launcher runs.
struct Session {
    bool bus = true;           // a session bus is named, as a desktop's is
    bool logger_hangs = false; // the system log takes the line and never answers
    bool quoted = false;       // the command lies under QUOTED_PREFIX
};

struct Press {
    const char *name;
    std::vector<std::string> own;     // the operator's, running: all end by SIGTERM
    std::vector<std::string> service; // the service user's, running: left alone
    const char *killall;              // body of a stand-in killall; "" none; null the real one
    Service notify;
    int status; // of the command, and so of the launcher
    const char *summary;
    std::vector<std::string> said; // in the notification's body and the log line
    std::string body_only{};       // in the body alone
    Session session{};
};

void PrintTo(const Press &press, std::ostream *out)
{
    *out << press.name;
}

// The program `name` on the test's PATH.
std::string which(const std::string &name)
{
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// Fills `bin`, the launcher's whole PATH, with only the tools it may use and
// a logger that appends what it was given to `out`/logger.
void stock(const std::string &bin, const std::string &out)
{
    for (const char *tool : {"sed", "timeout", "sleep", "date"})
        ASSERT_EQ(symlink(which(tool).c_str(), (bin + "/" + tool).c_str()), 0) << tool;
    write_script(bin + "/logger", "printf '%s\\n' \"$*\" >>" + out + "/logger");
}

// Whether the press waits for something that never answers, so that the
// button's deadline ends it.
bool hangs(const Press &press)
{
    return press.notify == Service::hangs || press.session.logger_hangs;
}

// The button's deadline in a row, in seconds. A row that hangs measures it:
// the shipped 5 s, or longer under an emulator, whose program starts may
// take seconds. Any other row needs none, and gives the stand-ins all the
// time that a slow machine takes; ctest's timeout ends a row that hangs.
int deadline(const Press &press)
{
    if (!hangs(press))
        return 300;
    return under_emulator() ? 30 : 5;
}

// Gives the launcher a deadline of `seconds` unless it is the shipped one.
void set_deadline(int seconds)
{
    if (seconds != 5)
        setenv("STOPDORV_BUTTON_DEADLINE", std::to_string(seconds).c_str(), 1);
}

// What the launcher writes to the log when it could show nothing.
std::string no_notification(const Press &press)
{
    switch (press.notify) {
    case Service::answers:
        return "";
    case Service::missing:
        return "no notification: notify-send (libnotify-bin) is not installed";
    case Service::refuses:
        return press.session.bus ? "no notification: notify-send failed: GDBus.Error:"
                                 : "no notification: no session bus";
    case Service::hangs:
        return "no notification: no notification service answered within the button's " +
               std::to_string(deadline(press)) + " s";
    }
    return "?";
}

// A notify-send that writes what it was given to `out`/notify-send.
void answering_notify_send(const std::string &bin, const std::string &out)
{
    write_script(bin + "/notify-send", "printf '%s\\n' \"$@\" >" + out + "/notify-send");
}

class Button : public testing::TestWithParam<Press>
{
};

TEST_P(Button, TellsHowTheStopWent)
{
    const Press &press = GetParam();
    const bool as_operator = !press.service.empty();
    if (as_operator) {
        NEED_OTHER_USERS();
    }
    // The stand-ins write what they were given where anyone may.
    std::string bin = scratch_dir();
    std::string out = scratch_dir();
    ASSERT_EQ(chmod(out.c_str(), 01777), 0);
    stock(bin, out);
    if (press.killall == nullptr)
        ASSERT_EQ(symlink(which("killall").c_str(), (bin + "/killall").c_str()), 0);
    else if (*press.killall != '\0')
        write_script(bin + "/killall", press.killall);
    switch (press.notify) {
    case Service::answers:
        answering_notify_send(bin, out);
        break;
    case Service::missing:
        break;
    case Service::refuses:
        // What notify-send says with no service on the bus, or no bus.
        write_script(bin + "/notify-send",
                     press.session.bus ? "echo 'GDBus.Error:org.freedesktop.DBus.Error."
                                         "ServiceUnknown: The name is not activatable' >&2\n"
                                         "exit 1"
                                       : "echo 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2\n"
                                         "exit 1");
        break;
    case Service::hangs:
        write_script(bin + "/notify-send", "exec sleep 600");
        break;
    }
    if (press.session.logger_hangs)
        write_script(bin + "/logger", "printf '%s\\n' \"$*\" >>" + out + "/logger\nexec sleep 600");
    Launch launch;
    launch.program = stop_button_program;
    if (press.session.quoted) {
        const std::string prefix = QUOTED_PREFIX;
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((prefix + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(symlink(stop_program.c_str(), (prefix + "/bin/stopDORV").c_str()), 0);
        launch.program = quoted_button_program;
    }
    Named own = start(press.own, as_operator ? operator_user : own_user);
    Named service = start(press.service, service_user);
    launch.path = bin;
    const bool bus = press.session.bus;
    const int seconds = deadline(press);
    launch.in_child = [as_operator, bus, seconds] {
        set_deadline(seconds);
        if (bus)
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/no-such-bus", 1);
        if (as_operator && !become(operator_user))
            _exit(124);
    };

    const auto begin = std::chrono::steady_clock::now();
    Result run = run_stop(launch);
    const auto took = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(exit_code(run), press.status) << run.err;
    if (hangs(press)) {
        // It waits for the service until the deadline's last second, and
        // all that follows the stop keeps to the one deadline.
        EXPECT_GE(took, std::chrono::seconds(seconds - 1)) << "gave up before the deadline";
        EXPECT_LT(took, std::chrono::seconds(seconds + (under_emulator() ? 30 : 2)))
            << "one deadline for every wait";
    }
    if (press.killall == nullptr)
        expect_terminated(own);
    else
        expect_spared(own);
    expect_spared(service);

    const std::string logged = read_file(out + "/logger");
    EXPECT_THAT(logged,
                testing::StartsWith("-t stopDORV -p user." +
                                    std::string(press.status == 0 ? "notice" : "err") + " -- " +
                                    press.summary + ", status " + std::to_string(press.status)));
    const std::string notified = read_file(out + "/notify-send");
    for (const auto &text : press.said) {
        EXPECT_THAT(logged, testing::HasSubstr(text));
        if (press.notify == Service::answers) {
            EXPECT_THAT(notified, testing::HasSubstr(text));
        }
    }
    if (press.notify == Service::answers) {
        EXPECT_THAT(notified, testing::HasSubstr(press.body_only));
        EXPECT_THAT(notified, testing::StartsWith(
                                  "--app-name=stopDORV\n--icon=stopdorv\n--urgency=" +
                                  std::string(press.status == 0 ? "normal" : "critical") +
                                  "\n--hint=string:desktop-entry:stopdorv\n--\n" + press.summary +
                                  "\nStatus " + std::to_string(press.status) + "."));
        EXPECT_THAT(logged, testing::Not(testing::HasSubstr("no notification")));
    } else {
        EXPECT_EQ(notified, "");
        EXPECT_THAT(logged, testing::HasSubstr("\n-t stopDORV -p user.warning -- " +
                                               no_notification(press)));
    }
}

const std::vector<std::string> one_of_each{"aplaymidi", "DORV"};
const std::vector<std::string> six_dorvs(6, "DORV");
const char *left = "DORV or aplaymidi may still be playing, or start again";

INSTANTIATE_TEST_SUITE_P(
    Desktop, Button,
    testing::Values(
        Press{"Stopped", one_of_each, {}, nullptr, Service::answers, 0, "DORV stopped", {}},
        Press{"NothingRunning",
              {},
              {},
              nullptr,
              Service::answers,
              0,
              "Nothing to stop: no DORV or aplaymidi was running",
              {"aplaymidi: no process found", "DORV: no process found"}},
        // One of the two found is a stop, of that one.
        Press{"OnlyAplaymidiRunning",
              {"aplaymidi"},
              {},
              nullptr,
              Service::answers,
              0,
              "aplaymidi stopped; no DORV was running",
              {"DORV: no process found"}},
        Press{"OnlyDorvRunning",
              {"DORV"},
              {},
              nullptr,
              Service::answers,
              0,
              "DORV stopped; no aplaymidi was running",
              {"aplaymidi: no process found"}},
        Press{"ServiceDorvLeft",
              {"aplaymidi"},
              {"DORV"},
              nullptr,
              Service::answers,
              1,
              "DORV could not be stopped",
              {"): Operation not permitted", left}},
        // The body shows four lines and says how many more the log has.
        Press{"ManyLeft",
              one_of_each,
              six_dorvs,
              nullptr,
              Service::answers,
              1,
              "DORV could not be stopped",
              {"): Operation not permitted"},
              "(3 more lines in journalctl -t stopDORV)"},
        Press{"KillallMissing",
              one_of_each,
              {},
              "",
              Service::answers,
              127,
              "DORV could not be stopped",
              {"killall", "not found"}},
        Press{"NoNotifySend", one_of_each, {}, nullptr, Service::missing, 0, "DORV stopped", {}},
        Press{"NoServiceOnTheBus",
              {},
              {},
              "exit 2",
              Service::refuses,
              2,
              "DORV could not be stopped",
              {}},
        Press{
            "ServiceNeverAnswers", one_of_each, {}, nullptr, Service::hangs, 0, "DORV stopped", {}},
        Press{"NoSessionBus",
              one_of_each,
              {},
              nullptr,
              Service::refuses,
              0,
              "DORV stopped",
              {},
              "",
              Session{.bus = false}},
        // A hung system log and a hung notification service share the deadline.
        Press{"LogAndServiceHang",
              one_of_each,
              {},
              nullptr,
              Service::hangs,
              0,
              "DORV stopped",
              {},
              "",
              Session{.logger_hangs = true}},
        Press{"PrefixToQuote",
              one_of_each,
              {},
              nullptr,
              Service::answers,
              0,
              "DORV stopped",
              {},
              "",
              Session{.quoted = true}}),
    [](const testing::TestParamInfo<Press> &info) { return std::string(info.param.name); });

// Markup in what killall said reaches the body escaped, the log as it is.
TEST(Button, EscapesMarkupInTheBody)
{
    std::string bin = scratch_dir();
    stock(bin, bin);
    answering_notify_send(bin, bin);
    write_script(bin + "/killall", "echo 'DORV(7): <b>&' >&2; exit 2");
    Launch launch;
    launch.program = stop_button_program;
    launch.path = bin;
    launch.in_child = [] { set_deadline(300); };

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), 2);
    EXPECT_THAT(read_file(bin + "/notify-send"), testing::HasSubstr("\nDORV(7): &lt;b&gt;&amp;\n"));
    EXPECT_THAT(read_file(bin + "/logger"), testing::HasSubstr("status 2: DORV(7): <b>&\n"));
}

} // namespace
