// A sequencer port that a player can play to but that refuses what stops a
// synth: its client takes note events only, so that the kernel turns away
// any controller sent to it. Runs until a signal ends it.
// Prints its address, as "client:port", once it is ready.
// usage: refuser NAME
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    snd_seq_t *seq;
    if (argc != 2 || snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0)
        return 2;
    snd_seq_set_client_name(seq, argv[1]);
    snd_seq_set_client_event_filter(seq, SND_SEQ_EVENT_NOTEON);
    snd_seq_set_client_event_filter(seq, SND_SEQ_EVENT_NOTEOFF);
    const int port = snd_seq_create_simple_port(
        seq, argv[1], SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0)
        return 2;
    printf("%d:%d\n", snd_seq_client_id(seq), port);
    (void)fflush(stdout);
    for (;;) {
        snd_seq_event_t *event;
        if (snd_seq_event_input(seq, &event) < 0)
            (void)usleep(1000);
    }
}
