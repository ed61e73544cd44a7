#include "unit_restart.hpp"
#include "clock.hpp"
#include "look_up.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

// libsystemd's functions that are called, one a line, looked up by their
// own names when the library is loaded: only a player in a service needs
// them, and linked outright the library would cost every run its start-up.
#define LIBSYSTEMD(F)                                                                              \
    F(sd_bus_new)                                                                                  \
    F(sd_bus_set_address)                                                                          \
    F(sd_bus_set_bus_client)                                                                       \
    F(sd_bus_start)                                                                                \
    F(sd_bus_is_ready)                                                                             \
    F(sd_bus_process)                                                                              \
    F(sd_bus_wait)                                                                                 \
    F(sd_bus_get_fd)                                                                               \
    F(sd_bus_set_method_call_timeout)                                                              \
    F(sd_bus_close_unref)                                                                          \
    F(sd_bus_path_encode)                                                                          \
    F(sd_bus_get_property_string)                                                                  \
    F(sd_bus_get_property_strv)                                                                    \
    F(sd_bus_get_property_trivial)                                                                 \
    F(sd_bus_error_free)

static struct {
#define DECLARE(name) decltype(::name) *name; // NOLINT(bugprone-macro-parentheses)
    LIBSYSTEMD(DECLARE)
#undef DECLARE
} sd;

static bool load_libsystemd()
{
    static int loaded = -1;
    if (loaded != -1)
        return loaded == 1;
    void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    loaded = 0;
    if (library == nullptr)
        return false;
    int missing = 0;
#define LOOK_UP(name) missing += static_cast<int>(!look_up(library, sd.name, #name));
    LIBSYSTEMD(LOOK_UP)
#undef LOOK_UP
    loaded = missing == 0 ? 1 : 0;
    return loaded == 1;
}

static const char manager[] = "org.freedesktop.systemd1";
static const char units[] = "/org/freedesktop/systemd1/unit";
static const char unit_interface[] = "org.freedesktop.systemd1.Unit";
static const char service_interface[] = "org.freedesktop.systemd1.Service";

// Connects to `address`, a bus or a manager's own socket, and waits up to
// `deadline` for the connection to be ready: null where it is not. The
// hand-shake (and a bus's Hello) waits on the other end, which libsystemd
// would wait for 90 s; here it is driven against the deadline. Closed
// without a flush, which would wait the same.
static sd_bus *connect_to(const char *address, bool bus, long long deadline)
{
    sd_bus *connection = nullptr;
    int r = sd.sd_bus_new(&connection);
    if (r >= 0)
        r = sd.sd_bus_set_address(connection, address);
    if (r >= 0)
        r = sd.sd_bus_set_bus_client(connection, bus ? 1 : 0);
    if (r >= 0)
        r = sd.sd_bus_start(connection);
    while (r >= 0 && (r = sd.sd_bus_is_ready(connection)) == 0) {
        r = sd.sd_bus_process(connection, nullptr);
        const long long left = deadline - now_ns();
        if (r == 0)
            r = left < 1000 ? -ETIMEDOUT
                            : sd.sd_bus_wait(connection, static_cast<uint64_t>(left / 1000));
    }
    if (r < 0 && connection != nullptr)
        connection = sd.sd_bus_close_unref(connection);
    return connection;
}

// Asks the manager on `bus` for the property `member` of `interface` of the
// object `path`, with libsystemd's getter `get` and what it fills, `out`:
// false where it does not answer by `deadline`.
template <typename Get, typename... Out>
static bool ask(sd_bus *bus, long long deadline, const char *path, const char *interface,
                const char *member, Get get, Out... out)
{
    const long long left = deadline - now_ns();
    if (left < 1000 ||
        sd.sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(left / 1000)) < 0)
        return false;
    // SD_BUS_ERROR_NULL, whose compound literal C++ lacks.
    sd_bus_error error = {};
    const int r = get(bus, manager, path, interface, member, &error, out...);
    sd.sd_bus_error_free(&error);
    return r >= 0;
}

// A state of the unit at `path`, "ActiveState" or "SubState", into `word`.
static bool ask_state(sd_bus *bus, long long deadline, const char *path, const char *member,
                      char (&word)[32])
{
    char *value = nullptr;
    const bool asked =
        ask(bus, deadline, path, unit_interface, member, sd.sd_bus_get_property_string, &value);
    (void)snprintf(word, sizeof word, "%s", asked ? value : "");
    free(value);
    return asked;
}

// The object path of the unit `unit`, to be freed: null where none can be.
static char *unit_path(const char *unit)
{
    char *path = nullptr;
    return sd.sd_bus_path_encode(units, unit, &path) >= 0 ? path : nullptr;
}

// Whether the unit `unit` is on: starting, or active, which for a timer,
// a path or a socket unit is waiting to start what it triggers, unless it
// is a timer that has elapsed for good. -1 where it cannot be told.
static int unit_on(sd_bus *bus, long long deadline, const char *unit)
{
    char *path = unit_path(unit);
    char active[32] = {};
    char sub[32] = {};
    const bool told = path != nullptr && ask_state(bus, deadline, path, "ActiveState", active) &&
                      ask_state(bus, deadline, path, "SubState", sub);
    free(path);
    if (!told)
        return -1;
    return (strcmp(active, "active") == 0 && strcmp(sub, "elapsed") != 0) ||
                   strcmp(active, "activating") == 0 || strcmp(active, "reloading") == 0
               ? 1
               : 0;
}

