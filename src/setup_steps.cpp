// The plain setup steps.
#include "setup_steps.h"

#include <cstdint>
#include <cstring>
#include <new>

// One byte at least, so that null always means a failure.
void *setupAllocate(SetupPoint, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    size_t bytes = count * size;
    void *block = ::operator new(bytes > 0 ? bytes : 1, std::nothrow);
    if (block)
        memset(block, 0, bytes);
    return block;
}

void setupRelease(void *block) { ::operator delete(block); }

int setupCreate(SetupPoint, int (*step)(void)) { return step(); }

SetupSteps gSetupSteps = {setupAllocate, setupCreate};
