// smf.h -- a small reader of Standard MIDI Files (formats 0 and 1) for the
// command-line tools. It reads a whole file, checks every length against the
// bytes that are there, and gives the events of all tracks merged in time
// order with their times in microseconds. It never reads outside the file's
// bytes; a file it cannot read gives a message instead of events.
#ifndef RUXO_TOOLS_SMF_H
#define RUXO_TOOLS_SMF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum SmfKind : unsigned char {
    kSmfChannel,   // a channel message: status 0x80-0xEF, data1, data2
    kSmfSysex,     // system exclusive: data holds F0 ... (F7), divided packets joined
    kSmfEscape,    // an F7 escape: data holds the raw bytes to send
    kSmfMeta       // a meta event: status holds its type, data its bytes
};

struct SmfEvent {
    uint64_t tick;          // absolute time in ticks
    uint64_t micros;        // absolute time in microseconds after the tempo map
    unsigned short track;   // index of the track chunk it came from
    SmfKind kind;
    unsigned char status;   // channel status byte, or the meta type
    unsigned char data1;
    unsigned char data2;
    uint32_t offset;        // sysex: start of its bytes in SmfFile::sysex; escape, meta:
                            // start of its bytes in SmfFile::bytes
    uint32_t length;        // ... and their count
};

// Where the events of one track chunk lie.
struct SmfTrack {
    uint32_t begin;         // first byte of the chunk's body in SmfFile::bytes
    uint32_t end;           // one past its last byte
    uint32_t sysex;         // where the track's joined sysex begin in SmfFile::sysex
};

// A file read and checked. Events are not stored: they are read from the
// file's bytes again, in time order, through an SmfCursor, so that a large
// file costs little more than its own size.
struct SmfFile {
    int format = 0;                    // 0 or 1
    int tracks = 0;                    // number of track chunks read
    int division = 0;                  // the header's division word as stored
    std::vector<unsigned char> bytes;  // the whole file
    std::vector<unsigned char> sysex;  // every sysex joined from its packets, F0 first,
                                       // each behind its 4-byte length, track by track
    std::vector<SmfTrack> chunks;      // one per track, in file order
    size_t eventCount = 0;             // events of all tracks
    uint64_t lengthMicros = 0;         // time of the last event (end of track included)
};

// One track being read event by event.
struct SmfTrackCursor {
    const unsigned char *bytes;   // the whole file
    size_t pos;                   // next byte to read
    size_t end;                   // one past the chunk's last byte
    int index;                    // track number
    uint64_t tick;                // time of the last event read
    unsigned char running;        // running status
    bool sysexOpen;               // a sysex of several packets has not ended yet
    bool endOfTrack;              // the end-of-track event has been read
    bool done;                    // no event left: next holds none
    uint32_t sysex;               // the track's next joined sysex in SmfFile::sysex
    SmfEvent next;                // the track's next event, while not done
};

// The events of all tracks, merged: ordered by time, then track, then file order.
struct SmfCursor {
    std::vector<SmfTrackCursor> tracks;
    std::vector<int> heap;     // tracks with an event left, earliest first
    uint64_t tempo = 0;        // microseconds per quarter (per second for SMPTE)
    uint64_t ticksPerUnit = 0;
    uint64_t lastTick = 0;     // tick and time of the last tempo change
    uint64_t lastMicros = 0;
    bool tooLong = false;      // an event lay beyond the 32-bit millisecond clock
};

// Largest file the reader accepts.
constexpr size_t SMF_MAX_FILE_SIZE = 64u * 1024 * 1024;

// Parses size bytes at bytes. On success fills file and returns true; on
// failure returns false and sets error to a one-line description (without
// the file name) such as "truncated: track 1 declares 40 bytes, 12 remain".
bool smfParse(const unsigned char *bytes, size_t size, SmfFile &file, std::string &error);

// Reads and parses the file at path. Messages name the path:
// "PATH: cannot open: No such file or directory", "PATH: not a Standard MIDI File ...".
bool smfRead(const char *path, SmfFile &file, std::string &error);

// A complete MIDI message inside raw bytes: its first byte and its length.
struct SmfMessage {
    uint32_t offset;
    uint32_t length;
};

// The length of the short message that status begins (1 to 3 bytes), or 0
// when status begins none: data bytes, 0xF0 (sysex), 0xF7 and the undefined
// 0xF4, 0xF5, 0xF9, 0xFD.
int smfMessageLength(unsigned char status);

// A walk through count raw bytes (the data of an escape event), message by
// message. The first F7 at or after a sysex start is sought once and kept
// for the starts after it, so the walk takes one pass over the bytes.
struct SmfMessageCursor {
    const unsigned char *bytes = nullptr;
    uint32_t count = 0;
    uint32_t pos = 0;             // the next byte to look at
    bool endSought = false;       // whether sysexEnd is known
    uint32_t sysexEnd = 0;        // the first F7 at or after the last start sought from; count: none
};

void smfStartMessages(const unsigned char *bytes, uint32_t count, SmfMessageCursor &cursor);

// The next complete message from the cursor on: a short message, or a sysex
// from F0 to its F7. Bytes that begin no complete message are skipped one
// by one and added to skipped. False when none is left.
bool smfNextMessage(SmfMessageCursor &cursor, SmfMessage &message, size_t &skipped);

// Splits count raw bytes into all the complete messages they hold, as
// smfNextMessage finds them; returns the number of bytes skipped.
size_t smfSplitMessages(const unsigned char *bytes, uint32_t count,
                        std::vector<SmfMessage> &messages);

// Starts reading the events of a file that smfParse or smfRead accepted.
void smfStart(const SmfFile &file, SmfCursor &cursor);

// The next event in time order; false after the last.
bool smfNext(const SmfFile &file, SmfCursor &cursor, SmfEvent &event);

// The bytes of a sysex, escape or meta event.
inline const unsigned char *smfEventData(const SmfFile &file, const SmfEvent &event)
{
    return (event.kind == kSmfSysex ? file.sysex.data() : file.bytes.data()) + event.offset;
}

#endif // RUXO_TOOLS_SMF_H
