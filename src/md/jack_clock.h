// Offset between the platform clock (CLOCK_MONOTONIC) and JACK's clock
// (jack_get_time), shared by the library, its tests and its benchmarks.
#pragma once

#include <jack/jack.h>

#include <ctime>

// Platform time minus JACK time, in ns, from the narrowest of `readings`
// readings: a reading interrupted between the two clocks would be off by
// the interruption. Safe in a process callback (no lock, no allocation).
inline long long JackClockOffsetNs(int readings)
{
    auto platformNs = [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
    };
    long long offset = 0;
    unsigned long long narrowest = ~0ull;
    for (int reading = 0; reading < readings; reading++) {
        unsigned long long before = platformNs();
        jack_time_t jackNow = jack_get_time();
        unsigned long long after = platformNs();
        if (after - before >= narrowest)
            continue;
        narrowest = after - before;
        // jack_get_time truncates to whole microseconds: take the middle.
        offset = (long long)(before + (after - before) / 2) - (long long)(jackNow * 1000ull + 500ull);
    }
    return offset;
}
