// Output API: write functions, fan-out through the translators into the queue.
//
// A write builds one MIDIEvent on the stack, walks the translation of its
// address and inserts one copy per (connection, MIDI channel) result into the
// output queue. Nothing is allocated per message. Each write call holds the
// write lock from its checks to its last copy, so writes of two threads
// never share the translators' cursors and a close waits for them. Every
// write is due at a library microsecond: a millisecond call passes the start
// of its millisecond.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "ruxo_internal.h"
#include "schedule.h"

static int ReportClosing(const char *self)
{
    return Error("%s: the library is closing; no more output is taken\n", self);
}

// ruxoErr with a message while the library is not open: the maps and the
// queue do not exist then; and once a close has begun on another thread.
// ruxoErr as well once the MIDI system's server has gone away: nothing
// written could leave.
static int RefuseWhileClosed(const char *self)
{
    if (ruxoRefuseInForkedChild(self) != ruxoNoErr)
        return ruxoErr;
    if (ruxoRefuseUnlessOpen(self) != ruxoNoErr)
        return ruxoErr;
    if (queueRefusesWrites())
        return ReportClosing(self);
    return driverCheckServer();
}

// Inserts one copy, waiting while the queue is full. Refused once the
// process exits; a wait for a slot ends with an error when a close begins.
static int InsertCopy(const char *self, MIDIEvent &event, unsigned long long timeUs)
{
    for (;;) {
        int q = queueInsertEventAt(&event, timeUs);
        if (q == ruxoNoErr)
            return ruxoNoErr;
        if (q == ruxoErr)
            return Error("%s: the process is exiting; no more output is taken\n", self);
        if (q != ruxoQueueFull)
            return Error("%s: queueInsertEvent returned unknown result code %d\n", self, q);
        if (queueCapacity() == 0)
            return Error("%s: the output queue has no slots (opened with queueSize 0)\n", self);
        int wait = queueWaitForSlot();
        if (wait == queueClosing)
            return ReportClosing(self);
        if (wait != ruxoNoErr)
            return Error("%s (shouldn't): no scheduler frees a slot of the full output queue\n",
                         self);
    }
}

// The writer's name goes into the warning about a connection without an
// output interface.
static int SendMessageAux(const char *writer, int result, MIDIEvent &event,
                          unsigned long long timeUs)
{
    static const char *self = "SendMessageAux";
    switch (result) {
    case ruxoMoreMappings:
    case ruxoNoMoreMappings:
        break;
    case ruxoNoMappings:
    case ruxoUndefinedFlag:
    case ruxoOutOfBounds:
        return ruxoErr;   // the translator has printed its message
    default:
        return Error("%s: output resolution returned unknown result code %d\n", self, result);
    }
    envWarnIfOutputGoesNowhere(writer, event.ioinfo);
    queueCountSysexCopy(event, +1);
    if (InsertCopy(self, event, timeUs) == ruxoNoErr)
        return ruxoNoErr;
    queueCountSysexCopy(event, -1);   // the copy never entered the queue
    return ruxoErr;
}

static int WriteMessage(const char *self, MIDIEvent &event, unsigned long long timeUs)
{
    driverSetEventTime(event, timeUs);
    const unsigned short key = event.ioinfo;
    unsigned int flag = ruxoGetFirst;
    int r;
    if (event.sysex || eventStatus(event) >= 0xF0) {
        do {
            r = envRoute2Conn(key, &event.ioinfo, flag);
            if (SendMessageAux(self, r, event, timeUs) != ruxoNoErr)
                return ruxoErr;
            flag = ruxoGetNext;
        } while (r == ruxoMoreMappings);
        return ruxoNoErr;
    }
    const unsigned char type = eventStatus(event) & 0xF0;
    do {
        unsigned short chan = 0;
        r = envLChan2ConnChan(key, &event.ioinfo, &chan, flag);
        eventSetStatus(event, type | (chan & 0x0F));
        if (SendMessageAux(self, r, event, timeUs) != ruxoNoErr)
            return ruxoErr;
        flag = ruxoGetNext;
    } while (r == ruxoMoreMappings);
    return ruxoNoErr;
}

