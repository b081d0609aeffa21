// A tempo file played by three players, one after the other on one JACK
// server, judged against the frames jack_midi_dump heard.
//
//   bench_play_tempo write FILE [notes]    a format 0 file, 480 ppq, 133 bpm
//   bench_play_tempo bare PORT [notes]     the same notes by a bare JACK writer
//   bench_play_tempo rtmidi PORT [notes]   the same notes by RtMidi
//   bench_play_tempo judge DUMP [notes] [rate]
//
// The file's notes start at seeded ticks (gaps of 11 to 240 ticks, so that
// most fall between frames); each lasts 10 ticks. ruxo-play plays the file on
// channel 1. The bare writer (bench/bare_writer.h, a client of our own that
// writes each event at the frame of its due moment by the server's mapping
// of the last cycle) plays the same ticks at the same tempo on channel 2;
// RtMidi (its JACK API, which has no timed output) on channel 3, from a
// thread that sleeps until each note's due moment and sends it at once.
// "judge" reads the output of `jack_midi_dump -a` (absolute frames) and, for
// each player, puts the k-th note on heard against the exact frame of the
// k-th note's tick at the file's tempo: the error of each, after the one
// offset common to all (the median) is taken away, and after a
// least-squares rate is taken away too. Run by bench/run-play-tempo.sh.
#include "bare_writer.h"
#include "fit.h"

#ifdef RUXO_BENCH_RTMIDI
#include <RtMidi.h>
#endif
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned kDivision = 480;
const unsigned kUsPerQuarter = 451128;   // 133 bpm, as a file holds it
const unsigned char kKey = 60;
const unsigned char kNoteOn = 0x90, kNoteOff = 0x80;
const unsigned kNoteTicks = 10;

// The players, each on a channel of its own (the file's is the first).
struct Player {
    unsigned char channel;
    const char *name;
};
const Player kRuxo = {0, "libruxo (ruxo-play)"};
const Player kBare = {1, "bare JACK writer"};
const Player kRtMidi = {2, "RtMidi"};

// The players start the notes this long after they are ready.
const unsigned long long kLeadNs = 300000000;

std::vector<unsigned> NoteTicks(int notes)
{
    std::mt19937 rng(133);
    std::vector<unsigned> ticks;
    unsigned at = 0;
    for (int k = 0; k < notes; k++) {
        ticks.push_back(at);
        at += 11 + rng() % 230;
    }
    return ticks;
}

void PutVarLen(std::vector<unsigned char> &out, unsigned value)
{
    unsigned char groups[5];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (count > 1)
        out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void PutBig(std::vector<unsigned char> &out, unsigned value, int bytes)
{
    for (int b = bytes - 1; b >= 0; b--)
        out.push_back((unsigned char)(value >> (8 * b)));
}

int Write(const char *path, int notes)
{
    std::vector<unsigned char> track = {0x00, 0xFF, 0x51, 0x03};
    PutBig(track, kUsPerQuarter, 3);
    unsigned now = 0;
    for (unsigned tick : NoteTicks(notes)) {
        PutVarLen(track, tick - now);
        track.insert(track.end(), {kNoteOn, kKey, 100});
        PutVarLen(track, kNoteTicks);
        track.insert(track.end(), {kNoteOff, kKey, 0});
        now = tick + kNoteTicks;
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<unsigned char> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    PutBig(file, kDivision, 2);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    PutBig(file, (unsigned)track.size(), 4);
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), (std::streamsize)file.size());
    return out ? 0 : 1;
}

// The notes of the file as timed messages on a channel, the first due at
// 'start' (CLOCK_MONOTONIC ns): each note on at its tick, its note off 10
// ticks later, in order of time.
struct TimedMessage {
    unsigned long long due;
    unsigned char bytes[3];
};

std::vector<TimedMessage> NoteMessages(int notes, unsigned char channel, unsigned long long start)
{
    const double nsPerTick = (double)kUsPerQuarter * 1000.0 / kDivision;
    auto dueOf = [&](unsigned tick) { return start + (unsigned long long)std::llround(tick * nsPerTick); };
    std::vector<TimedMessage> messages;
    for (unsigned tick : NoteTicks(notes)) {
        messages.push_back({dueOf(tick), {(unsigned char)(kNoteOn | channel), kKey, 100}});
        messages.push_back({dueOf(tick + kNoteTicks), {(unsigned char)(kNoteOff | channel), kKey, 0}});
    }
    return messages;
}

