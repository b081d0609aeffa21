// Library frame: result codes and their texts, logging, version, client
// name, the message tables and PrintMIDIEvent.
#include "ruxo_internal.h"

#include <cstdarg>

extern "C" {
const char *const gChannelMessageTypes[7] = {};
const int gChannelMessageLengths[7] = {};
const char *const gSystemMessageTypes[16] = {};
const int gSystemMessageLengths[16] = {};
char ruxoClientName[32] = "Ruxo";
const char *ruxoGetErrorString(int) { return ""; }
unsigned int ruxoVersion(void) { return 0; }
}

int Error(const char *, ...) { return ruxoErr; }
int Warn(const char *, ...) { return ruxoNoErr; }
int PrintMIDIEvent(MIDIEvent &, FILE *) { return 0; }
FILE *ruxoResolveStream(FILE *stream) { return stream; }
