// The interface table and the connection tables: rebuilds, attaching and
// detaching interfaces, and how ruxoConnect combines the two sides.
#include "driver_fixture.h"
#include "setup_faults.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Drives ruxoConnect, envCloseDriver and ruxoUpdateSystemInfo against a virtual MIDI system and
// checks their return codes, the connection slots, the driver ports and the exact stderr text. A
// test typically attaches interfaces, then changes the virtual system or plants a failure with
// vmidiFail, and then makes the call under test. Slots hold pointers into the interface table, so
// after a successful rebuild the tests look records up again, while the ports of a surviving
// interface must keep their addresses. Tests declared without a fixture set up their own state,
// and the last one runs against a live scheduler.
class Connections : public DriverFixture {};

// The direction argument is a bit mask: 1 is the input side, 2 the output side and 3 both. No
// rebuild happens in this test, so the two record pointers stay comparable to its end.
TEST_F(Connections, AttachReplaceAndDetachBothSides)
{
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    interface *a = Record(kA);
    interface *b = Record(kB);
    EXPECT_EQ(In(0), a);
    EXPECT_EQ(Out(0), a);
    EXPECT_NE(InPort(0), nullptr);
    EXPECT_NE(OutPort(0), nullptr);

    // Connecting an occupied connection replaces the interface without a detach first. The port
    // names are checked besides the slots, because a slot that changed while the old port stayed
    // open would otherwise go unnoticed.
    ASSERT_EQ(ruxoConnect(0, kB, 3), ruxoNoErr);
    EXPECT_EQ(In(0), b);
    EXPECT_EQ(Out(0), b);
    EXPECT_EQ(PortName(0, true), kB);
    EXPECT_EQ(PortName(0, false), kB);

    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);   // one side only
    EXPECT_EQ(In(0), b);
    EXPECT_EQ(Out(0), a);

    EXPECT_EQ(ruxoConnect(0, "", 3), ruxoNoErr);
    // Detaching must empty both layers: the slots in the environment and the ports that the driver
    // holds for them.
    EXPECT_EQ(In(0), nullptr);
    EXPECT_EQ(Out(0), nullptr);
    EXPECT_TRUE(InputCleared(0));
    EXPECT_EQ(OutPort(0), nullptr);
    EXPECT_EQ(ruxoConnect(0, nullptr, 3), ruxoNoErr);   // nothing attached
}

