#include "seq_pool.hpp"

// The kernel's own header, apart from alsa-lib's, whose names it shares:
// alsa-lib asks only of the caller's own client's pool.
#include <sound/asequencer.h>
#include <sys/ioctl.h>

int input_free(const pollfd *sequencer, int client)
{
    snd_seq_client_pool pool = {};
    pool.client = client;
    if (ioctl(sequencer->fd, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool) < 0 || pool.input_pool <= 0)
        return -1;
    return pool.input_free;
}
