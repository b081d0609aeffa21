// The real-time pieces of the JACK MIDI system that need no server: the
// sysex arena, the event heap, ring records and the frames of a cycle.
#include "md/jack_queue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Every block of n data bytes takes RoundUp8(n + 8) arena bytes: 16 data
// bytes take 24.
const uint32_t kData = 16;
const uint32_t kBlock = 24;

struct SysexArena : ::testing::Test {
    std::vector<unsigned char> storage;
    Arena arena;
    void Make(uint32_t capacity)
    {
        storage.assign(capacity, 0);
        arena.bytes = storage.data();
        arena.capacity = capacity;
    }
    long TakeFilled(unsigned char fill)
    {
        long where = ArenaTake(arena, kData);
        if (where >= 0)
            memset(arena.bytes + where, fill, kData);
        return where;
    }
    bool Holds(long where, unsigned char fill)
    {
        for (uint32_t i = 0; i < kData; i++) {
            if (arena.bytes[where + i] != fill)
                return false;
        }
        return true;
    }
};

TEST_F(SysexArena, ABlockThatDoesNotFitBeforeTheEndLeavesAGapAndGoesToTheStart)
{
    Make(64);
    long first = TakeFilled(1);
    long second = TakeFilled(2);
    ASSERT_EQ(first, 8);
    ASSERT_EQ(second, 8 + long(kBlock));
    ArenaGive(arena, uint32_t(first));
    // 16 bytes are left at the end, too few: they become a gap.
    long third = TakeFilled(3);
    EXPECT_EQ(third, 8);
    EXPECT_EQ(arena.used, 64u);
    EXPECT_EQ(TakeFilled(4), -1);
    EXPECT_TRUE(Holds(second, 2));
    // Giving back the second block lets the head pass over the gap too.
    ArenaGive(arena, uint32_t(second));
    EXPECT_EQ(arena.head, 0u);
    EXPECT_EQ(arena.used, kBlock);
    EXPECT_EQ(TakeFilled(5), 8 + long(kBlock));
    EXPECT_TRUE(Holds(third, 3));
}

TEST_F(SysexArena, NoGapIsMadeWhenTheStartHasNoRoomEither)
{
    Make(80);
    long small = ArenaTake(arena, 8);   // 16 arena bytes
    long b = TakeFilled(2);
    TakeFilled(3);
    ASSERT_EQ(small, 8);
    ArenaGive(arena, uint32_t(small));
    // 32 bytes are free, but 16 at the end and 16 at the start: not one block.
    EXPECT_EQ(TakeFilled(4), -1);
    EXPECT_EQ(arena.used, 2 * kBlock);
    EXPECT_EQ(arena.tail, 16 + 2 * kBlock);
    EXPECT_TRUE(Holds(b, 2));
}

TEST_F(SysexArena, BlocksGivenBackOutOfOrderAreReusedOnceTheOldestIsBack)
{
    Make(3 * kBlock);
    long a = TakeFilled(1), b = TakeFilled(2), c = TakeFilled(3);
    ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
    EXPECT_EQ(TakeFilled(4), -1);
    ArenaGive(arena, uint32_t(b));
    EXPECT_EQ(arena.used, 3 * kBlock);   // the oldest block still holds the head
    EXPECT_EQ(TakeFilled(4), -1);
    ArenaGive(arena, uint32_t(a));
    EXPECT_EQ(arena.used, kBlock);
    EXPECT_EQ(TakeFilled(5), a);
    EXPECT_EQ(TakeFilled(6), b);
    EXPECT_EQ(TakeFilled(7), -1);
    EXPECT_TRUE(Holds(c, 3));
    EXPECT_TRUE(Holds(a, 5));
    EXPECT_TRUE(Holds(b, 6));
}

TEST_F(SysexArena, AnEmptiedArenaStartsAgainAtItsStart)
{
    Make(64);
    long a = TakeFilled(1), b = TakeFilled(2);
    ArenaGive(arena, uint32_t(a));
    ArenaGive(arena, uint32_t(b));
    EXPECT_EQ(arena.used, 0u);
    // 40 data bytes need 48: room only from the start.
    EXPECT_EQ(ArenaTake(arena, 40), 8);
    EXPECT_EQ(ArenaTake(arena, 64), -1);   // larger than the arena
}

