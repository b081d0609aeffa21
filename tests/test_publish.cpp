// Published connections on the virtual system: a port of the application's
// own is an interface of the system's list, read and written like any
// connection, linked with other interfaces by ruxoConnect, kept by flushes
// and by the loss of its peer, and listed by the environment's queries.
#include "library_fixture.h"
#include "oserror.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Each test opens the library as "Pub", publishes sides of its connections and moves notes in both
// directions: SendNote sends one out through the library, vmidiInject brings one in from outside.
// Delivered and Read tell how many came through, and both use up what they count, so their place
// between the sends matters. Directions are bits, 1 for input, 2 for output and 3 for both. Shown
// returns the library's own record pointer, and equal pointers before and after a call show that a
// port was kept rather than replaced.
const char kA[] = "Virtual MIDI A";
const char kB[] = "Virtual MIDI B";
const unsigned char kNote[3] = {0x90, 60, 100};

// Returns what fn wrote to standard error. GoogleTest allows one such capture at a time, so these
// calls must not be nested.
template <typename F> std::string Stderr(F fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

class Publish : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        // Connections 0 and 1 exist after this call, and 2 is the first number out of range. The
        // name given here becomes the prefix of each published port, as in "Pub:out".
        ASSERT_EQ(ruxoOpen("Pub", 16, 1, 2, 64, 256), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        // What reaches A and B stays there: inputs count what was injected.
        ASSERT_EQ(vmidiSetLoopback(kA, 0), 0);
        ASSERT_EQ(vmidiSetLoopback(kB, 0), 0);
    }

    // Sends a note on logical channel 0 (connection 0) at once and waits
    // until it was delivered.
    static void SendNote()
    {
        // A failed ASSERT leaves this helper but not the test that called it, so the delivery
        // counts that follow would then fail as well.
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 100, ruxoGetTime()), ruxoNoErr);
        ruxoFlushOutput();
    }

    // The number of deliveries in an interface's capture log, which it empties.
    static int Delivered(const char *name)
    {
        // The log is read in one call with room for 16 records. No test here expects more than two
        // between one reading and the next.
        vmidiRecord records[16];
        return vmidiTakeSent(name, records, 16);
    }

    // Whether the system lists an interface of that name.
    static bool Listed(const std::string &name)
    {
        // The list is refreshed first, so that ports published or removed just before are seen.
        // Changed and unchanged are both fine as results; an error alone fails.
        EXPECT_NE(ruxoUpdateSystemInfo(), ruxoErr);
        // The number and the list are asked for in one call and so belong together. The list comes
        // back as an integer that holds a pointer to an array of record pointers, which is only
        // read here.
        ruxoEnvInfo requests[2] = {{ruxoInfoNrOfInterfaces, 0, 0}, {ruxoInfoInterfaceList, 0, 0}};
        EXPECT_EQ(ruxoGetEnvironmentInfo(requests, 2), ruxoNoErr);
        auto list = reinterpret_cast<const ruxoInterfaceRecord *const *>(requests[1].value);
        for (intptr_t i = 0; i < requests[0].value; i++)
            if (name == list[i]->name)
                return true;
        return false;
    }

    // The record of a connection's side as a selector shows it (null: none).
    static const ruxoInterfaceRecord *Shown(int selector, int connection)
    {
        ruxoEnvInfo request = {selector, 0, 0};
        EXPECT_EQ(ruxoGetEnvironmentInfo(&request, 1), ruxoNoErr);
        // The selector's value points to an array indexed by connection number. The entry is
        // handed on as it is, including null for a side that has nothing to show.
        return reinterpret_cast<const ruxoInterfaceRecord *const *>(request.value)[connection];
    }

    static int Read() { return ruxoReadMessages_3c(); }
};

TEST_F(Publish, APublishedOutputIsAnInterfaceThatHearsWhatTheConnectionSends)
{
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    EXPECT_TRUE(Listed("Pub:out"));
    SendNote();
    EXPECT_EQ(Delivered("Pub:out"), 1);
    // Listed with its full name on both selectors of the output side.
    const ruxoInterfaceRecord *published = Shown(ruxoInfoPublishedOutputs, 0);
    // A fatal check, because the lines after it dereference the record.
    ASSERT_NE(published, nullptr);
    EXPECT_STREQ(published->name, "Pub:out");
    EXPECT_EQ(published->direction, 2);
    EXPECT_EQ(Shown(ruxoInfoOutputConnections, 0), published);
    EXPECT_EQ(Shown(ruxoInfoPublishedInputs, 0), nullptr);
    EXPECT_EQ(Shown(ruxoInfoPublishedOutputs, 1), nullptr);
}

