// The pieces of the JACK MIDI system that need no JACK client: the sysex
// arena and the event heap of an output port, the records of the rings
// between the callback and the other threads, and the mapping of platform
// time to the frames of a cycle. The process callback uses them, so none
// of them takes a lock, allocates or waits.
#pragma once

#include "fixed_heap.h"

#include <jack/ringbuffer.h>
#include <jack/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// One event waiting in the callback. Short messages are kept inline, longer
// ones in the port's arena.
struct Pending {
    unsigned long long due;     // platform time, ns
    unsigned long long order;   // sending order
    uint32_t size;
    uint32_t where;             // arena offset when size > 3
    unsigned char bytes[4];
};

// True when the event's bytes are in the arena rather than inline.
inline bool InArena(const Pending &e) { return e.size > sizeof e.bytes - 1; }

// Header of one record in the output ring, followed by its bytes.
struct OutRecord {
    unsigned long long due;
    unsigned long long order;   // sending order
    uint32_t size;
    uint32_t unused;
};

// Header of one record in the input ring, followed by its bytes.
struct InRecord {
    unsigned long long stamp;
    uint32_t size;
    uint32_t afterLoss;   // 1: events were dropped (the ring was full) just before this one
};

// ---------------------------------------------------------------- arena

// A ring allocator for sysex bytes: blocks are taken at the tail and given
// back in any order; the head moves over blocks given back. A block that
// does not fit before the end leaves the end as a gap and goes to the
// start. Used by one thread.
struct Arena {
    unsigned char *bytes = nullptr;
    uint32_t capacity = 0;   // multiple of 8
    uint32_t head = 0;       // oldest block
    uint32_t tail = 0;       // where the next block goes
    uint32_t used = 0;       // bytes in blocks, gaps included
};

// Offset of the data of a new block of n bytes, or -1 when there is no room.
long ArenaTake(Arena &a, uint32_t n);
// Gives back the block whose data ArenaTake placed at dataOffset.
void ArenaGive(Arena &a, uint32_t dataOffset);

// ---------------------------------------------------------------- heap

// Earliest due moment first, compared so that it survives the wrap of the
// clock; equal due moments in sending order.
struct PendingOrder {
    bool operator()(const Pending &x, const Pending &y) const
    {
        return StampedBefore(x.due, x.order, y.due, y.order);
    }
};

typedef FixedHeap<Pending, PendingOrder> EventHeap;

// ---------------------------------------------------------------- rings

// Writes header and bytes as one record, also across the ring's end: the
// reader sees all of it or nothing. False, writing nothing, without room.
bool RingWriteRecord(jack_ringbuffer_t *ring, const void *header, size_t headerSize,
                     const unsigned char *data, size_t size);

// Copies the header of the next record, which stays in the ring; the size
// of its bytes, or -1 when the ring holds none.
template <typename Header> long RingPeekRecord(jack_ringbuffer_t *ring, Header &header)
{
    if (jack_ringbuffer_read_space(ring) < sizeof header)
        return -1;
    std::atomic_thread_fence(std::memory_order_acquire);
    jack_ringbuffer_peek(ring, reinterpret_cast<char *>(&header), sizeof header);
    return long(header.size);
}

// ---------------------------------------------------------------- time

// Timing of the cycle being processed, on the platform clock.
struct Cycle {
    jack_nframes_t frames;
    unsigned long long start;     // platform time of the cycle's first frame
    unsigned long long length;    // ns from this cycle's start to the next one's
};

// The cycle of `frames` frames that JACK's clock puts from startUs to
// nextUs, with `offsetNs` the platform clock minus JACK's.
Cycle CycleOfTimes(jack_nframes_t frames, jack_time_t startUs, jack_time_t nextUs,
                   long long offsetNs);
// Frame of a platform time inside the cycle: 0 for a moment already past,
// cycle.frames or more for one in a later cycle.
unsigned long long FrameOf(const Cycle &cycle, unsigned long long when);
// Platform time of a frame of the cycle.
unsigned long long MomentOfFrame(const Cycle &cycle, jack_nframes_t frame);
