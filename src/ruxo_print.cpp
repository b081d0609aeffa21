// Message and system-exclusive printing.
#include "ruxo_internal.h"

#include <cstdarg>
#include <cstring>

// Message line formats by message length: name, address, the data bytes the
// length includes, time. The time always ends in column 41.
static const char *const gMsgFormatStrings[4] = {
    nullptr,
    "%16s: %3hd         %12ld\n",
    "%16s: %3hd %3hd     %12ld\n",
    "%16s: %3hd %3hd %3hd %12ld\n",
};

// The two-byte line of a name one column wider than the name column
// ("mtc quarter frame"): that column comes from the gap before the time, so
// the time still ends in column 41 and no line needs more than 47 bytes.
static const char kWideNameFormat[] = "%17s: %3hd %3hd    %12ld\n";
static const size_t kNameColumns = 16;

// Put at the start of every dump line that goes to a stream.
static const char gMsgPrintIndent[] = "        | ";

// Name shown for a status byte below 0x80, which no type table covers.
static const char kDataName[] = "<data>";

// A print function of fprintf's shape: destination, format, values.
typedef int (*PrintFunction)(void *destination, const char *format, ...);

static int StreamPrint(void *destination, const char *format, ...)
{
    va_list values;
    va_start(values, format);
    int count = vfprintf(static_cast<FILE *>(destination), format, values);
    va_end(values);
    return count;
}

static int BufferPrint(void *destination, const char *format, ...)
{
    va_list values;
    va_start(values, format);
    int count = vsprintf(static_cast<char *>(destination), format, values);
    va_end(values);
    return count;
}

// Moves a buffer position forward by width when advancing.
static void Advance(void *&destination, int advance, int width)
{
    if (advance)
        destination = static_cast<char *>(destination) + width;
}

static void PrintSysexDataAux(PrintFunction print, void *destination, const char *data,
                              unsigned int count, unsigned int remaining, int advance,
                              const char *indent)
{
    int offset = 0;
    unsigned int left = count;
    unsigned int p = 0;

    while (left > 0) {
        unsigned int lineStart = p;
        if (indent)
            print(destination, indent);
        print(destination, "%06d:  ", offset);
        Advance(destination, advance, 9);

        unsigned int i = 0;
        for (; p < count && i < 16; p++, i++) {
            bool odd = i & 1;
            print(destination, odd ? "%02x " : "%02x", (unsigned char)data[p]);
            Advance(destination, advance, odd ? 3 : 2);
        }
        for (unsigned int k = 3 * (16 - i) - (16 - i) / 2 + 2; k > 0; k--) {
            print(destination, " ");
            Advance(destination, advance, 1);
        }

        p = lineStart;
        unsigned int j = 0;
        for (; p < count && j < 16; p++, j++) {
            unsigned char c = (unsigned char)data[p];
            print(destination, "%c", (c >= 0x20 && c <= 0x7E) ? c : '.');
            Advance(destination, advance, 1);
        }
        print(destination, "\n");
        Advance(destination, advance, 1);

        left -= j;
        offset += 16;
    }

    if (remaining != 0) {
        if (indent)
            print(destination, indent);
        // Unsigned: a count of 2^31 or more must not print as a negative
        // number, one character longer than the buffer size allows for.
        print(destination, "         [... (%u Bytes remaining)]\n", remaining);
    }
}

// One message line with the values that the length includes.
static int PrintMessageLine(PrintFunction print, void *destination, int length,
                            const char *name, short address, short data1, short data2,
                            long when)
{
    const char *format = gMsgFormatStrings[length];
    if (length == 2 && strlen(name) > kNameColumns)
        format = kWideNameFormat;
    if (length == 1)
        return print(destination, format, name, address, when);
    if (length == 2)
        return print(destination, format, name, address, data1, when);
    return print(destination, format, name, address, data1, data2, when);
}

extern "C" {

int ruxoPrintMessage_3c(FILE *stream, char *buffer, unsigned short ioinfo, unsigned char status,
                        unsigned char data1, unsigned char data2, unsigned int time)
{
    const char *name;
    int length;
    if (status >= 0xF0) {
        name = gSystemMessageTypes[status & 0x0F];
        length = gSystemMessageLengths[status & 0x0F];
    } else if (status >= 0x80) {
        name = gChannelMessageTypes[(status >> 4) - 8];
        length = gChannelMessageLengths[(status >> 4) - 8];
    } else {
        name = kDataName;
        length = 3;
    }

    // Address and data bytes print as signed 16-bit, the time as signed 32-bit.
    short address = short(ioinfo);
    long when = long(int32_t(time));
    int result = 0;
    if (FILE *out = ruxoResolveStream(stream))
        result = PrintMessageLine(StreamPrint, out, length, name, address, data1, data2, when);
    if (buffer)
        result = PrintMessageLine(BufferPrint, buffer, length, name, address, data1, data2, when);
    return result;
}

int ruxoPrintMessage_el(FILE *stream, char *buffer, unsigned int word, unsigned int time)
{
    elMessage m = elDecode(word);
    return ruxoPrintMessage_3c(stream, buffer, m.address, m.status, m.data1, m.data2, time);
}

void ruxoPrintSysexData(FILE *stream, char *buffer, unsigned int maxLines, const void *data,
                        unsigned int length)
{
    // 64-bit so that a huge line limit cannot wrap into a count beyond the data.
    uint64_t count = length;
    if (maxLines != 0 && 16 * uint64_t(maxLines) < length)
        count = 16 * (uint64_t(maxLines) - 1);
    unsigned int remaining = length - unsigned(count);
    const char *bytes = static_cast<const char *>(data);

    if (FILE *out = ruxoResolveStream(stream))
        PrintSysexDataAux(StreamPrint, out, bytes, unsigned(count), remaining, 0,
                          gMsgPrintIndent);
    if (buffer)
        PrintSysexDataAux(BufferPrint, buffer, bytes, unsigned(count), remaining, 1, nullptr);
}

} // extern "C"
