// The fixed-capacity heap on its own: order on a wrapping clock with equal
// stamps in sequence order, a full heap, the spare entry a pop leaves past
// the end, and the order restored after entries are kept in place.
#include "fixed_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

// Runs the heap functions on small stamped entries and compares the order in which they leave with
// a known or separately sorted order. The sequence number makes ties visible, since entries with
// equal stamps must leave in push order. Most tests use the Heap helper, which owns the storage
// and numbers the pushes; one test stores pointers to slots instead and checks that no slot drops
// out of the array. The heap does not allocate: it works on an array, a capacity and a count given
// to it.
struct Stamped {
    uint32_t stamp;
    uint64_t sequence;
};

// Orders by stamp first and by sequence number for equal stamps, so two entries tie only if both
// match.
struct StampedOrder {
    bool operator()(const Stamped &a, const Stamped &b) const
    {
        return StampedBefore(a.stamp, a.sequence, b.stamp, b.sequence);
    }
};

typedef FixedHeap<Stamped, StampedOrder> StampHeap;
// Pairs compare as plain numbers, stamp first, without regard to the wrapping clock.
typedef std::vector<std::pair<uint32_t, uint64_t>> Entries;

// A heap over storage of its own; each push gets the next sequence number.
struct Heap {
    std::vector<Stamped> storage;
    StampHeap heap;
    uint64_t next = 0;
    // The heap points into this object's own vector, so a copy of a Heap would still work on the
    // storage of the original.
    explicit Heap(uint32_t capacity) : storage(capacity)
    {
        heap.items = storage.data();
        heap.capacity = capacity;
    }
    // Returns whether the new entry became the top. The sequence number advances with each call.
    bool Push(uint32_t stamp) { return HeapPush(heap, Stamped{stamp, next++}); }
    // Empties the heap. The top has to be read before the pop, which puts another entry in its
    // place.
    Entries PopAll()
    {
        Entries out;
        while (heap.count > 0) {
            out.push_back({HeapTop(heap).stamp, HeapTop(heap).sequence});
            HeapPop(heap);
        }
        return out;
    }
};

