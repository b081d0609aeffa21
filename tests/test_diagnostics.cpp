// Environment queries, the consistency check and the environment report.
#include "environment.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Checks the environment queries, the consistency check and the printed report by comparing whole
// texts. The expected report is put together from blocks for capacities, map errors, maps,
// interfaces and connections, and Report captures the real one through a temporary file. Faults
// are planted by removing single map cells or writing into the global environment, because the
// check has to find states in which the paired tables disagree. Many tests also capture stderr, so
// an extra or missing warning fails them. Some run without an open environment, where the queries
// are refused but the check and the report still work.
class Diagnostics : public LibraryFixture {
protected:
    // 16 logical channels, 1 route, 1 connection, 34 cells, standard maps,
    // the connection's output at interface A.
    void OpenStandard()
    {
        // Sixteen channel mappings and one route mapping make 17. Each is stored in a forward and
        // an inverse map, so 34 cells exist and the standard maps use them all.
        ASSERT_EQ(ruxoOpen("diag", 16, 1, 1, 17, 64), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 2), ruxoNoErr);
    }
};

// The report at a level, captured from a temporary file.
std::string Report(int level, int *result = nullptr)
{
    // The temporary file has no name to manage and disappears when it is closed.
    FILE *file = std::tmpfile();
    const int r = ruxoPrintEnvironment(file, level);
    if (result)
        *result = r;
    std::string text;
    // The same stream is written and then read, and C requires a repositioning between the two. It
    // also brings the reading back to the start.
    std::rewind(file);
    // The character is kept as an int until it has been compared with EOF, so a byte of 0xFF in
    // the report cannot end the loop early.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += char(c);
    std::fclose(file);
    return text;
}

// Builds the first block of the report. The cell capacity is the doubled figure: a library opened
// with room for 17 mappings is expected to print 34.
std::string Capacities(int lChannels, int routes, int connections, int cells, int inUse,
                       int queue)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "\n"
                  "Max. Logical Channels:    %5d\n"
                  "Max. Routes:              %5d\n"
                  "Max. Connections:         %5d\n"
                  "Max. Mapping Cells:       %5d\n"
                  "   In Use:                %5d\n"
                  "Output Queue Size:        %5d\n",
                  lChannels, routes, connections, cells, inUse, queue);
    return text;
}

// The constants from here on are built at start-up in the order they stand in, so each must come
// after the ones it is made of.
const std::string kStandardCapacities = Capacities(16, 1, 1, 34, 34, 64);

const std::string kNoMapErrors = "Map Consistency Check:\n"
                                 "   Channel Map:               0 Errors\n"
                                 "   Route Map:                 0 Errors\n";

const std::string kVirtualInterfaces = "\n"
                                       "System Interfaces:            2\n"
                                       "  0:  <->  \"Virtual MIDI A\"\n"
                                       "  1:  <->  \"Virtual MIDI B\"\n"
                                       "\n"
                                       "Interface Validity Check:     0 Errors\n";

const std::string kNoConnections = "\nInput Connections:\nOutput Connections:\n";
// The input list stays empty because OpenStandard attaches the output side only. The arrow still
// points both ways, since it shows what the interface offers and not how this connection uses it.
const std::string kStandardConnections =
    "\nInput Connections:\nOutput Connections:\n  0:  <->  \"Virtual MIDI A\"\n";

const std::string kChanmapHeader = "\nChannel Map: logical channel -> {(route, channel)}+\n";
const std::string kInvChanmapHeader =
    "\nInverse Channel Map: (route, channel) -> {logical channel}+\n";
const std::string kRoutemapHeader = "\nRoute Map: route -> {connection}+\n";
const std::string kInvRoutemapHeader = "\nInverse Route Map: connection -> {route}+\n";

