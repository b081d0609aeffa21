// The Standard MIDI File reader of the tools: what it reads from valid files,
// and a clear message, never a crash, for missing, truncated and malformed ones.
#include "smf.h"
#include "smf_builder.h"
#include "smf_events.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace smfbuild;

// A file read, with its events as a cursor gives them.
struct ReadFile : SmfFile {
    // Filled in by ParseOk after the parse; smfParse itself only sees the SmfFile part.
    std::vector<SmfEvent> events;
};

// Checks on the way that the cursor yields as many events as the parse counted, so a test that
// gets its events here also covers eventCount.
std::vector<SmfEvent> EventsOf(const SmfFile &file)
{
    std::vector<SmfEvent> events = AllEvents(file);
    EXPECT_EQ(events.size(), file.eventCount);
    return events;
}

// EXPECT is used instead of ASSERT because gtest's fatal assertions only compile in functions
// returning void. A failed parse is therefore recorded, with the reader's message, and the calling
// test still runs on.
ReadFile ParseOk(const Bytes &bytes)
{
    ReadFile file;
    std::string error;
    EXPECT_TRUE(smfParse(bytes.data(), bytes.size(), file, error)) << error;
    file.events = EventsOf(file);
    return file;
}

// The counterpart of ParseOk for refused input: a parse that succeeds is recorded as a failure,
// and the returned message is then whatever the reader left in it.
std::string ParseError(const Bytes &bytes)
{
    SmfFile file;
    std::string error;
    EXPECT_FALSE(smfParse(bytes.data(), bytes.size(), file, error));
    return error;
}

// The event holds an offset and a length, not the bytes, so it must be paired with the file it
// came from. What counts as its bytes depends on the kind: a sysex includes its leading F0, a meta
// event gives only its payload without type and length, and an escape leaves out the F7 that
// introduces it.
Bytes EventBytes(const SmfFile &file, const SmfEvent &event)
{
    const unsigned char *data = smfEventData(file, event);
    return Bytes(data, data + event.length);
}

TEST(SmfRead, RunningStatusAndNoteOnWithVelocityZero)
{
    // Each event is a delta time followed by a message. The deltas 0, 0x60, 0, 0 and 0x30 place
    // the events at ticks 0, 96, 96, 96 and 144. Where the byte after the delta is below 0x80, the
    // previous status is used again, with as many data bytes as that status takes.
    Bytes body{0x00, 0x91, 60, 100,   // note on, channel 1
               0x60, 60, 0,           // running status: note on velocity 0
               0x00, 0xC1, 5,         // program change: one data byte
               0x00, 7,               // running status with one data byte
               0x30, 0xE1, 0x00, 0x40};
    Append(body, kEnd);
    ReadFile file = ParseOk(Single(body));
    EXPECT_EQ(file.format, 0);
    EXPECT_EQ(file.tracks, 1);
    // The five channel messages and the end of track, which is delivered as a meta event of its
    // own.
    ASSERT_EQ(file.events.size(), 6u);
    const SmfEvent &off = file.events[1];
    EXPECT_EQ(off.kind, kSmfChannel);
    EXPECT_EQ(off.status, 0x91);
    EXPECT_EQ(off.data1, 60);
    // The reader reports the message as stored: a note on with velocity 0 keeps its status 0x91
    // and is not turned into a note off.
    EXPECT_EQ(off.data2, 0);
    EXPECT_EQ(off.tick, 96u);
    EXPECT_EQ(off.micros, 500000u);   // one quarter at the default 120 bpm
    EXPECT_EQ(file.events[3].status, 0xC1);
    EXPECT_EQ(file.events[3].data1, 7);
    EXPECT_EQ(file.events[4].status, 0xE1);
    EXPECT_EQ(file.events[4].data2, 0x40);
    EXPECT_EQ(file.events[5].kind, kSmfMeta);
    EXPECT_EQ(file.events[5].status, 0x2F);
    // The last event is at tick 144, which is one and a half quarters of 96 ticks.
    EXPECT_EQ(file.lengthMicros, 500000u + 250000u);
}

