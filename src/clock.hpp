#ifndef STOPDORV_CLOCK_HPP
#define STOPDORV_CLOCK_HPP

// The monotonic clock, in nanoseconds: what the waits of the stop are
// measured by.
long long now_ns();

// Sleeps for `ms` milliseconds, less than a second.
void pause_ms(long ms);

#endif
