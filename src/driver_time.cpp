// The time base: library time on the platform clock.
//
// Library time counts from gOrigin, the platform time (nanoseconds) of
// library time 0: in microseconds as a 64-bit number that does not wrap, in
// milliseconds as the unsigned 32-bit count that does. All arithmetic on
// platform times is unsigned 64-bit and wraps modulo 2^64, so an origin
// "below zero" works as well as any other.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <atomic>

// Written on the application's thread, read by the scheduler as well.
static std::atomic<unsigned long long> gOrigin{0};
static std::atomic<void (*)(void)> gTimingNotice{nullptr};

unsigned long long driverOrigin(void) { return gOrigin.load(); }

// Floor of a / b for b > 0, also for negative a (the smallest included).
static long long FloorDivide(long long a, long long b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// What is left of a above FloorDivide(a, b) * b: 0 to b - 1.
static long long FloorRemainder(long long a, long long b)
{
    return a % b + (a % b < 0 ? b : 0);
}

// A platform time before the origin is a negative distance: its library
// time lies just below the wrap, as the unsigned arithmetic of times expects.
unsigned long long driverLibraryTimeUs(unsigned long long platformNs)
{
    return (unsigned long long)FloorDivide((long long)(platformNs - gOrigin.load()),
                                           (long long)kNsPerUs);
}

unsigned int driverLibraryTime(unsigned long long platformNs)
{
    return (unsigned int)FloorDivide((long long)driverLibraryTimeUs(platformNs),
                                     (long long)kUsPerMs);
}

unsigned int driverTimeNow(void) { return driverLibraryTime(mdNow()); }

unsigned long long driverTimeNowUs(void) { return driverLibraryTimeUs(mdNow()); }

unsigned long long driverTimeUsOf(unsigned int time)
{
    unsigned long long nowMs = (mdNow() - gOrigin.load()) / kNsPerMs;
    long long ahead = libraryTimeDistance((unsigned int)nowMs, time);
    return (nowMs + (unsigned long long)ahead) * kUsPerMs;
}

unsigned long long driverStampOf(unsigned int time, unsigned short microsecond)
{
    return (driverTimeUsOf(time) + microsecond) * kNsPerUs;
}

// A time before the origin (wrapped below 0) has its millisecond below the
// wrap and a microsecond counted up from that millisecond.
void driverSetEventTime(MIDIEvent &event, unsigned long long timeUs)
{
    event.time = (unsigned int)FloorDivide((long long)timeUs, (long long)kUsPerMs);
    event.microsecond = (unsigned short)FloorRemainder((long long)timeUs, (long long)kUsPerMs);
}

unsigned long long driverHorizonUs(void)
{
    return (mdLookahead() + kNsPerUs - 1) / kNsPerUs;
}

void driverSetTimingNotice(void (*notice)(void))
{
    gTimingNotice.store(notice);
    mdSetLookaheadNotice(notice);
}

// Adds one for a port that refuses the origin (mdSetOrigin answers -1).
static int PortOriginFailures(MDport port, unsigned long long origin)
{
    return port ? -mdSetOrigin(port, origin) : 0;
}

// The ports take the new origin before the library's time line moves and
// the scheduler is told, so no event is stamped on one line and delivered
// on the other.
int driverSetTime(unsigned int ms)
{
    unsigned long long origin = mdNow() - (unsigned long long)ms * kNsPerMs;
    int failures = 0;
    for (int c = 0; c < driverPortCount(); c++) {
        failures += PortOriginFailures(driverPortOf((unsigned short)c, true), origin);
        failures += PortOriginFailures(driverPortOf((unsigned short)c, false), origin);
    }
    gOrigin.store(origin);
    if (void (*notice)(void) = gTimingNotice.load())
        notice();
    if (failures != 0)
        return Error("SetTime: mdSetOrigin(3dm) failed on %d ports.\n", failures);
    return ruxoNoErr;
}