// Map lines of the standard maps, one per MIDI channel in 'format' (which
// takes the channel twice), 'skip' naming a channel left out.
std::string StandardLines(const char *format, int skip)
{
    std::string lines;
    char line[64];
    for (int ch = 0; ch < 16; ch++) {
        if (ch == skip)
            continue;
        // One number serves both places, because the standard maps send logical channel n to
        // channel n of route 0. Channel 5 gives "  5 -> (  0,   5) " in the forward format.
        std::snprintf(line, sizeof line, format, ch, ch);
        lines += line;
    }
    return lines;
}
// The default of -1 equals no channel from 0 to 15, so all sixteen lines are produced.
std::string StandardChanmapLines(int skip = -1)
{
    return StandardLines("%3d -> (  0, %3d) \n", skip);
}
std::string StandardInvChanmapLines(int skip = -1)
{
    return StandardLines("(  0, %3d) -> %3d \n", skip);
}

// Level 0 shows no maps, level 1 adds the two forward maps and level 2 puts each inverse map right
// behind its forward one. The interface and connection blocks close the report at every level.
const std::string kStandardLevel0 =
    kStandardCapacities + kNoMapErrors + kVirtualInterfaces + kStandardConnections;
const std::string kStandardLevel1 = kStandardCapacities + kNoMapErrors + kChanmapHeader +
                                    StandardChanmapLines() + kRoutemapHeader +
                                    "  0 ->   0 \n" + kVirtualInterfaces + kStandardConnections;
const std::string kStandardLevel2 =
    kStandardCapacities + kNoMapErrors + kChanmapHeader + StandardChanmapLines() +
    kInvChanmapHeader + StandardInvChanmapLines() + kRoutemapHeader + "  0 ->   0 \n" +
    kInvRoutemapHeader + "  0 ->   0 \n" + kVirtualInterfaces + kStandardConnections;

