// recorder.h -- what ruxo-record keeps: the messages of each read, one track
// per input interface, on a tick grid of its own, written to the file as
// they come. Built on the public header and the Standard MIDI File writer.
#ifndef RUXO_TOOLS_RECORDER_H
#define RUXO_TOOLS_RECORDER_H

#include "smf_write.h"

#include <cstdint>
#include <string>
#include <vector>

// A message taken from a read and not yet written.
struct RecordedMessage {
    size_t track;                      // the interface of connection track
    uint32_t time;                     // library time of its arrival
    unsigned long long timeUs;         // the same in library microseconds
    std::vector<unsigned char> bytes;
};

struct Recorder {
    std::vector<std::string> interfaces;   // track k: the interface of connection k
    std::vector<RecordedMessage> taken;    // taken, not yet written
    uint32_t origin = 0;               // library time of tick 0
    unsigned long long originUs = 0;   // the same in library microseconds
    int division = 480;                // ticks per quarter note
    double bpm = 120;
    unsigned long long count = 0;      // messages written
    uint32_t lastTime = 0;             // library time of the latest message written
};

// A recorder for the interfaces attached to connections 0, 1, ... in the
// tools' maps (logical channel 16k + c and route k for connection k), tick
// 0 at the millisecond of library microsecond originUs.
void recorderStart(Recorder &recorder, const std::vector<std::string> &interfaces,
                   unsigned long long originUs, int division, double bpm);
// Moves tick 0 to the millisecond of library microsecond originUs.
void recorderSetOrigin(Recorder &recorder, unsigned long long originUs);

// Starts the file (smfStreamOpen): format 0 (one track) or 1 (a tempo track,
// then a track per interface, named after it).
bool recorderOpenFile(const Recorder &recorder, const char *path, int format, SmfStream &stream);

// Takes messages 0 to count - 1 of the last ruxoReadMessages_3c, at most
// limit in all with those written (0: no limit); the number taken.
int recorderTake(Recorder &recorder, int count, unsigned long long limit);

// Writes what was taken to the file. False when the file stopped (the disk
// is full): what was taken and did not fit is dropped.
bool recorderWrite(Recorder &recorder, SmfStream &stream);

// The tick of a library time: its distance from the origin (0 before it) on
// the recorder's grid, rounded to the nearest tick.
uint64_t recorderTick(const Recorder &recorder, uint32_t time);
// The same for a time in library microseconds.
uint64_t recorderTickUs(const Recorder &recorder, unsigned long long timeUs);

#endif // RUXO_TOOLS_RECORDER_H
