/*
 * Feeds timed MIDI messages to a JACK peer, turning CLOCK_MONOTONIC nanoseconds into absolute JACK
 * frames. The feed sleeps until shortly before each due moment, then maps it to a frame and queues
 * it, so late events are queued without sleeping.
 */
#include "bare_writer.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

namespace {

const unsigned long long kNsPerMs = 1000000, kNsPerS = 1000000000;

} // namespace

unsigned long long Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * kNsPerS + (unsigned long long)t.tv_nsec;
}

void SleepUntil(unsigned long long when)
{
    timespec t = {(time_t)(when / kNsPerS), (long)(when % kNsPerS)};
    // A signal ends the sleep early with a nonzero result; as the deadline is absolute, retrying
    // doesn't lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

unsigned long long BareFrameOf(Peer &bare, unsigned long long when)
{
    jack_nframes_t first;
    jack_time_t start, next;
    float periodUs;
    // Without a usable cycle the division below would fail, so the current frame stands in and
    // `when` is ignored.
    if (jack_get_cycle_times(bare.client, &first, &start, &next, &periodUs) != 0 || next <= start)
        return jack_frame_time(bare.client);
    double us = PeerJackUs(bare, when) - (double)start;
    // With 256-frame cycles lasting 5333 us, a moment 2666 us after the start gives offset 128;
    // earlier moments give negative offsets.
    long long offset = std::llround(us * jack_get_buffer_size(bare.client) / (double)(next - start));
    return (unsigned long long)std::max(0LL, (long long)first + offset);
}

void BareQueue(Peer &bare, unsigned long long due, const unsigned char *bytes, size_t size)
{
    // The frame is worked out anew on each retry, from the latest cycle's mapping.
    while (!PeerQueue(bare, BareFrameOf(bare, due), bytes, size))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BareFeed(Peer &bare, const std::vector<unsigned long long> &due, const BareMessage &message)
{
    // For 256 frames at 48 kHz this is about 15.3 ms.
    const unsigned long long ahead =
        10 * kNsPerMs + (unsigned long long)jack_get_buffer_size(bare.client) * kNsPerS /
                            jack_get_sample_rate(bare.client);
    for (size_t k = 0; k < due.size(); k++) {
        // Passing this test also keeps the unsigned subtraction from wrapping.
        if (due[k] > Now() + ahead)
            SleepUntil(due[k] - ahead);
        unsigned char bytes[3];
        message(k, bytes);
        BareQueue(bare, due[k], bytes, 3);
    }
}
