/* A consumer of the installed library: opens it, sends one note on the
   virtual MIDI system and reads it back from the loopback. Built once with
   pkg-config and once with find_package(ruxo). */
#define _POSIX_C_SOURCE 200809L
#include <ruxo.h>
#include <ruxo_vmidi.h>

#include <stdio.h>
#include <time.h>

static int ReadBack(void)
{
    struct timespec pause = {0, 1000000};
    for (int tries = 0; tries < 2000; tries++) {
        int count = ruxoReadMessages_3c();
        for (int i = 0; i < count; i++) {
            unsigned short lChan;
            unsigned char status, data1, data2;
            unsigned int time;
            if (ruxoInputMessage_3c((unsigned int)i, &lChan, &status, &data1, &data2, &time) ==
                    ruxoNoErr && lChan == 3 && status == 0x93 && data1 == 60 && data2 == 100)
                return 1;
        }
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(void)
{
    unsigned int version = ruxoVersion();
    if (ruxoOpen("consumer", 16, 1, 1, 17, 64) != ruxoNoErr || ruxoStandardMaps() != ruxoNoErr ||
        ruxoConnect(0, "Virtual MIDI A", 3) != ruxoNoErr) {
        fprintf(stderr, "consumer: cannot set up the library\n");
        return 1;
    }
    ruxoWriteMessage_3c(3, 0x90, 60, 100, ruxoGetTime() + 5);
    int arrived = ReadBack();
    ruxoClose();
    if (!arrived) {
        fprintf(stderr, "consumer: the note did not come back\n");
        return 1;
    }
    printf("consumer: libruxo %u.%u.%u, note on came back on logical channel 3, virtual clock %s\n",
           version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
           vmidiNow() > 0 ? "running" : "stopped");
    return 0;
}