// Running status survives meta and sysex events, which some writers rely on.
TEST(SmfRead, RunningStatusAcrossMetaEvent)
{
    // After the text event, the bytes 0x10, 60, 0 are a delta and two data bytes with no status,
    // so they can only be read with the 0x90 from before the meta event.
    Bytes body{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'x', 0x10, 60, 0};
    Append(body, kEnd);
    ReadFile file = ParseOk(Single(body));
    ASSERT_EQ(file.events.size(), 4u);
    EXPECT_EQ(file.events[2].status, 0x90);
    EXPECT_EQ(file.events[2].data2, 0);
}

// A tempo change in the first track applies to the events of every track.
TEST(SmfRead, TempoMapAcrossTracks)
{
    // Delta times carry seven bits per byte, the high bit meaning that more follow: 0x83 0x00 is 3
    // * 128 + 0 = 384, exactly one quarter at the division of 384 used below.
    Bytes conductor{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,   // 500000 us per quarter
                    0x83, 0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};   // 1000000 from tick 384
    Append(conductor, kEnd);
    // This track holds no tempo of its own, so its times come out right only if the conductor's
    // tempo map is applied to it.
    Bytes notes{0x83, 0x00, 0x90, 60, 100,      // tick 384
                0x83, 0x00, 0x80, 60, 0};       // tick 768
    Append(notes, kEnd);
    Bytes bytes = Header(1, 2, 384);
    Append(bytes, Track(conductor));
    Append(bytes, Track(notes));
    ReadFile file = ParseOk(bytes);
    ASSERT_EQ(file.tracks, 2);
    // The pointers refer into file.events, which must not change while they are in use.
    std::vector<const SmfEvent *> channel;
    for (const SmfEvent &event : file.events)
        if (event.kind == kSmfChannel)
            channel.push_back(&event);
    ASSERT_EQ(channel.size(), 2u);
    // The first quarter lasts 500000 us at the first tempo. The second, from tick 384 to 768,
    // lasts 1000000 us at the new one, which puts the note off at 1500000.
    EXPECT_EQ(channel[0]->micros, 500000u);
    EXPECT_EQ(channel[0]->track, 1);
    EXPECT_EQ(channel[1]->micros, 1500000u);
    // At equal ticks the events of the first track come first.
    EXPECT_EQ(file.events[1].kind, kSmfMeta);
    EXPECT_EQ(file.events[1].tick, 384u);
    // The end of track 0 is also at tick 384 and still comes before the note on of track 1.
    EXPECT_EQ(file.events[2].status, 0x2F);
    EXPECT_EQ(file.events[2].track, 0);
    EXPECT_EQ(file.events[3].kind, kSmfChannel);
    EXPECT_EQ(file.lengthMicros, 1500000u);
}

TEST(SmfRead, SmpteDivision)
{
    // The delta 0x81 0x48 is 1 * 128 + 72 = 200 ticks.
    Bytes body{0x00, 0x90, 60, 100, 0x81, 0x48, 0x80, 60, 0};   // 200 ticks later
    Append(body, kEnd);
    // 25 frames per second, 40 ticks per frame: one tick is one millisecond.
    ReadFile file = ParseOk(Single(body, 0xE728));
    // In an SMPTE division the high byte is the negated frame rate and the low byte the ticks per
    // frame: 0xE7 is -25 and 0x28 is 40, so 1000 ticks make a second and the tempo plays no part.
    EXPECT_EQ(file.events[1].micros, 200000u);
    // 29.97 frames per second, 100 ticks per frame.
    file = ParseOk(Single(body, 0xE364));
    // 0xE3 is -29, which stands for 29.97 and not for 29 frames per second. The expected value
    // scales the rate by 100 to stay in integers, and the division rounds down.
    EXPECT_EQ(file.events[1].micros, 200ull * 100000000ull / 299700ull);   // 66733
}