// The limit is per direction: A may serve input on one connection and output on another, but not
// input on two.
TEST_F(Connections, AnInterfaceServesOneConnectionPerDirection)
{
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(2, kB, 2), ruxoNoErr);
    int result = 0;
    // Connection 1 asks for both directions of A. Its output is free, but its input belongs to
    // connection 0, so the whole call is refused and neither side is attached.
    std::string err = Stderr([&] { result = ruxoConnect(1, kA, 3); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: ruxoConnect: interface \"Virtual MIDI A\" already serves input "
                   "connection 0\n");
    err = Stderr([&] { result = ruxoConnect(1, kB, 2); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: ruxoConnect: interface \"Virtual MIDI B\" already serves output "
                   "connection 2\n");
    // Neither refusal may leave half of a connection behind, although the output of A was free in
    // the first one.
    EXPECT_EQ(In(1), nullptr);
    EXPECT_EQ(Out(1), nullptr);

    // The other direction, and the same connection again, are fine.
    EXPECT_EQ(ruxoConnect(1, kA, 2), ruxoNoErr);
    // A already serves input on connection 0, so the search for a conflict has to leave out the
    // connection being set, or repeating a connect would fail.
    EXPECT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    EXPECT_EQ(In(0), Record(kA));
    EXPECT_EQ(Out(1), Record(kA));
}

// The guards of ruxoConnect, in their order: environment, direction flag,
// connection number, interface names. None touches a connection.
TEST_F(Connections, RefusalsLeaveEveryConnectionAsItWas)
{
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    interface *a = Record(kA);
    // The ports are remembered as well as the record, so a refusal that had already closed or
    // replaced something before it gave up would show.
    void *in = InPort(0);
    void *out = OutPort(0);
    // The record is narrowed in the table itself, so ruxoConnect is seen to judge by the direction
    // stored there. A request for 3 on B must then fail for its output half.
    gMIDIEnv.interfaces[1].direction = 1;   // B offers input only
    // Several rows break two rules at once, so the message tells which guard ran first: {9, kB, 4}
    // has a bad number and a bad flag and reports the flag, {4, "nonesuch", 1} reports the number.
    // Legal connections are 0 to 3. 65535 is printed as -1, the same 16 bits read as signed, and
    // its null name shows that a detach is range-checked too.
    struct Case {
        unsigned short connection;
        const char *name;
        int direction;
        int result;
        const char *message;
    } cases[] = {
        {0, kB, 0, ruxoUndefinedFlag, "Error: ruxoConnect: unrecognized flag: 0\n"},
        {9, kB, 4, ruxoUndefinedFlag, "Error: ruxoConnect: unrecognized flag: 4\n"},
        {4, "nonesuch", 1, ruxoIllegalValue, "Error: ruxoConnect: Connection 4 out of range.\n"},
        {65535, nullptr, 3, ruxoIllegalValue,
         "Error: ruxoConnect: Connection -1 out of range.\n"},
        {0, "nonesuch", 1, ruxoNoSuchInterface,
         "Error: ruxoConnect: input interface \"nonesuch\" not found\n"},
        {0, kB, 3, ruxoNoSuchInterface,
         "Error: ruxoConnect: interface \"Virtual MIDI B\" serves input only (MIDI comes from "
         "it), not output\n"},
        {1, kB, 2, ruxoNoSuchInterface,
         "Error: ruxoConnect: interface \"Virtual MIDI B\" serves input only (MIDI comes from "
         "it), not output\n"},
    };
    for (const Case &c : cases) {
        int result = 0;
        std::string err = Stderr([&] { result = ruxoConnect(c.connection, c.name, c.direction); });
        EXPECT_EQ(result, c.result) << c.message;
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(In(0), a);
        EXPECT_EQ(Out(0), a);
        EXPECT_EQ(InPort(0), in);
        EXPECT_EQ(OutPort(0), out);
    }
}

// There is no fixture here, so the environment is closed. Both 9 and 7 are illegal arguments, and
// the message still names the environment, which proves that guard comes first.
TEST(ConnectionsClosed, ConnectNeedsTheEnvironmentButTheTableBuildsWithout)
{
    ASSERT_EQ(vmidiReset(), 0);
    std::string err = Stderr([] { EXPECT_EQ(ruxoConnect(9, kA, 7), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoConnect: MIDI Environment not initialized\n");
    // The first call finds two interfaces where the table had none and reports a change. The
    // second compares equal and reports none, so building the table does not depend on an open
    // environment.
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 2);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoNoErr);
    // The guard also holds when the connection number is 0 and there are no
    // connection tables at all.
    gMIDIEnv.inited = 1;
    // With the flag forced on and no tables allocated, the capacity is 0 and even connection 0 is
    // outside it. The call has to stop there, since reading a slot would go through a missing
    // table.
    err = Stderr([] { EXPECT_EQ(ruxoConnect(0, kA, 1), ruxoIllegalValue); });
    EXPECT_EQ(err, "Error: ruxoConnect: Connection 0 out of range.\n");
    // The flag was forced by hand, so it is taken back by hand, or later tests in this process
    // could find an environment that claims to be open.
    gMIDIEnv.inited = 0;
    envClear();
}

TEST_F(Connections, DriverFailureOnOneSide)
{
    // ruxoErr on the input side alone gives ruxoErr although output attached.
    vmidiFail("mdOpenInPort", 0, 1, 0, ENODEV);
    int result = 0;
    std::string err = Stderr([&] { result = ruxoConnect(1, kA, 3); });
    // The sides are attempted one after the other and a failed input does not stop the output.
    // This differs from a conflict, which is found beforehand and refuses both sides.
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: driverConnect: could not open port: " + OSText(ENODEV) +
                       "\nWarning: ruxoConnect: connection attempt to input interface "
                       "\"Virtual MIDI A\" failed: (-1)\n");
    EXPECT_EQ(In(1), nullptr);
    EXPECT_EQ(Out(1), Record(kA));

    vmidiFail("mdOpenOutPort", 0, 1, 0, ENODEV);
    // Connection 1 still has A on its output. The old port gives way before the new one is opened,
    // so when opening B fails the output ends up empty and A is not restored.
    err = Stderr([&] { result = ruxoConnect(1, kB, 3); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: driverConnect: could not open port: " + OSText(ENODEV) +
                       "\nWarning: ruxoConnect: connection attempt to output interface "
                       "\"Virtual MIDI B\" failed: (-1)\n");
    EXPECT_EQ(In(1), Record(kB));
    EXPECT_EQ(Out(1), nullptr);
    EXPECT_EQ(OutPort(1), nullptr);   // A's port replaced before the failure
}

// Closing the driver takes the published records along: their slots are
// emptied, while an attached side keeps its record without a port.
TEST_F(Connections, ClosingTheDriverEmptiesThePublishedSlots)
{
    // Connection 0 gets a record from the interface table, connection 1 gets published ones. The
    // two kinds must fare differently when the driver closes.
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(envPublishConnection(1, 3, "Mine"), ruxoNoErr);
    ASSERT_NE(In(1), nullptr);
    ASSERT_NE(Out(1), nullptr);
    ASSERT_EQ(envCloseDriver(), ruxoNoErr);
    EXPECT_EQ(In(1), nullptr);
    EXPECT_EQ(Out(1), nullptr);
    EXPECT_EQ(In(0), Record(kA));
    // The ports are checked on every connection, including those never attached, since closing the
    // driver must leave none behind.
    for (int c = 0; c < kConnections; c++) {
        EXPECT_TRUE(InputCleared(c)) << c;
        EXPECT_EQ(OutPort(c), nullptr) << c;
    }
}

TEST(ConnectResults, CombineTheTwoSides)
{
    const int E = ruxoErr;
    const int N = ruxoNoSuchInterface;
    // Each row is input result, output result, expected result, and the nine rows cover every
    // pair. ruxoErr outranks ruxoNoSuchInterface, which outranks success, and the order of the
    // sides does not matter: {E, N} and {N, E} both give E.
    const int rows[][3] = {
        {0, 0, ruxoNoErr}, {E, 0, E}, {N, 0, N}, {0, E, E}, {0, N, N},
        {N, N, N},         {E, E, E}, {E, N, E}, {N, E, E},
    };
    for (const auto &row : rows)
        EXPECT_EQ(envCombineConnectResults(row[0], row[1]), row[2]) << row[0] << " " << row[1];
}

// Groups the tests of ruxoUpdateSystemInfo, which compares the table with the system and, if they
// differ, builds a new table and carries the connections over by interface name.
class Rebuild : public DriverFixture {};

TEST_F(Rebuild, UnchangedTableGivesNoErrAndEmptyOneNoInterfaces)
{
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoNoErr);
    ASSERT_EQ(driverClose(), ruxoNoErr);
    envClear();
    ASSERT_EQ(vmidiClear(), 0);
    // The new environment starts with an empty table and the system is empty too, so nothing has
    // changed and the result is ruxoNoInterfaces. Had the old table been kept, going from two to
    // none would count as a change.
    ASSERT_EQ(envInit(4, 4, 4, 8), ruxoNoErr);
    ASSERT_EQ(driverOpen(), ruxoNoErr);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoNoInterfaces);
}