TEST_F(Diagnostics, StandardMapsAtEachLevel)
{
    OpenStandard();
    // Spot checks of the literal lines, independent of the helpers above.
    EXPECT_NE(kStandardLevel1.find("  5 -> (  0,   5) \n"), std::string::npos);
    // These literals guard against an error in the helpers that would otherwise stand on both
    // sides of the comparison, such as a wrong field width.
    EXPECT_NE(kStandardLevel2.find("(  0,   5) ->   5 \n"), std::string::npos);
    EXPECT_NE(kStandardLevel0.find("   In Use:                   34\n"), std::string::npos);

    const std::string *expected[] = {&kStandardLevel0, &kStandardLevel1, &kStandardLevel2};
    for (int level = 0; level <= 2; level++) {
        testing::internal::CaptureStderr();
        // Set to something other than success, so that the check below passes only if Report
        // really stored the result.
        int result = 1;
        EXPECT_EQ(Report(level, &result), *expected[level]) << level;
        EXPECT_EQ(result, ruxoNoErr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << level;
    }
    EXPECT_EQ(ruxoCheckEnvironment(), 0);
}

TEST_F(Diagnostics, ReportListsConnections)
{
    OpenStandard();
    // The output moves from A to B and the input is attached for the first time, so both lists now
    // name B.
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI B", 3), ruxoNoErr);
    EXPECT_EQ(Report(0), kStandardCapacities + kNoMapErrors + kVirtualInterfaces +
                             "\nInput Connections:\n"
                             "  0:  <->  \"Virtual MIDI B\"\n"
                             "Output Connections:\n"
                             "  0:  <->  \"Virtual MIDI B\"\n");
}

TEST_F(Diagnostics, IllegalLevelsAreClamped)
{
    OpenStandard();
    testing::internal::CaptureStderr();
    // A level beyond either end is moved to the nearest legal one, 5 to 2 and -1 to 0. The report
    // is still printed and the call only warns.
    EXPECT_EQ(Report(5), kStandardLevel2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoPrintEnvironment: illegal verbosity level 5; assuming 2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Report(-1), kStandardLevel0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoPrintEnvironment: illegal verbosity level -1; assuming 0\n");
}

TEST_F(Diagnostics, ReservedStreamValues)
{
    OpenStandard();
    testing::internal::CaptureStderr();
    // The pointer values 1 and 2 stand for standard output and standard error. They are not real
    // streams, so they must be recognised before anything is written through them.
    EXPECT_EQ(ruxoPrintEnvironment((FILE *)2, 0), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kStandardLevel0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ruxoPrintEnvironment((FILE *)1, 1), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kStandardLevel1);

    // A null stream neither writes, nor warns about the level, nor runs the
    // check (which would warn about this broken route map).
    ruxoClearRoutemap();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // Level 7 would normally bring a warning, so the silence shows that the null stream is looked
    // at before the level.
    EXPECT_EQ(ruxoPrintEnvironment(nullptr, 7), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Diagnostics, BrokenChanmapPairIsOneError)
{
    OpenStandard();
    // The list for channel 5 of route 0 is searched for logical channel 5. Removing that cell
    // directly leaves the forward half in place, which is the mismatch wanted here.
    const ruxoMapping key = {5, 0};
    ASSERT_EQ(MRemove(MFindOn(&key, &gMIDIEnv.invChanmap[5], kInvChanmapKey)), ruxoNoErr);

    const std::string warning =
        "Warning: ruxoCheckEnvironment: 1 mappings in Chanmap not in InvChanmap\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoCheckEnvironment(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);

    // One cell went back to the pool, so 33 of the 34 are in use.
    const std::string capacities = Capacities(16, 1, 1, 34, 33, 64);
    const std::string errors = "Map Consistency Check:\n"
                               "   Channel Map:               1 Error\n"
                               "   Route Map:                 0 Errors\n";
    // The number of errors is repeated in the heading of the affected map, in the singular. The
    // forward map still lists all sixteen channels, while the inverse one lacks the line for
    // channel 5.
    const std::string chanmap = "\nChannel Map [1 Error]: logical channel -> {(route, channel)}+\n" +
                                StandardChanmapLines();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Report(0), capacities + errors + kVirtualInterfaces + kStandardConnections);
    EXPECT_EQ(Report(2), capacities + errors + chanmap + kInvChanmapHeader +
                             StandardInvChanmapLines(5) + kRoutemapHeader + "  0 ->   0 \n" +
                             kInvRoutemapHeader + "  0 ->   0 \n" + kVirtualInterfaces +
                             kStandardConnections);
    // Each of the two reports runs the check once, whatever its level, and so warns once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
}

TEST_F(Diagnostics, RouteWithoutConnectionCountsPerChannel)
{
    OpenStandard();
    ruxoClearRoutemap();
    testing::internal::CaptureStderr();
    // All sixteen logical channels lead to route 0, and each of them counts, so a single missing
    // route gives 16 and not 1. With the route map empty, connection 0 is no longer mapped and
    // does not add to the sum.
    EXPECT_EQ(ruxoCheckEnvironment(), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoCheckEnvironment: 16 routes translated by Chanmap not in Routemap\n");
    // The report does not show this count.
    testing::internal::CaptureStderr();
    // The count is in the result and the warning of the check, but the map lines of the report
    // still say 0 errors.
    EXPECT_NE(Report(0).find(kNoMapErrors), std::string::npos);
    testing::internal::GetCapturedStderr();
}

// A connection that a route maps to but that has no output interface sends
// nothing: a problem, counted once per connection. Unmapped connections and
// input interfaces do not count.
TEST_F(Diagnostics, MappedOutputConnectionWithoutInterfaceIsAProblem)
{
    ASSERT_EQ(ruxoOpen("diag", 16, 2, 3, 40, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    // Route 1 leads to connections 0 and 1, which makes both of them mapped. Connection 2 gets an
    // output but no route, to show that it is left out of the count.
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
    // Only the input side is attached, so connection 0 still counts as a problem in the first
    // step.
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(2, "Virtual MIDI B", 2), ruxoNoErr);
    // The steps build on each other: each starts from the state the one before it left. A
    // connection of -1 means that nothing is changed before the check, and a null name detaches
    // the output.
    const struct {
        const char *what;
        int connection;        // output side connected to the interface first
        const char *name;
        int problems;
    } steps[] = {
        {"0 and 1 mapped, neither has an output", -1, nullptr, 2},
        {"0 gets an output", 0, "Virtual MIDI C", 1},
        {"1 gets an output", 1, "Virtual MIDI D", 0},
        {"0 loses its output", 0, nullptr, 1},
    };
    vmidiAddInterface("Virtual MIDI C");
    vmidiAddInterface("Virtual MIDI D");
    // The two interfaces were added after the library was opened, so the table must be rebuilt
    // before ruxoConnect can find them by name.
    ASSERT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.connection >= 0) {
            ASSERT_EQ(ruxoConnect((unsigned short)step.connection, step.name, 2), ruxoNoErr);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(ruxoCheckEnvironment(), step.problems);
        std::string expected;
        // When there are no problems the check must be silent, so the expected text stays empty
        // and no line with a 0 is looked for.
        if (step.problems)
            expected = "Warning: ruxoCheckEnvironment: " + std::to_string(step.problems) +
                       " connections in Routemap without an output interface\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    }
}

// One fault of every kind: the seven warnings come in their order and the
// result is their sum.
TEST_F(Diagnostics, AllSevenChecksInOrder)
{
    ASSERT_EQ(ruxoOpen("diag", 16, 3, 2, 40, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    // These two mappings supply the pairs that are broken below. Route 0 leads to connection 1 as
    // well, so removing that cell still leaves it a connection and does not add to the count of
    // missing routes.
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, "Virtual MIDI B", 2), ruxoNoErr);   // connection 0 has no output
    ASSERT_EQ(ruxoAddChanmapMapping(7, 2, 3), ruxoNoErr);   // route 2 has no connection

    // A key fills only the fields that matter in the list searched, so the same pair of numbers
    // can name a route in one map and a connection in another.
    const ruxoMapping lChan5 = {5, 0}, pair06 = {0, 6}, route1 = {1, 0}, conn1 = {1, 0};
    // Each removal breaks one direction of one map: first the inverse and the forward channel map,
    // then the inverse and the forward route map. Different mappings are used, because removing
    // both halves of the same one would leave nothing to disagree about.
    ASSERT_EQ(MRemove(MFindOn(&lChan5, &gMIDIEnv.invChanmap[5], kInvChanmapKey)), ruxoNoErr);
    ASSERT_EQ(MRemove(MFindOn(&pair06, &gMIDIEnv.chanmap[6], kChanmapKey)), ruxoNoErr);
    ASSERT_EQ(MRemove(MFindOn(&route1, &gMIDIEnv.invRoutemap[1], kInvRoutemapKey)), ruxoNoErr);
    ASSERT_EQ(MRemove(MFindOn(&conn1, &gMIDIEnv.routemap[0], kRoutemapKey)), ruxoNoErr);
    interface gone = {};
    std::snprintf(gone.name, sizeof gone.name, "Gone");
    gone.direction = 3;
    // The record is in no table, so its name matches no system interface. It is written straight
    // into the slot, as ruxoConnect accepts only names it can find.
    gMIDIEnv.inputConnections[1] = &gone;

    testing::internal::CaptureStderr();
    const int problems = ruxoCheckEnvironment();
    const std::string err = testing::internal::GetCapturedStderr();
    // The record lives on this test's stack, so the slot is emptied before the fixture's clean-up
    // could follow a pointer to it.
    gMIDIEnv.inputConnections[1] = nullptr;
    EXPECT_EQ(problems, 7);
    EXPECT_EQ(err,
              "Warning: ruxoCheckEnvironment: 1 mappings in Chanmap not in InvChanmap\n"
              "Warning: ruxoCheckEnvironment: 1 mappings in InvChanmap not in Chanmap\n"
              "Warning: ruxoCheckEnvironment: 1 mappings in Routemap not in InvRoutemap\n"
              "Warning: ruxoCheckEnvironment: 1 mappings in InvRoutemap not in Routemap\n"
              "Warning: ruxoCheckEnvironment: 1 routes translated by Chanmap not in Routemap\n"
              "Warning: ruxoCheckEnvironment: 1 configured interface names not existent\n"
              "Warning: ruxoCheckEnvironment: 1 connections in Routemap without an output "
              "interface\n");
}

// The value of a query carries numbers as well as addresses in one integer field, so the expected
// pointers are converted to the same type.
intptr_t Pointer(const void *p) { return reinterpret_cast<intptr_t>(p); }

TEST_F(Diagnostics, SelectorsAnswerFromTheEnvironment)
{
    ASSERT_EQ(ruxoOpen("diag", 12, 3, 2, 20, 64), ruxoNoErr);
    // The -5 and the 1 are markers: whichever is still there after a call shows a field that was
    // not written.
    ruxoEnvInfo inUse = {ruxoInfoCellsInUse, -5, 1};
    ASSERT_EQ(ruxoGetEnvironmentInfo(&inUse, 1), ruxoNoErr);
    EXPECT_EQ(inUse.value, 0);
    EXPECT_EQ(inUse.result, ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(1, 2, 3), ruxoNoErr);
    ASSERT_EQ(ruxoGetEnvironmentInfo(&inUse, 1), ruxoNoErr);
    // One mapping costs two cells, one in the channel map and one in its inverse.
    EXPECT_EQ(inUse.value, 2);

    // The position in the array is the selector number. Entry 3 is 40 because room for 20 mappings
    // means 40 cells, and entry 4 is the 2 cells just used.
    const intptr_t expected[14] = {12,
                                   3,
                                   2,
                                   40,
                                   2,
                                   64,
                                   gMIDIEnv.nrOfInterfaces,
                                   Pointer(gMIDIEnv.interfaceList),
                                   Pointer(gMIDIEnv.inputConnections),
                                   Pointer(gMIDIEnv.outputConnections),
                                   Pointer(gMIDIEnv.chanmap),
                                   Pointer(gMIDIEnv.invChanmap),
                                   Pointer(gMIDIEnv.routemap),
                                   Pointer(gMIDIEnv.invRoutemap)};
    // The expected count above was read from the environment itself, so it is checked once against
    // a fixed number as well.
    EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 2);
    ruxoEnvInfo requests[14];
    for (int s = 0; s < 14; s++)
        requests[s] = {s, -5, 1};
    ASSERT_EQ(ruxoGetEnvironmentInfo(requests, 14), ruxoNoErr);
    for (int s = 0; s < 14; s++) {
        EXPECT_EQ(requests[s].value, expected[s]) << s;
        EXPECT_EQ(requests[s].result, ruxoNoErr) << s;
    }
}

// Closed, the queries answer ruxoErr without a word and touch no request;
// the check and the report need no environment and still run.
TEST_F(Diagnostics, OnAClosedLibraryOnlyTheQueriesAreRefusedQuietly)
{
    ruxoClose();
    ruxoEnvInfo request = {ruxoInfoMaxCells, -5, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoGetEnvironmentInfo(&request, 1), ruxoErr);
    EXPECT_EQ(ruxoCheckEnvironment(), 0);
    int result = ruxoErr;
    // The report still runs on the closed library and shows a capacity of 0.
    EXPECT_NE(Report(0, &result).find("Max. Logical Channels:        0\n"), std::string::npos);
    EXPECT_EQ(result, ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The markers are intact, so a caller must look at the return value before reading any
    // request.
    EXPECT_EQ(request.value, -5);
    EXPECT_EQ(request.result, 1);
}

TEST_F(Diagnostics, UnknownSelectorDoesNotStopTheBatch)
{
    OpenStandard();
    // The bad selector stands in the middle, so the requests before and after it prove that the
    // batch goes on. The call as a whole succeeds, and the failure is visible only in the result
    // of that one request, whose value is left alone.
    ruxoEnvInfo requests[] = {{4, -5, 1}, {99, -5, 1}, {0, -5, 1}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoGetEnvironmentInfo(requests, 3), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoGetEnvironmentInfo: unknown selector 99\n");
    EXPECT_EQ(requests[0].value, 34);
    EXPECT_EQ(requests[0].result, ruxoNoErr);
    EXPECT_EQ(requests[1].value, -5);
    EXPECT_EQ(requests[1].result, ruxoUnknownSelector);
    EXPECT_EQ(requests[2].value, 16);
    EXPECT_EQ(requests[2].result, ruxoNoErr);
    // With a count of 0 the array is not read, so a null pointer is accepted.
    EXPECT_EQ(ruxoGetEnvironmentInfo(nullptr, 0), ruxoNoErr);
}

TEST_F(Diagnostics, InterfaceNamesAreEscapedAndCut)
{
    // A name of 52 characters is the longest printed in full. One of 60 is cut after 52 and
    // followed by a note of the 8 left out, one of 70 by a note of 18.
    const std::string name52(52, 'x');
    const std::string name60 = std::string(52, 'y') + "ABCDEFGH";
    const std::string name70(70, 'z');   // held whole, printed cut
    // The names are added before the library is opened, so its table holds seven interfaces: the
    // two standard ones and these five.
    ASSERT_GE(vmidiAddInterface("Tab\there"), 0);
    ASSERT_GE(vmidiAddInterface(name52.c_str()), 0);
    ASSERT_GE(vmidiAddInterface(name60.c_str()), 0);
    ASSERT_GE(vmidiAddInterface(name70.c_str()), 0);
    ASSERT_GE(vmidiAddInterface("caf\xc3\xa9"), 0);
    OpenStandard();
    const std::string report = Report(0);
    // Characters outside printable ASCII appear as three octal digits for each byte: a tab as
    // \011, and the two UTF-8 bytes of the accented letter as \303\251. The blank line at the end
    // makes sure that the list stops after entry 6.
    const std::string lines = "System Interfaces:            7\n"
                              "  0:  <->  \"Virtual MIDI A\"\n"
                              "  1:  <->  \"Virtual MIDI B\"\n"
                              "  2:  <->  \"Tab\\011here\"\n"
                              "  3:  <->  \"" +
                              name52 +
                              "\"\n"
                              "  4:  <->  \"" +
                              std::string(52, 'y') +
                              "[..., 8 more chars]\"\n"
                              "  5:  <->  \"" +
                              std::string(52, 'z') +
                              "[..., 18 more chars]\"\n"
                              "  6:  <->  \"caf\\303\\251\"\n"
                              "\n";
    EXPECT_NE(report.find(lines), std::string::npos) << report;
}

TEST(PrintInterface, ArrowsIndentationAndBadRecords)
{
    interface record = {};
    std::snprintf(record.name, sizeof record.name, "Port");
    // The left arrow stands for direction 1 and the right one for 2, in a field of fixed width so
    // that the names line up. Indentation goes inside the quotes, in front of the name. The
    // directions 0 and 4 print no line at all, only an error.
    struct {
        int direction;
        int indentation;
        const char *line;
        const char *err;
    } const cases[] = {
        {1, 0, "<-   \"Port\"\n", ""},
        {2, 0, " ->  \"Port\"\n", ""},
        {3, 2, "<->  \"  Port\"\n", ""},
        {0, 0, "", "Error: PrintInterface: \"Port\": Undefined direction flag 0\n"},
        {4, 0, "", "Error: PrintInterface: \"Port\": Undefined direction flag 4\n"},
    };
    for (const auto &c : cases) {
        record.direction = c.direction;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PrintInterface(&record, c.indentation, stdout);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A null record is reported and prints nothing, so a caller can go on with its list.
    PrintInterface(nullptr, 0, stdout);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: PrintInterface: NULL interface pointer!\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Diagnostics, BeforeOpen)
{
    ruxoEnvInfo request = {0, -5, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoGetEnvironmentInfo(&request, 1), ruxoErr);
    EXPECT_EQ(request.value, -5);
    EXPECT_EQ(request.result, 1);
    EXPECT_EQ(ruxoCheckEnvironment(), 0);
    // Before the library is opened every capacity is 0 and the map headings stand without lines.
    // The system interfaces are still listed, since that block does not depend on an open
    // environment.
    EXPECT_EQ(Report(2), Capacities(0, 0, 0, 0, 0, 0) + kNoMapErrors + kChanmapHeader +
                             kInvChanmapHeader + kRoutemapHeader + kInvRoutemapHeader +
                             kVirtualInterfaces + kNoConnections);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
