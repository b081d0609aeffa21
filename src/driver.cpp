// The port driver and input acquisition over the platform MIDI layer.
//
// A connection side is either empty (slot null) or attached: the slot points
// at an interface record whose inPort (with pollfd) or outPort holds the open
// port of that side. Every failure of driverConnect leaves the side empty.
#include "driver.h"
#include "environment.h"
#include "md/md.h"

#include <cstring>
#include <poll.h>

#include <atomic>

// The registration with the MIDI system; null while unregistered.
static MDhandle gCMInterface = nullptr;
// Set once the loss of the system's server has been reported.
static std::atomic<bool> gLossReported{false};

int driverOpen(void)
{
    if (!gCMInterface) {
        // Registered first: the system then lists its interfaces through
        // this registration instead of one of its own.
        gCMInterface = mdRegister(ruxoClientName);
        if (!gCMInterface)
            return Error("mdRegister(3dm) failed\n");
        gLossReported.store(false);
    }
    ruxoStartTimer();
    return ruxoNoErr;
}

int driverCheckServer(void)
{
    const char *lost = mdLostServer();
    if (!lost)
        return ruxoNoErr;
    if (!gLossReported.exchange(true))
        Error("the %s went away: no MIDI comes in or goes out any more\n", lost);
    return ruxoErr;
}

int driverLargestMessage(void) { return mdLargestMessage(); }
const char *driverSystemName(void) { return mdSystemName(); }

// Closes the port of one side of a record and clears the record's fields for
// that side. The platform releases the port even when it reports failure.
static int ClosePortOf(interface *record, bool input)
{
    MDport port = input ? record->inPort : record->outPort;
    if (input) {
        record->inPort = nullptr;
        record->pollfd.fd = 0;
        record->pollfd.events = 0;
    } else {
        record->outPort = nullptr;
    }
    return port ? mdClosePort(port) : 0;
}

int driverClose(void)
{
    // Port fields are cleared as the ports close, so a record that several
    // slots point at is closed once and never keeps a closed handle.
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        if (interface *in = gMIDIEnv.inputConnections[c])
            ClosePortOf(in, true);
        if (interface *out = gMIDIEnv.outputConnections[c])
            ClosePortOf(out, false);
    }
    if (gCMInterface) {
        // After the loss of the server its report stands for the failure.
        bool lost = driverCheckServer() != ruxoNoErr;
        int r = mdUnRegister(gCMInterface);
        gCMInterface = nullptr;
        if (r == -1 && !lost)
            return Error("mdUnregister(3dm) failed\n");
        if (r == -1)
            return ruxoErr;
    }
    return ruxoNoErr;
}

int driverNrOfInterfaces(void)
{
    int n = mdInit();
    if (n == -1 && driverCheckServer() == ruxoNoErr)
        return Error("mdInit: failure\n");
    return n;
}

int driverGetInterfaceInfo(const int index, char **name, int *direction)
{
    const char *found = mdGetName(index);
    if (name)
        *name = const_cast<char *>(found);
    // The direction the system gives; 3 (both) where it has none to give.
    int served = found ? mdGetDirection(index) : 3;
    if (direction)
        *direction = served;
    return found && served != -1 ? ruxoNoErr : ruxoNoSuchInterface;
}

// Closes the port of a new side that could not be completed; the message of
// the failure has been printed already.
static int AbandonPort(MDport port, int result)
{
    mdClosePort(port);
    return result;
}

