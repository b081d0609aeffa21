// ruxo-record and ruxo-monitor on a JACK server: jack_midiseq's loop is
// recorded with its timing, and the monitor follows a client that goes away
// and comes back.
#include "smf_events.h"
#include "jack_support.h"
#include "smf.h"

#include <gmock/gmock.h>

#include <regex>

namespace {

using testing::HasSubstr;

using JackRecordTools = JackLibrary;

TEST_F(JackRecordTools, RecordsTheLoopOfJackMidiseqWithItsTiming)
{
    // Every 0.5 s: key 60 for 6000 frames from frame 0, key 63 from 12000:
    // an event every 125 ms.
    std::string name = UniqueName("seq");
    StartClient({"jack_midiseq", name, "24000", "0", "60", "6000", "12000", "63", "6000"},
                name + ":out");
    std::string file = TempPath("recorded") + ".mid";
    SmfFile recorded;
    // Its start (a client joining the graph) is not judged: the run counts
    // from the moment it says it records.
    bool undisturbed = MeasureUntilUndisturbedFrom(*peer, [&] {
        Child &record = children.emplace_back(Spawn(
            {RUXO_RECORD, "--system", "jack", "--from", name + ":out", "--seconds", "2.2", file},
            TempPath("record")));
        std::string recording = "recording from \"" + name + ":out\"\n";
        EXPECT_TRUE(OutputShows(record, recording)) << ReadFile(record.output);
        long long from = MonotonicNs();
        EXPECT_EQ(ExitOf(record), 0) << ReadFile(record.output);
        std::string error;
        EXPECT_TRUE(smfRead(file.c_str(), recorded, error)) << error;
        return from;
    }, 5, [&](int) { return !NominalRate(*peer); });
    unlink(file.c_str());
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(recorded.format, 0);
    EXPECT_EQ(recorded.division, 480);

    std::vector<SmfEvent> events = AllEvents(recorded);
    std::vector<const SmfEvent *> notes;
    for (const SmfEvent &event : events)
        if (event.kind == kSmfChannel)
            notes.push_back(&event);
    ASSERT_GE(notes.size(), 14u) << "about 17 events in 2.2 s";
    // The keys alternate as the loop plays them, on and off.
    for (size_t i = 0; i + 1 < notes.size(); i++) {
        const SmfEvent &a = *notes[i], &b = *notes[i + 1];
        bool aOn = a.status == 0x90 && a.data2 > 0;
        bool bOn = b.status == 0x90 && b.data2 > 0;
        EXPECT_NE(aOn, bOn) << i;
        EXPECT_EQ(a.data1 == b.data1, aOn) << i;
    }
    // Each event within 1.5 ms of the 125 ms grid through the first: each
    // arrival, stamped by the server's mapping of its frame, rounds to a tick
    // 1.04 ms long.
    // The loop's 6000 frames make 125 ms only while the frame clock kept its
    // rate (the dummy driver's falls behind and catches up on a loaded
    // machine); a run where it did not is measured again.
    SKIP_TIMING_UNLESS(undisturbed);
    if (!NominalRate(*peer))
        return;
    double first = double(notes[0]->micros);
    for (size_t i = 0; i < notes.size(); i++) {
        double grid = first + 125000.0 * double(i);
        EXPECT_NEAR(double(notes[i]->micros), grid, 1500.0) << i;
    }
}

TEST_F(JackRecordTools, MonitorShowsAClientGoingAndListensAgainWhenItComesBack)
{
    std::string name = UniqueName("keys");
    Peer *source = PeerOpen(name);
    ASSERT_NE(source, nullptr);
    std::string port = name + ":out";
    Child &monitor = children.emplace_back(
        Spawn({RUXO_MONITOR, "--system", "jack", "--from", port, "--count", "1"},
              TempPath("monitor")));
    // The source may go only once the monitor has finished connecting: the
    // peer sees the connection before the monitor's own client does.
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*source, false).size() == 1; }, 10))
        << ReadFile(monitor.output);
    ASSERT_TRUE(OutputShows(monitor, "listening to \"" + port + "\"")) << ReadFile(monitor.output);

    PeerClose(source);
    ASSERT_TRUE(OutputShows(monitor, "interface \"" + port + "\" vanished\n"))
        << ReadFile(monitor.output);
    source = PeerOpen(name);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(OutputShows(monitor, "listening to \"" + port + "\" again"))
        << ReadFile(monitor.output);
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*source, false).size() == 1; }, 10));
    PeerPlay(*source, {{jack_frame_time(source->client) + 2400, {0x91, 64, 90}}});
    int status = ExitOf(monitor);
    std::string output = ReadFile(monitor.output);
    PeerClose(source);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("interface \"" + port + "\" appeared\n"));
    EXPECT_THAT(output, testing::ContainsRegex("\n +Note On: +1 +64 +90 +[0-9]+  from \"" +
                                               std::regex_replace(port, std::regex("[^A-Za-z0-9_ ]"),
                                                                  "\\$&") +
                                               "\"\n"));
    EXPECT_THAT(output, HasSubstr("ruxo-monitor: 1 message\n"));
}

// ruxo-record follows its source as the monitor does: a client that goes
// and comes back is recorded from again, named by a part of its name.
TEST_F(JackRecordTools, RecordFromAClientThatComesBackGoesOn)
{
    std::string name = UniqueName("back");
    Peer *source = PeerOpen(name);
    ASSERT_NE(source, nullptr);
    std::string port = name + ":out", file = TempPath("back") + ".mid";
    Child &record = children.emplace_back(
        Spawn({RUXO_RECORD, "--system", "jack", "--from", name, "--count", "1", file},
              TempPath("record")));
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*source, false).size() == 1; }, 10))
        << ReadFile(record.output);
    ASSERT_TRUE(OutputShows(record, "recording from \"" + port + "\"\n")) << ReadFile(record.output);
    PeerClose(source);
    ASSERT_TRUE(OutputShows(record, "interface \"" + port + "\" vanished\n"))
        << ReadFile(record.output);
    source = PeerOpen(name);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(OutputShows(record, "recording from \"" + port + "\" again\n"))
        << ReadFile(record.output);
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*source, false).size() == 1; }, 10));
    PeerPlay(*source, {{jack_frame_time(source->client) + 2400, {0x91, 64, 90}}});
    int status = ExitOf(record);
    PeerClose(source);
    EXPECT_EQ(status, 0) << ReadFile(record.output);
    SmfFile recorded;
    std::string error;
    ASSERT_TRUE(smfRead(file.c_str(), recorded, error)) << error;
    unlink(file.c_str());
    std::vector<SmfEvent> events = AllEvents(recorded);
    ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const SmfEvent &e) {
        return e.kind == kSmfChannel && e.status == 0x91 && e.data1 == 64;
    }));
}

} // namespace
