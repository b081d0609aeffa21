// The steps through which setup obtains its memory and creates its lock and
// thread, each at a named point. The library runs the plain steps; a test
// replaces the table to make one point fail.
#ifndef RUXO_SETUP_STEPS_H
#define RUXO_SETUP_STEPS_H

#include <cstddef>

enum SetupPoint {
    // The blocks of envInit, in the order it obtains them.
    kChannelMapBlock, kInverseChannelMapBlock, kRouteMapBlock, kInverseRouteMapBlock,
    kCellPoolBlock, kInputConnectionsBlock, kOutputConnectionsBlock,
    // The driver's port table, which envInit sizes after its blocks.
    kPortTableBlock,
    // The two arrays of an interface table rebuild.
    kInterfaceRecordsBlock, kInterfaceListBlock,
    // queueSetup's stages.
    kQueueSlotsBlock, kQueueHeapBlock, kQueueLock, kSchedulerThread,
    kSetupPointCount
};

struct SetupSteps {
    // count zeroed elements of size bytes (never null for a count of 0),
    // released with setupRelease; null when memory is short.
    void *(*allocate)(SetupPoint point, size_t count, size_t size);
    // Runs a creation step: 0 or its error number.
    int (*create)(SetupPoint point, int (*step)(void));
};

extern SetupSteps gSetupSteps;

// The steps the library runs.
void *setupAllocate(SetupPoint point, size_t count, size_t size);
void setupRelease(void *block);   // null: nothing

// n zeroed elements of T through the setup steps; null on failure.
template <typename T> T *setupAllocateBlock(SetupPoint point, size_t n)
{
    return static_cast<T *>(gSetupSteps.allocate(point, n, sizeof(T)));
}
int setupCreate(SetupPoint point, int (*step)(void));

#endif