int driverConnect(const unsigned short conn, const char *name, const int direction)
{
    static const char *self = "driverConnect";
    int range = envEnsureConnection(self, conn);
    if (range != ruxoNoErr)
        return range;

    bool input = direction == 1;
    interface **slot = input ? &gMIDIEnv.inputConnections[conn] : &gMIDIEnv.outputConnections[conn];
    if (*slot) {
        if (ClosePortOf(*slot, input) == -1)
            Warn("%s: mdClosePort(3dm) failed: %s\n", self, DescribeOSError());
        *slot = nullptr;
    }
    if (!name)
        return ruxoNoErr;

    if (driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    MDport port = input ? mdOpenInPort(name) : mdOpenOutPort(name);
    if (!port && driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    if (!port)
        return Error("%s: could not open port: %s\n", self, DescribeOSError());
    mdSetStampMode(port, 1);
    // The port reads its stamps on the library's time line from the start.
    if (mdSetOrigin(port, driverOrigin()) == -1) {
        Error("%s: mdSetOrigin(3dm) failed: %s\n", self, DescribeOSError());
        return AbandonPort(port, ruxoErr);
    }
    interface *record = envFindNamedInterface(name, -2);
    if (!record) {
        Error("%s (shouldn't: interface \"%s\" is known to OMS, but not to %s\n", self, name,
              ruxoClientName);
        return AbandonPort(port, ruxoNoSuchInterface);
    }
    if (input) {
        int fd = mdGetFd(port);
        if (fd == -1) {
            Error("%s: can't get a file descriptor: %s\n", self, DescribeOSError());
            return AbandonPort(port, ruxoErr);
        }
        record->inPort = port;
        record->pollfd.fd = fd;
        record->pollfd.events = POLLIN;
    } else {
        record->outPort = port;
    }
    *slot = record;
    return ruxoNoErr;
}

int driverFlushInput(void)
{
    static const char *self = "driverFlushInput";
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        interface *record = gMIDIEnv.inputConnections[c];
        if (!record || !record->inPort)
            continue;
        driverConnect(c, nullptr, 1);
        if (driverConnect(c, record->name, 1) != ruxoNoErr)
            return Error("%s: couldn't re-connect port \"%s\"\n", self, record->name);
    }
    return ruxoNoErr;
}

int driverSendEvent(MIDIEvent *event)
{
    // Events for a connection without an output interface vanish silently.
    if (event->ioinfo >= gMIDIEnv.maxConnections)
        return ruxoNoErr;
    interface *record = gMIDIEnv.outputConnections[event->ioinfo];
    if (!record || !record->outPort)
        return ruxoNoErr;

    MDevent out = {};
    if (event->sysex) {
        out.msg[0] = 0xF0;
    } else {
        out.msg[0] = eventStatus(*event);
        out.msg[1] = eventData1(*event);
        out.msg[2] = eventData2(*event);
    }
    out.sysexmsg = static_cast<unsigned char *>(event->sysex);
    out.stamp = (unsigned long long)event->time * kNsPerMs;
    out.msglen = event->length;
    if (mdSend(record->outPort, &out, 1) == 1)
        return ruxoNoErr;
    if (driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    return Error("mdSend(3dm): %s", DescribeOSError());
    return ruxoNoErr;
}

// True when poll reports an event waiting at the record's input port.
static bool InputWaiting(interface *record)
{
    return poll(&record->pollfd, 1, 0) > 0 && (record->pollfd.revents & POLLIN);
}

// The MIDIEvent of a received platform event on connection conn.
static MIDIEvent ReceivedEvent(const MDevent &in, unsigned short conn)
{
    MIDIEvent event = {};
    eventSetShort(event, in.msg[0], in.msg[1], in.msg[2]);
    event.ioinfo = conn;
    event.time = driverLibraryTime(in.stamp);
    event.sysex = in.sysexmsg;
    event.length = in.msglen;
    return event;
}

// Receives everything waiting at one input port into the ring. ruxoErr after
// a failed receive (message printed).
static int DrainPort(interface *record, unsigned short conn, int form, int *count,
                     int *writeIndex)
{
    while (InputWaiting(record)) {
        MDevent in = {};
        int r = mdReceive(record->inPort, &in, 1);
        if (r == 1) {
            MIDIEvent event = ReceivedEvent(in, conn);
            envQueueInput(event, form, count, writeIndex);
        } else if (r == -1) {
            if (driverCheckServer() != ruxoNoErr)
                return ruxoErr;
            return Error("mdReceive(3dm): %s\n", DescribeOSError());
        } else if (r != 0) {
            Warn("mdReceive(3dm) returned %d\n", r);
        }
    }
    return ruxoNoErr;
}

int driverAcquireMessages(int *start, int *count, int form)
{
    // The sysex buffers of the previous read are no longer referenced.
    mdReleaseReceived();
    if (driverCheckServer() != ruxoNoErr) {
        *start = -2;
        *count = -2;
        return ruxoErr;
    }
    int received = 0;
    int writeIndex = 0;
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        interface *record = gMIDIEnv.inputConnections[c];
        if (!record || !record->inPort)
            continue;
        if (DrainPort(record, c, form, &received, &writeIndex) != ruxoNoErr) {
            *start = -2;
            *count = -2;
            return ruxoErr;
        }
    }
    if (received <= kInputQueueSize) {
        *start = 0;
        *count = received;
    } else {
        *start = writeIndex;
        *count = kInputQueueSize;
    }
    return ruxoNoErr;
}

extern "C" int ruxoUseMIDISystem(const char *name)
{
    static const char *self = "ruxoUseMIDISystem";
    // A registration belongs to the system that made it.
    if (gMIDIEnv.inited || gCMInterface)
        return Error("%s: the library is open; close it before choosing the MIDI system\n", self);
    if (!name)
        return Error("%s: no MIDI system name given\n", self);
#ifndef RUXO_HAVE_JACK
    if (strcmp(name, "jack") == 0)
        return Error("%s: MIDI system \"%s\" is not built into this library\n", self, name);
#endif
    if (mdSelectSystem(name) != 0)
        return Error("%s: unknown MIDI system \"%s\"\n", self, name);
    return ruxoNoErr;
}
