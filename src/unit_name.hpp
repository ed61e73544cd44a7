#ifndef STOPDORV_UNIT_NAME_HPP
#define STOPDORV_UNIT_NAME_HPP

#include <sys/types.h>

// The manager of no user: the system's.
constexpr uid_t system_manager = static_cast<uid_t>(-1);

// Of a cgroup's name in systemd's tree: whether it is a user's manager,
// "user@1000.service", whose user is then `user`; and the service that it
// is, "show.service", or null where it is none.
bool user_manager(const char *name, uid_t *user);
const char *service_named(const char *name);

// The service named in `cgroup`, the text of a /proc/PID/cgroup, which it
// cuts in place: "0::/system.slice/show.service" (cgroup v2; v1 names the
// same path after "name=systemd:"), or a user's, below their manager's own
// service, ".../user@1000.service/app.slice/show.service", whose manager
// `user` is then set to (system_manager otherwise). Null for none: a
// session's scope, or a cgroup namespace of its own, is no service.
const char *cgroup_service(char *cgroup, uid_t *user);

#endif