TEST_F(Publish, APublishedInputReadsWhatArrivesAndAFlushKeepsIt)
{
    ASSERT_EQ(ruxoPublishConnection(0, 1, "in"), ruxoNoErr);
    ASSERT_EQ(vmidiInject("Pub:in", kNote, 3, 0), 0);
    EXPECT_EQ(Read(), 1);
    // Three messages are waiting unread when the flush runs, so the 0 that follows means that they
    // were discarded and not that none had arrived.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vmidiInject("Pub:in", kNote, 3, 0), 0);
    ruxoFlushInput();
    EXPECT_EQ(Read(), 0);
    // The same port reads on: nothing was closed.
    ASSERT_EQ(vmidiInject("Pub:in", kNote, 3, 0), 0);
    EXPECT_EQ(Read(), 1);
    // The published record is no vanished interface to the check.
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoCheckEnvironment(), 0); }), "");
}

TEST_F(Publish, BothDirectionsGetTwoPortsAndAnEmptyNameRemovesThem)
{
    // With both directions the name is extended by _in and _out, since one name cannot serve two
    // ports.
    ASSERT_EQ(ruxoPublishConnection(1, 3, "io"), ruxoNoErr);
    EXPECT_TRUE(Listed("Pub:io_in"));
    EXPECT_TRUE(Listed("Pub:io_out"));
    EXPECT_STREQ(Shown(ruxoInfoPublishedInputs, 1)->name, "Pub:io_in");
    EXPECT_STREQ(Shown(ruxoInfoPublishedOutputs, 1)->name, "Pub:io_out");
    // Publishing the same name again changes nothing.
    const ruxoInterfaceRecord *in = Shown(ruxoInfoPublishedInputs, 1);
    // The name is the one that the call for both directions had formed for the input side. It
    // counts as the same port although the direction is now 1, and the record keeps its address.
    ASSERT_EQ(ruxoPublishConnection(1, 1, "io_in"), ruxoNoErr);
    EXPECT_EQ(Shown(ruxoInfoPublishedInputs, 1), in);

    // Removal follows the direction flag: 2 takes away the output port and leaves the input port
    // listed.
    ASSERT_EQ(ruxoPublishConnection(1, 2, ""), ruxoNoErr);
    EXPECT_FALSE(Listed("Pub:io_out"));
    EXPECT_TRUE(Listed("Pub:io_in"));
    EXPECT_EQ(Shown(ruxoInfoOutputConnections, 1), nullptr);
    // Null works like the empty name. The output side has no port any more, and asking to remove
    // it again is no error.
    ASSERT_EQ(ruxoPublishConnection(1, 3, nullptr), ruxoNoErr);
    EXPECT_FALSE(Listed("Pub:io_in"));
    EXPECT_EQ(Shown(ruxoInfoInputConnections, 1), nullptr);
    EXPECT_EQ(Shown(ruxoInfoPublishedInputs, 1), nullptr);
}

TEST_F(Publish, ConnectLinksThePublishedPortWithoutReplacingIt)
{
    ASSERT_EQ(ruxoPublishConnection(0, 3, "io"), ruxoNoErr);
    const ruxoInterfaceRecord *out = Shown(ruxoInfoOutputConnections, 0);
    // Each side gets a link of its own, A for output and B for input. The connection goes on
    // showing its published port, which the pointer comparison below confirms.
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kB, 1), ruxoNoErr);
    EXPECT_EQ(Shown(ruxoInfoOutputConnections, 0), out);
    SendNote();
    EXPECT_EQ(Delivered("Pub:io_out"), 1);
    EXPECT_EQ(Delivered(kA), 1);
    ASSERT_EQ(vmidiInject(kB, kNote, 3, 0), 0);
    ASSERT_EQ(vmidiInject("Pub:io_in", kNote, 3, 0), 0);
    // One message came from the linked interface and one straight into the published port; both
    // end up in the same input.
    EXPECT_EQ(Read(), 2);

    // Another link replaces the one made before; null removes it.
    ASSERT_EQ(ruxoConnect(0, kB, 2), ruxoNoErr);
    SendNote();
    EXPECT_EQ(Delivered(kA), 0);
    EXPECT_EQ(Delivered(kB), 1);
    // The flag 3 removes the links of both sides in one call, while the ports stay published.
    ASSERT_EQ(ruxoConnect(0, nullptr, 3), ruxoNoErr);
    SendNote();
    EXPECT_EQ(Delivered(kB), 0);
    // Two, because this log was last emptied before the link moved to B, and a note has been sent
    // twice since then.
    EXPECT_EQ(Delivered("Pub:io_out"), 2);
    ASSERT_EQ(vmidiInject(kB, kNote, 3, 0), 0);
    EXPECT_EQ(Read(), 0);
    EXPECT_EQ(Shown(ruxoInfoOutputConnections, 0), out);
}

