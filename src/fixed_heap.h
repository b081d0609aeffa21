// A binary min-heap of fixed capacity over storage its user allocates up
// front. It never allocates, locks or waits, so the output queue and the
// JACK process callback share it.
//
// The entries are items[0] .. items[count - 1], the earliest at items[0].
// Before()(a, b) is true when a leaves before b (a strict weak order). A pop
// moves the entry it removes to items[count], just past the new end, rather
// than overwriting it: when the entries are pointers to preallocated slots,
// the array past the end keeps the free ones.
#ifndef RUXO_FIXED_HEAP_H
#define RUXO_FIXED_HEAP_H

#include <cstdint>
#include <type_traits>
#include <utility>

template <typename T, typename Before> struct FixedHeap {
    T *items = nullptr;      // [capacity]
    uint32_t capacity = 0;
    uint32_t count = 0;
};

// Order of entries stamped on a clock that wraps: by signed distance, so that
// stamps just past the wrap come after those just before it, and equal stamps
// by sequence number, so that they leave in the order they were stamped.
// The sequence numbers come by reference and are read only for equal stamps:
// in a large heap every entry compared is a cache miss, and its sequence
// number may lie on a second cache line.
template <typename Stamp, typename Sequence>
inline bool StampedBefore(Stamp a, const Sequence &aSequence, Stamp b, const Sequence &bSequence)
{
    static_assert(std::is_unsigned_v<Stamp>);
    if (a != b)
        return std::make_signed_t<Stamp>(Stamp(a - b)) < 0;
    return aSequence < bSequence;
}

template <typename T, typename Before> inline bool HeapFull(const FixedHeap<T, Before> &h)
{
    return h.count == h.capacity;
}

// The earliest entry; the heap must not be empty.
template <typename T, typename Before> inline T &HeapTop(FixedHeap<T, Before> &h)
{
    return h.items[0];
}

// The storage just past the end: where the next push goes, and where the
// last pop left the entry it removed. The heap must not be full.
template <typename T, typename Before> inline T &HeapSpare(FixedHeap<T, Before> &h)
{
    return h.items[h.count];
}

// Places `moving` at position i or below, moving earlier children up.
template <typename T, typename Before>
inline void HeapSiftDown(FixedHeap<T, Before> &h, uint32_t i, T moving)
{
    Before before;
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= h.count)
            break;
        if (child + 1 < h.count && before(h.items[child + 1], h.items[child]))
            child++;
        if (!before(h.items[child], moving))
            break;
        h.items[i] = std::move(h.items[child]);
        i = child;
    }
    h.items[i] = std::move(moving);
}

// Adds e; true when it became the earliest entry. The heap must not be full.
// e is a copy: it may be the spare entry, which the climb overwrites.
template <typename T, typename Before> inline bool HeapPush(FixedHeap<T, Before> &h, T e)
{
    Before before;
    uint32_t i = h.count++;
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (!before(e, h.items[parent]))
            break;
        h.items[i] = std::move(h.items[parent]);
        i = parent;
    }
    h.items[i] = std::move(e);
    return i == 0;
}

// Removes the earliest entry and leaves it at HeapSpare(h). The heap must
// not be empty.
template <typename T, typename Before> inline void HeapPop(FixedHeap<T, Before> &h)
{
    uint32_t last = --h.count;
    if (last == 0)
        return;   // the removed entry is at items[0], now the spare
    T moving = std::move(h.items[last]);
    h.items[last] = std::move(h.items[0]);
    HeapSiftDown(h, 0, std::move(moving));
}

// Keeps the entries for which keep(entry) is true and restores the order.
// keep sees every entry once, in array order, and may change the entry it
// keeps. The kept entries move to the front by exchange, so the ones given
// up stay in the storage past the end.
template <typename T, typename Before, typename Keep>
inline void HeapKeepOnly(FixedHeap<T, Before> &h, Keep keep)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < h.count; i++) {
        if (keep(h.items[i]))
            std::swap(h.items[i], h.items[kept++]);
    }
    h.count = kept;
    for (uint32_t i = kept / 2; i-- > 0;)
        HeapSiftDown(h, i, h.items[i]);
}

#endif
