// Waiting for input: a descriptor for the application's own poll loop and a
// blocking wait, both over the driver's epoll descriptor.
#include "driver.h"
#include "ruxo_internal.h"

extern "C" {

int ruxoGetInputDescriptor(void)
{
    static const char *self = "ruxoGetInputDescriptor";
    int fd = ruxoIsOpen() ? driverInputDescriptor() : -1;
    if (fd < 0)
        return Error("%s: MIDI Environment not initialized\n", self);
    return fd;
}

int ruxoWaitForInput(int timeoutMs)
{
    static const char *self = "ruxoWaitForInput";
    if (!ruxoIsOpen() || driverInputDescriptor() < 0)
        return Error("%s: MIDI Environment not initialized\n", self);
    if (timeoutMs < -1) {
        Error("%s: timeout of %d ms is out of range (-1 or more)\n", self, timeoutMs);
        return ruxoIllegalValue;
    }
    return driverWaitForInput(timeoutMs);
}

}
