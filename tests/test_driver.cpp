// The port driver: registration, interfaces, attaching and detaching ports,
// flushing input and sending, with every failure the MIDI system can report.
#include "driver_fixture.h"
#include "md/md.h"

#include <cerrno>
#include <ostream>
#include <cstring>

namespace {

// Event times are multiplied by this to get the stamps of the virtual system: an event at time
// 1500 is expected at origin + 1,500,000,000.
const unsigned long long kMs = 1000000ULL;

// The tests below connect and close ports without calling driverOpen first, so they count on the
// fixture handing them a driver that is already registered.
class Driver : public DriverFixture {};

TEST_F(Driver, ReportsInterfacesAndTheirCount)
{
    // The table holds two interfaces, so 0 and 1 are valid indices and 2 is the first one refused
    // below.
    EXPECT_EQ(driverNrOfInterfaces(), 2);
    char *name = nullptr;
    int direction = 0;
    EXPECT_EQ(driverGetInterfaceInfo(1, &name, &direction), ruxoNoErr);
    EXPECT_STREQ(name, kB);
    EXPECT_EQ(direction, 3);
    // Both result pointers may be null; a caller can use the call merely to ask whether an index
    // exists.
    EXPECT_EQ(driverGetInterfaceInfo(0, nullptr, nullptr), ruxoNoErr);

    // No such index: no message, null name, direction still 3.
    name = const_cast<char *>(kA);
    // Set to 0 beforehand so that the 3 expected after the refused call must have been written by
    // that call.
    direction = 0;
    std::string err = Stderr([&] {
        EXPECT_EQ(driverGetInterfaceInfo(2, &name, &direction), ruxoNoSuchInterface);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(direction, 3);
}

TEST_F(Driver, CountFailures)
{
    // A count of -1 is the one value that is turned into ruxoErr together with a message.
    vmidiFail("mdInit", 0, 1, -1, EIO);
    std::string err = Stderr([] { EXPECT_EQ(driverNrOfInterfaces(), ruxoErr); });
    EXPECT_EQ(err, "Error: mdInit: failure\n");
    // A count below -1 reaches the caller unchanged.
    vmidiFail("mdInit", 0, 1, -5, EIO);
    err = Stderr([] { EXPECT_EQ(driverNrOfInterfaces(), -5); });
    EXPECT_EQ(err, "");
}

TEST_F(Driver, SecondOpenOnlyRestartsTheClock)
{
    // Moves the clock far ahead, so that a reading below 2000 afterwards can only come from a
    // restart. The margin leaves room for a slow test run.
    ASSERT_EQ(ruxoSetTime(60000), ruxoNoErr);
    vmidiFail("mdRegister", 0, 1, 0, EIO);   // would fail a registration
    // The fault armed above would make a registration fail, so ruxoNoErr here shows that an open
    // driver doesn't register a second time.
    EXPECT_EQ(driverOpen(), ruxoNoErr);
    EXPECT_LT(ruxoGetTime(), 2000u);
}

TEST_F(Driver, RegisterFailureLeavesTheClockAlone)
{
    // The driver has to be closed first, since opening an already registered one never reaches
    // mdRegister and the fault would not be met.
    ASSERT_EQ(driverClose(), ruxoNoErr);
    ASSERT_EQ(ruxoSetTime(60000), ruxoNoErr);
    vmidiFail("mdRegister", 0, 1, 0, EIO);
    std::string err = Stderr([] { EXPECT_EQ(driverOpen(), ruxoErr); });
    EXPECT_EQ(err, "Error: mdRegister(3dm) failed\n");
    // The clock has run on from 60000. A restart before the registration was known to succeed
    // would give a small value here.
    EXPECT_GE(ruxoGetTime(), 60000u);
    // Still unregistered: the next open registers and restarts the clock.
    EXPECT_EQ(driverOpen(), ruxoNoErr);
    EXPECT_LT(ruxoGetTime(), 2000u);
}

TEST_F(Driver, UnregisterFailureStillForgetsTheRegistration)
{
    vmidiFail("mdUnRegister", 0, 1, -1, EIO);
    std::string err = Stderr([] { EXPECT_EQ(driverClose(), ruxoErr); });
    EXPECT_EQ(err, "Error: mdUnregister(3dm) failed\n");
    // Unregistered: a close makes no further call, an open registers anew.
    vmidiFail("mdUnRegister", 0, 1, -1, EIO);
    // The newly armed fault would turn this into ruxoErr if mdUnRegister were called again.
    EXPECT_EQ(driverClose(), ruxoNoErr);
    // Here the failure is wanted: its message proves that the open really went to mdRegister, so
    // the driver had forgotten its registration although unregistering failed.
    vmidiFail("mdRegister", 0, 1, 0, EIO);
    EXPECT_EQ(Stderr([] { driverOpen(); }), "Error: mdRegister(3dm) failed\n");
}

TEST_F(Driver, AttachAndDetachAnInputSide)
{
    // Direction 1 selects the input side of a connection and 2 the output side. The two sides are
    // independent, which is why OutPort(0) must stay null below.
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    interface *a = Record(kA);
    EXPECT_EQ(In(0), a);
    EXPECT_NE(InPort(0), nullptr);
    EXPECT_GT(driverInputFd(0), 0);
    EXPECT_EQ(PortName(0, true), kA);
    EXPECT_EQ(OutPort(0), nullptr);

    // A null interface name means detach, for the side given by the direction.
    ASSERT_EQ(driverConnect(0, nullptr, 1), ruxoNoErr);
    EXPECT_EQ(In(0), nullptr);
    EXPECT_TRUE(InputCleared(0));
}

TEST_F(Driver, DetachOfAnEmptySideMakesNoPlatformCall)
{
    // Armed before anything is attached. If detaching an empty side closed a port, the fault would
    // be used up here and the warning further down would not appear.
    vmidiFail("mdClosePort", 0, 1, -1, EIO);
    std::string err = Stderr([] { EXPECT_EQ(driverConnect(0, nullptr, 1), ruxoNoErr); });
    EXPECT_EQ(err, "");
    // The fault is still armed: the first close consumes it.
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    // A failing close is only a warning: the call still answers ruxoNoErr and the side is emptied,
    // so a port that can't be closed doesn't block the connection.
    err = Stderr([] { EXPECT_EQ(driverConnect(0, nullptr, 1), ruxoNoErr); });
    EXPECT_EQ(err, "Warning: driverConnect: mdClosePort(3dm) failed: " + OSText(EIO) + "\n");
    EXPECT_EQ(In(0), nullptr);
    EXPECT_TRUE(InputCleared(0));
}

TEST_F(Driver, AttachingAnOutputSideReplacesTheOldInterface)
{
    // B is in use twice, as input of connection 1 and as output of connection 0. Only the second
    // use is replaced, and the input port must come through untouched.
    ASSERT_EQ(driverConnect(1, kB, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(0, kB, 2), ruxoNoErr);
    interface *b = Record(kB);
    // Kept for comparing pointers later: the same pointer means that the port of connection 1 was
    // not replaced when connection 0 let go of B.
    void *bIn = InPort(1);
    ASSERT_EQ(driverConnect(0, kA, 2), ruxoNoErr);
    EXPECT_EQ(Out(0), Record(kA));
    EXPECT_EQ(PortName(0, false), kA);
    EXPECT_EQ(In(1), b);
    EXPECT_EQ(InPort(1), bIn);
}

// Each failure of a connect leaves the side empty, also when it was attached.
struct ConnectFailure {
    // Name of the MIDI system call that is made to fail.
    const char *call;
    int direction;
    // What the failing call returns. The two open calls report failure with 0, the other calls in
    // the rows with -1.
    long long result;
    int error;
    const char *message;   // after "Error: driverConnect: ", before ": <error text>\n"
};

// Names the row in test listings (instead of a dump of the record's bytes).
void PrintTo(const ConnectFailure &f, std::ostream *os)
{
    *os << f.call << "_direction" << f.direction;
}

// Separate from Driver because a parameterised suite needs WithParamInterface; each row becomes a
// test of its own with a freshly set up fixture.
class DriverConnectFailure : public DriverFixture,
                             public testing::WithParamInterface<ConnectFailure> {};

TEST_P(DriverConnectFailure, LeavesTheSideEmpty)
{
    const ConnectFailure &f = GetParam();
    // Attaching B first makes the test stricter: after the failed change to A the side must be
    // empty, not still holding B.
    ASSERT_EQ(driverConnect(0, kB, f.direction), ruxoNoErr);
    // Armed only after B is attached, because the first connect would otherwise run into the fault
    // itself.
    vmidiFail(f.call, 0, 1, f.result, f.error);
    int result = 0;
    std::string err = Stderr([&] { result = driverConnect(0, kA, f.direction); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, std::string("Error: driverConnect: ") + f.message + ": " + OSText(f.error) + "\n");
    if (f.direction == 1) {
        EXPECT_EQ(In(0), nullptr);
        EXPECT_TRUE(InputCleared(0));
    } else {
        EXPECT_EQ(Out(0), nullptr);
        EXPECT_EQ(OutPort(0), nullptr);
    }
    // The fixture's final reset fails if the new port was left open.
}

// mdGetFd appears for direction 1 only, while mdSetOrigin is tried in both directions. For the
// mdGetFd row the expected line is "Error: driverConnect: can't get a file descriptor: " followed
// by the system's text for EBADF.
INSTANTIATE_TEST_SUITE_P(
    Rows, DriverConnectFailure,
    testing::Values(ConnectFailure{"mdOpenInPort", 1, 0, ENODEV, "could not open port"},
                    ConnectFailure{"mdOpenOutPort", 2, 0, EBUSY, "could not open port"},
                    ConnectFailure{"mdGetFd", 1, -1, EBADF, "can't get a file descriptor"},
                    ConnectFailure{"mdSetOrigin", 1, -1, EIO, "mdSetOrigin(3dm) failed"},
                    ConnectFailure{"mdSetOrigin", 2, -1, EIO, "mdSetOrigin(3dm) failed"}));

TEST_F(Driver, InterfaceUnknownToTheTableIsRefusedAndItsPortClosed)
{
    // The MIDI system now knows a name that the driver's interface table lacks, so the two
    // disagree about "Late" and the connect has to give up.
    ASSERT_GE(vmidiAddInterface("Late"), 0);   // after the table was read
    int result = 0;
    std::string err = Stderr([&] { result = driverConnect(0, "Late", 2); });
    EXPECT_EQ(result, ruxoNoSuchInterface);
    EXPECT_EQ(err, "Error: driverConnect (shouldn't: interface \"Late\" is known to OMS, "
                   "but not to Ruxo\n");
    EXPECT_EQ(Out(0), nullptr);
}

TEST_F(Driver, ConnectionNumbersOutsideTheTablesAreRefused)
{
    // Valid connections run from 0 to kConnections - 1. With the value 4 shown in the message, 4
    // is the first number refused.
    std::string err = Stderr([] { EXPECT_EQ(driverConnect(kConnections, kA, 1), ruxoIllegalValue); });
    EXPECT_EQ(err, "Error: driverConnect: Connection 4 out of range.\n");
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 60, 100);
    // The event's ioinfo names the connection to send on. An event for number 9 is dropped and
    // still answers ruxoNoErr, unlike a connect with a bad number.
    note.ioinfo = 9;
    EXPECT_EQ(driverSendEvent(&note), ruxoNoErr);
}

TEST_F(Driver, FlushKeepsEveryInputPortAndDropsPendingInput)
{
    // Flushing with no input attached is a success, not an error.
    EXPECT_EQ(driverFlushInput(), ruxoNoErr);   // nothing attached
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(2, kB, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(1, kA, 2), ruxoNoErr);
    // The port pointers are noted before the flush. Comparing them afterwards shows that pending
    // input is dropped without closing and reopening ports, and that the output port is left
    // alone.
    void *aIn = InPort(0);
    void *bIn = InPort(2);
    void *aOut = OutPort(1);
    const unsigned char note[3] = {0x90, 60, 100};
    // Three notes on A and one on B, so a flush that took away just one event per port would leave
    // something for PollInput to find.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
    ASSERT_EQ(vmidiInject(kB, note, 3, 0), 0);

    ASSERT_EQ(driverFlushInput(), ruxoNoErr);
    EXPECT_EQ(In(0), Record(kA));
    EXPECT_EQ(In(2), Record(kB));
    EXPECT_EQ(InPort(0), aIn);
    EXPECT_EQ(InPort(2), bIn);
    EXPECT_EQ(OutPort(1), aOut);
    // Connections 0 and 2 are the ones with an input side; 0 from PollInput means nothing was
    // waiting.
    for (int c : {0, 2})
        EXPECT_EQ(PollInput(c), 0) << c;
    // What arrives afterwards is read as before.
    ASSERT_EQ(vmidiInject(kB, note, 3, 0), 0);
    EXPECT_EQ(PollInput(2), 1);
}

TEST_F(Driver, AFlushThatFailsAtOnePortFlushesTheOthersAndKeepsEveryPort)
{
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(1, kB, 1), ruxoNoErr);
    void *aIn = InPort(0);
    void *bIn = InPort(1);
    const unsigned char note[3] = {0x90, 60, 100};
    ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
    ASSERT_EQ(vmidiInject(kB, note, 3, 0), 0);
    // The fault hits the first flush call, which is A's, as the port name in the expected message
    // shows. B's flush then runs normally, and the overall result is still ruxoErr.
    vmidiFail("mdFlushInput", 0, 1, -1, EIO);
    int result = 0;
    std::string err = Stderr([&] { result = driverFlushInput(); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: driverFlushInput: couldn't flush port \"Virtual MIDI A\": " +
                       OSText(EIO) + "\n");
    EXPECT_EQ(InPort(0), aIn);
    EXPECT_EQ(InPort(1), bIn);
    EXPECT_EQ(PollInput(0), 1) << "the failed flush left A's note";
    EXPECT_EQ(PollInput(1), 0);
}

TEST_F(Driver, SendsAtOriginPlusStamp)
{
    ASSERT_EQ(driverConnect(0, kA, 2), ruxoNoErr);
    vmidiSetLoopback(kA, 0);
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 60, 100);
    note.ioinfo = 0;
    // The note is sent first but stamped later than the sysex event, so the order of the records
    // shows sorting by stamp and not by sending.
    note.time = 1500;
    ASSERT_EQ(driverSendEvent(&note), ruxoNoErr);

    // A sysex event goes out as 0xF0 0 0 with its data, whatever bytes holds.
    unsigned char data[] = {0xF0, 0x7E, 0x01, 0xF7};
    MIDIEvent sysex = {};
    // Deliberately not a sysex status: the sysex pointer and length decide how the event is sent,
    // and these three bytes must not show up in the record.
    eventSetShort(sysex, 0x12, 0x34, 0x56);
    sysex.ioinfo = 0;
    sysex.time = 1;
    sysex.sysex = data;
    sysex.length = sizeof data;
    ASSERT_EQ(driverSendEvent(&sysex), ruxoNoErr);
    memset(data, 0, sizeof data);   // the layer has its own copy

    ASSERT_EQ(driverConnect(0, nullptr, 2), ruxoNoErr);   // delivers at once
    // One place more than the two records expected, so that a surplus record would show in the
    // returned count.
    vmidiRecord records[3];
    ASSERT_EQ(vmidiTakeSent(kA, records, 3), 2);
    const vmidiRecord &s = records[0];   // earlier stamp first
    EXPECT_EQ(s.stamp, driverOrigin() + 1 * kMs);
    EXPECT_EQ(s.bytes[0], 0xF0);
    EXPECT_EQ(s.bytes[1], 0);
    EXPECT_EQ(s.bytes[2], 0);
    ASSERT_EQ(s.length, 4);
    const unsigned char expected[] = {0xF0, 0x7E, 0x01, 0xF7};
    EXPECT_EQ(memcmp(s.sysex, expected, 4), 0);
    const vmidiRecord &n = records[1];
    EXPECT_EQ(n.stamp, driverOrigin() + 1500ULL * kMs);
    EXPECT_EQ(n.bytes[0], 0x90);
    EXPECT_EQ(n.bytes[1], 60);
    EXPECT_EQ(n.bytes[2], 100);
}

TEST_F(Driver, SendWithoutOutputSideSendsNothing)
{
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);   // input only
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 60, 100);
    // Would be met if the event reached mdSend. The note's ioinfo is 0 from the initialiser, which
    // names the connection that has only an input.
    vmidiFail("mdSend", 0, 1, 0, EIO);
    std::string err = Stderr([&] { EXPECT_EQ(driverSendEvent(&note), ruxoNoErr); });
    EXPECT_EQ(err, "");
}

// "No room now" keeps the event with the caller, without a message; a send
// that can never pass loses only that event, with a message.
TEST_F(Driver, NoRoomIsToldApartFromARefusedSend)
{
    ASSERT_EQ(driverConnect(0, kA, 2), ruxoNoErr);
    MIDIEvent note = {};
    eventSetShort(note, 0x80, 60, 0);
    // A return of 0 with EAGAIN becomes driverNoRoom, whereas the -1 with EMSGSIZE below becomes
    // ruxoErr. A caller may offer the event again after the first but not usefully after the
    // second.
    vmidiFail("mdSend", 0, 1, 0, EAGAIN);
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(driverSendEvent(&note), driverNoRoom); }), "");
    vmidiFail("mdSend", 0, 1, -1, EMSGSIZE);
    std::string err = Stderr([&] { EXPECT_EQ(driverSendEvent(&note), ruxoErr); });
    EXPECT_EQ(err, "Error: mdSend(3dm): " + OSText(EMSGSIZE) + "\n");
    // Both faults are used up, so the same event now passes; neither earlier answer has put the
    // connection out of use.
    EXPECT_EQ(driverSendEvent(&note), ruxoNoErr);
    ASSERT_EQ(driverClose(), ruxoNoErr);
    vmidiRecord record;
    EXPECT_EQ(vmidiTakeSent(kA, &record, 1), 1);
}

