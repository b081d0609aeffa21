// recorder.h -- what ruxo-record keeps: the messages of each read, one track
// per input interface, on a tick grid of its own. Built on the public header
// and the Standard MIDI File writer.
#ifndef RUXO_TOOLS_RECORDER_H
#define RUXO_TOOLS_RECORDER_H

#include "smf_write.h"

#include <cstdint>
#include <string>
#include <vector>

struct Recorder {
    std::vector<SmfOutTrack> tracks;   // track k: the interface of connection k
    uint32_t origin = 0;               // library time of tick 0
    int division = 480;                // ticks per quarter note
    double bpm = 120;
    unsigned long long count = 0;      // messages recorded
    uint32_t lastTime = 0;             // library time of the latest message
};

// A recorder for the interfaces attached to connections 0, 1, ... in the
// tools' maps (logical channel 16k + c and route k for connection k).
void recorderStart(Recorder &recorder, const std::vector<std::string> &interfaces,
                   uint32_t origin, int division, double bpm);

// Takes messages 0 to count - 1 of the last ruxoReadMessages_3c, at most
// limit more in all (0: no limit); the number taken.
int recorderTake(Recorder &recorder, int count, unsigned long long limit);

// The tick of a library time: its distance from the origin (0 before it) on
// the recorder's grid, rounded to the nearest tick.
uint64_t recorderTick(const Recorder &recorder, uint32_t time);
// The same for a time in library microseconds.
uint64_t recorderTickUs(const Recorder &recorder, unsigned long long timeUs);

// The file: format 0 (one track) or 1 (a tempo track, then a track per
// interface, named after it).
std::vector<unsigned char> recorderFile(const Recorder &recorder, int format);

#endif // RUXO_TOOLS_RECORDER_H
