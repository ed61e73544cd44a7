// The stop beside processes of other users: a service user's, that the
// caller may not signal, under each /proc, security module and user
// namespace that changes what the caller may see and signal.

#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace
{

// Which /proc the command runs with.
enum class Proc {
    plain, // the tests' own
    // What keeps killall from stopping anything at all:
    unmounted,    // none: an empty directory
    empty,        // an empty file system covers it
    parent_pidns, // a PID namespace of its own, the parent's /proc
    // A PID namespace of the command's own, with a /proc of its own: only the
    // operator's processes are in it, the command, its shell and killall.
    own_pidns,
};

// Which signals are refused with EACCES, as a security module may refuse
// them, to the command and killall.
enum class Refused { none, every_signal, sigterm_only };

// A user namespace of the command's own, made once it runs as the runner,
// as `unshare --user` or a sandbox makes one for an ordinary user.
enum class UserNs {
    inherited,      // the tests' own
    root,           // the runner mapped as root, as --map-root-user
    root_no_ptrace, // the same, with CAP_SYS_PTRACE out of its bounding set
    onto_gid,       // the runner as itself, its group mapped onto the service user's number
};

struct Setting {
    Proc proc = Proc::plain;
    // Options of another mount of the PID namespace's /proc over it.
    std::string proc_options{};
    Refused refused = Refused::none;
    UserNs userns = UserNs::inherited;
};

// How the service user's stand-ins are when the command runs.
enum class State {
    sleeping, // waiting for a signal
    busy,     // running a busy loop
    stopped,  // stopped by SIGSTOP
    zombie,   // ended, not yet reaped
    headless, // main thread ended while another runs: a zombie to /proc's state
};

struct Scene {
    const char *name;
    std::vector<std::string> own;     // the runner's: each must end by SIGTERM
    std::vector<std::string> service; // the service user's: left alone
    State state;                      // of the service user's
    int status;                       // exit status the command must give
    Setting setting{};
    uid_t runner = operator_user; // own_user: the tests' root, who may signal all
    // A 0 that only the machine's user namespace can give: where the tests
    // run in another (a sandbox's), it is 1.
    bool machine_only = false;
};

// Has kill() and pidfd_send_signal(), both ways to signal a process that
// the command and killall use, fail with EACCES from now on: for every signal,
// or for SIGTERM alone. Numbered as on this architecture, which they run as.
bool refuse_signals(Refused refused)
{
    const bool sigterm_only = refused == Refused::sigterm_only;
    // The low half of the signal argument, where the byte order puts it.
    constexpr unsigned low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + low),
        // SIGTERM alone, or any signal (every number is at least 0).
        BPF_JUMP(BPF_JMP | (sigterm_only ? BPF_JEQ : BPF_JGE) | BPF_K,
                 sigterm_only ? unsigned{SIGTERM} : 0U, 0, 1),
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
        _exit(refuse_signals(Refused::every_signal) ? 0 : 1);
    int status;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// In a child that runs as the runner: enters the user namespace `userns` asks for.
bool enter(UserNs userns)
{
    if (userns == UserNs::inherited)
        return true;
    const unsigned uid = geteuid(), gid = getegid();
    const bool as_root = userns != UserNs::onto_gid;
    // Having changed user, the child is no longer dumpable, and its /proc
    // files are root's: it could not write its own maps.
    return prctl(PR_SET_DUMPABLE, 1) == 0 && unshare(CLONE_NEWUSER) == 0 &&
           write_id_maps(as_root ? 0 : uid, uid, as_root ? 0 : service_user, gid) &&
           (userns != UserNs::root_no_ptrace || prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE) == 0);
}

// Whether the runner may make a user namespace here.
bool user_namespaces_allowed()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(become(operator_user) && unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void impose(const Setting &setting)
{
    const bool mounts = setting.proc != Proc::plain || !setting.proc_options.empty();
    bool ok = !mounts || unshare(CLONE_NEWNS) == 0;
    switch (setting.proc) {
    case Proc::plain:
        break;
    case Proc::unmounted:
        // The tests' /proc covers the machine's: every one must go.
        ok = ok && umount2("/proc", MNT_DETACH) == 0;
        while (ok && umount2("/proc", MNT_DETACH) == 0) {
        }
        ok = ok && errno == EINVAL;
        break;
    case Proc::empty:
        ok = ok && mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0;
        break;
    case Proc::parent_pidns:
    case Proc::own_pidns: {
        // The command is the first process of the new namespace; its parent
        // hands on how it ended.
        pid_t child = ok && unshare(CLONE_NEWPID) == 0 ? fork() : -1;
        if (child > 0) {
            int status;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
                _exit(124);
            _exit(WEXITSTATUS(status));
        }
        ok = child == 0;
        break;
    }
    }
    if (ok && (setting.proc == Proc::own_pidns || !setting.proc_options.empty()))
        ok = mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                   setting.proc_options.c_str()) == 0;
    if (ok && setting.refused != Refused::none)
        ok = refuse_signals(setting.refused);
    if (!ok)
        _exit(124);
}

