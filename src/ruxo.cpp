// Library frame: result codes and their texts, version, client name, the
// diagnostic handler, the message tables and PrintMIDIEvent.
#include "logging.h"
#include "ruxo_internal.h"

// Release 1.3.0: major in bits 24-31, minor in bits 16-23.
static const uint32_t gRuxoVersion = 0x01030000;

extern "C" {

// Ordered by the status byte's high nibble, from 0x8: status 0x93 gives 9 - 8 = 1, "Note On". 0xF
// has no entry here.
const char *const gChannelMessageTypes[7] = {
    "Note Off", "Note On", "Key Pressure", "Control Change",
    "Program Change", "Channel Pressure", "Pitch Bend",
};
// Same order as the names above; lengths count the status byte, so a Program Change is 2: status
// and one data byte.
const int gChannelMessageLengths[7] = {3, 3, 3, 3, 2, 2, 3};

// Ordered by the low nibble of a 0xF0 to 0xFF status: 0xF8 gives entry 8, "timing clock".
const char *const gSystemMessageTypes[16] = {
    "system exclusive", "mtc quarter frame", "song position", "song select",
    "<undefined>", "<undefined>", "tune request", "eox",
    "timing clock", "<undefined>", "start", "continue",
    "stop", "<undefined>", "active sensing", "system reset",
};
// Entry 0 does not tell how long a system-exclusive message is; its writer sets the event's length
// itself.
const int gSystemMessageLengths[16] = {1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Holds 31 characters and the terminator; ruxoOpen cuts longer names and puts "Ruxo" back for a
// null one.
char ruxoClientName[32] = "Ruxo";

// Known codes return constant text. Unknown ones share one static buffer, so that text lasts only
// until the next unknown code, and it alone ends in a newline.
const char *ruxoGetErrorString(int code)
{
    // "Unknown result code: -2147483648\n" is the longest text: 33 characters.
    static char buf[34];

    switch (code) {
    case ruxoNoErr: return "ruxoNoErr";
    case ruxoErr: return "ruxoErr";
    case ruxoUndefined: return "ruxoUndefined";
    case ruxoOutOfMemory: return "ruxoOutOfMemory";
    case ruxoOutOfBounds: return "ruxoOutOfBounds";
    case ruxoUndefinedKey: return "ruxoUndefinedKey";
    case ruxoUndefinedFlag: return "ruxoUndefinedFlag";
    case ruxoNullHandle: return "ruxoNullHandle";
    case ruxoIllegalValue: return "ruxoIllegalValue";
    case ruxoMoreMappings: return "ruxoMoreMappings";
    case ruxoNoMoreMappings: return "ruxoNoMoreMappings";
    case ruxoNoMappings: return "ruxoNoMappings";
    case ruxoEnvChanged: return "ruxoEnvChanged";
    case ruxoNoInterfaces: return "ruxoNoInterfaces";
    case ruxoNoSuchInterface: return "ruxoNoSuchInterface";
    case ruxoUnknownSelector: return "ruxoUnknownSelector";
    case ruxoQueueFull: return "ruxoQueueFull";
    case ruxoGetFirst: return "ruxoGetFirst";
    case ruxoGetNext: return "ruxoGetNext";
    }
    snprintf(buf, sizeof buf, "Unknown result code: %d\n", code);
    return buf;
}

// Major is the value >> 24 (1), minor is (value >> 16) & 0xFF (3).
unsigned int ruxoVersion(void) { return gRuxoVersion; }

void ruxoSetDiagnosticHandler(ruxoDiagnosticHandler handler, void *user)
{
    logSetHandler(handler, user);
}

} // extern "C"

int PrintMIDIEvent(MIDIEvent &event, FILE *stream)
{
    // The time is shown signed, so 0xFFFFFFFF prints as -1. For sysex only the pointer is printed,
    // not the bytes. Returns fprintf's result, negative on failure.
    return fprintf(stream, "bytes[]: 0x%08X  ioinfo: %d  time: %d  sysex: %p  length: %d\n",
                   eventWord(event), int(event.ioinfo), int32_t(event.time), event.sysex,
                   event.length);
}

FILE *ruxoResolveStream(FILE *stream)
{
    // Callers may pass the small numbers cast to a pointer, so the value is compared as an integer
    // and never dereferenced. Null tells the caller to print nothing.
    switch (reinterpret_cast<uintptr_t>(stream)) {
    case 0: return nullptr;
    case 1: return stdout;
    case 2: return stderr;
    }
    return stream;
}
