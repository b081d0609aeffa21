// Input through the public API on the JACK system: jack_midiseq as the
// source, its notes read back on the logical channels the maps give; long
// system-exclusive messages that come in pieces, as the ALSA bridges send
// them, read back whole.
#include "driver.h"
#include "jack_support.h"

#include <map>

namespace {

std::string Captured(const std::function<void()> &action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// Reads in the 3c form for `seconds`, every 20 ms, and keeps every entry.
std::vector<InputEntry> ReadFor(double seconds)
{
    std::vector<InputEntry> entries;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        ReadEach([&](unsigned, const InputEntry &e) { entries.push_back(e); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return entries;
}

using JackInput = JackLibrary;

TEST_F(JackInput, MidiseqNotesArriveOnTheMappedLogicalChannelsWithIncreasingTimes)
{
    // Every 0.5 s: key 60 at 0 for 6000 frames, key 63 at 12000 for 6000.
    std::string name = UniqueName("seq");
    StartClient({"jack_midiseq", name, "24000", "0", "60", "6000", "12000", "63", "6000"},
                name + ":out");
    OpenLibrary();
    // Channel 0 of connection 0 comes in on logical channels 7 and 9; channel
    // 1 (which the sequencer does not use) on logical channel 11.
    ASSERT_EQ(ruxoAddChanmapMapping(7, 2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(9, 2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(11, 2, 1), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, (name + ":out").c_str(), 1), ruxoNoErr);
    // The peer hears the sequencer too, with the frame of every note.
    ASSERT_EQ(jack_connect(peer->client, (name + ":out").c_str(), PeerPortName(*peer, true).c_str()), 0);

    std::vector<InputEntry> entries;
    std::vector<FrameEvent> heard;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        // What the library holds from before the peer's record starts (and
        // its cycles, which the run has just cleared) is read away first;
        // the pause lets a cycle running at the clear finish.
        PeerTake(*peer, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        while (ruxoReadMessages_3c() > 0)
            ;
        entries = ReadFor(1.3);
        heard = PeerTake(*peer, 0, 0);
    });
    ASSERT_GE(entries.size(), 16u) << "at least two loops of four messages on two channels";
    std::map<unsigned short, std::vector<InputEntry>> byChannel;
    for (size_t i = 0; i < entries.size(); i++) {
        const InputEntry &e = entries[i];
        byChannel[e.ioinfo].push_back(e);
        EXPECT_TRUE(e.status == 0x90 || e.status == 0x80) << std::hex << int(e.status);
        EXPECT_TRUE(e.data1 == 60 || e.data1 == 63) << int(e.data1);
        if (i > 0) {
            EXPECT_GE(e.time, entries[i - 1].time) << i;
        }
    }
    ASSERT_EQ(byChannel.size(), 2u);
    ASSERT_EQ(byChannel[7].size(), byChannel[9].size());
    // Every message comes once per logical channel, with one time: the
    // library microsecond of the frame at which the peer heard the same
    // message (each side reads the clocks against each other, which costs a
    // fraction of a frame). At the nominal rate the sequencer's steps are
    // 6000 frames (125 ms) apart.
    const std::vector<InputEntry> &seven = byChannel[7], &nine = byChannel[9];
    for (size_t i = 0; i < seven.size(); i++) {
        EXPECT_EQ(seven[i].status, nine[i].status);
        EXPECT_EQ(seven[i].data1, nine[i].data1);
        EXPECT_EQ(seven[i].time, nine[i].time);
        EXPECT_EQ(seven[i].timeUs, nine[i].timeUs);
        EXPECT_EQ(seven[i].time, (unsigned int)(seven[i].timeUs / 1000));
    }
    SKIP_TIMING_UNLESS(undisturbed);
    bool nominal = NominalRate(*peer);
    const double usPerFrame = 1e6 / jack_get_sample_rate(peer->client);
    const double toleranceUs = kDistanceToleranceFrames * usPerFrame;
    for (size_t i = 0; i < seven.size(); i++) {
        bool matched = false;
        for (const FrameEvent &h : heard) {
            unsigned long long at = MomentOfFrame(*peer, h.frame);
            double us = double(at - driverOrigin()) / 1e3;
            if (h.bytes[0] == seven[i].status && h.bytes[1] == seven[i].data1 &&
                std::fabs(us - double(seven[i].timeUs)) <= toleranceUs)
                matched = true;
        }
        EXPECT_TRUE(matched) << "no message heard by the peer at microsecond " << seven[i].timeUs;
        if (i > 0 && nominal) {
            EXPECT_NEAR(double(seven[i].timeUs) - double(seven[i - 1].timeUs), 6000 * usPerFrame,
                        SpacingTolerance(*peer, 6000) * usPerFrame)
                << i;
        }
    }
}

// The message in pieces of at most 256 bytes, one every 4 frames from `at`.
std::vector<FrameEvent> Pieces(const Bytes &message, unsigned long long &at)
{
    std::vector<FrameEvent> pieces;
    for (size_t from = 0; from < message.size(); from += 256, at += 4) {
        size_t to = std::min(message.size(), from + 256);
        pieces.push_back({at, Bytes(message.begin() + long(from), message.begin() + long(to))});
    }
    return pieces;
}

// Reads until `count` entries are in (at most 5 s); each as its bytes.
std::vector<Bytes> ReadEntries(size_t count)
{
    std::vector<Bytes> entries;
    WaitFor([&] {
        ReadEach([&](unsigned index, const InputEntry &e) {
            void *data = nullptr;
            int length = 0;
            if (e.status == 0xF0 && ruxoInputSysex(index, &data, &length) == ruxoNoErr) {
                const unsigned char *bytes = static_cast<const unsigned char *>(data);
                entries.push_back(Bytes(bytes, bytes + length));
            } else {
                entries.push_back({e.status, e.data1, e.data2});
            }
        });
        return entries.size() >= count;
    }, 5);
    return entries;
}

TEST_F(JackInput, SysexInPiecesArrivesWholeAndBrokenPiecesAreWarnedAbout)
{
    OpenLibrary();
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    const std::string source = PeerPortName(*peer, false);
    ASSERT_EQ(ruxoConnect(0, source.c_str(), 1), ruxoNoErr);
    const Bytes small = Sysex(510, 1), large = Sysex(16000, 2);
    Bytes cut = Sysex(102, 3);
    cut.pop_back();   // no F7: a note cuts it short
    std::vector<Bytes> entries;
    std::string printed;
    MeasureUntilUndisturbed(*peer, [&] {
        unsigned long long at = jack_frame_time(peer->client) + 2400;
        std::vector<FrameEvent> played = Pieces(small, at);
        for (FrameEvent &piece : Pieces(large, at))
            played.push_back(piece);
        played.push_back({at += 4, {0x11, 0x22, 0xF7}});   // a piece without its start
        played.push_back({at += 4, cut});                    // cut short by a note
        played.push_back({at += 4, {0x90, 64, 1}});
        printed = Captured([&] {
            PeerPlay(*peer, played);
            entries = ReadEntries(4);
        });
    });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], small);
    EXPECT_EQ(entries[1], large);
    EXPECT_EQ(entries[2], cut);   // as far as it went
    EXPECT_EQ(entries[3], (Bytes{0x90, 64, 1}));
    EXPECT_EQ(printed, "Warning: JACK input from \"" + source +
                           "\": a system-exclusive message came without its start and is "
                           "dropped\n"
                           "Warning: JACK input from \"" + source +
                           "\": a system-exclusive message was cut short by status 0x90 after "
                           "101 bytes\n");
}

// Events that hold more than one message: short messages one after the
// other, real-time bytes inside or around a system-exclusive message, and a
// long dump whose first piece was lost (told once, not once per piece).
TEST_F(JackInput, EventsWithSeveralMessagesAreSplitIntoEntries)
{
    OpenLibrary();
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    const std::string source = PeerPortName(*peer, false);
    ASSERT_EQ(ruxoConnect(0, source.c_str(), 1), ruxoNoErr);
    const Bytes pieced = Sysex(600, 4), lost = Sysex(5000, 5);
    std::vector<Bytes> entries;
    std::string printed;
    // What arrives is judged on an undisturbed run where there is one (an
    // xrun loses what was played in its cycle).
    MeasureUntilUndisturbed(*peer, [&] {
        unsigned long long at = jack_frame_time(peer->client) + 2400;
        std::vector<FrameEvent> played = {
            {at, {0x90, 60, 100, 0x91, 62, 101}},
            {at += 4, {0xC2, 5, 0xE3, 0x10, 0x40}},
            {at += 4, {0xF0, 0x7D, 0x01, 0xF8, 0x02, 0xF7}},
            {at += 4, {0xFA, 0xF0, 0x7D, 0x03, 0xF7, 0xFC}},
        };
        std::vector<FrameEvent> pieces = Pieces(pieced, at);
        pieces[1].bytes.insert(pieces[1].bytes.begin() + 10, 0xF8);
        played.insert(played.end(), pieces.begin(), pieces.end());
        pieces = Pieces(lost, at);
        played.insert(played.end(), pieces.begin() + 1, pieces.end());   // its start is lost
        played.push_back({at += 4, {0x80, 60, 0}});
        printed = Captured([&] {
            PeerPlay(*peer, played);
            entries = ReadEntries(12);
        });
    });
    const std::vector<Bytes> expected = {
        {0x90, 60, 100}, {0x91, 62, 101},
        {0xC2, 5, 0}, {0xE3, 0x10, 0x40},
        {0xF8, 0, 0}, {0xF0, 0x7D, 0x01, 0x02, 0xF7},
        {0xFA, 0, 0}, {0xF0, 0x7D, 0x03, 0xF7}, {0xFC, 0, 0},
        {0xF8, 0, 0}, pieced,
        {0x80, 60, 0},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(printed, "Warning: JACK input from \"" + source +
                           "\": a system-exclusive message came without its start and is "
                           "dropped\n");
}

// A short message that lacks data bytes (at the end of its event, or cut by
// another status) is dropped with a warning, never filled up with zeros (a
// note on of velocity 0 would be a note off); a real-time byte between the
// bytes of a short message is an entry of its own, before the message.
TEST_F(JackInput, IncompleteShortMessagesAreDroppedAndRealTimeBytesStepOutOfThem)
{
    OpenLibrary();
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    const std::string source = PeerPortName(*peer, false);
    ASSERT_EQ(ruxoConnect(0, source.c_str(), 1), ruxoNoErr);
    struct Case {
        Bytes event;
        std::vector<Bytes> entries;
        std::string warning;   // the status and the data bytes it came with, of the dropped one
    };
    const std::vector<Case> cases = {
        {{0x90, 60}, {}, "0x90 came with 1 of its 2"},
        {{0xC3}, {}, "0xC3 came with 0 of its 1"},
        {{0xF2, 1}, {}, "0xF2 came with 1 of its 2"},
        {{0x90, 60, 100, 61}, {{0x90, 60, 100}}, "0x90 came with 1 of its 2"},
        {{0x90, 60, 0x80, 60, 0}, {{0x80, 60, 0}}, "0x90 came with 1 of its 2"},
        {{0x90, 60, 0xF8, 100}, {{0xF8, 0, 0}, {0x90, 60, 100}}, ""},
        {{0xB1, 0xFE, 7, 0xF8, 100, 0xFC, 8, 0xFA, 9},
         {{0xFE, 0, 0}, {0xF8, 0, 0}, {0xB1, 7, 100}, {0xFC, 0, 0}, {0xFA, 0, 0}, {0xB1, 8, 9}},
         ""},
    };
    // A system-exclusive message ends running status: data bytes after it
    // have no status.
    const Bytes afterSysex = {0x90, 60, 100, 0xF0, 0x7D, 0xF7, 61, 101};
    std::vector<FrameEvent> played;
    std::vector<Bytes> expected;
    std::string warnings;
    for (const Case &c : cases) {
        played.push_back({0, c.event});
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        if (!c.warning.empty())
            warnings += "Warning: JACK input from \"" + source + "\": a message of status " +
                        c.warning + " data bytes and is dropped\n";
    }
    played.push_back({0, afterSysex});
    expected.push_back({0x90, 60, 100});
    expected.push_back({0xF0, 0x7D, 0xF7});
    warnings += "Warning: JACK input from \"" + source +
                "\": a system-exclusive message came without its start and is dropped\n";
    played.push_back({0, {0x80, 64, 0}});
    expected.push_back({0x80, 64, 0});
    std::vector<Bytes> entries;
    std::string printed;
    MeasureUntilUndisturbed(*peer, [&] {
        unsigned long long at = jack_frame_time(peer->client) + 2400;
        for (FrameEvent &e : played)
            e.frame = at += 4;
        printed = Captured([&] {
            PeerPlay(*peer, played);
            entries = ReadEntries(expected.size());
        });
    });
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(printed, warnings);
}

} // namespace
