#ifndef STOPDORV_STARTERS_HPP
#define STOPDORV_STARTERS_HPP

#include "unit_name.hpp"

#include <sys/types.h>

// What started the players, noted before the kill: a script, a loop or a
// show's program that the kill leaves running may start a player again at
// any time, and so may systemd, for a service that it restarts.
struct starters {
    struct starter {
        pid_t pid = 0;
        unsigned long long started =
            0;                    // in clock ticks after boot: a new process may take its number
        char *children = nullptr; // its children before the kill: " 12 34 "
    };
    struct service {
        uid_t user = system_manager; // whose manager runs it
        char name[256] = {};         // the unit, "show.service": 255 bytes at most
    };
    int count = 0, room = 0;
    starter *list = nullptr;
    int service_count = 0, service_room = 0;
    service *services = nullptr;
    bool untold = false;     // a player's parent could not be told, or memory was short
    long long looked_ns = 0; // when the look began (the monotonic clock): before the kill
};

// Before the look: empties `noted`, and notes when the look began.
void begin_starters(starters *noted);

// Before the kill: notes what started the player `pid`, where the caller
// may signal it: its parent, or, through the wrappers that end with it
// (timeout, sudo, a shell given one command), the first ancestor that does
// not; unless that starts no other: the machine's or a PID namespace's
// init, a service manager (systemd), a target that the kill stops too, or
// an interactive shell, which reads its terminal and runs each command as
// a job of its own (its own process group, in the shell's session). And
// the systemd service that the player is in, as its cgroup names it.
// Reads a few of /proc's files.
void note_starters(starters *noted, pid_t pid);

// Notes the service `name` of the manager of `user` (or system_manager)
// among those to ask about after the kill, once.
void note_unit(starters *noted, uid_t user, const char *name);

// After the silence: whether every noted starter ended with its players.
// False where one has started any other program since the look (a loop's
// next player, the pause before it, the next file of a list), or is still
// there without one after a second; where systemd starts a noted service
// again, or cannot be asked; or where something could not be told.
// A starter that waits on this command (a script or show controller that
// ran it) asked for the stop, and is not held against it. Frees what was
// noted.
bool starters_ended(starters *noted);

#endif