TEST_F(Rebuild, SwappedInterfacesKeepTheirConnectionsAndPorts)
{
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, kB, 3), ruxoNoErr);
    // Ports and descriptor are noted before the rebuild, to prove afterwards that they were
    // carried over and not closed and reopened.
    void *aIn = InPort(0);
    int aFd = driverInputFd(0);
    void *bIn = InPort(1);
    void *bOut = OutPort(1);
    // B is first now, A second.
    ASSERT_EQ(vmidiRemoveInterface(kA), 0);
    // Adding A again puts it behind B. The count stays at 2, so the change can be found only by
    // comparing the entries themselves.
    ASSERT_GE(vmidiAddInterface(kA), 0);
    int result = 0;
    std::string err = Stderr([&] { result = ruxoUpdateSystemInfo(); });
    EXPECT_EQ(result, ruxoEnvChanged);
    EXPECT_EQ(err, "");
    ASSERT_EQ(gMIDIEnv.nrOfInterfaces, 2);
    EXPECT_STREQ(gMIDIEnv.interfaces[0].name, kB);
    EXPECT_STREQ(gMIDIEnv.interfaces[1].name, kA);
    EXPECT_EQ(gMIDIEnv.interfaceList[1], &gMIDIEnv.interfaces[1]);

    // The slots must follow the names into the new array: A moved from index 0 to 1 and B from 1
    // to 0. A slot kept by index would now serve the wrong interface, and one kept by pointer
    // would refer to the old table.
    EXPECT_EQ(In(0), &gMIDIEnv.interfaces[1]);
    EXPECT_EQ(In(1), &gMIDIEnv.interfaces[0]);
    EXPECT_EQ(Out(1), &gMIDIEnv.interfaces[0]);
    EXPECT_EQ(InPort(0), aIn);
    EXPECT_EQ(driverInputFd(0), aFd);
    EXPECT_EQ(PortName(0, true), kA);
    EXPECT_EQ(InPort(1), bIn);
    EXPECT_EQ(OutPort(1), bOut);

    // B's carried ports still work: a note through its output comes back on
    // its input.
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 64, 1);
    note.ioinfo = 1;
    note.time = ruxoGetTime();
    ASSERT_EQ(driverSendEvent(&note), ruxoNoErr);
    // Only the output side is detached. The input of connection 1 stays attached, so the returning
    // note can still be polled there.
    ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);   // delivers at once
    EXPECT_EQ(PollInput(1), 1);
}

