#include "play_action.hpp"

#include <lo/lo.h>

void send_play_action()
{
    // This machine by its loopback address, as a number: liblo would look up
    // "localhost", and where /etc/hosts lacks it, wait on a name server
    // before the kill could run.
    lo_address listener = lo_address_new("127.0.0.1", "5282");
    if (listener == nullptr)
        return;
    // Nobody waits on the answer: the processes are stopped either way.
    (void)lo_send(listener, "/actions/play", nullptr);
    lo_address_free(listener);
}
