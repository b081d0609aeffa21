// Panic: all notes off on every output connection, and hush.
#include "environment.h"
#include "schedule.h"

static const unsigned char kResetAllControllers = 0x79;
static const unsigned char kAllNotesOff = 0x7B;
static const unsigned char kAllSoundOff = 0x78;
static const unsigned char kControlChange = 0xB0;

// Queues the 48 panic controllers of one connection, addressed to the
// connection itself, due at once. A message that finds the queue full is
// dropped: a panic must never wait.
void ConnectionPanic(short conn)
{
    static const unsigned char controllers[] = {kResetAllControllers, kAllNotesOff,
                                                kAllSoundOff};
    for (unsigned char controller : controllers) {
        for (unsigned char channel = 0; channel < 16; channel++) {
            MIDIEvent event = {};
            eventSetShort(event, kControlChange + channel, controller, 0);
            event.ioinfo = (unsigned short)conn;
            (void)queueInsertEvent(&event);
        }
    }
}

extern "C" {

void ruxoAllNotesOff(void)
{
    if (!gMIDIEnv.inited) {
        Error("ruxoAllNotesOff: MIDI Environment not initialized\n");
        return;
    }
    for (short conn = 0; conn < gMIDIEnv.maxConnections; conn++)
        if (gMIDIEnv.outputConnections[conn])
            ConnectionPanic(conn);
}

void ruxoHush(void)
{
    if (!gMIDIEnv.inited) {
        Error("ruxoHush: MIDI Environment not initialized\n");
        return;
    }
    ruxoFlushOutput();
    ruxoFlushInput();
    ruxoAllNotesOff();
}

}
