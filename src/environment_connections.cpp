// The interface table and the connection tables.
//
// The interface table is a copy of what the MIDI system offers, rebuilt as a
// whole when the system changes. Connection slots point into it (or at a
// published record of the driver's); a rebuild re-points them by name. The
// ports are the driver's, kept by connection and direction, so they stay
// where they are. The scheduler sends through the output sides, so every
// change of one, and the release of records an output slot may point at,
// happens under the queue lock.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "schedule.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

static interface **SlotOf(unsigned short conn, bool input)
{
    return input ? &gMIDIEnv.inputConnections[conn] : &gMIDIEnv.outputConnections[conn];
}

// Empties one side of a connection, slot and port; its open port, or null.
static void *DetachSide(unsigned short conn, bool input)
{
    *SlotOf(conn, input) = nullptr;
    return driverDetach(conn, input);
}

static void AttachSide(unsigned short conn, bool input, const DriverSide &side)
{
    driverAttach(conn, input, side);
    *SlotOf(conn, input) = side.record;
}

// Opens a port on the named interface for one side, its record found in
// the table; ruxoNoErr, or the driver's error with nothing left open.
static int OpenSide(const char *name, bool input, DriverSide *side)
{
    interface *record = envFindNamedInterface(name, -2);
    int r = driverOpenSide(name, input, record != nullptr, side);
    side->record = record;
    return r;
}

int envEnsureConnection(const char *self, unsigned short conn)
{
    if (int(conn) < int(gMIDIEnv.maxConnections))
        return ruxoNoErr;
    // The range message of EnsureMIDIEnvLimits, which never tests the value 0.
    Error("%s: Connection %d out of range.\n", self, short(conn));
    return ruxoIllegalValue;
}

// --- Output that goes nowhere

// One bit per possible output connection number: set once the connection
// has been warned about, cleared when its interface changes. Atomic, so that
// two writers at once still give one warning.
static const int kWarnWords = 65536 / 64;
static std::atomic<uint64_t> gNowhereWarned[kWarnWords];

static void ForgetOutputWarning(unsigned short conn)
{
    gNowhereWarned[conn / 64].fetch_and(~(uint64_t(1) << (conn % 64)), std::memory_order_relaxed);
}

void envForgetOutputWarnings(void)
{
    for (std::atomic<uint64_t> &word : gNowhereWarned)
        word.store(0, std::memory_order_relaxed);
}

void envWarnIfOutputGoesNowhere(const char *writer, unsigned short conn)
{
    if (gMIDIEnv.outputConnections[conn])
        return;
    const uint64_t bit = uint64_t(1) << (conn % 64);
    if (gNowhereWarned[conn / 64].fetch_or(bit, std::memory_order_relaxed) & bit)
        return;
    Warn("%s: output connection %d has no interface; messages written to it are not sent\n",
         writer, conn);
}

void UpdateExistingConnections(interface **connections)
{
    static const char *self = "UpdateExistingConnections";
    const bool input = connections == gMIDIEnv.inputConnections;
    for (int k = 0; k < gMIDIEnv.maxConnections; k++) {
        interface *old = connections[k];
        // A published side keeps its own record; its link follows the
        // table afterwards (driverRelinkPublished).
        if (!old || driverIsPublished(old))
            continue;
        // The connection keeps working: its ports stay with it.
        if (interface *found = envFindNamedInterface(old->name, -2)) {
            connections[k] = found;
            continue;
        }
        Warn("%s: Interface \"%s\" no longer existent.\nClearing %s connection %d.\n", self,
             old->name, input ? "input" : "output", k);
        driverConnect(k, nullptr, input ? 1 : 2);   // closes the port, empties the slot
        if (!input)
            ForgetOutputWarning((unsigned short)k);
    }
}

// --- The table rebuild

// A new interface table, or the old one waiting to be released.
struct InterfaceTable {
    int count;
    interface *records;
    interface **list;
};

