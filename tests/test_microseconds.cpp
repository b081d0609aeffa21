// Library time in microseconds: the clock, the microsecond writes kept to
// the virtual system's capture log, and arrivals read back to the
// microsecond.
#include "output_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const unsigned long long kNsPerUs = 1000ULL;

using Microseconds = MappedLibrary;

// The millisecond clock is the microsecond clock's millisecond, modulo 2^32;
// past the wrap of the milliseconds the microseconds keep counting.
TEST_F(Microseconds, ClockSharesTheTimeLineAndDoesNotWrap)
{
    ASSERT_EQ(ruxoSetTime(0xFFFFFFF0u), ruxoNoErr);
    const unsigned long long before = ruxoGetTimeUs();
    EXPECT_GE(before, 0xFFFFFFF0ull * 1000);
    EXPECT_LT(before, 0xFFFFFFF0ull * 1000 + 1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const unsigned int ms = ruxoGetTime();
    const unsigned long long us = ruxoGetTimeUs();
    EXPECT_LT(ms, 1000u) << "the milliseconds wrapped";
    EXPECT_GT(us, 0x100000000ull * 1000) << "the microseconds went on past 2^32 ms";
    EXPECT_LE(ms, (unsigned int)(us / 1000));
    EXPECT_LE((unsigned int)(us / 1000) - ms, 1u);
    ASSERT_EQ(ruxoStartTimer(), ruxoNoErr);
    EXPECT_LT(ruxoGetTimeUs(), 1000000ull);
}

// Every microsecond call keeps its microsecond from the write to the stamp
// of delivery, also when the milliseconds wrap between the writes.
TEST_F(Microseconds, WritesKeepTheirMicrosecondsToTheCaptureLog)
{
    static const unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
    for (unsigned int clock : {0u, 0xFFFFFFF8u}) {
        SCOPED_TRACE(testing::Message() << "clock set to " << clock);
        ASSERT_EQ(ruxoSetTime(clock), ruxoNoErr);
        const unsigned long long base = ruxoGetTimeUs() + 20000;
        // Notes 500 frames apart at 48 kHz: 10416.667 us.
        const unsigned long long offsets[] = {0, 10417, 20833, 31250, 31251};
        ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xB0, 1, 0, base + offsets[0]), ruxoNoErr);
        ASSERT_EQ(ruxoWriteMessageUs_el(elEncode(0, 0xB0, 2, 0), base + offsets[1]), ruxoNoErr);
        ASSERT_EQ(ruxoWriteSysexUs(0, sizeof sysex, sysex, base + offsets[2], nullptr),
                  ruxoNoErr);
        ASSERT_EQ(ruxoWriteNoteUs_3c(0, 60, 100, 64, offsets[4] - offsets[3], base + offsets[3]),
                  ruxoNoErr);
        std::vector<vmidiRecord> records = Delivered(kA, 5, 0);
        ASSERT_EQ(records.size(), 5u);
        const unsigned char firstBytes[] = {0xB0, 0xB0, 0xF0, 0x90, 0x80};
        for (int k = 0; k < 5; k++) {
            EXPECT_EQ(records[k].bytes[0], firstBytes[k]) << k;
            EXPECT_EQ(records[k].stamp - records[0].stamp, offsets[k] * kNsPerUs) << k;
        }
        EXPECT_EQ(driverLibraryTimeUs(records[0].stamp), base);
    }
}

// A millisecond write and a microsecond write inside the same millisecond
// leave in the order of their microseconds.
TEST_F(Microseconds, MillisecondAndMicrosecondWritesShareOneOrder)
{
    const unsigned int ms = ruxoGetTime() + 30;
    const unsigned long long msUs = ruxoGetTimeUs() / 1000 * 1000 + 30000;
    ASSERT_EQ((unsigned int)(msUs / 1000), ms);
    ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xB0, 1, 0, msUs + 600), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 2, 0, ms), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xB0, 3, 0, msUs + 300), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kA, 3, 0);
    ASSERT_EQ(records.size(), 3u);
    const unsigned char order[] = {2, 3, 1};
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(records[k].bytes[1], order[k]) << k;
    EXPECT_EQ(records[1].stamp - records[0].stamp, 300 * kNsPerUs);
}

