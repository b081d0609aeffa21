// Environment API: the interface table and connections, the environment's
// queries, check and report, and the panic.
#include "driver.h"
#include "environment.h"
#include "ruxo_internal.h"
#include "schedule.h"

extern "C" {

// Also without an environment: the table is built all the same.
int ruxoUpdateSystemInfo(void) { return envUpdateSystemInfo(); }

int ruxoConnect(unsigned short connection, const char *name, int direction)
{
    if (ruxoRefuseUnlessOpenHere("ruxoConnect") != ruxoNoErr)
        return ruxoErr;
    return envConnect(connection, name, direction);
}

int ruxoPublishConnection(unsigned short connection, int direction, const char *portName)
{
    if (ruxoRefuseUnlessOpenHere("ruxoPublishConnection") != ruxoNoErr)
        return ruxoErr;
    return envPublishConnection(connection, direction, portName);
}

// ruxoErr without a message on a closed library.
int ruxoGetEnvironmentInfo(ruxoEnvInfo *requests, unsigned int count)
{
    if (!ruxoIsOpen())
        return ruxoErr;
    return envGetInfo(requests, count);
}

int ruxoCheckEnvironment(void) { return envCheck(); }

int ruxoPrintEnvironment(FILE *stream, int level)
{
    stream = ruxoResolveStream(stream);
    if (!stream)
        return ruxoNoErr;
    return envPrint(stream, level);
}

void ruxoAllNotesOff(void)
{
    if (ruxoRefuseUnlessOpenHere("ruxoAllNotesOff") == ruxoNoErr)
        envAllNotesOff();
}

// Flushes output, then input, then sends the panic.
void ruxoHush(void)
{
    if (ruxoRefuseUnlessOpenHere("ruxoHush") != ruxoNoErr)
        return;
    queueFlush();
    (void)driverFlushInput();
    envAllNotesOff();
}

} // extern "C"