Pending Event(unsigned long long due, unsigned long long order)
{
    Pending e{};
    e.due = due;
    e.order = order;
    return e;
}

std::vector<std::pair<unsigned long long, unsigned long long>> PopAll(EventHeap &h)
{
    std::vector<std::pair<unsigned long long, unsigned long long>> out;
    while (h.count > 0) {
        out.push_back({h.items[0].due, h.items[0].order});
        HeapPop(h);
    }
    return out;
}

TEST(EventHeap, EqualDueMomentsLeaveInSendingOrder)
{
    // Pushed in an order that is neither due order nor sending order.
    const std::pair<unsigned long long, unsigned long long> pushed[] = {
        {5, 4}, {3, 1}, {5, 0}, {1, 7}, {3, 6}, {5, 2}, {3, 3}, {1, 5}, {5, 8}};
    Pending items[16];
    EventHeap heap{items, 16, 0};
    for (const auto &e : pushed)
        HeapPush(heap, Event(e.first, e.second));
    std::vector<std::pair<unsigned long long, unsigned long long>> expected = {
        {1, 5}, {1, 7}, {3, 1}, {3, 3}, {3, 6}, {5, 0}, {5, 2}, {5, 4}, {5, 8}};
    EXPECT_EQ(PopAll(heap), expected);
}

TEST(EventHeap, DueMomentsJustAfterTheClockWrapComeLater)
{
    Pending items[4];
    EventHeap heap{items, 4, 0};
    HeapPush(heap, Event(5, 0));
    HeapPush(heap, Event(ULLONG_MAX - 9, 1));
    HeapPush(heap, Event(ULLONG_MAX, 2));
    std::vector<std::pair<unsigned long long, unsigned long long>> expected = {
        {ULLONG_MAX - 9, 1}, {ULLONG_MAX, 2}, {5, 0}};
    EXPECT_EQ(PopAll(heap), expected);
}

TEST(EventHeap, RestoreAfterRemovalInPlaceKeepsTheOrder)
{
    Pending items[32];
    EventHeap heap{items, 32, 0};
    for (unsigned long long i = 0; i < 20; i++)
        HeapPush(heap, Event((i * 7) % 5, i));
    HeapKeepOnly(heap, [](const Pending &e) { return e.order % 3 != 0; });
    auto out = PopAll(heap);
    ASSERT_EQ(out.size(), 13u);
    for (size_t i = 1; i < out.size(); i++)
        EXPECT_LT(out[i - 1], out[i]);
    for (const auto &e : out)
        EXPECT_NE(e.second % 3, 0u);
}

// Rings of 64 bytes (63 usable) whose read and write positions start at
// `at`, so that a record can be made to cross the end.
struct Ring {
    jack_ringbuffer_t *ring;
    explicit Ring(size_t at) : ring(jack_ringbuffer_create(64))
    {
        std::vector<char> filler(at);
        jack_ringbuffer_write(ring, filler.data(), at);
        jack_ringbuffer_read_advance(ring, at);
    }
    ~Ring() { jack_ringbuffer_free(ring); }
};

TEST(RingRecord, RecordsReadBackWholeWhereverTheRingsEndCutsThem)
{
    // Where the record starts: at the start, with its header ending at the
    // ring's end, its bytes cut, its header cut.
    for (size_t at : {size_t(0), size_t(48), size_t(50), size_t(60)}) {
        SCOPED_TRACE(at);
        Ring r(at);
        ASSERT_NE(r.ring, nullptr);
        unsigned char data[20];
        for (int i = 0; i < 20; i++)
            data[i] = (unsigned char)(0xA0 + i);
        InRecord header{};
        header.stamp = 0x1122334455667788ull;
        header.size = sizeof data;
        ASSERT_TRUE(RingWriteRecord(r.ring, &header, sizeof header, data, sizeof data));
        InRecord seen{};
        ASSERT_EQ(RingPeekRecord(r.ring, seen), long(sizeof data));
        EXPECT_EQ(seen.stamp, header.stamp);
        jack_ringbuffer_read_advance(r.ring, sizeof seen);
        unsigned char back[20] = {};
        ASSERT_EQ(jack_ringbuffer_read(r.ring, reinterpret_cast<char *>(back), sizeof back),
                  sizeof back);
        EXPECT_EQ(memcmp(back, data, sizeof data), 0);
        EXPECT_EQ(RingPeekRecord(r.ring, seen), -1);
    }
}

