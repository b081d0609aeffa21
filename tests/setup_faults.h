// Makes setup fail at one named point: its allocation finds no memory, its
// creation step fails with EAGAIN; for a number of times, or until disarmed.
#ifndef RUXO_TEST_SETUP_FAULTS_H
#define RUXO_TEST_SETUP_FAULTS_H

#include "setup_steps.h"

#include <cerrno>

inline SetupPoint gFailingSetupPoint = kSetupPointCount;   // none
inline int gSetupFailuresLeft = 0;                         // negative: until disarmed

inline void DisarmSetupFaults()
{
    gFailingSetupPoint = kSetupPointCount;
    gSetupSteps = {setupAllocate, setupCreate};
}

// True when the point is to fail now.
inline bool FailsNow(SetupPoint point)
{
    if (point != gFailingSetupPoint)
        return false;
    if (gSetupFailuresLeft > 0 && --gSetupFailuresLeft == 0)
        DisarmSetupFaults();
    return true;
}

inline void *AllocateUnlessFailing(SetupPoint point, size_t count, size_t size)
{
    return FailsNow(point) ? nullptr : setupAllocate(point, count, size);
}

inline int CreateUnlessFailing(SetupPoint point, int (*step)(void))
{
    return FailsNow(point) ? EAGAIN : setupCreate(point, step);
}

inline void FailSetupAt(SetupPoint point, int times = -1)
{
    gFailingSetupPoint = point;
    gSetupFailuresLeft = times;
    gSetupSteps = {AllocateUnlessFailing, CreateUnlessFailing};
}

#endif
