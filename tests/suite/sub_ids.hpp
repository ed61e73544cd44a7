#ifndef STOPDORV_TESTS_SUB_IDS_HPP
#define STOPDORV_TESTS_SUB_IDS_HPP

// An ordinary user's way to other users: a user namespace that maps the
// caller's subordinate ids (/etc/subuid, /etc/subgid), as rootless
// containers map them, through the setuid newuidmap and newgidmap of the
// uidmap package. Nothing on the machine is changed.

#include <string>

// Moves this process into a new user namespace, where it is root, mapped
// onto the caller. Where the caller has subordinate ids and the two mappers,
// the ids `first` to `first + count - 1` are mapped onto its first ones,
// users and groups alike. Returns why they could not be, or "" if they were;
// sets `error` where the namespace could not be made or mapped at all.
std::string enter_user_namespace(unsigned first, unsigned count, std::string &error);

#endif
