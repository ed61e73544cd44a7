#ifndef STOPDORV_UNIT_RESTART_HPP
#define STOPDORV_UNIT_RESTART_HPP

#include "unit_name.hpp"

#include <sys/types.h>

// Whether systemd starts the service `unit` (say "show.service") again, now
// that a kill after `looked_ns` (on the monotonic clock) has ended its
// process, as the manager of `user` (or system_manager) itself
// sees it: the unit is restarting or has been restarted; or, once it has
// ended, a trigger of it is still active (a timer, a path, a socket), a
// unit that upholds it is active, or its end starts another unit
// (OnSuccess=, or OnFailure= where it failed). 1 if so, 0 if not, -1 where
// the manager cannot be asked, does not answer within 250 ms, or, for root
// asking a user's manager, is not the process that runs user@UID.service.
// Loads libsystemd at its first call.
int unit_restarts(uid_t user, const char *unit, long long looked_ns);

#endif
