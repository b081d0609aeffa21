/* device_watcher -- prints the interfaces of the MIDI system, then each one
 * that appears or vanishes, as it happens.
 *
 * usage: device_watcher [SYSTEM [SECONDS]]
 *   SYSTEM   virtual (default) or jack
 *   SECONDS  stop after that long, up to 2000000 (default 0: at Ctrl-C)
 *
 * ruxoWaitForInput reports a change of the interfaces with ruxoEnvChanged;
 * ruxoUpdateSystemInfo then reads them again.
 */
#include <ruxo.h>

#include "example_args.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_SEEN 256

static volatile sig_atomic_t stop = 0;
static char seen[MAX_SEEN][ruxoInterfaceNameSize];
static int seen_count = 0;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static int listed(char (*names)[ruxoInterfaceNameSize], int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

/* Compares the interfaces with those seen before and prints the difference. */
static void show_changes(void)
{
    static const char *directions[] = {"", "input", "output", "input and output"};
    ruxoEnvInfo info[2] = {{ruxoInfoNrOfInterfaces, 0, 0}, {ruxoInfoInterfaceList, 0, 0}};
    if (ruxoGetEnvironmentInfo(info, 2) != ruxoNoErr)
        return;
    int count = info[0].value < MAX_SEEN ? (int)info[0].value : MAX_SEEN;
    ruxoInterfaceRecord **list = (ruxoInterfaceRecord **)info[1].value;
    static char now[MAX_SEEN][ruxoInterfaceNameSize];
    for (int i = 0; i < count; i++) {
        snprintf(now[i], sizeof now[i], "%s", list[i]->name);
        if (!listed(seen, seen_count, now[i]))
            printf("appeared: %s (%s)\n", now[i], directions[list[i]->direction & 3]);
    }
    for (int i = 0; i < seen_count; i++)
        if (!listed(now, count, seen[i]))
            printf("vanished: %s\n", seen[i]);
    memcpy(seen, now, sizeof now[0] * (size_t)count);
    seen_count = count;
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc > 3) {
        fprintf(stderr, "usage: %s [SYSTEM [SECONDS]]\n", argv[0]);
        return 2;
    }
    double seconds = 0;
    if (argc > 2 && !parse_number(argv[2], 0, MAX_SECONDS, &seconds)) {
        fprintf(stderr, "%s: SECONDS from 0 to %d\n", argv[0], MAX_SECONDS);
        return 2;
    }
    /* Nothing is sent or received: the smallest environment, no output queue. */
    if (ruxoUseMIDISystem(argc > 1 ? argv[1] : "virtual") != ruxoNoErr ||
        ruxoOpen("device_watcher", 1, 1, 1, 1, 0) != ruxoNoErr)
        return 1;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    show_changes();

    unsigned int end = ruxoGetTime() + (unsigned int)(seconds * 1000);
    while (!stop) {
        int left = (int)(end - ruxoGetTime());
        if (seconds > 0 && left <= 0)
            break;
        int result = ruxoWaitForInput(seconds > 0 ? left : -1);
        if (result == ruxoEnvChanged) {
            ruxoUpdateSystemInfo();
            show_changes();
        } else if (result < 0) {
            break;
        }
    }
    ruxoClose();
    return 0;
}
