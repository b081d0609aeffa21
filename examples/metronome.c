/* metronome -- clicks on every beat through one interface and marks the
 * first beat of each bar through another, scheduled ahead of time; Ctrl-C
 * (or SIGTERM, SIGHUP) stops it cleanly: nothing more starts, and every
 * click already sounding gets its note off.
 *
 * usage: metronome SYSTEM CLICK BAR [BPM [SECONDS]]
 *   SYSTEM   virtual or jack
 *   CLICK    interface of the beat clicks (route 0), BAR that of the bar marks (route 1)
 *   BPM      beats per minute, 1 to 1000 (default 120); four beats make a bar
 *   SECONDS  stop after that long, up to 2000000 (default 0: at Ctrl-C)
 */
#include <ruxo.h>

#include "example_args.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define AHEAD_MS 200     /* how far ahead beats are written */
#define CLICK_MS 50      /* length of each note */

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

/* Logical channel 0: (route 0, drum channel 9) -> connection 0, CLICK.
   Logical channel 1: (route 1, drum channel 9) -> connection 1, BAR. */
static int set_up_maps(const char *click, const char *bar)
{
    return ruxoAddChanmapMapping(0, 0, 9) == ruxoNoErr &&
           ruxoAddChanmapMapping(1, 1, 9) == ruxoNoErr &&
           ruxoAddRoutemapMapping(0, 0) == ruxoNoErr && ruxoAddRoutemapMapping(1, 1) == ruxoNoErr &&
           ruxoConnect(0, click, 2) == ruxoNoErr && ruxoConnect(1, bar, 2) == ruxoNoErr;
}

/* The library time of beat number beat; it wraps around as library time does. */
static unsigned int beat_time(unsigned int start, unsigned long beat, double bpm)
{
    return start + (unsigned int)(unsigned long long)(beat * 60000.0 / bpm);
}

/* Writes beat number beat, due at time. */
static void write_beat(unsigned long beat, unsigned int time)
{
    int first = beat % 4 == 0;
    ruxoWriteNote_3c(0, first ? 76 : 77, first ? 120 : 90, 0, CLICK_MS, time); /* wood blocks */
    if (first)
        ruxoWriteNote_3c(1, 36, 110, 0, CLICK_MS, time); /* bass drum */
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s SYSTEM CLICK BAR [BPM [SECONDS]]\n", argv[0]);
        return 2;
    }
    double bpm = 120, seconds = 0;
    if (argc > 4 && !parse_number(argv[4], 1, 1000, &bpm)) {
        fprintf(stderr, "%s: BPM from 1 to 1000\n", argv[0]);
        return 2;
    }
    if (argc > 5 && !parse_number(argv[5], 0, MAX_SECONDS, &seconds)) {
        fprintf(stderr, "%s: SECONDS from 0 to %d\n", argv[0], MAX_SECONDS);
        return 2;
    }
    if (ruxoUseMIDISystem(argv[1]) != ruxoNoErr ||
        ruxoOpen("metronome", 2, 2, 2, 4, 256) != ruxoNoErr)
        return 1;
    if (!set_up_maps(argv[2], argv[3])) {
        ruxoClose();
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal); /* the terminal closed: end as at Ctrl-C */
    printf("%.0f bpm: beats to \"%s\", bars to \"%s\"\n", bpm, argv[2], argv[3]);
    fflush(stdout);

    unsigned int start = ruxoGetTime() + AHEAD_MS;
    unsigned long beat = 0; /* the next beat to write */
    while (!stop) {
        unsigned int now = ruxoGetTime();
        if (seconds > 0 && (int)(now - start) >= (int)(seconds * 1000))
            break;
        /* Every beat due within the next AHEAD_MS is written now. */
        while ((int)(beat_time(start, beat, bpm) - now) < AHEAD_MS) {
            write_beat(beat, beat_time(start, beat, bpm));
            beat++;
        }
        sleep_ms(10); /* Ctrl-C ends the sleep at once */
    }
    /* Clicks not yet started are dropped; sounding ones still end. */
    unsigned int now = ruxoGetTime();
    ruxoFlushOutput();
    ruxoClose();
    /* Counted back from the last beat written, which is at most AHEAD_MS ahead. */
    unsigned long played = beat;
    while (played > 0 && (int)(beat_time(start, played - 1, bpm) - now) > 0)
        played--;
    printf("stopped after %lu of %lu beats written\n", played, beat);
    return 0;
}
