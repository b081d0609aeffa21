// Waiting for input: a descriptor for the application's own poll loop and a
// blocking wait, both over the driver's epoll descriptor.
#include "driver.h"
#include "logging.h"
#include "ruxo_internal.h"

// The driver's descriptor while the library is open, else -1. The
// environment outlives the driver after the exit handler, and the driver's
// descriptor goes with it.
static int OpenInputDescriptor(void) { return ruxoIsOpen() ? driverInputDescriptor() : -1; }

extern "C" {

int ruxoGetInputDescriptor(void)
{
    int fd = OpenInputDescriptor();
    return fd >= 0 ? fd : ruxoReportClosed("ruxoGetInputDescriptor");
}

int ruxoWaitForInput(int timeoutMs)
{
    static const char *self = "ruxoWaitForInput";
    if (OpenInputDescriptor() < 0)
        return ruxoReportClosed(self);
    if (timeoutMs < -1) {
        Error("%s: timeout of %d ms is out of range (-1 or more)\n", self, timeoutMs);
        return ruxoIllegalValue;
    }
    return driverWaitForInput(timeoutMs);
}

}