// Compares the table with the system's n interfaces: 1 when equal, 0 when
// different, ruxoErr when the system fails to describe one.
static int TableMatchesSystem(const char *self, int n)
{
    if (n != gMIDIEnv.nrOfInterfaces)
        return 0;
    for (int i = 0; i < n; i++) {
        char *name = nullptr;
        int direction = 0;
        if (driverGetInterfaceInfo(i, &name, &direction) != ruxoNoErr)
            return Error("%s (shouldn't): %d interfaces in system, but "
                         "driverGetInterfaceInfo(%d) failed.\n", self, n, i);
        if (direction != gMIDIEnv.interfaces[i].direction ||
            strcmp(name, gMIDIEnv.interfaces[i].name) != 0)
            return 0;
    }
    return 1;
}

// Obtains the cleared arrays of a table of n records; false when out of memory.
static bool AllocateTable(InterfaceTable &table, int n)
{
    table.count = n;
    table.records = envNewInterfaces(n);
    table.list = envNewInterfaceList(n);
    if (table.records && table.list)
        return true;
    envDeleteInterfaces(table.records);
    envDeleteInterfaceList(table.list);
    return false;
}

// Fills the records from the system; a record the system fails to describe
// and every record after it stay cleared.
static void FillTable(const char *self, InterfaceTable &table)
{
    for (int i = 0; i < table.count; i++)
        table.list[i] = &table.records[i];
    for (int i = 0; i < table.count; i++) {
        char *name = nullptr;
        int direction = 0;
        if (driverGetInterfaceInfo(i, &name, &direction) != ruxoNoErr) {
            Error("%s (shouldn't): %d interfaces in system, but driverGetInterfaceInfo(%d) "
                  "failed.  Clearing interface record.\n", self, table.count, i);
            return;
        }
        strncpy(table.records[i].name, name, sizeof table.records[i].name - 1);
        table.records[i].direction = direction;
    }
}

// Installs the new table, re-points the connection slots and hands the old
// table back in its place. Runs under the queue lock.
static void InstallTable(void *arg)
{
    InterfaceTable &table = *static_cast<InterfaceTable *>(arg);
    InterfaceTable old = {gMIDIEnv.nrOfInterfaces, gMIDIEnv.interfaces, gMIDIEnv.interfaceList};
    gMIDIEnv.nrOfInterfaces = short(table.count);
    gMIDIEnv.interfaces = table.records;
    gMIDIEnv.interfaceList = table.list;
    if (gMIDIEnv.inited) {
        UpdateExistingConnections(gMIDIEnv.inputConnections);
        UpdateExistingConnections(gMIDIEnv.outputConnections);
    }
    envDeleteInterfaces(old.records);
    envDeleteInterfaceList(old.list);
}

// One output side changing under the queue lock: the scheduler sends
// through the old port or the new one, never a half-changed side and never
// none. The new port is opened before and the old one closed after, outside
// the lock: a MIDI system that waits for its own thread there holds up no
// writer and no other connection. What the old port accepted and has not
// delivered goes on to the new one, at its due moments, ahead of what is
// sent to the new one afterwards; without a new port the old one delivers
// it as it closes.
struct OutputChange {
    unsigned short connection;
    bool opened;
    DriverSide side;
    void *detached;
};

static void SwapOutput(void *arg)
{
    OutputChange &change = *static_cast<OutputChange *>(arg);
    change.detached = DetachSide(change.connection, false);
    if (change.opened) {
        AttachSide(change.connection, false, change.side);
        driverCarryUndelivered(change.detached, change.side.port);
    }
}

// Replaces what one side of a connection holds with the side opened (or
// empties it), output sides under the queue lock; then closes the port it
// held and releases a published record it held.
static void ReplaceSide(unsigned short connection, bool input, bool opened,
                        const DriverSide &side)
{
    interface *old = *SlotOf(connection, input);
    void *detached = nullptr;
    if (input) {
        detached = DetachSide(connection, true);
        if (opened)
            AttachSide(connection, true, side);
    } else {
        OutputChange change = {connection, opened, side, nullptr};
        queueWithLock(SwapOutput, &change);
        detached = change.detached;
        ForgetOutputWarning(connection);
    }
    driverCloseDetached(detached);
    if (driverIsPublished(old))
        driverReleasePublished(old);
}

static int ConnectOutput(unsigned short connection, const char *name)
{
    DriverSide side = {};
    int r = name ? OpenSide(name, false, &side) : ruxoNoErr;
    ReplaceSide(connection, false, name && r == ruxoNoErr, side);
    return r;
}

