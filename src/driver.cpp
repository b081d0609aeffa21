// The port driver and input acquisition over the platform MIDI layer, and
// the choice of the MIDI system, whose names the md layer knows.
//
// A connection side is either empty (slot null) or attached: the slot points
// at an interface record whose inPort (with pollfd) or outPort holds the open
// port of that side. Every failure of driverConnect leaves the side empty.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "md/md.h"

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <vector>

// Receives in a row that deliver nothing, on a port that poll reports
// readable, before a read leaves that port.
static const int EMPTY_RECEIVE_LIMIT = 8;

// The registration with the MIDI system; null while unregistered.
static MDhandle gCMInterface = nullptr;
// Set once the loss of the system's server has been reported.
static std::atomic<bool> gLossReported{false};

// "mdRegister(3dm) failed", followed by the system's reason where it gave one.
static int ReportRegisterFailure(void)
{
    Error("mdRegister(3dm) failed\n");
    if (*mdFailureReason())
        Error("mdRegister(3dm): %s\n", mdFailureReason());
    return ruxoErr;
}

// The name the system gave the registration, cut as ruxoOpen cuts a name.
static void TakeRegisteredName(void)
{
    const char *given = mdRegisteredName();
    if (!*given)
        return;
    std::strncpy(ruxoClientName, given, sizeof ruxoClientName - 1);
    ruxoClientName[sizeof ruxoClientName - 1] = '\0';
}

int driverOpen(void)
{
    if (!gCMInterface) {
        // Registered first: the system then lists its interfaces through
        // this registration instead of one of its own.
        gCMInterface = mdRegister(ruxoClientName);
        if (!gCMInterface)
            return ReportRegisterFailure();
        gLossReported.store(false);
        TakeRegisteredName();
    }
    if (driverOpenInputWait() != ruxoNoErr) {
        mdUnRegister(gCMInterface);
        gCMInterface = nullptr;
        return ruxoErr;
    }
    driverSetTime(0);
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

// Clears the record's fields for one side and hands back the port they held.
static MDport ClearSide(interface *record, bool input)
{
    MDport port = input ? record->inPort : record->outPort;
    if (input) {
        record->inPort = nullptr;
        record->pollfd.fd = 0;
        record->pollfd.events = 0;
    } else {
        record->outPort = nullptr;
    }
    return port;
}

// ClearSide, after the input port's descriptor has left the input wait.
static MDport TakePortOf(interface *record, bool input)
{
    if (input && record->inPort)
        driverUnwatchInput(record->pollfd.fd);
    return ClearSide(record, input);
}

// The published records go with their ports; their slots are emptied.
static void ForgetPublished(void)
{
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        for (interface **slot : {&gMIDIEnv.inputConnections[c], &gMIDIEnv.outputConnections[c]})
            if (driverIsPublished(*slot))
                *slot = nullptr;
    }
    driverForgetPublished();
}

int driverClose(void)
{
    // Port fields are cleared as the ports are taken, so a record that
    // several slots point at is closed once and never keeps a closed handle.
    // All of them close together: the MIDI system waits once, not per port.
    std::vector<MDport> ports;
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        if (interface *in = gMIDIEnv.inputConnections[c])
            ports.push_back(TakePortOf(in, true));
        if (interface *out = gMIDIEnv.outputConnections[c])
            ports.push_back(TakePortOf(out, false));
    }
    ports.erase(std::remove(ports.begin(), ports.end(), nullptr), ports.end());
    if (!ports.empty())
        mdClosePorts(ports.data(), int(ports.size()));
    ForgetPublished();
    driverCloseInputWait();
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

// The input wait's epoll set is shared with the parent: nothing is taken
// out of it (the child drops its copy of the descriptor at the fork).
void driverForget(void)
{
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        if (interface *in = gMIDIEnv.inputConnections[c])
            (void)ClearSide(in, true);
        if (interface *out = gMIDIEnv.outputConnections[c])
            (void)ClearSide(out, false);
    }
    ForgetPublished();
    gCMInterface = nullptr;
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

static interface **SlotOf(unsigned short conn, bool input)
{
    return input ? &gMIDIEnv.inputConnections[conn] : &gMIDIEnv.outputConnections[conn];
}

interface *driverSlot(unsigned short conn, bool input) { return *SlotOf(conn, input); }

MDport driverDetach(unsigned short conn, bool input)
{
    interface **slot = SlotOf(conn, input);
    interface *record = *slot;
    *slot = nullptr;
    driverNotePublished(conn, input, nullptr);
    return record ? TakePortOf(record, input) : nullptr;
}

void driverCloseDetached(MDport port)
{
    if (port && mdClosePort(port) == -1)
        Warn("driverConnect: mdClosePort(3dm) failed: %s\n", DescribeOSError());
}

int driverOpenSide(const char *name, bool input, DriverSide *side)
{
    static const char *self = "driverConnect";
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
    int fd = -1;
    if (input) {
        if ((fd = mdGetFd(port)) == -1) {
            Error("%s: can't get a file descriptor: %s\n", self, DescribeOSError());
            return AbandonPort(port, ruxoErr);
        }
        if (driverWatchInput(fd) != ruxoNoErr)
            return AbandonPort(port, ruxoErr);
    }
    side->record = record;
    side->port = port;
    side->fd = fd;
    return ruxoNoErr;
}