// The microsecond calls refuse what their millisecond twins refuse, with the
// same texts under their own names.
TEST_F(Microseconds, RefusalsAsTheMillisecondTwins)
{
    const unsigned long long now = ruxoGetTimeUs();
    struct Case {
        const char *text;
        std::function<int()> write;
    } cases[] = {
        {"Error: ruxoWriteMessageUs_3c: status byte 0x40 is not a MIDI status\n",
         [&] { return ruxoWriteMessageUs_3c(0, 0x40, 0, 0, now); }},
        {"Error: ruxoWriteSysexUs: no data (null pointer)\n",
         [&] { return ruxoWriteSysexUs(0, 4, nullptr, now, nullptr); }},
        {"Error: ruxoWriteSysexUs: negative length -1\n",
         [&] { return ruxoWriteSysexUs(0, -1, "", now, nullptr); }},
    };
    for (const Case &c : cases) {
        int result = 0;
        EXPECT_EQ(Stderr([&] { result = c.write(); }), c.text);
        EXPECT_EQ(result, ruxoErr) << c.text;
    }
    ruxoClose();
    std::string text = Stderr([&] {
        EXPECT_EQ(ruxoWriteMessageUs_3c(0, 0x90, 60, 1, now), ruxoErr);
        EXPECT_EQ(ruxoWriteMessageUs_el(0, now), ruxoErr);
        EXPECT_EQ(ruxoWriteNoteUs_3c(0, 60, 1, 0, 10, now), ruxoErr);
    });
    EXPECT_EQ(text, "Error: ruxoWriteMessageUs_3c: MIDI Environment not initialized\n"
                    "Error: ruxoWriteMessageUs_el: MIDI Environment not initialized\n"
                    "Error: ruxoWriteNoteUs_3c: MIDI Environment not initialized\n");
}

// Runs write on a thread of its own: true once it has returned, false when
// it is still blocked after 3 s (the queue lock stays held then, and no
// close could end; the test ends the process).
bool ReturnsSoon(std::function<void()> write)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([write, done] {
        write();
        done->store(true);
    }).detach();
    for (int k = 0; k < 3000 && !done->load(); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done->load();
}

// An event due however far ahead (the largest times on the signed line
// included) waits in the queue, and the queue goes on serving what is due
// now; the flush drops it.
TEST_F(Microseconds, AnEventFarAheadWaitsWithoutBlockingTheQueue)
{
    const unsigned long long now = ruxoGetTimeUs();
    for (unsigned long long due : {now + (1ull << 54), now + (1ull << 62), 1ull << 63,
                                   now + (1ull << 63) - 1}) {
        SCOPED_TRACE(testing::Message() << "due at " << due);
        ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xFC, 0, 0, due), ruxoNoErr);
        int result = ruxoErr;
        if (!ReturnsSoon([&] { result = ruxoWriteMessageUs_3c(0, 0xF8, 0, 0, ruxoGetTimeUs()); })) {
            ADD_FAILURE() << "a write due now is blocked by the event far ahead";
            std::fflush(stdout);
            std::_Exit(1);
        }
        EXPECT_EQ(result, ruxoNoErr);
        std::vector<vmidiRecord> records = Delivered(kA, 1, 100);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].bytes[0], 0xF8);
        ruxoFlushOutput();
        EXPECT_TRUE(Delivered(kA, 0, 50).empty());
    }
}

// A time behind now leaves at once, however far back it lies: also more
// than the 24.8 days that a millisecond time reaches back.
TEST_F(Microseconds, ATimeBehindNowLeavesAtOnceHoweverFarBack)
{
    struct Case {
        unsigned int clock;       // library time set first
        unsigned long long due;   // 0 with a clock of 0: now less 2^63 less 1 s
    } cases[] = {
        {0xF0000000u, 0},
        {0x80000000u + 1000, 500000},
        {0, ~0ull},
        {0, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ruxoSetTime(c.clock), ruxoNoErr);
        const unsigned long long due =
            c.clock == 0 && c.due == 0 ? ruxoGetTimeUs() + (1ull << 63) + 1000000 : c.due;
        SCOPED_TRACE(testing::Message() << "clock " << c.clock << ", due at " << due);
        const unsigned long long written = vmidiNow();
        ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xF8, 0, 0, due), ruxoNoErr);
        std::vector<vmidiRecord> records = Delivered(kA, 1, 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_LT(records[0].delivered - written, 1000 * 1000000ull);
    }
}

// A duration of 2^63 us or more would wrap the note off around to before
// its note on: the note is refused whole. One microsecond less is taken.
TEST_F(Microseconds, ANoteWhoseOffWouldWrapBeforeItsOnIsRefused)
{
    const unsigned long long now = ruxoGetTimeUs();
    for (unsigned long long duration : {1ull << 63, ~0ull}) {
        int result = 0;
        EXPECT_EQ(Stderr([&] { result = ruxoWriteNoteUs_3c(0, 60, 100, 0, duration, now); }),
                  "Error: ruxoWriteNoteUs_3c: duration of " + std::to_string(duration) +
                      " us is out of range (0 to 9223372036854775807)\n");
        EXPECT_EQ(result, ruxoErr);
    }
    EXPECT_TRUE(Delivered(kA, 0, 100).empty());
    ASSERT_EQ(ruxoWriteNoteUs_3c(0, 60, 100, 0, (1ull << 63) - 1, now), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kA, 1, 100);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes[0], 0x90);
    ruxoFlushOutput();
    records = Delivered(kA, 1, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes[0], 0x80);
}

