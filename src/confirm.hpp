#ifndef STOPDORV_CONFIRM_HPP
#define STOPDORV_CONFIRM_HPP

// Whether /proc confirms the stop: it shows the caller itself, so killall saw
// the caller's processes; it shows every process, or tells what each one is;
// and no target is left that the caller may not signal. Without /proc, or
// with another PID namespace's, killall found nothing to stop, which is no
// success.
bool stop_confirmed();

#endif