TEST_F(Rebuild, VanishedInterfaceEmptiesItsSlotsAndClosesItsPorts)
{
    // A is placed on an input and on a different output, so that both tables lose an entry, while
    // B must survive the same rebuild.
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(2, kA, 2), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, kB, 1), ruxoNoErr);
    ASSERT_EQ(vmidiRemoveInterface(kA), 0);
    int result = 0;
    std::string err = Stderr([&] { result = ruxoUpdateSystemInfo(); });
    EXPECT_EQ(result, ruxoEnvChanged);
    // The ports of a vanished interface report ENODEV as they are closed.
    const std::string closeFailed =
        "Warning: driverConnect: mdClosePort(3dm) failed: " + OSText(ENODEV) + "\n";
    // The input table is gone through before the output table, and each warning is followed at
    // once by the closing of that port. The failed close is only a warning: the slot is emptied
    // all the same.
    EXPECT_EQ(err, "Warning: UpdateExistingConnections: Interface \"Virtual MIDI A\" no longer "
                   "existent.\nClearing input connection 0.\n" +
                       closeFailed +
                       "Warning: UpdateExistingConnections: Interface \"Virtual MIDI A\" no "
                       "longer existent.\nClearing output connection 2.\n" +
                       closeFailed);
    EXPECT_EQ(In(0), nullptr);
    EXPECT_EQ(Out(2), nullptr);
    EXPECT_EQ(In(1), Record(kB));

    // Only B's port is still open.
    ASSERT_EQ(ruxoConnect(1, nullptr, 1), ruxoNoErr);
    // A result of 0 means that no port was left open, so this would fail if one of the ports of A
    // had leaked.
    EXPECT_EQ(vmidiReset(), 0);
}

TEST_F(Rebuild, EveryInterfaceVanishes)
{
    ASSERT_EQ(ruxoConnect(3, kB, 2), ruxoNoErr);
    ASSERT_EQ(vmidiRemoveInterface(kA), 0);
    ASSERT_EQ(vmidiRemoveInterface(kB), 0);
    int result = 0;
    std::string err = Stderr([&] { result = ruxoUpdateSystemInfo(); });
    // Losing the last interfaces is a change, although the new table is empty. ruxoNoInterfaces
    // comes only from a later call that finds both the table and the system empty.
    EXPECT_EQ(result, ruxoEnvChanged);
    EXPECT_EQ(err, "Warning: UpdateExistingConnections: Interface \"Virtual MIDI B\" no longer "
                   "existent.\nClearing output connection 3.\nWarning: driverConnect: "
                   "mdClosePort(3dm) failed: " +
                       OSText(ENODEV) + "\n");
    EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 0);
    EXPECT_EQ(Out(3), nullptr);
    EXPECT_EQ(vmidiReset(), 0);   // B's port was closed
    // The system is emptied again after the reset, so that the next call compares an empty table
    // with no interfaces.
    ASSERT_EQ(vmidiClear(), 0);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoNoInterfaces);
}