TEST_F(Driver, CloseClosesEveryPortOnceAndUnregisters)
{
    // Connection 0 has both sides attached to the same interface and connection 3 has only an
    // output, so closing must treat the sides separately and reach the last connection.
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(0, kA, 2), ruxoNoErr);
    ASSERT_EQ(driverConnect(3, kB, 2), ruxoNoErr);
    ASSERT_EQ(driverClose(), ruxoNoErr);
    for (int c = 0; c < kConnections; c++) {
        EXPECT_TRUE(InputCleared(c)) << c;
        EXPECT_EQ(OutPort(c), nullptr) << c;
    }
    EXPECT_EQ(vmidiReset(), 0);   // no port left open
    // Closing again while unregistered answers ruxoNoErr.
    EXPECT_EQ(driverClose(), ruxoNoErr);
}

// Uses no fixture, since the test itself must decide when the library is open. Either an
// initialised environment or a registered driver is enough to refuse the choice.
TEST(UseMIDISystem, OnlyWhileClosed)
{
    ASSERT_EQ(envInit(1, 1, 1, 2), ruxoNoErr);
    std::string err = Stderr([] { EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUseMIDISystem: the library is open; close it before choosing "
                   "the MIDI system\n");
    envClear();
    ASSERT_EQ(driverOpen(), ruxoNoErr);   // registered without an environment
    // Stderr is wrapped around the call only to keep the expected message out of the test output.
    Stderr([] { EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoErr); });
    ASSERT_EQ(driverClose(), ruxoNoErr);

    EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoNoErr);
    err = Stderr([] { EXPECT_EQ(ruxoUseMIDISystem("carrier pigeon"), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUseMIDISystem: unknown MIDI system \"carrier pigeon\"\n");
    err = Stderr([] { EXPECT_EQ(ruxoUseMIDISystem(nullptr), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUseMIDISystem: no MIDI system name given\n");
    // The two refused names have left the earlier choice in force.
    EXPECT_STREQ(mdSystemName(), "virtual");
}

TEST(UseMIDISystem, JackIsRefusedByNameWhenLeftOutOfTheBuild)
{
#ifdef RUXO_HAVE_JACK
    EXPECT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    EXPECT_STREQ(mdSystemName(), "jack");
    // Goes back to the virtual system, because the choice is global and would otherwise carry over
    // into later tests.
    EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoNoErr);
#else
    // The name is recognised even in a build without it, so the message differs from the one for
    // an unknown system.
    std::string err = Stderr([] { EXPECT_EQ(ruxoUseMIDISystem("jack"), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUseMIDISystem: MIDI system \"jack\" is not built into this "
                   "library\n");
#endif
    EXPECT_STREQ(mdSystemName(), "virtual");
}

} // namespace
