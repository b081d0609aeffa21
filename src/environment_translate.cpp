// Translation between logical channels, routes, MIDI channels and
// connections, and the input ring.
#include "environment.h"

extern "C" {
MIDIEvent gInputQueue[1024] = {};
}

int envRoute2Conn(const unsigned short, unsigned short *, unsigned int) { return ruxoNoMappings; }
int envConn2Route(const unsigned short, unsigned short *, unsigned int) { return ruxoNoMappings; }
int envLChan2ConnChan(const unsigned short, unsigned short *, unsigned short *, unsigned int)
{ return ruxoNoMappings; }
int envConnChan2LChan(const unsigned short, const unsigned short, unsigned short *, unsigned int)
{ return ruxoNoMappings; }
int envCheckTranslation(const int) { return -1; }
void envQueueInput(MIDIEvent &, const int, int *, int *) {}