// Names as long as the system allows are held whole, matched whole and
// attach; one that differs only after the 63rd character is another.
TEST_F(Rebuild, LongNamesAreHeldAndMatchedWhole)
{
    // Both names have 202 characters and differ only in the last, so any shortened copy or
    // comparison would make them equal.
    const std::string name = std::string(200, 'x') + "-1";
    const std::string sibling = std::string(200, 'x') + "-2";
    ASSERT_GE(vmidiAddInterface(name.c_str()), 0);
    ASSERT_GE(vmidiAddInterface(sibling.c_str()), 0);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    ASSERT_EQ(gMIDIEnv.nrOfInterfaces, 4);
    EXPECT_EQ(std::string(gMIDIEnv.interfaces[2].name), name);
    EXPECT_EQ(gMIDIEnv.interfaces[2].direction, 3);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoNoErr);   // unchanged now
    // The sibling sits at index 3, behind its twin at index 2. A comparison that stopped early
    // would attach the twin.
    ASSERT_EQ(ruxoConnect(1, sibling.c_str(), 2), ruxoNoErr);
    EXPECT_EQ(Out(1), &gMIDIEnv.interfaces[3]);
    EXPECT_EQ(Record(name.substr(0, 63).c_str()), nullptr);
}

TEST_F(Rebuild, CountFailures)
{
    interface *table = gMIDIEnv.interfaces;
    // A count of -1 is reported as a failure of mdInit itself, while -3 passes that test and is
    // caught in ruxoUpdateSystemInfo. Both must leave the table alone.
    vmidiFail("mdInit", 0, 1, -1, EIO);
    std::string err = Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); });
    EXPECT_EQ(err, "Error: mdInit: failure\n");
    vmidiFail("mdInit", 0, 1, -3, EIO);
    err = Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUpdateSystemInfo (shouldn't): driverNrOfInterfaces returned "
                   "negative number: -3\n");
    EXPECT_EQ(gMIDIEnv.interfaces, table);
}

TEST_F(Rebuild, InfoFailureWhileComparingChangesNothing)
{
    interface *table = gMIDIEnv.interfaces;
    // The first mdGetName succeeds and the second fails, so the comparison breaks off at interface
    // 1. With equal counts nothing has been replaced yet, and the old table can simply stay.
    vmidiFail("mdGetName", 1, 1, 0, ENODEV);
    std::string err = Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); });
    EXPECT_EQ(err, "Error: ruxoUpdateSystemInfo (shouldn't): 2 interfaces in system, but "
                   "driverGetInterfaceInfo(1) failed.\n");
    EXPECT_EQ(gMIDIEnv.interfaces, table);
}

TEST_F(Rebuild, InfoFailureWhileRebuildingClearsTheRestOfTheTable)
{
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    // The same failure is not fatal once a new table is being filled. The entry that failed and
    // those after it are cleared, here 1 and 2, although the name of interface 2 could have been
    // read.
    vmidiFail("mdGetName", 1, 1, 0, ENODEV);   // the count differs: no comparison
    int result = 0;
    std::string err = Stderr([&] { result = ruxoUpdateSystemInfo(); });
    EXPECT_EQ(result, ruxoEnvChanged);
    EXPECT_EQ(err, "Error: ruxoUpdateSystemInfo (shouldn't): 3 interfaces in system, but "
                   "driverGetInterfaceInfo(1) failed.  Clearing interface record.\n");
    ASSERT_EQ(gMIDIEnv.nrOfInterfaces, 3);
    EXPECT_STREQ(gMIDIEnv.interfaces[0].name, kA);
    for (int i = 1; i < 3; i++) {
        const interface &cleared = gMIDIEnv.interfaces[i];
        // All 64 bytes are compared and not just the string, so leftovers behind a terminator
        // would show.
        EXPECT_EQ(std::string(cleared.name, 64), std::string(64, '\0'));
        EXPECT_EQ(cleared.direction, 0);
        EXPECT_EQ(gMIDIEnv.interfaceList[i], &cleared);
    }
    // The planted failure is used up. The cleared entries differ from the system although the
    // count is 3 on both sides, so the next call repairs the table.
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_STREQ(gMIDIEnv.interfaces[2].name, "Virtual MIDI C");
}