// A close right after writing a phrase ahead lets every event of it leave at
// its stamp, the last one included, instead of sending what the MIDI system
// holds at once.
TEST_F(Microseconds, CloseKeepsTheDueTimesOfWhatWasHandedOver)
{
    const unsigned long long start = ruxoGetTimeUs() + 5000;
    const int notes = 12;
    for (int k = 0; k < notes; k++)
        ASSERT_EQ(ruxoWriteNoteUs_3c(0, (unsigned char)(40 + k), 100, 0, 2500,
                                     start + (unsigned long long)k * 4167),
                  ruxoNoErr);
    ruxoClose();
    std::vector<vmidiRecord> records = Delivered(kA, 2 * notes, 0);
    ASSERT_EQ(records.size(), size_t(2 * notes));
    for (size_t k = 0; k < records.size(); k++)
        EXPECT_GE(records[k].delivered, records[k].stamp) << "delivered early, " << k;
    EXPECT_EQ(driverLibraryTimeUs(records.back().stamp), start + (notes - 1) * 4167 + 2500);
}

// Reconnecting an output hands what its old port holds to the new port: it
// is heard on the new interface at its stamps, in its order, and none of it
// on the old one.
TEST_F(Microseconds, ReconnectCarriesWhatWasHandedOverToTheNewPort)
{
    ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);   // B is free to take connection 0
    const unsigned long long start = ruxoGetTimeUs() + 10000;
    for (unsigned char k = 0; k < 8; k++)
        ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xB0, k, 0, start + k * 3001ull), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kB, 2), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessageUs_3c(0, 0xB0, 8, 0, start + 7 * 3001ull), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kB, 9);
    ASSERT_EQ(records.size(), 9u);
    for (unsigned char k = 0; k < 9; k++) {
        EXPECT_EQ(records[k].bytes[1], k);
        EXPECT_EQ(driverLibraryTimeUs(records[k].stamp), start + std::min(k, (unsigned char)7) * 3001ull) << int(k);
        EXPECT_GE(records[k].delivered, records[k].stamp) << int(k);
    }
    EXPECT_TRUE(Delivered(kA, 0, 0).empty());
}

class InputMicroseconds : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_EQ(ruxoOpen("input-us", 16, 1, 1, 64, 16), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    }
    void TearDown() override
    {
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);
    }
};

// Arrivals stamped inside a millisecond read back with their microsecond,
// whichever read took them; positions outside the read leave the output
// untouched.
TEST_F(InputMicroseconds, ArrivalsReadBackWithTheirMicrosecond)
{
    ASSERT_EQ(ruxoSetTime(5000), ruxoNoErr);
    const unsigned long long arrivalsUs[] = {4321987, 4321988, 4334071};
    for (unsigned long long us : arrivalsUs) {
        const unsigned char note[] = {0x90, 60, 100};
        ASSERT_EQ(vmidiInject(kA, note, 3, driverOrigin() + us * kNsPerUs + 400), 0);
    }
    for (int form : {0, 1}) {
        SCOPED_TRACE(form == 0 ? "3c" : "el");
        if (form == 1) {
            const unsigned char note[] = {0x90, 60, 100};
            ASSERT_EQ(vmidiInject(kA, note, 3, driverOrigin() + arrivalsUs[2] * kNsPerUs), 0);
        }
        const int count = form == 0 ? ruxoReadMessages_3c() : ruxoReadMessages_el();
        const int expected = form == 0 ? 3 : 1;
        ASSERT_EQ(count, expected);
        for (int k = 0; k < count; k++) {
            const unsigned long long want = arrivalsUs[form == 0 ? k : 2];
            unsigned long long us = 0;
            ASSERT_EQ(ruxoInputTimeUs(k, &us), ruxoNoErr);
            EXPECT_EQ(us, want) << k;
            unsigned int word = 0, ms = 0;
            ASSERT_EQ(ruxoInputMessage_el(k, &word, &ms), ruxoNoErr);
            EXPECT_EQ(ms, want / 1000) << k;
        }
        unsigned long long untouched = 7;
        EXPECT_EQ(ruxoInputTimeUs(count, &untouched), ruxoOutOfBounds);
        EXPECT_EQ(untouched, 7u);
    }
}

} // namespace