// The bare writer on a client of its own, its output connected to 'port'.
int PlayBare(const char *port, int notes)
{
    PeerRoom room;
    room.events = 0;
    room.cycles = 16;
    Peer *bare = PeerOpen("tempo-bare", "in", "out", room);
    if (!bare) {
        std::fprintf(stderr, "bench_play_tempo: no JACK server for the bare writer\n");
        return 1;
    }
    if (jack_connect(bare->client, PeerPortName(*bare, false).c_str(), port) != 0) {
        std::fprintf(stderr, "bench_play_tempo: the bare writer cannot reach %s\n", port);
        PeerClose(bare);
        return 1;
    }
    const std::vector<TimedMessage> messages = NoteMessages(notes, kBare.channel, Now() + kLeadNs);
    std::vector<unsigned long long> due;
    for (const TimedMessage &m : messages)
        due.push_back(m.due);
    BareFeed(*bare, due, [&messages](size_t k, unsigned char bytes[3]) {
        std::memcpy(bytes, messages[k].bytes, 3);
    });
    while (PeerQueuedBytes(*bare) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The last cycle's events are on their way once it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t unplayed = bare->unplayed.load();
    std::printf("%s: %d xruns of the server while it played\n", kBare.name, bare->xruns.load());
    PeerClose(bare);
    if (unplayed > 0) {
        std::fprintf(stderr, "bench_play_tempo: the bare writer found no room for %zu events\n", unplayed);
        return 1;
    }
    return 0;
}

#ifdef RUXO_BENCH_RTMIDI
// RtMidi's JACK output: sleeps until each message is due and sends it.
int PlayRtMidi(const char *port, int notes)
{
    try {
        RtMidiOut out(RtMidi::UNIX_JACK, "tempo-rtmidi");
        unsigned int found = 0;
        while (found < out.getPortCount() && out.getPortName(found) != port)
            found++;
        if (found == out.getPortCount()) {
            std::fprintf(stderr, "bench_play_tempo: RtMidi found no port %s\n", port);
            return 1;
        }
        out.openPort(found, "out");
        for (const TimedMessage &m : NoteMessages(notes, kRtMidi.channel, Now() + kLeadNs)) {
            SleepUntil(m.due);
            out.sendMessage(m.bytes, 3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        out.closePort();
    } catch (const RtMidiError &error) {
        std::fprintf(stderr, "bench_play_tempo: RtMidi: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}
#else
// Built without rtmidi: the RtMidi side is left out (status 2).
int PlayRtMidi(const char *, int)
{
    std::printf("RtMidi left out: built without rtmidi\n");
    return 2;
}
#endif

// Frames of the note ons of the key on a channel in jack_midi_dump -a output.
std::vector<double> HeardFrames(const char *path, unsigned char channel)
{
    std::ifstream in(path);
    std::vector<double> frames;
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long frame;
        unsigned status, key, velocity;
        if (std::sscanf(line.c_str(), "%llu: %x %x %x", &frame, &status, &key, &velocity) == 4 &&
            status == (unsigned)(kNoteOn | channel) && key == kKey && velocity > 0)
            frames.push_back((double)frame);
    }
    return frames;
}

// The error of each heard frame against its exact frame stretched by
// 'slope', once the median offset common to all is taken away.
void ReportErrors(const char *what, const std::vector<double> &heard,
                  const std::vector<double> &exact, double slope)
{
    std::vector<double> raw;
    for (size_t k = 0; k < exact.size(); k++)
        raw.push_back(heard[k] - exact[k] * slope);
    std::vector<double> sorted = raw;
    std::sort(sorted.begin(), sorted.end());
    const double offset = sorted[sorted.size() / 2];
    std::vector<double> errors;
    int within = 0;
    for (double r : raw) {
        errors.push_back(std::fabs(r - offset));
        within += errors.back() <= 1.0;
    }
    std::sort(errors.begin(), errors.end());
    std::printf("  %-27s |error| p50 %.2f  p99 %.2f  max %.2f frames; within 1 frame %d of %zu\n",
                what, errors[errors.size() / 2],
                errors[std::min(errors.size() - 1, (size_t)(0.99 * (double)errors.size()))],
                errors.back(), within, errors.size());
}

// The errors of one player's notes against their exact frames: with the
// offset taken away, and with a least-squares rate taken away too.
void JudgePlayer(const std::vector<double> &heard, const std::vector<double> &exact)
{
    ReportErrors("offset taken away", heard, exact, 1.0);
    // The server's frames may run at a rate of their own against the system
    // clock that the player times by: the least-squares rate of the frames
    // heard against the exact ones, and the errors after it.
    const double slope = LeastSquaresLine(exact, heard, 1.0).slope;
    std::printf("  the server's frames against the system clock: %.1f ppm\n", (slope - 1.0) * 1e6);
    ReportErrors("offset and rate taken away", heard, exact, slope);
}

// libruxo's notes must all be there; another player's are judged when any
// were heard (a player left out sends none).
int Judge(const char *path, int notes, double rate)
{
    std::vector<unsigned> ticks = NoteTicks(notes);
    const double framesPerTick = (double)kUsPerQuarter / kDivision * rate / 1e6;
    std::vector<double> exact;
    for (unsigned tick : ticks)
        exact.push_back(tick * framesPerTick);
    std::printf("%zu notes at 480 ppq, 133 bpm (%.4f frames per tick at %.0f Hz)\n", ticks.size(),
                framesPerTick, rate);
    int status = 0;
    for (const Player &player : {kRuxo, kBare, kRtMidi}) {
        std::vector<double> heard = HeardFrames(path, player.channel);
        if (heard.empty() && player.channel != kRuxo.channel)
            continue;
        if (heard.size() != ticks.size()) {
            std::fprintf(stderr, "bench_play_tempo: %s: heard %zu of %zu notes\n", player.name,
                         heard.size(), ticks.size());
            status = 1;
            continue;
        }
        std::printf("%s\n", player.name);
        JudgePlayer(heard, exact);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    int notes = argc > 3 ? std::atoi(argv[3]) : 300;
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0 && notes > 0)
        return Write(argv[2], notes);
    if (argc >= 3 && std::strcmp(argv[1], "judge") == 0 && notes > 0)
        return Judge(argv[2], notes, argc > 4 ? std::atof(argv[4]) : 48000);
    if (argc >= 3 && std::strcmp(argv[1], "bare") == 0 && notes > 0)
        return PlayBare(argv[2], notes);
    if (argc >= 3 && std::strcmp(argv[1], "rtmidi") == 0 && notes > 0)
        return PlayRtMidi(argv[2], notes);
    std::fprintf(stderr, "usage: bench_play_tempo write FILE [notes] | bare PORT [notes] | "
                         "rtmidi PORT [notes] | judge DUMP [notes] [rate]\n");
    return 1;
}