// Brings the service user's stand-ins, started as `state` asks, into it.
void bring_into(const Named &stand_ins, State state)
{
    for (const auto &[name, pid] : stand_ins) {
        siginfo_t info;
        if (state == State::zombie) {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        } else if (state == State::stopped) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
        }
    }
}

// For the messages of failed expectations.
void PrintTo(const Scene &scene, std::ostream *out)
{
    *out << scene.name;
}

// The stop button run by an operator, beside processes of a service user
// that the operator may not signal. killall exits 1 both for a name that
// matched nothing and for a match it was not allowed to signal.
class OtherUsers : public testing::TestWithParam<Scene>
{
};

TEST_P(OtherUsers, OnlyWhatIsLeftRunningFails)
{
    NEED_OTHER_USERS();
    const Scene &scene = GetParam();
    const Setting &setting = scene.setting;
    if (setting.userns != UserNs::inherited && !user_namespaces_allowed())
        GTEST_SKIP() << "an ordinary user may make no user namespace here";
    if (setting.refused != Refused::none && !signals_can_be_refused()) {
        if (!under_emulator())
            FAIL() << "cannot install a seccomp filter";
        GTEST_SKIP() << "under an emulator that refuses to install a seccomp filter (qemu-user)";
    }
    const Runs runs = scene.state == State::headless ? Runs::headless
                      : scene.state == State::busy   ? Runs::busy
                                                     : Runs::waiting;
    Named own = start(scene.own, scene.runner);
    Named service = start(scene.service, service_user, runs);
    bring_into(service, scene.state);
    Launch launch;
    launch.in_child = [&setting, runner = scene.runner] {
        impose(setting);
        if ((runner != own_user && !become(runner)) || !enter(setting.userns))
            _exit(124);
    };
    const int status = scene.machine_only && !in_machine_user_namespace() ? 1 : scene.status;

    Result run = run_stop(launch);

    EXPECT_EQ(exit_code(run), status) << run.err;
    EXPECT_EQ(run.out, "");
    // Under hidepid=, a user namespace of the command's own hides from it
    // even the runner's processes that were started outside it.
    const bool killall_sees = setting.proc == Proc::plain &&
                              (setting.userns == UserNs::inherited || setting.proc_options.empty());
    const bool killall_stops = killall_sees && setting.refused == Refused::none;
    if (status == 1 && killall_stops && setting.proc_options.empty()) {
        EXPECT_THAT(run.err, testing::HasSubstr("Operation not permitted"));
    }
    const bool own_targets = std::any_of(scene.own.begin(), scene.own.end(), [](const auto &name) {
        return name == "aplaymidi" || name == "DORV";
    });
    if (killall_sees && !killall_stops && own_targets) {
        EXPECT_THAT(run.err, testing::HasSubstr("Permission denied"));
    }
    if (killall_stops)
        expect_terminated(own);
    else
        expect_spared(own);
    if (scene.state == State::zombie) {
        for (const auto &[name, pid] : service)
            wait_end_signal(pid);
    } else if (scene.runner == own_user && killall_stops) {
        expect_terminated(service);
    } else {
        expect_spared(service);
    }
}

const std::vector<std::string> one_of_each{"aplaymidi", "DORV"};
const std::vector<std::string> service_dorv{"DORV"};
const std::string in_operator_group = ",gid=" + std::to_string(operator_user);
const std::string in_service_group = ",gid=" + std::to_string(service_user);

