// smf_write.h -- writing Standard MIDI Files (formats 0 and 1) for the
// command-line tools.
#ifndef RUXO_TOOLS_SMF_WRITE_H
#define RUXO_TOOLS_SMF_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

// One complete MIDI message at its tick: a short message (status and its
// data bytes), system exclusive (F0 ... F7) or another system message.
struct SmfOutEvent {
    uint64_t tick;
    std::vector<unsigned char> bytes;
};

struct SmfOutTrack {
    std::string name;                 // written as a track name when not empty
    std::vector<SmfOutEvent> events;  // in tick order
};

// The bytes of a file. Format 0 merges every track into one, in tick order
// (equal ticks in track order); format 1 writes a tempo track and then each
// track. Channel messages are written as they are (no running status), system
// exclusive as an F0 event, other system messages as F7 escapes. The tempo
// is given in microseconds per quarter note.
std::vector<unsigned char> smfEncode(int format, int division, uint32_t tempo,
                                     const std::vector<SmfOutTrack> &tracks);

// Writes the file; false with error set to "PATH: cannot write: REASON".
bool smfWrite(const char *path, const std::vector<unsigned char> &bytes, std::string &error);

// Finds out whether the file can be written, before there is anything to
// write, leaving a file that is there as it is: false with error set as
// smfWrite sets it. Where there was none, an empty file is made and created
// set, so that the caller can remove it should nothing be written after all.
bool smfCheckWritable(const char *path, bool &created, std::string &error);

#endif // RUXO_TOOLS_SMF_WRITE_H
