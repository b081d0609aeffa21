// Waiting for input: a descriptor for the application's own poll loop and a
// blocking wait, both over the driver's epoll descriptor. The wait may come
// from another thread than the one that opens and closes: it reads only the
// driver's descriptor, never the environment.
#include "driver.h"
#include "logging.h"
#include "ruxo_internal.h"

extern "C" {

// The descriptor exists from driverOpen to driverClose; after the exit
// handler the driver, and its descriptor, are gone. In a forked child it
// is the parent's.
int ruxoGetInputDescriptor(void)
{
    static const char *self = "ruxoGetInputDescriptor";
    if (ruxoRefuseInForkedChild(self) != ruxoNoErr)
        return ruxoErr;
    int fd = driverInputDescriptor();
    return fd >= 0 ? fd : ruxoReportClosed(self);
}

int ruxoWaitForInput(int timeoutMs)
{
    static const char *self = "ruxoWaitForInput";
    if (ruxoRefuseInForkedChild(self) != ruxoNoErr)
        return ruxoErr;
    if (driverInputDescriptor() < 0)
        return ruxoReportClosed(self);
    if (timeoutMs < -1) {
        Error("%s: timeout of %d ms is out of range (-1 or more)\n", self, timeoutMs);
        return ruxoIllegalValue;
    }
    return driverWaitForInput(timeoutMs);
}

}