TEST_F(Publish, ALinkIsMadeAgainWhenItsInterfaceReturns)
{
    ASSERT_EQ(ruxoPublishConnection(0, 3, "io"), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    // A is linked with both sides, so its loss gives one warning for each port, the input first.
    ASSERT_EQ(vmidiRemoveInterface(kA), 0);
    std::string err = Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged); });
    EXPECT_EQ(err, "Warning: ruxoUpdateSystemInfo: interface \"Virtual MIDI A\" is gone; "
                   "published port \"Pub:io_in\" stays and is linked with it again when it "
                   "returns\n"
                   "Warning: ruxoUpdateSystemInfo: interface \"Virtual MIDI A\" is gone; "
                   "published port \"Pub:io_out\" stays and is linked with it again when it "
                   "returns\n");
    SendNote();
    EXPECT_EQ(Delivered("Pub:io_out"), 1);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoCheckEnvironment(), 0); }), "");

    ASSERT_GE(vmidiAddInterface(kA), 0);
    // The interface that returns needs its loopback turned off once more. A is linked in both
    // directions, so a note coming back could be counted by Read in addition to the injected one.
    ASSERT_EQ(vmidiSetLoopback(kA, 0), 0);
    // The link is restored by this update alone, without another ruxoConnect and without a
    // message.
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged); }), "");
    SendNote();
    EXPECT_EQ(Delivered(kA), 1);
    ASSERT_EQ(vmidiInject(kA, kNote, 3, 0), 0);
    EXPECT_EQ(Read(), 1);
}

TEST_F(Publish, PublishingAnAttachedSideLinksTheNewPortWithItsInterface)
{
    // Connecting comes before publishing here. The port published afterwards takes over the side,
    // and the interface attached earlier becomes its link, so one note reaches both.
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    SendNote();
    EXPECT_EQ(Delivered(kA), 1);
    EXPECT_EQ(Delivered("Pub:out"), 1);
    // Under another name the port is replaced and the link goes along.
    ASSERT_EQ(ruxoPublishConnection(0, 2, "other"), ruxoNoErr);
    EXPECT_FALSE(Listed("Pub:out"));
    SendNote();
    EXPECT_EQ(Delivered(kA), 1);
    EXPECT_EQ(Delivered("Pub:other"), 1);
}

TEST_F(Publish, TheReportListsPublishedPortsWithTheirLinks)
{
    // Connection 1 is published before connection 0, while the report is expected to list them by
    // connection number.
    ASSERT_EQ(ruxoPublishConnection(1, 1, "in"), ruxoNoErr);
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_EQ(ruxoPrintEnvironment(stream, 0), ruxoNoErr);
    fclose(stream);
    std::string report(text);
    free(text);
    // The connection lists name the published port, not the interface behind it. The link appears
    // only in the section on published ports.
    EXPECT_NE(report.find("Input Connections:\n  1:  <-   \"Pub:in\"\n"
                          "Output Connections:\n  0:   ->  \"Pub:out\"\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nPublished Ports:\n"
                          "  0:   ->  \"Pub:out\"\n"
                          "      linked with \"Virtual MIDI A\"\n"
                          "  1:  <-   \"Pub:in\"\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Interface Validity Check:     0 Errors"), std::string::npos);
}

