// The port driver, the time base and input acquisition: the only part of the
// library that talks to the platform MIDI layer (src/md).
#ifndef RUXO_DRIVER_H
#define RUXO_DRIVER_H

#include "common.h"

int driverOpen(void);
int driverClose(void);
int driverNrOfInterfaces(void);
int driverGetInterfaceInfo(const int index, char **name, int *direction);
int driverConnect(const unsigned short conn, const char *name, const int direction);
int driverFlushInput(void);
int driverSendEvent(MIDIEvent *event);
int driverAcquireMessages(int *start, int *count, int form);

// Waiting for input (driver_wait.cpp): the epoll descriptor over the open
// input ports and the MIDI system's change notice, from driverOpen to
// driverClose.
int driverOpenInputWait(void);
void driverCloseInputWait(void);
int driverWatchInput(int fd);
void driverUnwatchInput(int fd);
// The descriptor, or -1 while the driver is closed.
int driverInputDescriptor(void);
// 1 input waits, 0 timeout or interrupted, ruxoEnvChanged, ruxoErr.
int driverWaitForInput(int timeoutMs);

// Nanoseconds in one millisecond of library time.
const unsigned long long kNsPerMs = 1000000ULL;

// Platform time of library time 0, in nanoseconds.
unsigned long long driverOrigin(void);
// Library time of a platform time.
unsigned int driverLibraryTime(unsigned long long platformNs);

#endif
