// The port driver and input acquisition over the platform MIDI layer.
#include "driver.h"

int driverOpen(void) { return ruxoErr; }
int driverClose(void) { return ruxoNoErr; }
int driverNrOfInterfaces(void) { return ruxoErr; }
int driverGetInterfaceInfo(const int, char **, int *) { return ruxoNoSuchInterface; }
int driverConnect(const unsigned short, const char *, const int) { return ruxoErr; }
int driverFlushInput(void) { return ruxoNoErr; }
int driverSendEvent(MIDIEvent *) { return ruxoErr; }
int driverAcquireMessages(int *, int *, int) { return ruxoErr; }
extern "C" int ruxoUseMIDISystem(const char *) { return ruxoErr; }