TEST_F(Publish, RefusalsSayWhyAndChangeNothing)
{
    ASSERT_EQ(ruxoPublishConnection(0, 2, "taken"), ruxoNoErr);
    const std::string longName(300, 'x');
    // The flag has to be 1, 2 or 3 and the connection 0 or 1. "taken" is already used by the port
    // of connection 0, so connection 1 gets EEXIST, and 300 characters are too long for a port
    // name. Messages quote the name as it was passed in, without the "Pub:" prefix.
    const struct {
        unsigned short connection;
        int direction;
        const char *name;
        int result;
        std::string message;
    } cases[] = {
        {0, 0, "p", ruxoUndefinedFlag, "Error: ruxoPublishConnection: unrecognized flag: 0\n"},
        {0, 4, "p", ruxoUndefinedFlag, "Error: ruxoPublishConnection: unrecognized flag: 4\n"},
        {2, 1, "p", ruxoIllegalValue, "Error: ruxoPublishConnection: Connection 2 out of range.\n"},
        {1, 2, "taken", ruxoErr,
         "Error: ruxoPublishConnection: could not publish port \"taken\": " +
             std::string(oserrorDescribe(EEXIST)) + "\n"},
        {1, 1, longName.c_str(), ruxoErr,
         "Error: ruxoPublishConnection: could not publish port \"" + longName +
             "\": " + oserrorDescribe(ENAMETOOLONG) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        int result = 0;
        EXPECT_EQ(Stderr([&] { result = ruxoPublishConnection(c.connection, c.direction, c.name); }),
                  c.message);
        EXPECT_EQ(result, c.result);
        // The cases leave connection 1 without ports, so anything shown on either side of it would
        // be the remains of a refused call.
        EXPECT_EQ(Shown(ruxoInfoInputConnections, 1), nullptr);
        EXPECT_EQ(Shown(ruxoInfoOutputConnections, 1), nullptr);
    }
    // Makes the system call itself fail, to show that its error number reaches the message even
    // when the arguments are acceptable.
    ASSERT_EQ(vmidiFail("mdPublishPort", 0, 1, 0, EIO), 0);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoPublishConnection(1, 2, "p"), ruxoErr); }),
              "Error: ruxoPublishConnection: could not publish port \"p\": " +
                  std::string(oserrorDescribe(EIO)) + "\n");
    // The port of connection 0 works on.
    SendNote();
    EXPECT_EQ(Delivered("Pub:taken"), 1);

    // Has to stay at the end, because closing removes the port that the check above still uses.
    ruxoClose();
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoPublishConnection(0, 2, "p"), ruxoErr); }),
              "Error: ruxoPublishConnection: MIDI Environment not initialized\n");
}

TEST_F(Publish, ALinkThatCannotBeMadeIsRefusedAndThePortStays)
{
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    ASSERT_EQ(vmidiFail("mdLinkPort", 0, 1, -1, EIO), 0);
    std::string err = Stderr([] { EXPECT_EQ(ruxoConnect(0, kA, 2), ruxoErr); });
    // Searching backwards from position 0 tests whether the text starts with this message; more
    // output may follow it.
    EXPECT_EQ(err.rfind("Error: driverConnect: could not link port \"Pub:out\" with \"Virtual "
                        "MIDI A\": " + std::string(oserrorDescribe(EIO)) + "\n", 0),
              0u)
        << err;
    SendNote();
    EXPECT_EQ(Delivered("Pub:out"), 1);
    EXPECT_EQ(Delivered(kA), 0);
    // The same call now succeeds, so the refusal left nothing behind that would block another
    // attempt.
    EXPECT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    SendNote();
    EXPECT_EQ(Delivered(kA), 1);
}

TEST_F(Publish, CloseTakesThePublishedPortsAlong)
{
    ASSERT_EQ(ruxoPublishConnection(0, 3, "io"), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    ruxoClose();
    ASSERT_EQ(ruxoOpen("Pub", 16, 1, 2, 64, 256), ruxoNoErr);
    EXPECT_FALSE(Listed("Pub:io_in"));
    EXPECT_EQ(Shown(ruxoInfoPublishedInputs, 0), nullptr);
    // Succeeds only if the old ports are really gone, since a name still in use is refused with
    // EEXIST.
    ASSERT_EQ(ruxoPublishConnection(0, 3, "io"), ruxoNoErr);
}

} // namespace