// ruxoNoErr when the short message would be valid MIDI on the wire: a
// status byte that starts a short message (not a data byte, and neither F0
// nor F7, which frame system exclusive), and data bytes below 0x80 for as
// many as the status's length carries. Otherwise ruxoErr with a message
// naming the byte. Every short write checks here before anything is queued.
static int CheckShortMessage(const char *self, unsigned char status, unsigned char data1,
                             unsigned char data2)
{
    if (status < 0x80)
        return Error("%s: status byte 0x%02X is not a MIDI status\n", self, status);
    if (status == 0xF0 || status == 0xF7)
        return Error("%s: status byte 0x%02X is not a short message; system exclusive goes "
                     "through ruxoWriteSysex\n", self, status);
    const unsigned char data[2] = {data1, data2};
    for (int k = 0; k + 1 < eventLengthOfStatus(status); k++)
        if (data[k] >= 0x80)
            return Error("%s: data byte 0x%02X (data %d of status 0x%02X) is not MIDI data "
                         "(0x00 to 0x7F)\n", self, data[k], k + 1, status);
    return ruxoNoErr;
}

// ruxoNoErr when the bytes would be one valid system-exclusive message on
// the wire: data given, beginning with F0 and ending with F7, and no longer
// than the MIDI system takes in one message. Otherwise ruxoErr with a
// message naming the byte or the length. Every sysex write checks here.
static int CheckSysex(const char *self, int length, const void *data)
{
    if (!data)
        return Error("%s: no data (null pointer)\n", self);
    if (length < 0)
        return Error("%s: negative length %d\n", self, length);
    if (length == 0)
        return Error("%s: length 0; a system-exclusive message holds at least F0 and F7\n",
                     self);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (bytes[0] != 0xF0)
        return Error("%s: system-exclusive data begin with 0x%02X, not 0xF0\n", self, bytes[0]);
    if (bytes[length - 1] != 0xF7)
        return Error("%s: system-exclusive data end with 0x%02X, not 0xF7\n", self,
                     bytes[length - 1]);
    int largest = driverLargestMessage();
    if (largest > 0 && length > largest)
        return Error("%s: %d bytes are more than the %d bytes one message may hold on the %s "
                     "MIDI system\n", self, length, largest, driverSystemName());
    return ruxoNoErr;
}

// A short message: a channel message to a logical channel or a system
// message to a route.
static int WriteShortMessage(const char *self, unsigned short ioinfo, unsigned char status,
                             unsigned char data1, unsigned char data2,
                             unsigned long long timeUs)
{
    if (CheckShortMessage(self, status, data1, data2) != ruxoNoErr)
        return ruxoErr;
    MIDIEvent event = {};
    eventSetShort(event, status, data1, data2);
    event.ioinfo = ioinfo;
    event.length = eventLengthOfStatus(status);
    return WriteMessage(self, event, timeUs);
}

static int WriteShortWord(const char *self, unsigned int word, unsigned long long timeUs)
{
    elMessage m = elDecode(word);
    return WriteShortMessage(self, m.address, m.status, m.data1, m.data2, timeUs);
}

// The write calls, run under the write lock; self names the public call.
static int Write3c(const char *self, unsigned short ioinfo, unsigned char status,
                   unsigned char data1, unsigned char data2, unsigned long long timeUs)
{
    if (RefuseWhileClosed(self) != ruxoNoErr)
        return ruxoErr;
    return WriteShortMessage(self, ioinfo, status, data1, data2, timeUs);
}

static int WriteEl(const char *self, unsigned int word, unsigned long long timeUs)
{
    if (RefuseWhileClosed(self) != ruxoNoErr)
        return ruxoErr;
    return WriteShortWord(self, word, timeUs);
}

static int WriteSysex(const char *self, unsigned short route, int length, const void *data,
                      unsigned long long timeUs, int *counter)
{
    if (RefuseWhileClosed(self) != ruxoNoErr)
        return ruxoErr;
    if (CheckSysex(self, length, data) != ruxoNoErr)
        return ruxoErr;
    MIDIEvent event = {};
    eventSetCounter(event, counter);
    event.ioinfo = route;
    event.sysex = const_cast<void *>(data);
    event.length = length;
    return WriteMessage(self, event, timeUs);
}

// Times are compared by their signed distance: a note off more than 2^63 - 1
// us after its note on would come before it.
static const unsigned long long kLongestDurationUs = 0x7FFFFFFFFFFFFFFFull;

