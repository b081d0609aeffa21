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
// ruxoNoErr while the MIDI system works; ruxoErr once its server went away,
// after a report of the loss the first time.
int driverCheckServer(void);
// The most bytes one message may hold on the MIDI system; 0 for no limit.
int driverLargestMessage(void);
// Name of the MIDI system in use ("virtual", "jack").
const char *driverSystemName(void);

// Nanoseconds in one millisecond of library time.
const unsigned long long kNsPerMs = 1000000ULL;

// Platform time of library time 0, in nanoseconds.
unsigned long long driverOrigin(void);
// Library time of a platform time.
unsigned int driverLibraryTime(unsigned long long platformNs);

#endif
