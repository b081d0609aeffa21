// The port driver and input acquisition over the platform MIDI layer, and
// the choice of the MIDI system, whose names the md layer knows.
//
// A connection side is either empty or attached: the port table holds the
// open port of an attached side (with its descriptor for input). Every
// failure of opening a side leaves nothing open.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <vector>

// Receives in a row that deliver nothing, on a port that poll reports
// readable, before a read leaves that port.
static const int EMPTY_RECEIVE_LIMIT = 8;

// The registration with the MIDI system; null while unregistered.
static MDhandle gCMInterface = nullptr;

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
        driverForgetServerLoss();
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

int driverLargestMessage(void) { return mdLargestMessage(); }
const char *driverSystemName(void) { return mdSystemName(); }

// Takes the port of one side out of the table, after its descriptor has
// left the input wait.
static MDport TakePortOf(unsigned short conn, bool input)
{
    if (input && driverPortOf(conn, true))
        driverUnwatchInput(driverInputFd(conn));
    return driverTakePort(conn, input);
}

int driverClose(void)
{
    // All of them close together: the MIDI system waits once, not per port.
    std::vector<MDport> ports;
    for (int c = 0; c < driverPortCount(); c++) {
        ports.push_back(TakePortOf((unsigned short)c, true));
        ports.push_back(TakePortOf((unsigned short)c, false));
    }
    ports.erase(std::remove(ports.begin(), ports.end(), nullptr), ports.end());
    if (!ports.empty())
        mdClosePorts(ports.data(), int(ports.size()));
    driverForgetPublished();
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
    for (int c = 0; c < driverPortCount(); c++) {
        (void)driverTakePort((unsigned short)c, true);
        (void)driverTakePort((unsigned short)c, false);
    }
    driverForgetPublished();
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

MDport driverDetach(unsigned short conn, bool input)
{
    driverNotePublished(conn, input, nullptr);
    return TakePortOf(conn, input);
}

void driverCloseDetached(MDport port)
{
    if (port && mdClosePort(port) == -1)
        Warn("driverConnect: mdClosePort(3dm) failed: %s\n", DescribeOSError());
}

int driverOpenSide(const char *name, bool input, bool known, DriverSide *side)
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
    if (!known) {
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
    side->port = port;
    side->fd = fd;
    return ruxoNoErr;
}

void driverAttach(unsigned short conn, bool input, const DriverSide &side)
{
    driverSetPort(conn, input, side.port, side.fd, side.record->name);
    driverNotePublished(conn, input, side.record);
}

void driverCarryUndelivered(MDport from, MDport to)
{
    if (from && to && mdCarryUndelivered(from, to) == -1)
        Warn("driverConnect: mdCarryUndelivered(3dm) failed: %s\n", DescribeOSError());
}

int driverFlushInput(void)
{
    static const char *self = "driverFlushInput";
    int result = ruxoNoErr;
    for (int c = 0; c < driverPortCount(); c++) {
        MDport port = driverPortOf((unsigned short)c, true);
        if (!port || mdFlushInput(port) == 0)
            continue;
        if (driverCheckServer() != ruxoNoErr)
            return ruxoErr;
        result = Error("%s: couldn't flush port \"%s\": %s\n", self,
                       driverPortName((unsigned short)c, true), DescribeOSError());
    }
    return result;
}

int driverSendEvent(MIDIEvent *event)
{
    // Events for a connection without an output interface vanish silently.
    MDport port = driverPortOf(event->ioinfo, false);
    if (!port)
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
    int sent = mdSend(port, &out, 1);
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
    for (int c = 0; c < driverPortCount(); c++) {
        MDport port = driverPortOf((unsigned short)c, false);
        if (port && mdDropUndelivered(port) == -1)
            Warn("driverDropUndelivered: mdDropUndelivered(3dm) failed on \"%s\": %s\n",
                 driverPortName((unsigned short)c, false), DescribeOSError());
    }
}

// True when poll reports an event waiting at the descriptor.
static bool InputWaiting(int fd)
{
    struct pollfd waiting = {fd, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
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

int driverBeginReceive(void)
{
    // The sysex buffers of the previous read are no longer referenced.
    mdReleaseReceived();
    return driverCheckServer();
}

int driverReceive(unsigned short conn, MIDIEvent *event)
{
    MDport port = driverPortOf(conn, true);
    if (!port)
        return 0;
    int fd = driverInputFd(conn);
    int emptyReceives = 0;
    while (InputWaiting(fd)) {
        MDevent in = {};
        errno = 0;
        int r = mdReceive(port, &in, 1);
        if (r == 1) {
            *event = ReceivedEvent(in, conn);
            return 1;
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
    return 0;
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
