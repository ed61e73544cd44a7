// Prints the loudness of raw signed 16-bit stereo audio at RATE frames a
// second, read from standard input: one line per 50 ms window, its start in
// seconds from FROM bytes into the input and its RMS level in dBFS.
// usage: loudness RATE FROM <audio.raw
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: loudness RATE FROM <audio.raw\n", stderr);
        return 2;
    }
    const long rate = strtol(argv[1], NULL, 10);
    const long from = strtol(argv[2], NULL, 10);
    const long window = rate / 20;
    int16_t frame[2];
    // Frames before FROM are given negative times, so that the level before
    // the mark can be read too.
    long index = -(from / (long)sizeof frame);
    double sum = 0;
    long in_window = 0;
    while (fread(frame, sizeof frame, 1, stdin) == 1) {
        sum += (double)frame[0] * frame[0] + (double)frame[1] * frame[1];
        if (++in_window == window) {
            const double rms = sqrt(sum / (2.0 * window)) / 32768.0;
            const double start = (double)(index - window + 1) / rate;
            printf("%.3f %.1f\n", start, rms > 0 ? 20 * log10(rms) : -200.0);
            sum = 0;
            in_window = 0;
        }
        ++index;
    }
    return 0;
}
