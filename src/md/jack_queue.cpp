/*
 * Works only on memory handed in by the caller: arena bytes, a JACK ring or a Cycle. Each arena
 * block starts with a header holding its size, so ArenaTake can lay blocks and end gaps in a row
 * and ArenaGive can walk them from the head. RingWriteRecord publishes header and bytes with one
 * advance, which RingPeekRecord relies on. The time functions map nanoseconds to frames and back
 * by integer arithmetic.
 */
#include "jack_queue.h"

#include <algorithm>
#include <cstring>

namespace {

const unsigned long long kNsPerUs = 1000ull;

struct BlockHeader {
    uint32_t size;   // whole block, header included, multiple of 8
    uint32_t live;   // 1 while the block is in use
};

uint32_t RoundUp8(uint32_t n) { return (n + 7u) & ~7u; }

BlockHeader *BlockAt(Arena &a, uint32_t where)
{
    return reinterpret_cast<BlockHeader *>(a.bytes + where);
}

void TakeBlock(Arena &a, uint32_t where, uint32_t size, uint32_t live)
{
    *BlockAt(a, where) = BlockHeader{size, live};
    a.used += size;
    a.tail = where + size == a.capacity ? 0 : where + size;
}

} // namespace

// ---------------------------------------------------------------- arena

long ArenaTake(Arena &a, uint32_t n)
{
    uint32_t need = RoundUp8(n + sizeof(BlockHeader));
    // An empty arena restarts at 0 to offer its whole length: with head and tail left at 40 of 64,
    // a block of 48 would fit on neither side.
    if (a.used == 0)
        a.head = a.tail = 0;
    // Equal head and tail mean empty or full; used tells which.
    if (a.used + need > a.capacity || (a.used > 0 && a.tail == a.head))
        return -1;
    if (a.tail >= a.head) {
        if (a.capacity - a.tail < need) {
            // The end is too short: skip it as a gap if the start has room.
            if (a.head < need)
                return -1;
            // With capacity 64, head 24, tail 48 and need 24, the 16 bytes at 48 become a gap and
            // the block goes to 0.
            TakeBlock(a, a.tail, a.capacity - a.tail, 0);
        }
    } else if (a.head - a.tail < need) {
        return -1;
    }
    uint32_t where = a.tail;
    TakeBlock(a, where, need, 1);
    return long(where + sizeof(BlockHeader));
}

void ArenaGive(Arena &a, uint32_t dataOffset)
{
    BlockAt(a, dataOffset - sizeof(BlockHeader))->live = 0;
    // A block given back early waits until the head reaches it; gaps, never live, are passed the
    // same way.
    while (a.used > 0 && !BlockAt(a, a.head)->live) {
        uint32_t size = BlockAt(a, a.head)->size;
        a.used -= size;
        a.head = a.head + size == a.capacity ? 0 : a.head + size;
    }
}

// ---------------------------------------------------------------- rings

bool RingWriteRecord(jack_ringbuffer_t *ring, const void *header, size_t headerSize,
                     const unsigned char *data, size_t size)
{
    if (jack_ringbuffer_write_space(ring) < headerSize + size)
        return false;
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_write_vector(ring, parts);
    const unsigned char *pieces[2] = {static_cast<const unsigned char *>(header), data};
    size_t lengths[2] = {headerSize, size};
    int part = 0;
    size_t at = 0;
    for (int k = 0; k < 2; k++) {
        size_t done = 0;
        while (done < lengths[k]) {
            if (at == parts[part].len) {
                part++;
                at = 0;
            }
            size_t n = std::min(lengths[k] - done, parts[part].len - at);
            memcpy(parts[part].buf + at, pieces[k] + done, n);
            done += n;
            at += n;
        }
    }
    // Pairs with the acquire fence in RingPeekRecord: the bytes must be visible before the
    // advance.
    std::atomic_thread_fence(std::memory_order_release);
    jack_ringbuffer_write_advance(ring, headerSize + size);
    return true;
}

// ---------------------------------------------------------------- time

Cycle CycleOfTimes(jack_nframes_t frames, jack_time_t startUs, jack_time_t nextUs,
                   long long offsetNs)
{
    Cycle cycle;
    cycle.frames = frames;
    cycle.start = (unsigned long long)((long long)(startUs * kNsPerUs) + offsetNs);
    cycle.length = (nextUs - startUs) * kNsPerUs;
    return cycle;
}

unsigned long long FrameOf(const Cycle &cycle, unsigned long long when)
{
    long long from = (long long)(when - cycle.start);
    if (from <= 0)
        return 0;
    // This also catches a zero length before the division.
    if ((unsigned long long)from >= cycle.length)
        return cycle.frames;
    // Rounding to nearest undoes the truncation in MomentOfFrame: with 3 frames in 10 ns, frame 1
    // lies at 3 ns, and (9 + 5) / 10 gives 1 again.
    return ((unsigned long long)from * cycle.frames + cycle.length / 2) / cycle.length;
}

unsigned long long MomentOfFrame(const Cycle &cycle, jack_nframes_t frame)
{
    return cycle.start + frame * cycle.length / cycle.frames;
}