// Either array of a new table missing: the old table and the connections
// stay as they were, ports included.
TEST_F(Rebuild, NoMemoryForANewTableChangesNothing)
{
    ASSERT_EQ(ruxoConnect(1, kB, 3), ruxoNoErr);
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    interface *table = gMIDIEnv.interfaces;
    interface **list = gMIDIEnv.interfaceList;
    void *bIn = InPort(1);
    void *bOut = OutPort(1);
    // The two allocations are made to fail in turn, and the outcome must be the same for either: a
    // caller sees the complete old state and never a table with only one of its arrays.
    for (SetupPoint block : {kInterfaceRecordsBlock, kInterfaceListBlock}) {
        SCOPED_TRACE(block);
        FailSetupAt(block);
        int result = 0;
        std::string err = Stderr([&] { result = ruxoUpdateSystemInfo(); });
        DisarmSetupFaults();
        EXPECT_EQ(result, ruxoOutOfMemory);
        EXPECT_EQ(err, "Error: ruxoUpdateSystemInfo: not enough memory to allocate 3 interface "
                       "structures\n");
        EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 2);
        EXPECT_EQ(gMIDIEnv.interfaces, table);
        EXPECT_EQ(gMIDIEnv.interfaceList, list);
        EXPECT_EQ(In(1), Record(kB));
        EXPECT_EQ(Out(1), Record(kB));
        EXPECT_EQ(InPort(1), bIn);
        EXPECT_EQ(OutPort(1), bOut);
    }
    // The failed calls kept the count at 2, so the third interface is still seen as a change and
    // the rebuild now succeeds.
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_EQ(Out(1), Record(kB));
}

} // namespace

namespace {

// The scheduler sends through outputConnections while the application
// replaces output interfaces and rebuilds the table (which releases the
// records the slots pointed at). A send through a released record shows in
// the sanitizer build, one through a closed port as an mdSend message.
TEST(ConnectionsWithScheduler, ChangesDoNotRaceTheSends)
{
    ASSERT_EQ(vmidiReset(), 0);
    // The last but one argument reserves room for two mappings, exactly the one route mapping and
    // one channel mapping added next.
    ASSERT_EQ(ruxoOpen("race", 1, 1, 1, 2, 256), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
    vmidiSetLoopback(kA, 0);
    vmidiSetLoopback(kB, 0);
    const char extra[] = "Virtual MIDI C";
    ASSERT_EQ(ruxoConnect(0, kB, 2), ruxoNoErr);
    testing::internal::CaptureStderr();   // a send through a closed port would show
    const int kRounds = 400;
    const int kPerRound = 20;
    for (int i = 0; i < kRounds; i++) {
        // The notes are due immediately and the output is replaced right behind them, so that the
        // change can fall between a write and its send.
        for (int k = 0; k < kPerRound; k++)
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, k, 1, ruxoGetTime()), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, i % 2 ? kA : kB, 2), ruxoNoErr);
        // Rounds 0, 20, 40 and so on add the extra interface and rounds 10, 30, 50 and so on
        // remove it. Each of the 40 rebuilds therefore finds a real change and replaces the table.
        if (i % 10 == 0) {
            if (i % 20 == 0)
                ASSERT_GE(vmidiAddInterface(extra), 0);
            else
                ASSERT_EQ(vmidiRemoveInterface(extra), 0);
            ASSERT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
        }
    }
    // Closing comes before the capture is read and the sent notes are counted, so that sends and
    // messages from the scheduler's last moments are included.
    ruxoClose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<vmidiRecord> records(kRounds * kPerRound);
    int sent = vmidiTakeSent(kA, records.data(), int(records.size()));
    // The second call overwrites the records of the first, which is harmless because only the
    // counts are used.
    sent += vmidiTakeSent(kB, records.data(), int(records.size()));
    // How many notes get out depends on timing, so only bounds are checked: some were sent, and no
    // more than the 8000 written.
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, kRounds * kPerRound);
    EXPECT_EQ(vmidiReset(), 0);
}

} // namespace