INSTANTIATE_TEST_SUITE_P(
    Stop, OtherUsers,
    testing::Values(
        Scene{"ServiceDorvLeftRunning", {"aplaymidi"}, service_dorv, State::sleeping, 1},
        Scene{"ServiceDorvBusy", {"aplaymidi"}, service_dorv, State::busy, 1},
        Scene{"ServiceDorvStopped", {"aplaymidi"}, service_dorv, State::stopped, 1},
        Scene{"ServiceDorvZombie", {"aplaymidi"}, service_dorv, State::zombie, 0},
        Scene{"ServiceDorvMainThreadEnded", {"aplaymidi"}, service_dorv, State::headless, 1},
        Scene{"ServiceAplaymidiLeftRunning", {"DORV", "DORV"}, {"aplaymidi"}, State::sleeping, 1},
        Scene{"ServiceBothAmongOwn", one_of_each, {"DORV", "aplaymidi"}, State::sleeping, 1},
        Scene{"ServiceLookAlikesOnly", {"aplaymidi"}, look_alikes, State::sleeping, 0},
        Scene{"OwnTargetsOnly", targets, {}, State::sleeping, 0},
        Scene{"NothingRunning", {}, {}, State::sleeping, 0},
        Scene{"ProcUnmounted", one_of_each, {}, State::sleeping, 1, {.proc = Proc::unmounted}},
        Scene{"ProcEmpty", one_of_each, {}, State::sleeping, 1, {.proc = Proc::empty}},
        Scene{"ProcOfParentPidNamespace",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.proc = Proc::parent_pidns}},
        Scene{"KillRefusedWithEacces",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.refused = Refused::every_signal}},
        // killall's SIGTERM refused while the null signal is allowed: the
        // command cannot tell this from targets that are still ending.
        Scene{"SigtermRefusedNotSeen",
              one_of_each,
              {},
              State::sleeping,
              0,
              {.refused = Refused::sigterm_only}},
        // hidepid= keeps other users' processes from the operator. The tests'
        // root is PID 1 of their namespace, so there is always one to keep.
        Scene{"HidepidNoaccessServiceDorv",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=noaccess"}},
        Scene{"HidepidNoaccessNoService",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.proc_options = "hidepid=noaccess"}},
        Scene{"HidepidInvisibleServiceDorv",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible"}},
        Scene{"HidepidInvisibleNoService",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.proc_options = "hidepid=2"}},
        Scene{"HidepidInvisibleOtherGroup",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible" + in_service_group}},
        Scene{"HidepidPtraceableInGroup",
              one_of_each,
              {},
              State::sleeping,
              1,
              {.proc_options = "hidepid=ptraceable" + in_operator_group}},
        // The operator's own look-alikes, refused by a security module, are
        // no sign that /proc shows other users' processes.
        Scene{"HidepidInvisibleKillRefused",
              look_alikes,
              {},
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible", .refused = Refused::every_signal}},
        // Where the mount shows the operator everything, nothing changes.
        Scene{"HidepidInvisibleInGroupServiceDorv",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible" + in_operator_group}},
        Scene{"HidepidInvisibleInGroupLookAlikes",
              one_of_each,
              look_alikes,
              State::sleeping,
              0,
              {.proc_options = "hidepid=invisible" + in_operator_group}},
        Scene{"HidepidInvisibleAsRoot",
              one_of_each,
              service_dorv,
              State::sleeping,
              0,
              {.proc_options = "hidepid=invisible" + in_service_group},
              own_user,
              true},
        // In a user namespace of the caller's own, the kernel hides the
        // service user's DORV whatever the caller's capabilities and groups
        // there: killall finds none, and only a 1 is true.
        Scene{"UserNamespaceHidepidInvisible",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible", .userns = UserNs::root}},
        Scene{"UserNamespaceHidepidPtraceable",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=ptraceable", .userns = UserNs::root}},
        Scene{"UserNamespaceWithoutPtrace",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible", .userns = UserNs::root_no_ptrace}},
        Scene{"UserNamespaceOntoMountGid",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible" + in_service_group, .userns = UserNs::onto_gid}},
        // Root mapped onto itself alone ("0 0 1") is not the machine's root:
        // its capabilities there reach no other user's process (the mount's
        // group is not root's, as gid=0, the default, would be).
        Scene{"RootMappedOntoItselfHidepidInvisible",
              one_of_each,
              service_dorv,
              State::sleeping,
              1,
              {.proc_options = "hidepid=invisible" + in_operator_group, .userns = UserNs::root},
              own_user},
        // Where nothing is hidden, a user namespace changes nothing.
        Scene{"UserNamespaceNothingHidden",
              targets,
              look_alikes,
              State::sleeping,
              0,
              {.userns = UserNs::root}},
        // Alone in a PID namespace, the operator sees no other user's process
        // either way: only the mount can tell.
        Scene{"OwnPidNamespace", {}, {}, State::sleeping, 0, {.proc = Proc::own_pidns}},
        // Like killall, the command counts its own PID namespace's processes
        // only: a DORV outside it, even one root could stop, is no matter.
        Scene{"OwnPidNamespaceDorvOutside",
              {},
              service_dorv,
              State::sleeping,
              0,
              {.proc = Proc::own_pidns},
              own_user},
        Scene{"OwnPidNamespaceHidepidInvisibleInGroup",
              {},
              {},
              State::sleeping,
              0,
              {.proc = Proc::own_pidns, .proc_options = "hidepid=invisible" + in_operator_group},
              operator_user,
              true},
        Scene{"OwnPidNamespaceHidepidInvisible",
              {},
              {},
              State::sleeping,
              1,
              {.proc = Proc::own_pidns, .proc_options = "hidepid=invisible"}}),
    [](const testing::TestParamInfo<Scene> &info) { return std::string(info.param.name); });

} // namespace
