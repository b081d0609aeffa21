// Declarations shared by every source of the library: the event record,
// its two message forms, library times and the interface record.
#ifndef RUXO_COMMON_H
#define RUXO_COMMON_H

#include "ruxo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// --- Short messages in MIDIEvent.bytes: status in bits 24-31, data 1 in
// bits 16-23, data 2 in bits 8-15, bits 0-7 zero. Composed and decomposed
// arithmetically, independent of byte order.
inline uint32_t eventShortWord(unsigned char status, unsigned char data1, unsigned char data2)
{
    return (uint32_t(status) << 24) | (uint32_t(data1) << 16) | (uint32_t(data2) << 8);
}
inline void eventSetShort(MIDIEvent &event, unsigned char status, unsigned char data1,
                          unsigned char data2)
{
    event.bytes = eventShortWord(status, data1, data2);
}
// The field read as one 32-bit number.
inline uint32_t eventWord(const MIDIEvent &event) { return uint32_t(event.bytes); }
inline unsigned char eventStatus(const MIDIEvent &event) { return (eventWord(event) >> 24) & 0xFF; }
inline unsigned char eventData1(const MIDIEvent &event) { return (eventWord(event) >> 16) & 0xFF; }
inline unsigned char eventData2(const MIDIEvent &event) { return (eventWord(event) >> 8) & 0xFF; }
inline void eventSetStatus(MIDIEvent &event, unsigned char status)
{
    event.bytes = (eventWord(event) & 0x00FFFFFFu) | (uint32_t(status) << 24);
}

// --- Library times: unsigned 32-bit milliseconds that wrap. Two times are
// compared by their signed distance, so an order holds across the wrap for
// times within 2^31 - 1 ms of each other.
inline int32_t libraryTimeDistance(unsigned int from, unsigned int to)
{
    return int32_t(uint32_t(to - from));
}
inline bool libraryTimeBefore(unsigned int a, unsigned int b)
{
    return libraryTimeDistance(b, a) < 0;
}

// --- Counter address of an outgoing system-exclusive record.
inline int *eventCounter(const MIDIEvent &event) { return reinterpret_cast<int *>(event.bytes); }
inline void eventSetCounter(MIDIEvent &event, int *counter)
{
    event.bytes = reinterpret_cast<uintptr_t>(counter);
}

// --- Length rule: the length of a short message from its status byte.
inline int eventLengthOfStatus(unsigned char status)
{
    if (status < 0xF0)
        return ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 2 : 3;
    if (status == 0xF2)
        return 3;
    if (status == 0xF1 || status == 0xF3)   // MTC quarter frame, song select
        return 2;
    return 1;
}

// --- The el form: one 32-bit word.
// Channel message: lChan in bits 18-31, type in 14-17, data 1 in 7-13, data 2 in 0-6.
// System message: route in bits 22-31, status low nibble in 18-21, 0xF in 14-17.
inline uint32_t elEncode(unsigned short address, unsigned char status, unsigned char data1,
                         unsigned char data2)
{
    uint32_t low = ((uint32_t(data1) & 0x7F) << 7) | (uint32_t(data2) & 0x7F);
    if (status >= 0xF0)
        return ((uint32_t(address) & 0x3FF) << 22) | ((uint32_t(status) & 0x0F) << 18) |
               (0xFu << 14) | low;
    return ((uint32_t(address) & 0x3FFF) << 18) | ((uint32_t(status) >> 4) << 14) | low;
}
// Largest logical channel and route that an el word holds.
const unsigned short kElMaxLChannel = 0x3FFF;
const unsigned short kElMaxRoute = 0x3FF;

struct elMessage {
    unsigned short address;   // logical channel or route
    unsigned char status;
    unsigned char data1;
    unsigned char data2;
};
inline elMessage elDecode(uint32_t word)
{
    elMessage m;
    unsigned type = (word >> 14) & 0xF;
    if (type < 0xF) {
        m.status = (unsigned char)(type << 4);
        m.address = (unsigned short)(word >> 18);
    } else {
        m.status = (unsigned char)(0xF0 | ((word >> 18) & 0xF));
        m.address = (unsigned short)(word >> 22);
    }
    m.data1 = (word >> 7) & 0x7F;
    m.data2 = word & 0x7F;
    return m;
}

// --- One MIDI interface of the system: its name and the directions it
// serves (1 input, 2 output, 3 both). The ports opened on it are the
// driver's. It begins with the public record (ruxoInterfaceRecord).
struct interface {
    char name[ruxoInterfaceNameSize];
    int direction;
};

static_assert(offsetof(interface, name) == offsetof(ruxoInterfaceRecord, name) &&
                  offsetof(interface, direction) == offsetof(ruxoInterfaceRecord, direction),
              "an interface record begins with the public record");

// The first of count records named name that serves direction (-2: any
// direction), or null.
inline interface *interfaceNamed(interface *records, int count, const char *name, int direction)
{
    for (int i = 0; i < count; i++) {
        interface *record = &records[i];
        if (std::strcmp(record->name, name) == 0 &&
            (direction == -2 || (record->direction & direction) != 0))
            return record;
    }
    return nullptr;
}

#endif
