/* transpose_thru -- a MIDI thru: every channel message that arrives at one
 * interface is played at once an octave higher on another.
 *
 * usage: transpose_thru [--fixed MS] SYSTEM FROM TO [SECONDS]
 *   --fixed MS  play each message MS milliseconds (fractions allowed) after
 *               its arrival, to the microsecond, instead of at once: the
 *               latency is then the same for every message, to the frame
 *   SYSTEM      virtual or jack
 *   FROM        interface to read, TO interface to play to (ruxo-list shows them)
 *   SECONDS     stop after that long, up to 2000000 (default 0: at Ctrl-C)
 *
 * The thread sleeps in ruxoWaitForInput until input arrives: no polling.
 * At the end (Ctrl-C, SIGTERM, SIGHUP or SECONDS) no note is left sounding.
 */
#include <ruxo.h>

#include "example_args.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

/* Connection 0 reads FROM: its MIDI channel c arrives on logical channel c.
   Connection 1 plays to TO: logical channel 16 + c goes out on channel c. */
static int set_up_maps(void)
{
    for (unsigned short c = 0; c < 16; c++) {
        if (ruxoAddChanmapMapping(c, 0, c) != ruxoNoErr ||
            ruxoAddChanmapMapping(16 + c, 1, c) != ruxoNoErr)
            return 0;
    }
    return ruxoAddRoutemapMapping(0, 0) == ruxoNoErr && ruxoAddRoutemapMapping(1, 1) == ruxoNoErr;
}

/* Plays the channel messages of one read an octave up: due now, or with
   latencyUs above 0 that long after each one's arrival. */
static void transpose(int count, unsigned long long latencyUs)
{
    for (int i = 0; i < count; i++) {
        unsigned short lchan;
        unsigned char status, key, value;
        unsigned int time;
        if (ruxoInputMessage_3c(i, &lchan, &status, &key, &value, &time) != ruxoNoErr)
            continue;
        if (status >= 0xF0)
            continue; /* system messages stay behind */
        int keyed = status < 0xB0; /* note off, note on, key pressure */
        if (keyed && key + 12 > 127)
            continue;
        unsigned long long arrival;
        if (latencyUs == 0 || ruxoInputTimeUs(i, &arrival) != ruxoNoErr)
            ruxoWriteMessage_3c(16 + lchan, status, keyed ? key + 12 : key, value, ruxoGetTime());
        else
            ruxoWriteMessageUs_3c(16 + lchan, status, keyed ? key + 12 : key, value,
                                  arrival + latencyUs);
    }
}

int main(int argc, char **argv)
{
    const char *program = argv[0];
    unsigned long long latencyUs = 0;
    if (argc > 2 && strcmp(argv[1], "--fixed") == 0) {
        char *end;
        double ms = strtod(argv[2], &end);
        if (*end != '\0' || !(ms > 0) || ms > 60000) {
            fprintf(stderr, "%s: --fixed needs a latency above 0 ms, up to 60000 ms\n", program);
            return 2;
        }
        latencyUs = (unsigned long long)(ms * 1000 + 0.5);
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s [--fixed MS] SYSTEM FROM TO [SECONDS]\n", program);
        return 2;
    }
    double seconds = 0;
    if (argc == 5 && !parse_number(argv[4], 0, MAX_SECONDS, &seconds)) {
        fprintf(stderr, "%s: SECONDS from 0 to %d\n", program, MAX_SECONDS);
        return 2;
    }
    if (ruxoUseMIDISystem(argv[1]) != ruxoNoErr ||
        ruxoOpen("transpose_thru", 32, 2, 2, 34, 1024) != ruxoNoErr)
        return 1;
    if (!set_up_maps() || ruxoConnect(0, argv[2], 1) != ruxoNoErr ||
        ruxoConnect(1, argv[3], 2) != ruxoNoErr) {
        ruxoClose();
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal); /* the terminal closed: end as at Ctrl-C */
    printf("playing what arrives at \"%s\" an octave up on \"%s\"\n", argv[2], argv[3]);
    fflush(stdout);

    unsigned int end = ruxoGetTime() + (unsigned int)(seconds * 1000);
    while (!stop) {
        int left = (int)(end - ruxoGetTime());
        if (seconds > 0 && left <= 0)
            break;
        int waiting = ruxoWaitForInput(seconds > 0 ? left : -1);
        if (waiting == ruxoEnvChanged)
            ruxoUpdateSystemInfo(); /* interfaces came or went */
        else if (waiting == 1)
            transpose(ruxoReadMessages_3c(), latencyUs);
        else if (waiting < 0)
            break;
    }
    /* A key still held would sound on: what is not yet due is dropped, note
       offs excepted, and All Notes Off ends the rest. */
    ruxoHush();
    ruxoClose();
    return 0;
}
