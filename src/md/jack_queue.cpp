#include "jack_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const unsigned long long kNsPerUs = 1000ull;
const double kNsPerSecondF = 1e9;

// Bandwidth of the loop: wide for its first second, to lock quickly onto
// the server's line, then narrow, so that wake-up jitter of the server's
// cycles (tens to hundreds of microseconds on a driver without a sample
// clock) averages out over several seconds.
const double LOCK_BANDWIDTH_HZ = 2.0;
const double TRACK_BANDWIDTH_HZ = 0.1;
const double LOCK_SECONDS = 1.0;
// Largest loop gain per cycle: long periods keep the loop stable.
const double MAX_OMEGA = 0.5;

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
    if (a.used == 0)
        a.head = a.tail = 0;
    if (a.used + need > a.capacity || (a.used > 0 && a.tail == a.head))
        return -1;
    if (a.tail >= a.head) {
        if (a.capacity - a.tail < need) {
            // The end is too short: skip it as a gap if the start has room.
            if (a.head < need)
                return -1;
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
    if ((unsigned long long)from >= cycle.length)
        return cycle.frames;
    return ((unsigned long long)from * cycle.frames + cycle.length / 2) / cycle.length;
}

unsigned long long MomentOfFrame(const Cycle &cycle, jack_nframes_t frame)
{
    return cycle.start + frame * cycle.length / cycle.frames;
}

// ---------------------------------------------------------------- clock

namespace {

void ResetClock(CycleClock &clock, jack_nframes_t firstFrame, const Cycle &raw, jack_nframes_t rate)
{
    clock.locked = true;
    clock.frames = raw.frames;
    clock.rate = rate;
    clock.base = raw.start;
    clock.cycles = 0;
    clock.start = 0;
    clock.period = rate ? double(raw.frames) * kNsPerSecondF / rate : double(raw.length);
    clock.next = clock.period;
    clock.nextFrame = firstFrame + raw.frames;
}

bool ClockBroken(const CycleClock &clock, jack_nframes_t firstFrame, const Cycle &raw,
                 jack_nframes_t rate, double error)
{
    return !clock.locked || raw.frames != clock.frames || rate != clock.rate ||
           firstFrame != clock.nextFrame || std::fabs(error) > clock.period / 2;
}

// The loop's gains for its age: the standard second-order form, with
// omega = 2 pi B T for bandwidth B and period T.
void LoopGains(const CycleClock &clock, double &b, double &c)
{
    double seconds = double(clock.cycles) * clock.period / kNsPerSecondF;
    double bandwidth = seconds < LOCK_SECONDS ? LOCK_BANDWIDTH_HZ : TRACK_BANDWIDTH_HZ;
    double omega = std::min(MAX_OMEGA, 2 * M_PI * bandwidth * clock.period / kNsPerSecondF);
    b = std::sqrt(2.0) * omega;
    c = omega * omega;
}

Cycle FilteredCycle(const CycleClock &clock)
{
    Cycle cycle;
    cycle.frames = clock.frames;
    long long start = std::llround(clock.start), next = std::llround(clock.next);
    cycle.start = clock.base + (unsigned long long)start;
    cycle.length = (unsigned long long)(next - start);
    return cycle;
}

} // namespace

Cycle CycleClockAdvance(CycleClock &clock, jack_nframes_t firstFrame, const Cycle &raw,
                        jack_nframes_t rate, bool reset)
{
    double error = double((long long)(raw.start - clock.base)) - clock.next;
    if (reset || ClockBroken(clock, firstFrame, raw, rate, error)) {
        ResetClock(clock, firstFrame, raw, rate);
        return FilteredCycle(clock);
    }
    double b, c;
    LoopGains(clock, b, c);
    clock.start = clock.next;
    clock.next += b * error + clock.period;
    clock.period += c * error;
    clock.nextFrame = firstFrame + raw.frames;
    clock.cycles++;
    return FilteredCycle(clock);
}
