/*
 * Picks the systemd service, and the user whose manager runs it, out of a cgroup path, judging
 * each part by its name alone.
 */
#include "unit_name.hpp"

#include <stdlib.h>
#include <string.h>

bool user_manager(const char *name, uid_t *user)
{
    char *end = nullptr;
    if (strncmp(name, "user@", 5) != 0)
        return false;
    const unsigned long number = strtoul(name + 5, &end, 10);
    // No digits, or anything but the suffix after them, is refused before `user` is written.
    if (end == name + 5 || strcmp(end, ".service") != 0)
        return false;
    *user = static_cast<uid_t>(number);
    return true;
}

const char *service_named(const char *name)
{
    const size_t length = strlen(name);
    // A bare ".service" is 8 long and names nothing.
    if (length <= 8 || strcmp(name + length - 8, ".service") != 0)
        return nullptr;
    // systemd puts "_" before a name that begins with one, or that a cgroup
    // file could be taken for ("cpu.service").
    return name[0] == '_' ? name + 1 : name;
}

const char *cgroup_service(char *cgroup, uid_t *user)
{
    char *line = strncmp(cgroup, "0::", 3) == 0 ? cgroup : strstr(cgroup, "\n0::");
    if (line == nullptr)
        line = strstr(cgroup, ":name=systemd:");
    if (line == nullptr || (line = strstr(line, ":/")) == nullptr)
        return nullptr;
    line[strcspn(line, "\n")] = '\0';
    *user = system_manager;
    for (char *rest = line + 2, *part; (part = strsep(&rest, "/")) != nullptr;) {
        const char *service = nullptr;
        if (!user_manager(part, user) && (service = service_named(part)) != nullptr)
            return service;
    }
    return nullptr;
}