// The number of another connection whose slot points at record, or -1.
static int OtherConnectionOf(interface **connections, const interface *record,
                             unsigned short connection)
{
    for (int c = 0; c < gMIDIEnv.maxConnections; c++)
        if (c != connection && connections[c] == record)
            return c;
    return -1;
}

// ruxoNoSuchInterface with a message: the interface does not exist, or it
// serves only the other direction (then the message says which one).
static int RefuseMissingSide(const char *self, const char *name, int direction)
{
    const char *wanted = direction == 1 ? "input" : "output";
    if (envFindNamedInterface(name, -2))
        Error("%s: interface \"%s\" serves %s only (MIDI %s it), not %s\n", self, name,
              direction == 1 ? "output" : "input", direction == 1 ? "goes to" : "comes from",
              wanted);
    else
        Error("%s: %s interface \"%s\" not found\n", self, wanted, name);
    return ruxoNoSuchInterface;
}

int driverConnect(const unsigned short conn, const char *name, const int direction)
{
    int range = envEnsureConnection("driverConnect", conn);
    if (range != ruxoNoErr)
        return range;
    bool input = direction == 1;
    driverCloseDetached(DetachSide(conn, input));
    if (!name)
        return ruxoNoErr;
    DriverSide side;
    int r = OpenSide(name, input, &side);
    if (r == ruxoNoErr)
        AttachSide(conn, input, side);
    return r;
}

int envCombineConnectResults(int rIn, int rOut)
{
    if (rIn == 0)
        return rOut;
    if (rOut == 0 || rOut == rIn)
        return rIn;
    return ruxoErr;
}

int envUpdateSystemInfo(void)
{
    static const char *self = "ruxoUpdateSystemInfo";
    int n = driverNrOfInterfaces();
    if (n == -1)
        return ruxoErr;
    if (n < -1)
        return Error("%s (shouldn't): driverNrOfInterfaces returned negative number: %d\n",
                     self, n);

    int matches = TableMatchesSystem(self, n);
    if (matches == ruxoErr)
        return ruxoErr;
    if (matches && gMIDIEnv.inited)
        driverRelinkPublished(false, gMIDIEnv.interfaces, gMIDIEnv.nrOfInterfaces);
    if (matches)
        return n == 0 ? ruxoNoInterfaces : ruxoNoErr;

    InterfaceTable table;
    if (!AllocateTable(table, n)) {
        Error("%s: not enough memory to allocate %d interface structures\n", self, n);
        return ruxoOutOfMemory;
    }
    FillTable(self, table);
    queueWithLock(InstallTable, &table);
    if (gMIDIEnv.inited)
        driverRelinkPublished(true, gMIDIEnv.interfaces, gMIDIEnv.nrOfInterfaces);
    return ruxoEnvChanged;
}

