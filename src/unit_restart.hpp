#ifndef STOPDORV_UNIT_RESTART_HPP
#define STOPDORV_UNIT_RESTART_HPP

#include <sys/types.h>

// The manager of no user: the system's.
constexpr uid_t system_manager = static_cast<uid_t>(-1);

// Whether systemd starts the service `unit` (say "show.service") again once
// its process has ended by SIGTERM, as its Restart= says: always, or
// on-success, since SIGTERM counts as a clean stop; 1 if so, 0 if not, -1
// where the manager of `user` (or system_manager) cannot be asked. Loads
// libsystemd at its first call.
int unit_restarts(uid_t user, const char *unit);

#endif
