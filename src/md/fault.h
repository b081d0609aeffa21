// Fault injection for the md layer: a table that wraps the selected MIDI
// system's. While a fault is armed md.cpp forwards through it; an armed call
// fails without reaching the system, every other call passes through.
#ifndef RUXO_MD_FAULT_H
#define RUXO_MD_FAULT_H

#include "md.h"

// After 'skip' further successful calls, the next 'count' calls (negative:
// every call; 0 disarms) of the md function named 'call' return 'result'
// (null for a pointer; mdReleaseReceived releases nothing; mdLostServer
// names a server that went away) and set errno to 'error'. Arming a call again
// replaces its fault. 0, or -1 with EINVAL for an unknown name or a
// negative skip.
int mdFaultArm(const char *call, int skip, int count, long long result, int error);
// Disarms every fault.
void mdFaultClear(void);
// True while some fault is armed.
bool mdFaultArmed(void);

// The wrapping table; it forwards to mdSelectedSystem().
extern const MDsystem mdFaultSystem;
// The system mdSelectSystem chose, unwrapped (md.cpp).
const MDsystem &mdSelectedSystem(void);

#endif
