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
// ruxoNoErr when the MIDI system took the event (or it has nowhere to go),
// driverNoRoom when the system has no room for it now (the caller keeps it
// and tries again), ruxoErr after a message when it can never pass.
const int driverNoRoom = 1;
int driverSendEvent(MIDIEvent *event);
// Makes every output port drop what it holds and has not delivered, note
// offs excepted.
void driverDropUndelivered(void);
int driverAcquireMessages(int *start, int *count, int form);

// Nanoseconds in one millisecond of library time.
const unsigned long long kNsPerMs = 1000000ULL;

// Platform time of library time 0, in nanoseconds.
unsigned long long driverOrigin(void);
// Stamp of library time 'time' on the ports' time line (ns after the
// origin): the moment nearest to now that has that library time.
unsigned long long driverStampOf(unsigned int time);
// Library time of a platform time.
unsigned int driverLibraryTime(unsigned long long platformNs);

#endif
