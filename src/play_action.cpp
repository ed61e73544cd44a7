#include "play_action.hpp"

#include <lo/lo.h>

void send_play_action()
{
    // A null host is liblo's name for this machine.
    lo_address listener = lo_address_new(nullptr, "5282");
    if (listener == nullptr)
        return;
    // Nobody waits on the answer: the processes are stopped either way.
    (void)lo_send(listener, "/actions/play", nullptr);
    lo_address_free(listener);
}
