// Forwards the md functions to the selected MIDI system.
#include "md.h"

int mdSelectSystem(const char *) { return -1; }
const char *mdSystemName(void) { return "virtual"; }
int mdInit(void) { return -1; }
const char *mdGetName(int) { return nullptr; }
MDhandle mdRegister(const char *) { return nullptr; }
int mdUnRegister(MDhandle) { return -1; }
MDport mdOpenInPort(const char *) { return nullptr; }
MDport mdOpenOutPort(const char *) { return nullptr; }
int mdClosePort(MDport) { return -1; }
int mdSetStampMode(MDport, int) { return 0; }
int mdGetFd(MDport) { return -1; }
int mdSend(MDport, MDevent *, int) { return -1; }
int mdReceive(MDport, MDevent *, int) { return -1; }
int mdSetOrigin(MDport, unsigned long long) { return -1; }
void mdReleaseReceived(void) {}
unsigned long long mdNow(void) { return 0; }
