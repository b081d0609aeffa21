// The library clock: milliseconds and microseconds on the platform clock,
// with one settable origin. A change of the time line is made under the queue lock, so the
// scheduler never stamps an event on one line for a port on the other.
#include "driver.h"
#include "schedule.h"

namespace {

struct TimeChange {
    unsigned int ms;
    int result;
};

void ChangeTime(void *arg)
{
    TimeChange *change = static_cast<TimeChange *>(arg);
    change->result = driverSetTime(change->ms);
}

int MoveTimeLine(unsigned int ms)
{
    TimeChange change = {ms, ruxoNoErr};
    queueWithLock(ChangeTime, &change);
    return change.result;
}

} // namespace

extern "C" {

unsigned int ruxoGetTime(void) { return driverTimeNow(); }

unsigned long long ruxoGetTimeUs(void) { return driverTimeNowUs(); }

int ruxoSetTime(unsigned int ms) { return MoveTimeLine(ms); }

int ruxoStartTimer(void)
{
    MoveTimeLine(0);
    return ruxoNoErr;
}

// The clock cannot be stopped: library time keeps running.
int ruxoStopTimer(void) { return ruxoNoErr; }

} // extern "C"
