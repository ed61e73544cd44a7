/*
 * Wraps the monotonic clock and a sub-second sleep, which a signal may cut short.
 */
#include "clock.hpp"

#include <time.h>

long long now_ns()
{
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void pause_ms(long ms)
{
    const timespec pause = {0, ms * 1000000L};
    (void)nanosleep(&pause, nullptr);
}