// For the units that the unit at `path` lists as `member` (TriggeredBy,
// UpheldBy, OnSuccess, OnFailure): whether one is on, or, with `any`,
// whether it lists any. -1 where it cannot be told.
static int listed_on(sd_bus *bus, long long deadline, const char *path, const char *member,
                     bool any)
{
    char **listed = nullptr;
    int on = ask(bus, deadline, path, unit_interface, member, sd.sd_bus_get_property_strv, &listed)
                 ? 0
                 : -1;
    for (char **unit = listed; unit != nullptr && *unit != nullptr; ++unit) {
        if (on == 0)
            on = any ? 1 : unit_on(bus, deadline, *unit);
        free(*unit);
    }
    free(static_cast<void *>(listed));
    return on;
}

// Whether the process `pid` has not ended, though its parent may not have
// collected it yet. Where the kernel cannot be asked, it is taken to run.
static bool runs(pid_t pid)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd == -1)
        return errno != ESRCH;
    pollfd ended = {fd, POLLIN, 0};
    const bool running = poll(&ended, 1, 0) == 0;
    (void)close(fd);
    return running;
}

// What starts the service at `path` again, or another in its place, now
// that it has ended, `failed` or not: a trigger that is on, a unit that
// upholds it and is on, or a unit that its end starts.
static int starts_after_end(sd_bus *bus, long long deadline, const char *path, bool failed)
{
    int starts = listed_on(bus, deadline, path, "TriggeredBy", false);
    if (starts == 0)
        starts = listed_on(bus, deadline, path, "UpheldBy", false);
    if (starts == 0)
        starts = listed_on(bus, deadline, path, failed ? "OnFailure" : "OnSuccess", true);
    return starts;
}

// Waits up to `deadline` for the service at `path` to settle once its
// process has ended, then tells whether systemd starts it again.
static int settled_restarts(sd_bus *bus, long long deadline, const char *path, long long looked_ns)
{
    for (;;) {
        char active[32] = {};
        char sub[32] = {};
        uint64_t started_us = 0;
        uint32_t main_pid = 0;
        if (!ask_state(bus, deadline, path, "ActiveState", active) ||
            !ask_state(bus, deadline, path, "SubState", sub) ||
            !ask(bus, deadline, path, service_interface, "ExecMainStartTimestampMonotonic",
                 sd.sd_bus_get_property_trivial, 't', &started_us) ||
            !ask(bus, deadline, path, service_interface, "MainPID", sd.sd_bus_get_property_trivial,
                 'u', &main_pid))
            return -1;
        // Restarting ("auto-restart", and systemd 254's "auto-restart-queued"),
        // or started again since the kill.
        if (strncmp(sub, "auto-restart", 12) == 0 ||
            static_cast<long long>(started_us) * 1000 >= looked_ns)
            return 1;
        if (strcmp(active, "inactive") == 0 || strcmp(active, "failed") == 0)
            return starts_after_end(bus, deadline, path, strcmp(active, "failed") == 0);
        // Its main process runs on, and was no player: not the manager's to
        // start again.
        if (strcmp(active, "active") == 0 && (main_pid == 0 || runs(static_cast<pid_t>(main_pid))))
            return 0;
        if (now_ns() >= deadline)
            return -1;
        pause_ms(5);
    }
}

// The system's manager, connected: null where it cannot be by `deadline`.
static sd_bus *connect_to_system(long long deadline)
{
    // Root may use the manager's own socket; anyone, the system bus.
    sd_bus *bus =
        geteuid() == 0 ? connect_to("unix:path=/run/systemd/private", false, deadline) : nullptr;
    return bus != nullptr ? bus
                          : connect_to("unix:path=/run/dbus/system_bus_socket", true, deadline);
}

// The process that runs the system's service `service`, as its manager
// tells by `deadline`: 0 for none, or where it does not tell.
static pid_t main_process(const char *service, long long deadline)
{
    sd_bus *system = connect_to_system(deadline);
    char *path = system == nullptr ? nullptr : unit_path(service);
    uint32_t main_pid = 0;
    if (path == nullptr || !ask(system, deadline, path, service_interface, "MainPID",
                                sd.sd_bus_get_property_trivial, 'u', &main_pid))
        main_pid = 0;
    free(path);
    if (system != nullptr)
        (void)sd.sd_bus_close_unref(system);
    return static_cast<pid_t>(main_pid);
}

// The manager of `user`, or the system's, connected: null where it cannot be
// by `deadline`.
static sd_bus *connect_to_manager(uid_t user, long long deadline)
{
    if (user == system_manager)
        return connect_to_system(deadline);
    char address[64];
    (void)snprintf(address, sizeof address, "unix:path=/run/user/%u/systemd/private", user);
    sd_bus *bus = connect_to(address, false, deadline);
    if (bus == nullptr || geteuid() == user)
        return bus;
    // Any program of the user's could answer on the user's own socket: the
    // answer counts for another (root) only from the user's manager itself,
    // the process that runs user@UID.service.
    ucred peer = {};
    socklen_t size = sizeof peer;
    char service[32];
    (void)snprintf(service, sizeof service, "user@%u.service", user);
    if (getsockopt(sd.sd_bus_get_fd(bus), SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1 ||
        peer.uid != user || peer.pid <= 0 || peer.pid != main_process(service, deadline))
        bus = sd.sd_bus_close_unref(bus);
    return bus;
}

int unit_restarts(uid_t user, const char *unit, long long looked_ns)
{
    if (!load_libsystemd())
        return -1;
    const long long deadline = now_ns() + 250000000LL;
    sd_bus *bus = connect_to_manager(user, deadline);
    char *path = bus == nullptr ? nullptr : unit_path(unit);
    const int restarts = path == nullptr ? -1 : settled_restarts(bus, deadline, path, looked_ns);
    free(path);
    if (bus != nullptr)
        (void)sd.sd_bus_close_unref(bus);
    return restarts;
}
