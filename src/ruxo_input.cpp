// Input API: reads into the ring and fetches by position.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "ruxo_internal.h"

int gInputQueueStart = 0;
int gInputQueueNrOfMessages = 0;

// Form of the last read (0 3c, 1 el). The sysex test depends on it: in an el
// word the top byte holds address bits, so a status test there would take a
// message of logical channel 15360 or route 960 for system exclusive.
static int gInputQueueForm = 0;

static int ReadMessages(const int form)
{
    if (ruxoRefuseInForkedChild(form == 0 ? "ruxoReadMessages_3c" : "ruxoReadMessages_el") !=
        ruxoNoErr)
        return ruxoErr;
    gInputQueueForm = form;
    if (driverAcquireMessages(&gInputQueueStart, &gInputQueueNrOfMessages, form) != 0)
        return ruxoErr;
    return gInputQueueNrOfMessages;
}

// The ring entry at a position of the last read's window, or null when the
// position lies outside it.
static const MIDIEvent *EntryAtPosition(const unsigned int index)
{
    if (gInputQueueNrOfMessages <= 0 || index >= unsigned(gInputQueueNrOfMessages))
        return nullptr;
    return &gInputQueue[(unsigned(gInputQueueStart) + index) % kInputQueueSize];
}

// 3c entry: status 0xF0 in bits 24-31. el entry: type 0xF with status low
// nibble 0 in bits 14-21.
static bool IsSysexEntry(const MIDIEvent &entry)
{
    const uint32_t word = eventWord(entry);
    if (gInputQueueForm == 0)
        return (word >> 24) == 0xF0;
    return ((word >> 14) & 0xFF) == 0x0F;
}

extern "C" {

int ruxoReadMessages_3c(void) { return ReadMessages(0); }

int ruxoReadMessages_el(void) { return ReadMessages(1); }

int ruxoInputMessage_3c(unsigned int index, unsigned short *ioinfo, unsigned char *status,
                        unsigned char *data1, unsigned char *data2, unsigned int *time)
{
    const MIDIEvent *entry = EntryAtPosition(index);
    if (!entry)
        return ruxoOutOfBounds;
    *ioinfo = entry->ioinfo;
    *status = eventStatus(*entry);
    *data1 = eventData1(*entry);
    *data2 = eventData2(*entry);
    *time = entry->time;
    return ruxoNoErr;
}

int ruxoInputMessage_el(unsigned int index, unsigned int *word, unsigned int *time)
{
    const MIDIEvent *entry = EntryAtPosition(index);
    if (!entry)
        return ruxoOutOfBounds;
    *word = eventWord(*entry);
    *time = entry->time;
    return ruxoNoErr;
}

int ruxoInputTimeUs(unsigned int index, unsigned long long *timeUs)
{
    const MIDIEvent *entry = EntryAtPosition(index);
    if (!entry)
        return ruxoOutOfBounds;
    *timeUs = driverTimeUsOf(entry->time) + entry->microsecond;
    return ruxoNoErr;
}

int ruxoInputSysex(unsigned int index, void **data, int *length)
{
    const MIDIEvent *entry = EntryAtPosition(index);
    if (!entry)
        return ruxoOutOfBounds;
    if (IsSysexEntry(*entry)) {
        *data = entry->sysex;
        *length = entry->length;
        return ruxoNoErr;
    }
    Warn("ruxoInputSysex: message at index %d is not a System Exclusive message\n", int(index));
    *data = nullptr;
    *length = 0;
    return ruxoErr;
}

void ruxoFlushInput(void)
{
    if (ruxoRefuseUnlessOpenHere("ruxoFlushInput") == ruxoNoErr)
        (void)driverFlushInput();
}

}
