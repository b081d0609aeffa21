// Library frame: result codes and their texts, logging, version, client
// name, the message tables and PrintMIDIEvent.
#include "ruxo_internal.h"

#include <cstdarg>
#include <cstring>
#include <vector>

// Release 1.3.0: major in bits 24-31, minor in bits 16-23.
static const uint32_t gRuxoVersion = 0x01030000;

extern "C" {

const char *const gChannelMessageTypes[7] = {
    "Note Off", "Note On", "Key Pressure", "Control Change",
    "Program Change", "Channel Pressure", "Pitch Bend",
};
const int gChannelMessageLengths[7] = {3, 3, 3, 3, 2, 2, 3};

const char *const gSystemMessageTypes[16] = {
    "system exclusive", "mtc quarter frame", "song position", "song select",
    "<undefined>", "<undefined>", "tune request", "eox",
    "timing clock", "<undefined>", "start", "continue",
    "stop", "<undefined>", "active sensing", "system reset",
};
const int gSystemMessageLengths[16] = {1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

char ruxoClientName[32] = "Ruxo";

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

unsigned int ruxoVersion(void) { return gRuxoVersion; }

} // extern "C"

// Writes prefix and formatted message into buffer (size bytes, terminated).
// Returns the length of the whole text, as vsnprintf: size or more when it
// did not fit; -1 when the format fails.
static int FormatLine(char *buffer, std::size_t size, const char *prefix, const char *format,
                      va_list arguments)
{
    const std::size_t prefixLength = strlen(prefix);
    memcpy(buffer, prefix, prefixLength);
    int messageLength = vsnprintf(buffer + prefixLength, size - prefixLength, format, arguments);
    return messageLength < 0 ? -1 : int(prefixLength) + messageLength;
}

// Writes a formatted line of length bytes to the standard error stream in
// one call, with a line end where the message has none, and flushes it.
// The buffer has room for that line end.
static void WriteLine(char *line, int length)
{
    if (line[length - 1] != '\n')
        line[length++] = '\n';
    fwrite(line, 1, std::size_t(length), stderr);
    fflush(stderr);
}

// One diagnostic as one write, so that the lines of the application and of
// the scheduler thread never run into each other. A message too long for
// the line buffer is formatted again on the heap.
static void LogMessage(const char *prefix, const char *format, va_list arguments)
{
    char line[1024];
    va_list again;
    va_copy(again, arguments);
    int length = FormatLine(line, sizeof line - 1, prefix, format, arguments);
    if (length >= 0 && length < int(sizeof line) - 1) {
        WriteLine(line, length);
    } else if (length >= 0) {
        std::vector<char> longLine(std::size_t(length) + 2);
        FormatLine(longLine.data(), std::size_t(length) + 1, prefix, format, again);
        WriteLine(longLine.data(), length);
    }
    va_end(again);
}

int Error(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessage("Error: ", format, arguments);
    va_end(arguments);
    return ruxoErr;
}

int Warn(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessage("Warning: ", format, arguments);
    va_end(arguments);
    return ruxoNoErr;
}

int PrintMIDIEvent(MIDIEvent &event, FILE *stream)
{
    return fprintf(stream, "bytes[]: 0x%08X  ioinfo: %d  time: %d  sysex: %p  length: %d\n",
                   eventWord(event), int(event.ioinfo), int32_t(event.time), event.sysex,
                   event.length);
}

FILE *ruxoResolveStream(FILE *stream)
{
    switch (reinterpret_cast<uintptr_t>(stream)) {
    case 0: return nullptr;
    case 1: return stdout;
    case 2: return stderr;
    }
    return stream;
}
