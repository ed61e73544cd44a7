#ifndef STOPDORV_SEQ_LISTS_HPP
#define STOPDORV_SEQ_LISTS_HPP

#include <alsa/asoundlib.h>
#include <sys/types.h>

// The sequencer's lists, each walked here alone, one item a call, through
// the loaded libasound.

// The client after the client `after` (-1 for the first) that is named
// "aplaymidi", whose process is then `pid`: -1 where there is none.
int next_aplaymidi(snd_seq_t *sequencer, int after, pid_t *pid);

// The reader `index` (from 0) of the port `port`: a port subscribed to
// what it sends, then `reader`. False where there are no more.
bool port_reader(snd_seq_t *sequencer, snd_seq_addr_t port, int index, snd_seq_addr_t *reader);

#endif