// The checks that ruxoConnect and ruxoPublishConnection make first, in this
// order: the direction flag, the connection number, a lost server. The
// result to give back, ruxoNoErr when the call may go on.
static int CheckConnectionCall(const char *self, unsigned short connection, int direction)
{
    if (direction < 1 || direction > 3) {
        Error("%s: unrecognized flag: %d\n", self, direction);
        return ruxoUndefinedFlag;
    }
    if (envEnsureConnection(self, connection) != ruxoNoErr)
        return ruxoIllegalValue;
    if (driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    return ruxoNoErr;
}

int envConnect(unsigned short connection, const char *name, int direction)
{
    static const char *self = "ruxoConnect";
    if (name && name[0] == '\0')
        name = nullptr;
    int checked = CheckConnectionCall(self, connection, direction);
    if (checked != ruxoNoErr)
        return checked;

    // Look everything up before touching a connection.
    interface *in = nullptr;
    interface *out = nullptr;
    if (name && (direction & 1) && !(in = envFindNamedInterface(name, 1)))
        return RefuseMissingSide(self, name, 1);
    if (name && (direction & 2) && !(out = envFindNamedInterface(name, 2)))
        return RefuseMissingSide(self, name, 2);
    // A published side links its own port with the interface.
    const bool inPublished = (direction & 1) && driverIsPublished(*SlotOf(connection, true));
    const bool outPublished = (direction & 2) && driverIsPublished(*SlotOf(connection, false));
    // A record holds one port per direction, so an interface serves one
    // connection per direction.
    int other = in && !inPublished ? OtherConnectionOf(gMIDIEnv.inputConnections, in, connection)
                                   : -1;
    if (other >= 0)
        return Error("%s: interface \"%s\" already serves input connection %d\n", self, name,
                     other);
    other = out && !outPublished
                ? OtherConnectionOf(gMIDIEnv.outputConnections, out, connection)
                : -1;
    if (other >= 0)
        return Error("%s: interface \"%s\" already serves output connection %d\n", self, name,
                     other);

    int rIn = 0;
    if (inPublished)
        rIn = driverLinkPublished(*SlotOf(connection, true), in ? in->name : nullptr);
    else if (direction & 1) {
        rIn = driverConnect(connection, in ? in->name : nullptr, 1);
        if (rIn != 0)
            Warn("%s: connection attempt to input interface \"%s\" failed:%s (%d)\n", self,
                 in ? in->name : "", rIn == ruxoNoSuchInterface ? "no such interface" : "", rIn);
    }
    int rOut = 0;
    if (outPublished)
        rOut = driverLinkPublished(*SlotOf(connection, false), out ? out->name : nullptr);
    else if (direction & 2) {
        rOut = ConnectOutput(connection, out ? out->name : nullptr);
        if (rOut != 0)
            Warn("%s: connection attempt to output interface \"%s\" failed:%s (%d)\n", self,
                 out ? out->name : "", rOut == ruxoNoSuchInterface ? "no such interface" : "",
                 rOut);
    }
    return envCombineConnectResults(rIn, rOut);
}

// --- Published connections

// The port name of one side: the name given for one direction; with "_in"
// or "_out" when both are published.
static std::string SidePortName(const char *name, int direction, bool input)
{
    std::string port = name;
    if (direction == 3)
        port += input ? "_in" : "_out";
    return port;
}

// Publishes one side under portName (null: removes its published port and
// leaves the side empty). The interface the side was attached or linked to
// becomes the new port's link.
static int PublishSide(unsigned short connection, bool input, const char *portName)
{
    interface *old = *SlotOf(connection, input);
    const bool published = driverIsPublished(old);
    if (!portName) {
        if (published)
            ReplaceSide(connection, input, false, DriverSide{});
        return ruxoNoErr;
    }
    if (published && strcmp(driverPublishedPortName(old), portName) == 0)
        return ruxoNoErr;
    std::string link;
    if (published && driverPublishedLink(old, nullptr))
        link = driverPublishedLink(old, nullptr);
    else if (old && !published)
        link = old->name;
    DriverSide side = {};
    int r = driverOpenPublished(portName, input, &side);
    if (r != ruxoNoErr)
        return r;
    ReplaceSide(connection, input, true, side);
    if (!link.empty() && envFindNamedInterface(link.c_str(), input ? 1 : 2))
        return driverLinkPublished(side.record, link.c_str());
    return ruxoNoErr;
}

int envPublishConnection(unsigned short connection, int direction, const char *portName)
{
    static const char *self = "ruxoPublishConnection";
    int checked = CheckConnectionCall(self, connection, direction);
    if (checked != ruxoNoErr)
        return checked;
    if (portName && portName[0] == '\0')
        portName = nullptr;
    int rIn = 0;
    int rOut = 0;
    if (direction & 1) {
        std::string name = portName ? SidePortName(portName, direction, true) : "";
        rIn = PublishSide(connection, true, portName ? name.c_str() : nullptr);
    }
    if (direction & 2) {
        std::string name = portName ? SidePortName(portName, direction, false) : "";
        rOut = PublishSide(connection, false, portName ? name.c_str() : nullptr);
    }
    return envCombineConnectResults(rIn, rOut);
}

// --- Closing the driver

// The published records go with the driver's ports; their slots are emptied.
static void EmptyPublishedSlots(void)
{
    for (int c = 0; c < gMIDIEnv.maxConnections; c++)
        for (bool input : {true, false})
            if (driverIsPublished(*SlotOf((unsigned short)c, input)))
                *SlotOf((unsigned short)c, input) = nullptr;
}

int envCloseDriver(void)
{
    EmptyPublishedSlots();
    return driverClose();
}

void envForgetDriver(void)
{
    EmptyPublishedSlots();
    driverForget();
}
