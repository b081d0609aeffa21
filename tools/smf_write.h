// smf_write.h -- writing Standard MIDI Files (formats 0 and 1) for the
// command-line tools, event by event as they are recorded.
#ifndef RUXO_TOOLS_SMF_WRITE_H
#define RUXO_TOOLS_SMF_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

// One track as it is written: its chunk starts at chunkStart of fd, its
// events end at eventsEnd, and End of Track follows there.
struct SmfStreamTrack {
    int fd = -1;
    uint64_t chunkStart = 0;
    uint64_t eventsEnd = 0;
    uint64_t lastTick = 0;
};

// A file written as it is recorded, into a new file next to the target that
// replaces the target only when it is finished: a file that is there stays
// as it was until then. After every event the new file holds a complete
// file (End of Track and the track's length written), so that when the disk
// fills the events that fit are kept. In format 1 the first track is written
// into the file itself, the others into spool files beside it, appended at
// the end; room for them is reserved in the file as they grow, where the
// file system can reserve room.
struct SmfStream {
    std::string path;                    // the target
    std::string partial;                 // the new file, while it is written
    int format = 0;
    std::vector<SmfStreamTrack> tracks;  // track 0 in the new file, the others spooled
    uint64_t spooled = 0;                // bytes in the spool files
    bool reserving = false;              // room for the spools is reserved
    bool stopped = false;                // a write failed: nothing more is written
    unsigned tracksWritten = 0;          // chunks in the file that smfStreamFinish left
    std::string error;                   // "PATH: cannot write: REASON"
};

// Starts the new file: format 0 (one track, which holds the tempo and its
// name) or 1 (a tempo track, then a track per name, named after it). The
// tempo is given in microseconds per quarter note. False with error set when
// it cannot be made; nothing is left then.
bool smfStreamOpen(SmfStream &stream, const char *path, int format, int division,
                   uint32_t tempo, const std::vector<std::string> &trackNames);

// Writes one complete MIDI message at its tick (ticks do not go back: an
// earlier one is written at the latest tick) into the track: a short message
// (status and its data bytes), system exclusive (F0 ... F7) or another
// system message (an F7 escape, as is a sysex without its F7). False when it did not fit or the stream has
// stopped: error is set and the file ends with the message before.
bool smfStreamAppend(SmfStream &stream, size_t track, uint64_t tick,
                     const std::vector<unsigned char> &message);

// Appends the spooled tracks and puts the new file in the target's place.
// False with error set when a track did not fit (the file then holds the
// tracks before it) or the file could not be put in place (it is kept under
// its own name, which error gives).
bool smfStreamFinish(SmfStream &stream);

// Removes the new file and the spools: nothing is recorded after all.
void smfStreamDiscard(SmfStream &stream);

#endif // RUXO_TOOLS_SMF_WRITE_H
