// The interface table and the connection tables.
#include "environment.h"

void UpdateExistingConnections(interface **, const char *) {}
extern "C" {
int ruxoUpdateSystemInfo(void) { return ruxoErr; }
int ruxoConnect(unsigned short, const char *, int) { return ruxoErr; }
}