TEST(FixedHeap, LeavesByStampOnTheWrappingClockThenInPushOrder)
{
    // Across the wrap, 4 - 0xFFFFFFF0 is 20 in 32 bits, so 0xFFFFFFF0 leaves first although it is
    // the larger number. At exactly half the clock the difference is 0x80000000 in both directions
    // and its sign alone cannot decide; the last case pins that 1 leaves before 0x80000001.
    const struct {
        const char *what;
        std::vector<uint32_t> pushed;
        Entries expected;   // stamp, push position
    } cases[] = {
        {"equal stamps", {7, 7, 7, 7}, {{7, 0}, {7, 1}, {7, 2}, {7, 3}}},
        {"ties among others",
         {5, 3, 5, 1, 3, 5, 3, 1},
         {{1, 3}, {1, 7}, {3, 1}, {3, 4}, {3, 6}, {5, 0}, {5, 2}, {5, 5}}},
        {"across the wrap",
         {4, 0xFFFFFFF0u, 0, 0xFFFFFFFFu, 0xFFFFFFF0u},
         {{0xFFFFFFF0u, 1}, {0xFFFFFFF0u, 4}, {0xFFFFFFFFu, 3}, {0, 2}, {4, 0}}},
        {"half the clock apart", {0x80000001u, 1}, {{1, 1}, {0x80000001u, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Heap h(16);
        for (uint32_t stamp : c.pushed)
            h.Push(stamp);
        EXPECT_EQ(h.PopAll(), c.expected);
    }
}

TEST(FixedHeap, PushReportsANewTopOnlyForAStrictlyEarlierEntry)
{
    Heap h(8);
    EXPECT_TRUE(h.Push(10));            // into an empty heap
    EXPECT_FALSE(h.Push(10));           // equal: pushed later, leaves later
    EXPECT_FALSE(h.Push(20));
    EXPECT_TRUE(h.Push(9));
    EXPECT_TRUE(h.Push(0xFFFFFFFFu));   // just before 0, so before 9
    EXPECT_FALSE(h.Push(5));
    EXPECT_EQ(HeapTop(h.heap).stamp, 0xFFFFFFFFu);
}

TEST(FixedHeap, AFullHeapTakesAgainAfterAPop)
{
    Heap h(3);
    EXPECT_FALSE(HeapFull(h.heap));
    for (uint32_t stamp : {30u, 10u, 20u})
        h.Push(stamp);
    EXPECT_TRUE(HeapFull(h.heap));
    HeapPop(h.heap);
    EXPECT_FALSE(HeapFull(h.heap));
    // A pop moves the removed entry to the place just past the new end, where it stays readable
    // until the next push.
    EXPECT_EQ(HeapSpare(h.heap).stamp, 10u) << "the popped entry is past the end";
    h.Push(5);
    EXPECT_TRUE(HeapFull(h.heap));
    // The 5 was the fourth push and so has sequence 3; the gap at 1 belongs to the popped 10.
    EXPECT_EQ(h.PopAll(), (Entries{{5, 3}, {20, 2}, {30, 0}}));

    // With no capacity the heap is full from the start, so a caller that checks first never
    // pushes.
    Heap none(0);
    EXPECT_TRUE(HeapFull(none.heap));
}

// Entries that are pointers to slots: whatever is pushed, popped or given
// up, the array holds every slot once, the free ones past the end.
struct SlotOrder {
    // Compares what the pointers refer to, so a slot must be filled before it is pushed and must
    // not change its stamp while it is held.
    bool operator()(const Stamped *a, const Stamped *b) const
    {
        return StampedBefore(a->stamp, a->sequence, b->stamp, b->sequence);
    }
};

TEST(FixedHeap, PointersToSlotsStayInTheArrayThroughPopsAndKeeps)
{
    const uint32_t kSlots = 64;
    std::vector<Stamped> slots(kSlots);
    std::vector<Stamped *> pointers(kSlots);
    for (uint32_t i = 0; i < kSlots; i++)
        pointers[i] = &slots[i];
    // The count starts at 0, so all 64 pointers begin as free entries past the end.
    FixedHeap<Stamped *, SlotOrder> heap{pointers.data(), kSlots, 0};
    std::mt19937 random(11);
    uint64_t sequence = 0;
    uint32_t lastStamp = 0;
    for (int round = 0; round < 2000; round++) {
        // Out of ten actions six push, three pop and one filters. A push on a full heap falls
        // through to a pop, and a pop on an empty heap falls through to the filter.
        unsigned action = random() % 10;
        if (action < 6 && !HeapFull(heap)) {
            // The spare exists only while the heap is not full. Pushing back the very pointer
            // taken from that place means no other free slot is overwritten.
            Stamped *slot = HeapSpare(heap);
            *slot = Stamped{uint32_t(random() % 50), sequence++};
            HeapPush(heap, slot);
        } else if (action < 9 && heap.count > 0) {
            lastStamp = HeapTop(heap)->stamp;
            HeapPop(heap);
            EXPECT_EQ(HeapSpare(heap)->stamp, lastStamp);
        } else {
            // Gives up slots whose stamp is a multiple of 3. Their pointers have to move past the
            // end instead of being overwritten by the kept ones.
            HeapKeepOnly(heap, [](Stamped *slot) { return slot->stamp % 3 != 0; });
        }
        // Sorts a copy, since sorting the array itself would destroy the heap order. Among 64
        // pointers to 64 slots, a repeated one means that another is missing.
        std::vector<Stamped *> held(pointers);
        std::sort(held.begin(), held.end());
        ASSERT_TRUE(std::adjacent_find(held.begin(), held.end()) == held.end())
            << "a slot is lost in round " << round;
    }
}

TEST(FixedHeap, KeepingEntriesInPlaceRestoresTheOrder)
{
    Heap h(32);
    for (uint32_t i = 0; i < 20; i++)
        h.Push((i * 7) % 5);
    // The order of the visits is left open, so the sequence numbers are sorted before they are
    // compared.
    std::vector<uint64_t> seen;
    HeapKeepOnly(h.heap, [&](Stamped &e) {
        seen.push_back(e.sequence);
        if (e.sequence % 3 == 0)
            return false;
        // Subtracting from 100 reverses the order of the stamps, so the heap must be rebuilt after
        // the changes: sequence 1 goes from 2 to 98, sequence 2 from 4 to 96.
        e.stamp = 100 - e.stamp;   // a kept entry may be changed
        return true;
    });
    std::sort(seen.begin(), seen.end());
    std::vector<uint64_t> all(20);
    for (uint64_t i = 0; i < 20; i++)
        all[i] = i;
    EXPECT_EQ(seen, all) << "every entry is seen once";
    Entries out = h.PopAll();
    // Of the sequences 0 to 19, the seven multiples of 3 are gone.
    ASSERT_EQ(out.size(), 13u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    for (const auto &e : out) {
        EXPECT_NE(e.second % 3, 0u);
        EXPECT_EQ(e.first, 100 - (e.second * 7) % 5);
    }

    Heap empty(4);
    // PopAll left h empty, so this is its one entry, and rejecting it must bring the count to 0.
    h.Push(1);
    HeapKeepOnly(h.heap, [](Stamped &) { return false; });
    EXPECT_EQ(h.heap.count, 0u);
    HeapKeepOnly(empty.heap, [](Stamped &) { return true; });
    EXPECT_EQ(empty.heap.count, 0u);
}

TEST(FixedHeap, AgreesWithASortOfWhatWasPushed)
{
    std::mt19937 random(3);
    for (uint32_t capacity : {1u, 2u, 7u, 100u, 1000u}) {
        SCOPED_TRACE(capacity);
        Heap h(capacity);
        Entries pushed;
        while (!HeapFull(h.heap)) {
            // With 1000 entries and 512 possible stamps there must be ties as well.
            uint32_t stamp = 0xFFFFFF00u + random() % 512;   // both sides of the wrap
            // The sequence number is noted before the push, which advances it.
            pushed.push_back({stamp, h.next});
            h.Push(stamp);
        }
        // The signed difference orders stamps across the wrap because they lie at most 511 apart;
        // the stable sort keeps equal stamps in push order, as the heap must.
        std::stable_sort(pushed.begin(), pushed.end(), [](const auto &a, const auto &b) {
            return int32_t(a.first - b.first) < 0;
        });
        EXPECT_EQ(h.PopAll(), pushed);
    }
}

} // namespace