TEST(RingRecord, ARecordWithoutRoomWritesNothing)
{
    Ring r(50);
    unsigned char data[48] = {};
    InRecord header{};
    header.size = 48;
    EXPECT_FALSE(RingWriteRecord(r.ring, &header, sizeof header, data, 48));
    EXPECT_EQ(jack_ringbuffer_read_space(r.ring), 0u);
    // The largest record that fits: 63 bytes.
    header.size = 47;
    EXPECT_TRUE(RingWriteRecord(r.ring, &header, sizeof header, data, 47));
    EXPECT_EQ(jack_ringbuffer_read_space(r.ring), 63u);
}

TEST(RingRecord, AHeaderNotYetWholeIsNoRecord)
{
    Ring r(0);
    InRecord header{};
    char part[sizeof header - 1] = {};
    jack_ringbuffer_write(r.ring, part, sizeof part);
    EXPECT_EQ(RingPeekRecord(r.ring, header), -1);
}

// Two cycles of 256 frames, 5333 µs long on JACK's clock, with the platform
// clock 2.5 µs ahead.
const jack_nframes_t kFrames = 256;
const jack_time_t kStartUs = 1000000, kLengthUs = 5333;
const long long kOffsetNs = 2500;

TEST(CycleFrames, CycleTimesComeOnThePlatformClock)
{
    Cycle c = CycleOfTimes(kFrames, kStartUs, kStartUs + kLengthUs, kOffsetNs);
    EXPECT_EQ(c.frames, kFrames);
    EXPECT_EQ(c.start, kStartUs * 1000 + 2500);
    EXPECT_EQ(c.length, kLengthUs * 1000);
    Cycle behind = CycleOfTimes(kFrames, kStartUs, kStartUs + kLengthUs, -7000);
    EXPECT_EQ(behind.start, kStartUs * 1000 - 7000);
}

TEST(CycleFrames, FramesAndMomentsOfOneCycle)
{
    Cycle c = CycleOfTimes(kFrames, kStartUs, kStartUs + kLengthUs, kOffsetNs);
    EXPECT_EQ(FrameOf(c, c.start - 1), 0u);                  // already past
    EXPECT_EQ(FrameOf(c, c.start - 1000000000ull), 0u);
    EXPECT_EQ(FrameOf(c, c.start + c.length), kFrames);      // the next cycle's
    EXPECT_EQ(FrameOf(c, c.start + 10 * c.length), kFrames);
    EXPECT_EQ(MomentOfFrame(c, 0), c.start);
    EXPECT_EQ(MomentOfFrame(c, 128), c.start + c.length / 2);
    for (jack_nframes_t f : {0u, 1u, 100u, 128u, 255u})
        EXPECT_EQ(FrameOf(c, MomentOfFrame(c, f)), f) << f;
}

TEST(CycleFrames, EveryMomentAroundACycleBoundaryFallsInExactlyOneCycle)
{
    Cycle first = CycleOfTimes(kFrames, kStartUs, kStartUs + kLengthUs, kOffsetNs);
    Cycle second = CycleOfTimes(kFrames, kStartUs + kLengthUs, kStartUs + 2 * kLengthUs, kOffsetNs);
    ASSERT_EQ(second.start, first.start + first.length);
    double frameNs = double(first.length) / kFrames;
    unsigned long long previous = 0;
    for (unsigned long long when = second.start - 200000; when < second.start + 200000;
         when += 997) {
        unsigned long long inFirst = FrameOf(first, when);
        unsigned long long absolute = inFirst < kFrames ? inFirst : kFrames + FrameOf(second, when);
        ASSERT_LT(absolute, 2ull * kFrames) << when;
        EXPECT_GE(absolute, previous) << when;
        double exact = double(when - first.start) / frameNs;
        EXPECT_LE(std::fabs(double(absolute) - exact), 0.5 + 1e-9) << when;
        previous = absolute;
    }
}

} // namespace
