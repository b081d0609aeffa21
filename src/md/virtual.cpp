// The built-in virtual MIDI system.
#include "md.h"
#include "ruxo_vmidi.h"

extern "C" {
int vmidiReset(void) { return -1; }
int vmidiClear(void) { return -1; }
int vmidiAddInterface(const char *) { return -1; }
int vmidiRemoveInterface(const char *) { return -1; }
int vmidiSetLoopback(const char *, int) { return -1; }
int vmidiInject(const char *, const unsigned char *, int, unsigned long long) { return -1; }
int vmidiTakeSent(const char *, vmidiRecord *, int) { return 0; }
int vmidiFail(const char *, int, int, long long, int) { return -1; }
unsigned long long vmidiNow(void) { return 0; }
}