TEST(SmfRead, SysexEscapesAndDividedSysex)
{
    // What an F7 event means depends on what came before it: while a sysex is open it continues
    // that sysex, otherwise it is an escape whose bytes are sent as they are. The first F7 here
    // ends the divided sysex, the second finds none open.
    Bytes body{0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,     // complete sysex
               0x10, 0xF0, 0x02, 0x43, 0x12,                       // first packet, no F7
               0x05, 0xFF, 0x01, 0x01, 'm',                        // a meta in between
               0x05, 0xF7, 0x03, 0x00, 0x01, 0xF7,                 // last packet
               0x10, 0xF7, 0x02, 0xF3, 0x01};                      // escape: song select
    Append(body, kEnd);
    ReadFile file = ParseOk(Single(body));
    // Six events are stored but five are delivered, because the two packets of the divided sysex
    // become one.
    ASSERT_EQ(file.events.size(), 5u);
    EXPECT_EQ(file.events[0].kind, kSmfSysex);
    EXPECT_EQ(EventBytes(file, file.events[0]), (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(file.events[1].kind, kSmfSysex);
    // The joined sysex takes the tick of its first packet, 0x10, not 0x1A where the last one lies.
    // It therefore comes before the meta event that sits between its packets.
    EXPECT_EQ(file.events[1].tick, 0x10u);
    EXPECT_EQ(EventBytes(file, file.events[1]), (Bytes{0xF0, 0x43, 0x12, 0x00, 0x01, 0xF7}));
    EXPECT_EQ(file.events[2].kind, kSmfMeta);
    EXPECT_EQ(EventBytes(file, file.events[2]), Bytes{'m'});
    EXPECT_EQ(file.events[3].kind, kSmfEscape);
    EXPECT_EQ(EventBytes(file, file.events[3]), (Bytes{0xF3, 0x01}));
}

// The joined sysex of each track are found again when the tracks' events
// interleave, a divided one included, and one left open at the end of its
// track ends there.
TEST(SmfRead, SysexOfInterleavedTracks)
{
    // The second sysex opens at tick 20 and closes at tick 60, while the other track has its own
    // sysex at tick 30. Open sysex must be kept per track, or the 0x22 would be mixed into this
    // one.
    Bytes first{0x00, 0xF0, 0x02, 0x01, 0xF7,        // tick 0
                0x14, 0xF0, 0x02, 0x10, 0x11,        // tick 20, first packet
                0x28, 0xF7, 0x02, 0x12, 0xF7};       // tick 60, last packet
    Append(first, kEnd);
    Bytes second{0x0A, 0xF0, 0x02, 0x21, 0xF7,       // tick 10
                 0x14, 0xF0, 0x01, 0x22};            // tick 30, never ended
    Bytes bytes = Header(1, 2, 96);
    Append(bytes, Track(first));
    Append(bytes, Track(second));
    ReadFile file = ParseOk(bytes);
    std::vector<Bytes> sysex;
    std::vector<uint64_t> ticks;
    for (const SmfEvent &event : file.events) {
        if (event.kind != kSmfSysex)
            continue;
        sysex.push_back(EventBytes(file, event));
        ticks.push_back(event.tick);
    }
    // The order is that of the starting ticks: the sysex begun at tick 20 is delivered whole
    // before the one at tick 30, although its last packet lies at tick 60. The one left open gets
    // no F7 added.
    EXPECT_EQ(sysex, (std::vector<Bytes>{{0xF0, 0x01, 0xF7},
                                         {0xF0, 0x21, 0xF7},
                                         {0xF0, 0x10, 0x11, 0x12, 0xF7},
                                         {0xF0, 0x22}}));
    EXPECT_EQ(ticks, (std::vector<uint64_t>{0, 10, 20, 30}));
    // A second cursor reads the same.
    EXPECT_EQ(EventsOf(file).size(), file.events.size());
}

TEST(SmfRead, OtherChunksAreSkippedAndEndOfTrackEndsTheTrack)
{
    // One track is declared, so the unknown chunk must be stepped over by its length without being
    // counted as that track.
    Bytes bytes = Header(1, 1, 96);
    Append(bytes, Chunk("XYZW", Bytes{1, 2, 3}));
    Bytes body{0x00, 0x90, 60, 100};
    Append(body, kEnd);
    // Appended before Track wraps the body, so these bytes lie inside the chunk and are dropped
    // because of the end of track event, not because of the chunk's length.
    Append(body, Bytes{0x00, 0x90, 62, 100});   // after the end of track: ignored
    Append(bytes, Track(body));
    ReadFile file = ParseOk(bytes);
    EXPECT_EQ(file.tracks, 1);
    // The first note and the end of track itself.
    ASSERT_EQ(file.events.size(), 2u);
    EXPECT_EQ(file.events[0].data1, 60);
}

TEST(SmfRead, TrackWithoutEndOfTrackIsAccepted)
{
    // No end of track event is made up for the missing one: the note is the only event.
    ReadFile file = ParseOk(Single(Bytes{0x00, 0x90, 60, 100}));
    EXPECT_EQ(file.events.size(), 1u);
}

// What an escape event's bytes are sent as.
TEST(SmfRead, EscapeBytesSplitIntoCompleteMessages)
{
    // The lengths of the messages and the skipped count add up to the size of the input, so no
    // byte goes unaccounted for. In "message cut short", F8 is one message and the two bytes of
    // the unfinished note on are skipped: 1 + 2 = 3.
    struct Case {
        const char *what;
        Bytes bytes;
        std::vector<Bytes> messages;
        size_t skipped;
    };
    const Case kCases[] = {
        {"song select and clock", {0xF3, 0x01, 0xF8}, {{0xF3, 0x01}, {0xF8}}, 0},
        {"channel messages", {0x90, 60, 100, 0xC3, 7}, {{0x90, 60, 100}, {0xC3, 7}}, 0},
        {"a whole sysex", {0xF0, 0x7E, 0x7F, 0xF7, 0xFA}, {{0xF0, 0x7E, 0x7F, 0xF7}, {0xFA}}, 0},
        {"a continuation packet", {0x43, 0x12, 0xF7}, {}, 3},
        {"sysex without its end", {0xF0, 0x7E, 0x7F}, {}, 3},
        {"message cut short", {0xF8, 0x90, 60}, {{0xF8}}, 2},
        {"status where data belongs", {0x90, 60, 0xFC}, {{0xFC}}, 2},
        {"undefined statuses", {0xF4, 0xF5, 0xF9, 0xFD, 0xFE}, {{0xFE}}, 4},
        {"nothing", {}, {}, 0},
    };
    for (const Case &c : kCases) {
        std::vector<SmfMessage> messages;
        EXPECT_EQ(smfSplitMessages(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), messages),
                  c.skipped) << c.what;
        std::vector<Bytes> found;
        // A message is a range within the bytes passed in, its offset counted from their start, so
        // the input has to outlive the list.
        for (const SmfMessage &m : messages)
            found.emplace_back(c.bytes.begin() + m.offset, c.bytes.begin() + m.offset + m.length);
        EXPECT_EQ(found, c.messages) << c.what;
    }
}

// Each sysex start without its end is skipped without looking for the end
// again: an escape of millions of them is split in one pass, not in hours.
TEST(SmfRead, EscapeOfSysexStartsWithoutEndsIsSplitInOnePass)
{
    // The bytes and the promise are held by shared pointers that the thread copies, because the
    // detached thread may still be running after a timed out test has returned. The input is
    // 8388608 pairs; searching to the end from every F0 would take about 7 * 10^13 steps.
    auto bytes = std::make_shared<Bytes>();
    for (int i = 0; i < 8 * 1024 * 1024; i++)
        bytes->insert(bytes->end(), {0xF0, 0xF8});
    auto found = std::make_shared<std::promise<std::pair<size_t, size_t>>>();
    std::future<std::pair<size_t, size_t>> split = found->get_future();
    // Detached, so that a split that takes hours cannot hold the test.
    std::thread([bytes, found] {
        std::vector<SmfMessage> messages;
        size_t skipped = smfSplitMessages(bytes->data(), static_cast<uint32_t>(bytes->size()), messages);
        found->set_value({messages.size(), skipped});
    }).detach();
    // ASSERT leaves the test here on a timeout; going on would block in get() until the split is
    // done.
    ASSERT_EQ(split.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the split looks for the sysex end again at every start";
    // Every F8 is a complete message of one byte and every F0 is skipped, so both counts are half
    // the input.
    EXPECT_EQ(split.get(), std::make_pair(bytes->size() / 2, bytes->size() / 2));
}

// The message is compared in full, offsets included, so a change of wording in the reader must be
// made here too.
struct BadFile {
    const char *what;
    Bytes bytes;
    const char *message;
};

// Bytes 4 to 7 of the header hold its length, high byte first. Only the last is replaced, so the
// length must be below 256; the six bytes that follow stay as they are.
Bytes WithHeaderLength(unsigned length)
{
    Bytes out = Header(0, 1, 96);
    out[7] = static_cast<unsigned char>(length);
    return out;
}

// Unlike Track, this writes a chunk length that need not match the body.
Bytes DeclaringLength(unsigned length, const Bytes &body)
{
    Bytes out = Header(0, 1, 96);
    Append(out, Bytes{'M', 'T', 'r', 'k'});
    Append(out, BE(length, 4));
    Append(out, body);
    return out;
}

Bytes SecondTrackMissing()
{
    Bytes out = Header(1, 2, 96);
    Append(out, Track(kEnd));
    return out;
}

Bytes ChunkHeaderCut()
{
    Bytes out = Header(0, 1, 96);
    Append(out, Bytes{'M', 'T', 'r'});
    return out;
}

TEST(SmfRead, MalformedAndTruncatedFilesGiveClearMessages)
{
    // Offsets count from the start of the file. The header takes 14 bytes and the track's chunk
    // header 8, so byte 0 of a Single body is at offset 22. The offset does not always name the
    // status byte: a message cut short names its first data byte (24), a sysex or meta event that
    // is too long names its length byte, and a bad tempo names the FF that starts it (23).
    const BadFile kCases[] = {
        {"empty", Bytes{}, "empty file"},
        {"other format", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E', 0, 0},
         "not a Standard MIDI File (no MThd header)"},
        {"short header", Bytes{'M', 'T', 'h', 'd', 0, 0, 0}, "truncated: the header ends after 7 bytes"},
        {"header length", WithHeaderLength(4), "malformed: header length 4 (at least 6)"},
        {"header beyond file", WithHeaderLength(100), "truncated: the header declares 100 bytes, 6 remain"},
        {"format 2", Header(2, 1, 96), "format 2 (independent sequences) is not supported"},
        {"format 3", Header(3, 1, 96), "malformed: unknown format 3"},
        {"no tracks", Header(1, 0, 96), "malformed: the header declares no tracks"},
        {"format 0, two tracks", Header(0, 2, 96), "malformed: format 0 with 2 tracks"},
        {"division 0", Header(0, 1, 0), "malformed: division 0"},
        {"smpte rate", Header(0, 1, 0xE928), "malformed: division 0xE928 is not a valid SMPTE division"},
        {"smpte ticks", Header(0, 1, 0xE700), "malformed: division 0xE700 is not a valid SMPTE division"},
        {"no track chunk", Header(0, 1, 96), "truncated: 0 of 1 tracks present"},
        {"second track missing", SecondTrackMissing(), "truncated: 1 of 2 tracks present"},
        {"chunk header cut", ChunkHeaderCut(), "truncated: chunk header at offset 14"},
        {"chunk beyond file", DeclaringLength(40, kEnd),
         "truncated: chunk at offset 14 declares 40 bytes, 4 remain"},
        {"delta too long", Single(Bytes{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1}),
         "malformed: track 0: delta time at offset 22 is longer than 4 bytes"},
        {"delta cut", Single(Bytes{0x00, 0x90, 60, 100, 0x81}),
         "truncated: track 0: delta time at offset 26 runs past the end of the track"},
        {"event missing", Single(Bytes{0x00, 0x90, 60, 100, 0x00}),
         "truncated: track 0 ends after a delta time at offset 27"},
        {"data without status", Single(Bytes{0x00, 0x3C, 0x40}),
         "malformed: track 0: data byte 0x3C at offset 23 without a status byte"},
        {"message cut", Single(Bytes{0x00, 0x90, 60}),
         "truncated: track 0: message 0x90 at offset 24 lacks its data bytes"},
        {"status inside message", Single(Bytes{0x00, 0x90, 60, 0x80, 0x00}),
         "malformed: track 0: byte 0x80 at offset 25 where a data byte of message 0x90 belongs"},
        {"sysex beyond track", Single(Bytes{0x00, 0xF0, 0x0A, 0x7E, 0xF7}),
         "truncated: track 0: sysex event at offset 24 declares 10 bytes, 2 remain"},
        {"escape length cut", Single(Bytes{0x00, 0xF7, 0x80}),
         "truncated: track 0: length at offset 24 runs past the end of the track"},
        {"meta without type", Single(Bytes{0x00, 0xFF}),
         "truncated: track 0: meta event at offset 23 has no type"},
        {"meta beyond track", Single(Bytes{0x00, 0xFF, 0x03, 0x08, 'a', 'b'}),
         "truncated: track 0: meta event at offset 25 declares 8 bytes, 2 remain"},
        {"tempo length", Single(Bytes{0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}),
         "malformed: track 0: tempo event at offset 23 does not have 3 bytes"},
        {"tempo zero", Single(Bytes{0x00, 0xFF, 0x51, 0x03, 0, 0, 0}),
         "malformed: track 0: tempo event at offset 23 sets a tempo of 0"},
        {"realtime status", Single(Bytes{0x00, 0xF8}),
         "malformed: track 0: status 0xF8 at offset 23 does not belong in a file"},
        {"system common status", Single(Bytes{0x00, 0xF2, 0x00, 0x00}),
         "malformed: track 0: status 0xF2 at offset 23 does not belong in a file"},
        {"beyond the clock", Single(Bytes{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}, 1),
         "malformed: track 0: an event lies more than 49 days after the start"},
    };
    // The last case uses one tick per quarter and the slowest tempo, 16777215 us. Its delta of
    // 268435455 ticks, the largest that four bytes can hold, then lasts over 140 years, far past
    // the limit of 49 days.
    for (const BadFile &bad : kCases)
        EXPECT_EQ(ParseError(bad.bytes), bad.message) << bad.what;
}

// Returns no bytes if the file cannot be opened, so a caller that depends on the content has to
// check the size.
Bytes ReadWhole(const char *path)
{
    Bytes bytes;
    FILE *in = fopen(path, "rb");
    if (!in)
        return bytes;
    // An int and not a char, so that a data byte of 0xFF stays distinct from EOF.
    int c;
    while ((c = fgetc(in)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    fclose(in);
    return bytes;
}

TEST(SmfRead, BundledTune)
{
    SmfFile file;
    std::string error;
    ASSERT_TRUE(smfRead(RUXO_TUNE_FILE, file, error)) << error;
    // The reader keeps the whole file in memory, byte for byte, and events refer into it.
    EXPECT_EQ(file.bytes, ReadWhole(RUXO_TUNE_FILE));
    EXPECT_EQ(file.format, 1);
    EXPECT_EQ(file.tracks, 3);
    EXPECT_EQ(file.lengthMicros, 3875000u);   // 2 s at 120 bpm, 1.875 s at 160 bpm
    int sysex = 0, tempos = 0;
    for (const SmfEvent &event : EventsOf(file)) {
        // Each comparison adds 1 when it holds and 0 otherwise.
        sysex += event.kind == kSmfSysex;
        tempos += event.kind == kSmfMeta && event.status == 0x51;
    }
    EXPECT_EQ(sysex, 1);
    EXPECT_EQ(tempos, 2);
}

// Every proper prefix of a valid file is refused with a message, and no
// corruption of it makes the reader read outside the bytes (the sanitizer
// build checks the reads).
TEST(SmfRead, PrefixesAndCorruptionsOfTheTuneNeverCrash)
{
    Bytes tune = ReadWhole(RUXO_TUNE_FILE);
    // Stops the test if the tune could not be read: with no bytes the prefix loop would check
    // nothing, and the modulo below would divide by zero.
    ASSERT_GT(tune.size(), 100u);
    for (size_t size = 0; size < tune.size(); size++) {
        SmfFile file;
        std::string error;
        // A copy of just the prefix, so that a read past its end leaves the allocation, where the
        // sanitizer can see it, instead of landing on the rest of the tune.
        Bytes prefix(tune.begin(), tune.begin() + static_cast<long>(size));
        ASSERT_FALSE(smfParse(prefix.data(), prefix.size(), file, error)) << size;
        EXPECT_FALSE(error.empty()) << size;
    }
    // The fixed seed gives the same sequence of numbers on every run, so a failing round can be
    // repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; round++) {
        Bytes bytes = tune;
        for (int k = 0; k < 3; k++)
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        SmfFile file;
        std::string error;
        // Three changed bytes may still leave a valid file, so both outcomes are accepted. A
        // refusal must come with a message and leave no bytes behind in the file.
        if (!smfParse(bytes.data(), bytes.size(), file, error)) {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(file.bytes.empty());
            continue;
        }
        for (const SmfEvent &event : EventsOf(file)) {
            // Sysex offsets count within file.sysex, where the joined messages are kept; those of
            // the other kinds count within file.bytes.
            const size_t size = event.kind == kSmfSysex ? file.sysex.size() : file.bytes.size();
            ASSERT_LE(static_cast<size_t>(event.offset) + event.length, size);
        }
    }
}

TEST(SmfRead, FilesThatCannotBeRead)
{
    // One file and one message serve all three calls, so each failure has to replace the earlier
    // text, not add to it.
    SmfFile file;
    std::string error;
    EXPECT_FALSE(smfRead("/nonexistent/tune.mid", file, error));
    EXPECT_EQ(error, "/nonexistent/tune.mid: cannot open: No such file or directory");
    // A directory gets the system's own error text, not the "not a regular file" given for a
    // device.
    EXPECT_FALSE(smfRead("/", file, error));
    EXPECT_EQ(error, "/: cannot read: Is a directory");
    // The device can be opened and gives no bytes, yet it is refused for its type and not reported
    // as an empty file.
    EXPECT_FALSE(smfRead("/dev/null", file, error));
    EXPECT_EQ(error, "/dev/null: cannot read: not a regular file");
}

// A FIFO that no one writes to is refused at once, not waited on.
TEST(SmfRead, FifoIsRefusedWithoutWaitingForAWriter)
{
    // A writable array, because mkdtemp puts the generated name in place of the six X characters.
    char dir[] = "/tmp/test_tool_smf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/pipe.mid";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Run in a thread of its own because opening a FIFO for reading normally blocks until a writer
    // opens it, which would hang the test itself.
    auto read = std::async(std::launch::async, [&path] {
        SmfFile file;
        std::string error;
        EXPECT_FALSE(smfRead(path.c_str(), file, error));
        return error;
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "smfRead waited for a writer of the FIFO";
        // With O_NONBLOCK this open returns at once even if no reader is there. If one is waiting,
        // it is released and finds the end of the file after the close; without this, the get()
        // below would never return.
        close(open(path.c_str(), O_WRONLY | O_NONBLOCK));   // lets the read go on
    }
    EXPECT_EQ(read.get(), path + ": cannot read: not a regular file");
    // Done after get(), when the reader no longer needs the path, and the pipe goes first because
    // rmdir only removes an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
