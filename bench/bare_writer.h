// The bare JACK writer of the benchmarks: a peer client (tests/jack_peer.h)
// whose process callback writes each queued event at its absolute frame, the
// best any writer timing by the system clock can do. Each event is queued at
// the frame of its due moment by the server's mapping of time to frames of
// the last cycle (jack_get_cycle_times), once it is due within a period and
// 10 ms, so that the mapping is stretched over as little time as the next
// cycle allows; one whose frame has passed goes out at the first frame of the
// next cycle.
#ifndef RUXO_BENCH_BARE_WRITER_H
#define RUXO_BENCH_BARE_WRITER_H

#include "jack_peer.h"

#include <cstddef>
#include <functional>
#include <vector>

// CLOCK_MONOTONIC in ns, and an absolute sleep until such a moment.
unsigned long long Now();
void SleepUntil(unsigned long long when);

// The absolute frame of a platform moment by the server's mapping of the
// last cycle, to the nearest frame.
unsigned long long BareFrameOf(Peer &bare, unsigned long long when);

// Queues a message at the frame of its due moment, waiting while the queue
// is full.
void BareQueue(Peer &bare, unsigned long long due, const unsigned char *bytes, size_t size);

// The three bytes of the k-th event of a feed.
typedef std::function<void(size_t k, unsigned char bytes[3])> BareMessage;

// Queues the events due at 'due' (in order) one by one, each once it is due
// within a period and 10 ms.
void BareFeed(Peer &bare, const std::vector<unsigned long long> &due, const BareMessage &message);

#endif
