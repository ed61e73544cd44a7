#ifndef STOPDORV_SEQ_POOL_HPP
#define STOPDORV_SEQ_POOL_HPP

#include <poll.h>

// How many more events the ALSA sequencer client `client` has space for in
// its input pool, asked of the kernel through the `sequencer` open;
// -1 where there is no pool to fill (a kernel client, which takes each event
// as it comes) or the kernel will not say. An event sent to a full pool is
// lost, and the pool's next read drops all that it holds.
int input_free(const pollfd *sequencer, int client);

#endif