// The note off is due durationUs after the note on, on the microsecond line,
// so it never leaves first, whatever the durations and times of the
// millisecond calls (their off's millisecond is time + duration modulo 2^32).
static int WriteNote3c(const char *self, unsigned short lChan, unsigned char key,
                       unsigned char velocity, unsigned char offVelocity,
                       unsigned long long onUs, unsigned long long durationUs)
{
    if (RefuseWhileClosed(self) != ruxoNoErr)
        return ruxoErr;
    // Both halves are checked first: a note on is never left without its
    // note off.
    if (CheckShortMessage(self, 0x90, key, velocity) != ruxoNoErr ||
        CheckShortMessage(self, 0x80, key, offVelocity) != ruxoNoErr)
        return ruxoErr;
    if (durationUs > kLongestDurationUs)
        return Error("%s: duration of %llu us is out of range (0 to %llu)\n", self, durationUs,
                     kLongestDurationUs);
    if (WriteShortMessage(self, lChan, 0x90, key, velocity, onUs) != ruxoNoErr)
        return ruxoErr;
    if (WriteShortMessage(self, lChan, 0x80, key, offVelocity, onUs + durationUs) != ruxoNoErr)
        return ruxoErr;
    return ruxoNoErr;
}

static int WriteNoteEl(unsigned int word, unsigned char offVelocity, unsigned int duration,
                       unsigned int time)
{
    static const char *self = "ruxoWriteNote_el";
    if (RefuseWhileClosed(self) != ruxoNoErr)
        return ruxoErr;
    const unsigned long long onUs = driverTimeUsOf(time);
    if (WriteShortWord(self, word, onUs) != ruxoNoErr)
        return ruxoErr;
    unsigned int off = (word & 0xFFFE3F80u) | (offVelocity & 0x7Fu);
    if (WriteShortWord(self, off, onUs + duration * kUsPerMs) != ruxoNoErr)
        return ruxoErr;
    return ruxoNoErr;
}

// Runs one write call holding the write lock.
template <typename... Args> static int UnderWriteLock(int (*write)(Args...), Args... args)
{
    ruxoLockWrites();
    int r = write(args...);
    ruxoUnlockWrites();
    return r;
}

extern "C" {

int ruxoWriteMessage_3c(unsigned short ioinfo, unsigned char status, unsigned char data1,
                        unsigned char data2, unsigned int time)
{
    return UnderWriteLock(Write3c, "ruxoWriteMessage_3c", ioinfo, status, data1, data2,
                          driverTimeUsOf(time));
}

int ruxoWriteMessageUs_3c(unsigned short ioinfo, unsigned char status, unsigned char data1,
                          unsigned char data2, unsigned long long timeUs)
{
    return UnderWriteLock(Write3c, "ruxoWriteMessageUs_3c", ioinfo, status, data1, data2,
                          timeUs);
}

int ruxoWriteMessage_el(unsigned int word, unsigned int time)
{
    return UnderWriteLock(WriteEl, "ruxoWriteMessage_el", word, driverTimeUsOf(time));
}

int ruxoWriteMessageUs_el(unsigned int word, unsigned long long timeUs)
{
    return UnderWriteLock(WriteEl, "ruxoWriteMessageUs_el", word, timeUs);
}

int ruxoWriteSysex(unsigned short route, int length, const void *data, unsigned int time,
                   int *counter)
{
    return UnderWriteLock(WriteSysex, "ruxoWriteSysex", route, length, data,
                          driverTimeUsOf(time), counter);
}

int ruxoWriteSysexUs(unsigned short route, int length, const void *data,
                     unsigned long long timeUs, int *counter)
{
    return UnderWriteLock(WriteSysex, "ruxoWriteSysexUs", route, length, data, timeUs, counter);
}

int ruxoWriteNote_3c(unsigned short lChan, unsigned char key, unsigned char velocity,
                     unsigned char offVelocity, unsigned int duration, unsigned int time)
{
    return UnderWriteLock(WriteNote3c, "ruxoWriteNote_3c", lChan, key, velocity, offVelocity,
                          driverTimeUsOf(time), duration * kUsPerMs);
}

int ruxoWriteNoteUs_3c(unsigned short lChan, unsigned char key, unsigned char velocity,
                       unsigned char offVelocity, unsigned long long durationUs,
                       unsigned long long timeUs)
{
    return UnderWriteLock(WriteNote3c, "ruxoWriteNoteUs_3c", lChan, key, velocity, offVelocity,
                          timeUs, durationUs);
}

int ruxoWriteNote_el(unsigned int word, unsigned char offVelocity, unsigned int duration,
                     unsigned int time)
{
    return UnderWriteLock(WriteNoteEl, word, offVelocity, duration, time);
}

void ruxoFlushOutput(void)
{
    if (ruxoRefuseUnlessOpenHere("ruxoFlushOutput") == ruxoNoErr)
        queueFlush();
}

}
