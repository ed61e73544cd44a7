#include "unit_restart.hpp"
#include "look_up.hpp"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

// libsystemd's functions that are called, one a line, looked up by their
// own names when the library is loaded: only a player in a service needs
// them, and linked outright the library would cost every run its start-up.
#define LIBSYSTEMD(F)                                                                              \
    F(sd_bus_new)                                                                                  \
    F(sd_bus_set_address)                                                                          \
    F(sd_bus_start)                                                                                \
    F(sd_bus_open_system)                                                                          \
    F(sd_bus_flush_close_unref)                                                                    \
    F(sd_bus_path_encode)                                                                          \
    F(sd_bus_get_property_string)                                                                  \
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

// Connects to a manager's own socket, which needs no bus daemon.
static int connect_to(sd_bus **bus, const char *address)
{
    int r = sd.sd_bus_new(bus);
    if (r >= 0)
        r = sd.sd_bus_set_address(*bus, address);
    if (r >= 0)
        r = sd.sd_bus_start(*bus);
    if (r < 0 && *bus != nullptr)
        *bus = sd.sd_bus_flush_close_unref(*bus);
    return r;
}

int unit_restarts(uid_t user, const char *unit)
{
    if (!load_libsystemd())
        return -1;
    sd_bus *bus = nullptr;
    int r = -1;
    if (user == system_manager) {
        // Root may use the system manager's own socket; anyone, the system bus.
        if (geteuid() == 0)
            r = connect_to(&bus, "unix:path=/run/systemd/private");
        if (r < 0)
            r = sd.sd_bus_open_system(&bus);
    } else {
        char address[64];
        (void)snprintf(address, sizeof address, "unix:path=/run/user/%u/systemd/private", user);
        r = connect_to(&bus, address);
    }
    if (r < 0)
        return -1;
    char *path = nullptr;
    char *restart = nullptr;
    // SD_BUS_ERROR_NULL, whose compound literal C++ lacks.
    sd_bus_error error = {};
    r = sd.sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit, &path);
    if (r >= 0)
        r = sd.sd_bus_get_property_string(bus, "org.freedesktop.systemd1", path,
                                          "org.freedesktop.systemd1.Service", "Restart", &error,
                                          &restart);
    int restarts = -1;
    if (r >= 0)
        restarts = strcmp(restart, "always") == 0 || strcmp(restart, "on-success") == 0 ? 1 : 0;
    free(restart);
    free(path);
    sd.sd_bus_error_free(&error);
    (void)sd.sd_bus_flush_close_unref(bus);
    return restarts;
}
