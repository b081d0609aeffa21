// Panic: all notes off on every output connection.
#include "driver.h"
#include "environment.h"
#include "schedule.h"

static const unsigned char kResetAllControllers = 0x79;
static const unsigned char kAllNotesOff = 0x7B;
static const unsigned char kAllSoundOff = 0x78;
static const unsigned char kControlChange = 0xB0;

static const unsigned int kPanicMessages = 48;

// Sends the 48 panic controllers of one connection, addressed to the
// connection itself, at once: past the queue, so that neither a full queue
// nor one without slots holds them back.
void ConnectionPanic(short conn)
{
    static const unsigned char controllers[] = {kResetAllControllers, kAllNotesOff,
                                                kAllSoundOff};
    MIDIEvent events[kPanicMessages] = {};
    unsigned int n = 0;
    const unsigned int now = driverTimeNow();
    for (unsigned char controller : controllers) {
        for (unsigned char channel = 0; channel < 16; channel++) {
            MIDIEvent &event = events[n++];
            eventSetShort(event, kControlChange + channel, controller, 0);
            event.ioinfo = (unsigned short)conn;
            event.time = now;
        }
    }
    (void)queueSendAtOnce(events, n);
}

void envAllNotesOff(void)
{
    for (short conn = 0; conn < gMIDIEnv.maxConnections; conn++)
        if (gMIDIEnv.outputConnections[conn])
            ConnectionPanic(conn);
}