void driverAttach(unsigned short conn, bool input, const DriverSide &side)
{
    if (input) {
        side.record->inPort = side.port;
        side.record->pollfd.fd = side.fd;
        side.record->pollfd.events = POLLIN;
    } else {
        side.record->outPort = side.port;
    }
    *SlotOf(conn, input) = side.record;
    driverNotePublished(conn, input, side.record);
}

void driverCarryUndelivered(MDport from, MDport to)
{
    if (from && to && mdCarryUndelivered(from, to) == -1)
        Warn("driverConnect: mdCarryUndelivered(3dm) failed: %s\n", DescribeOSError());
}

int driverConnect(const unsigned short conn, const char *name, const int direction)
{
    int range = envEnsureConnection("driverConnect", conn);
    if (range != ruxoNoErr)
        return range;
    bool input = direction == 1;
    driverCloseDetached(driverDetach(conn, input));
    if (!name)
        return ruxoNoErr;
    DriverSide side;
    int r = driverOpenSide(name, input, &side);
    if (r == ruxoNoErr)
        driverAttach(conn, input, side);
    return r;
}

int driverFlushInput(void)
{
    static const char *self = "driverFlushInput";
    int result = ruxoNoErr;
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        interface *record = gMIDIEnv.inputConnections[c];
        if (!record || !record->inPort || mdFlushInput(record->inPort) == 0)
            continue;
        if (driverCheckServer() != ruxoNoErr)
            return ruxoErr;
        result = Error("%s: couldn't flush port \"%s\": %s\n", self, record->name,
                       DescribeOSError());
    }
    return result;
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
    out.stamp = driverStampOf(event->time, event->microsecond);
    out.msglen = event->length;
    int sent = mdSend(record->outPort, &out, 1);
    if (sent == 1)
        return ruxoNoErr;
    if (sent == 0 && errno == EAGAIN)
        return driverNoRoom;
    if (driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    return Error("mdSend(3dm): %s\n", DescribeOSError());
}

void driverDropUndelivered(void)
{
    // Without the server nothing is held to drop.
    if (driverCheckServer() != ruxoNoErr)
        return;
    for (int c = 0; c < gMIDIEnv.maxConnections; c++) {
        interface *out = gMIDIEnv.outputConnections[c];
        if (out && out->outPort && mdDropUndelivered(out->outPort) == -1)
            Warn("driverDropUndelivered: mdDropUndelivered(3dm) failed on \"%s\": %s\n",
                 out->name, DescribeOSError());
    }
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
    driverSetEventTime(event, driverLibraryTimeUs(in.stamp));
    event.sysex = in.sysexmsg;
    event.length = in.msglen;
    return event;
}

// Receives everything waiting at one input port into the ring. ruxoErr after
// a failed receive (message printed). A port that stays readable while its
// receives deliver nothing is left after EMPTY_RECEIVE_LIMIT of them in a
// row, so that the read ends; what waits there comes with a later read.
static int DrainPort(interface *record, unsigned short conn, int form, int *count,
                     int *writeIndex)
{
    int emptyReceives = 0;
    while (InputWaiting(record)) {
        MDevent in = {};
        errno = 0;
        int r = mdReceive(record->inPort, &in, 1);
        if (r == 1) {
            emptyReceives = 0;
            MIDIEvent event = ReceivedEvent(in, conn);
            envQueueInput(event, form, count, writeIndex);
            continue;
        }
        if (r == -1) {
            if (driverCheckServer() != ruxoNoErr)
                return ruxoErr;
            return Error("mdReceive(3dm): %s\n", DescribeOSError());
        }
        // 0 with EAGAIN: the pieces that waited went into a longer message
        // that is not complete yet.
        if (r != 0 || errno != EAGAIN)
            Warn("mdReceive(3dm) returned %d\n", r);
        if (++emptyReceives == EMPTY_RECEIVE_LIMIT) {
            Warn("driverAcquireMessages: connection %d is readable but %d receives in a row "
                 "delivered nothing; it is read again at the next read\n",
                 conn, EMPTY_RECEIVE_LIMIT);
            break;
        }
    }
    return ruxoNoErr;
}

// The window of a read that stored received entries, the last at writeIndex
// - 1: past the ring's size only the newest entries remain, and the loss is
// reported.
static void StoreWindow(int received, int writeIndex, int *start, int *count)
{
    if (received <= kInputQueueSize) {
        *start = 0;
        *count = received;
        return;
    }
    Warn("driverAcquireMessages: %d entries in one read; the input ring keeps the newest %d, "
         "%d lost\n", received, kInputQueueSize, received - kInputQueueSize);
    *start = writeIndex;
    *count = kInputQueueSize;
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
    StoreWindow(received, writeIndex, start, count);
    return ruxoNoErr;
}

bool driverIsRegistered(void) { return gCMInterface != nullptr; }

int driverSelectSystem(const char *self, const char *name)
{
    if (mdSelectSystem(name) == 0)
        return ruxoNoErr;
    if (errno == ENOTSUP)
        return Error("%s: MIDI system \"%s\" is not built into this library\n", self, name);
    return Error("%s: unknown MIDI system \"%s\"\n", self, name);
}
