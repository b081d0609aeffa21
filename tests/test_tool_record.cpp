// The recorder of ruxo-record and its file writer: files written read back
// with the tools' reader as the same events, and the bundled tune played into
// the virtual loopback comes back as the same events within 1 ms each.
#include "recorder.h"
#include "smf.h"
#include "smf_events.h"
#include "smf_write.h"

#include <ruxo.h>
#include <ruxo_vmidi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes of an event as it would be sent: a short message, sysex F0 ...
// F7, or the raw bytes of an escape.
Bytes SentBytes(const SmfFile &file, const SmfEvent &event)
{
    if (event.kind == kSmfChannel) {
        Bytes bytes = {event.status, event.data1, event.data2};
        bytes.resize(size_t(smfMessageLength(event.status)));
        return bytes;
    }
    const unsigned char *data = smfEventData(file, event);
    return Bytes(data, data + event.length);
}

// Every event but the meta events, in file order.
std::vector<SmfEvent> Playable(const SmfFile &file)
{
    std::vector<SmfEvent> events;
    for (const SmfEvent &event : AllEvents(file))
        if (event.kind != kSmfMeta)
            events.push_back(event);
    return events;
}

SmfFile Parse(const Bytes &bytes)
{
    SmfFile file;
    std::string error;
    EXPECT_TRUE(smfParse(bytes.data(), bytes.size(), file, error)) << error;
    return file;
}

TEST(SmfWrite, WrittenEventsReadBackInBothFormats)
{
    // A note, a sysex, a song position, a clock (an escape in the file) and a
    // delta that needs three bytes.
    std::vector<SmfOutTrack> tracks(2);
    tracks[0].name = "first";
    tracks[0].events = {{0, {0x90, 60, 100}},
                        {10, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                        {100000, {0x80, 60, 64}}};
    tracks[1].name = "second";
    tracks[1].events = {{5, {0xF2, 0x10, 0x20}}, {10, {0xF8}}, {20, {0xC3, 7}}};
    struct Expected {
        uint64_t tick;
        unsigned short track;
        SmfKind kind;
        Bytes bytes;
    };
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        SmfFile file = Parse(smfEncode(format, 480, 500000, tracks));
        EXPECT_EQ(file.format, format);
        EXPECT_EQ(file.tracks, format == 0 ? 1 : 3);
        EXPECT_EQ(file.division, 480);
        unsigned short a = format == 0 ? 0 : 1, b = format == 0 ? 0 : 2;
        std::vector<Expected> expected = {
            {0, a, kSmfChannel, {0x90, 60, 100}},
            {5, b, kSmfEscape, {0xF2, 0x10, 0x20}},
            {10, a, kSmfSysex, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
            {10, b, kSmfEscape, {0xF8}},
            {20, b, kSmfChannel, {0xC3, 7}},
            {100000, a, kSmfChannel, {0x80, 60, 64}},
        };
        std::vector<SmfEvent> events = Playable(file);
        ASSERT_EQ(events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].tick, expected[i].tick);
            EXPECT_EQ(events[i].track, expected[i].track);
            EXPECT_EQ(events[i].kind, expected[i].kind);
            EXPECT_EQ(SentBytes(file, events[i]), expected[i].bytes);
        }
        // 120 bpm at 480 ticks per quarter: 100000 ticks are 104.16666 s.
        EXPECT_EQ(events.back().micros, 104166666u);
    }
}

TEST(SmfWrite, UnwritablePathIsReported)
{
    std::string error;
    EXPECT_FALSE(smfWrite("/nonexistent-dir/x.mid", {1, 2, 3}, error));
    EXPECT_EQ(error, "/nonexistent-dir/x.mid: cannot write: No such file or directory");
}

TEST(Recorder, TicksOfLibraryTimes)
{
    struct Case {
        uint32_t origin, time;
        int division;
        double bpm;
        uint64_t tick;
    } cases[] = {
        {1000, 1000, 480, 120, 0},        {1000, 999, 480, 120, 0},    // before the origin
        {1000, 2000, 480, 120, 960},      {0, 1, 480, 120, 1},         // 0.96 ticks
        {0, 1000, 96, 60, 96},            {0xFFFFFF00u, 0x100, 480, 120, 492},   // across the wrap
    };
    for (const Case &c : cases) {
        Recorder recorder;
        recorderStart(recorder, {"x"}, c.origin, c.division, c.bpm);
        EXPECT_EQ(recorderTick(recorder, c.time), c.tick) << c.origin << " " << c.time;
    }
}

// Plays the bundled tune into the loopback of "Virtual MIDI A" as ruxo-play
// does (each event at its millisecond), records it as ruxo-record does and
// compares the file written with the tune.
TEST(Recorder, TunePlayedIntoTheLoopbackComesBackWithinAMillisecond)
{
    ASSERT_EQ(vmidiReset(), 0);
    SmfFile tune;
    std::string error;
    ASSERT_TRUE(smfRead(RUXO_TUNE_FILE, tune, error)) << error;
    std::vector<SmfEvent> sent = Playable(tune);

    ASSERT_EQ(ruxoOpen("record", 16, 1, 1, 17, 4096), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 3), ruxoNoErr);
    uint32_t start = ruxoGetTime() + 200;
    Recorder recorder;
    recorderStart(recorder, {"Virtual MIDI A"}, start, 480, 120);
    for (const SmfEvent &event : sent) {
        Bytes bytes = SentBytes(tune, event);
        uint32_t due = start + uint32_t((event.micros + 500) / 1000);
        int result = bytes[0] == 0xF0
                         ? ruxoWriteSysex(0, int(bytes.size()), smfEventData(tune, event), due,
                                          nullptr)
                         : ruxoWriteMessage_3c(bytes[0] & 0x0F, bytes[0], event.data1,
                                               event.data2, due);
        ASSERT_EQ(result, ruxoNoErr);
    }
    while (recorder.count < sent.size()) {
        int waiting = ruxoWaitForInput(10000);
        ASSERT_EQ(waiting, 1) << recorder.count << " of " << sent.size() << " arrived";
        recorderTake(recorder, ruxoReadMessages_3c(), 0);
    }
    ruxoClose();
    // The moment of each delivery: an event the library delivered late on a
    // busy machine arrives late by as much, which the recorder cannot undo.
    std::vector<vmidiRecord> delivered(sent.size() + 1);
    ASSERT_EQ(vmidiTakeSent("Virtual MIDI A", delivered.data(), int(delivered.size())),
              int(sent.size()));

    SmfFile back = Parse(recorderFile(recorder, 0));
    std::vector<SmfEvent> got = Playable(back);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SentBytes(back, got[i]), SentBytes(tune, sent[i]));
        long long late = (long long)(delivered[i].delivered - delivered[i].stamp) / 1000000 * 1000;
        EXPECT_LE(std::fabs(double(got[i].micros) - double(sent[i].micros)),
                  1000.0 + double(std::max(late, 0LL)))
            << "delivered " << late << " us late";
    }
}

} // namespace
