// A sequencer client of many ports, as a synth of many ports has them,
// that writes every controller event it gets to standard output, one
// "port channel controller value" a line, in the order they came, each
// time it has taken all that were waiting. It takes US microseconds over
// each event, as a synth's work on it would. Whatever the kernel could not
// give it (its input pool full) it counts as overruns, on a last line
// "overruns N" when a signal ends it. Prints its first port's address and
// the number of ports, "client:port N", once it is ready. With POOL, its
// input pool holds that many events (the kernel's default is 200).
// usage: ports NAME N US [POOL]
#include <alsa/asoundlib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t ended;

static void end(int signal)
{
    (void)signal;
    ended = 1;
}

int main(int argc, char **argv)
{
    snd_seq_t *seq;
    const int count = argc == 4 || argc == 5 ? atoi(argv[2]) : 0;
    const struct timespec work = {0, count > 0 ? atol(argv[3]) * 1000 : 0};
    if (count < 1 || count > 254 || snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0)
        return 2;
    snd_seq_set_client_name(seq, argv[1]);
    if (argc == 5 && snd_seq_set_client_pool_input(seq, (size_t)atol(argv[4])) < 0)
        return 2;
    int first = -1;
    for (int i = 0; i < count; ++i) {
        const int port = snd_seq_create_simple_port(
            seq, argv[1], SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            return 2;
        if (first < 0)
            first = port;
    }
    // Without SA_RESTART, so that the signal ends the wait for an event.
    struct sigaction action = {0};
    action.sa_handler = end;
    (void)sigaction(SIGTERM, &action, NULL);
    (void)sigaction(SIGINT, &action, NULL);
    printf("%d:%d %d\n", snd_seq_client_id(seq), first, count);
    (void)fflush(stdout);
    long overruns = 0;
    while (!ended) {
        snd_seq_event_t *event;
        const int got = snd_seq_event_input(seq, &event);
        if (got == -ENOSPC) {
            ++overruns;
            continue;
        }
        if (got >= 0 && event->type == SND_SEQ_EVENT_CONTROLLER) {
            if (work.tv_nsec > 0)
                (void)nanosleep(&work, NULL);
            printf("%d %d %u %d\n", event->dest.port, event->data.control.channel,
                   event->data.control.param, event->data.control.value);
        }
        if (snd_seq_event_input_pending(seq, 0) == 0)
            (void)fflush(stdout);
    }
    printf("overruns %ld\n", overruns);
    return 0;
}
