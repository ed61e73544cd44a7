#ifndef STOPDORV_DORV_SERVICES_HPP
#define STOPDORV_DORV_SERVICES_HPP

#include "starters.hpp"

// Before the kill: notes in `noted` each systemd service, the system's or a
// user's, that holds a DORV that the caller may signal, as the services'
// cgroups list their processes: a manager may start it again once the kill
// has ended it. Reads the cgroups of services alone, not every process:
// the cost grows with the services that run, not with the processes.
void note_dorv_services(starters *noted);

#endif
