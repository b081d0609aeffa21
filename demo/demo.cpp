// A short tour of the whole path on the virtual MIDI system: a phrase is
// written ahead in time to "Virtual MIDI A", whose loopback brings every
// message back as input; each message read back is printed with its timing
// error, then the environment report.
#include "ruxo.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

struct PhraseNote {
    unsigned char key;
    unsigned int onTime;      // library time, ms
    unsigned int duration;    // ms
};

static int Fail(const char *what, int code)
{
    std::fprintf(stderr, "ruxo-demo: %s: %s\n", what, ruxoGetErrorString(code));
    ruxoClose();
    return 1;
}

// Due time of a received message: the note on or note off of its key.
static unsigned int DueTime(const PhraseNote *phrase, int nrOfNotes, unsigned char status,
                            unsigned char key, unsigned char velocity)
{
    const bool noteOn = (status & 0xF0) == 0x90 && velocity > 0;
    for (int i = 0; i < nrOfNotes; i++)
        if (phrase[i].key == key)
            return noteOn ? phrase[i].onTime : phrase[i].onTime + phrase[i].duration;
    return 0;
}

int main()
{
    int result = ruxoOpen("ruxo-demo", 16, 1, 1, 17, 256);
    if (result != ruxoNoErr)
        return Fail("ruxoOpen", result);
    if ((result = ruxoStandardMaps()) != ruxoNoErr)
        return Fail("ruxoStandardMaps", result);
    if ((result = ruxoConnect(0, "Virtual MIDI A", 3)) != ruxoNoErr)
        return Fail("ruxoConnect", result);

    // C major arpeggio on logical channel 0, starting 100 ms from now.
    const unsigned int start = ruxoGetTime() + 100;
    PhraseNote phrase[] = {{60, start, 80}, {64, start + 100, 80}, {67, start + 200, 80},
                           {72, start + 300, 150}};
    const int nrOfNotes = sizeof phrase / sizeof phrase[0];
    for (const PhraseNote &note : phrase)
        if ((result = ruxoWriteNote_3c(0, note.key, 100, 64, note.duration, note.onTime)) !=
            ruxoNoErr)
            return Fail("ruxoWriteNote_3c", result);

    // Wait until the last note off has come back through the loopback.
    const unsigned int end = phrase[nrOfNotes - 1].onTime + phrase[nrOfNotes - 1].duration;
    while (int(ruxoGetTime() - end) < 50)
        usleep(10000);

    const int nrOfMessages = ruxoReadMessages_3c();
    if (nrOfMessages < 0)
        return Fail("ruxoReadMessages_3c", nrOfMessages);
    std::printf("Read back %d messages (type, logical channel, data, arrival ms; "
                "arrival - due):\n",
                nrOfMessages);
    for (int i = 0; i < nrOfMessages; i++) {
        unsigned short lChan;
        unsigned char status, data1, data2;
        unsigned int time;
        ruxoInputMessage_3c(i, &lChan, &status, &data1, &data2, &time);
        char line[64];
        ruxoPrintMessage_3c(nullptr, line, lChan, status, data1, data2, time);
        line[strcspn(line, "\n")] = '\0';
        const unsigned int due = DueTime(phrase, nrOfNotes, status, data1, data2);
        std::printf("%s  %+4d ms\n", line, int(time - due));
    }

    ruxoPrintEnvironment(stdout, 1);
    ruxoClose();
    return 0;
}
