// A tempo file through ruxo-play, judged against the frames jack_midi_dump
// heard.
//
//   bench_play_tempo write FILE [notes]    a format 0 file, 480 ppq, 133 bpm
//   bench_play_tempo judge DUMP [notes] [rate]
//
// The file's notes start at seeded ticks (gaps of 1 to 240 ticks, so that
// most fall between frames); each lasts 10 ticks. "judge" reads the output
// of `jack_midi_dump -a` (absolute frames) and puts the k-th note on heard
// against the exact frame of the k-th note's tick at the file's tempo: the
// error of each, after the one offset common to all (the median) is taken
// away. Run by bench/run-play-tempo.sh.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const unsigned kDivision = 480;
const unsigned kUsPerQuarter = 451128;   // 133 bpm, as a file holds it
const unsigned char kKey = 60;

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
        track.insert(track.end(), {0x90, kKey, 100});
        PutVarLen(track, 10);
        track.insert(track.end(), {0x80, kKey, 0});
        now = tick + 10;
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

// Frames of the note ons of the key in jack_midi_dump -a output.
std::vector<double> HeardFrames(const char *path)
{
    std::ifstream in(path);
    std::vector<double> frames;
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long frame;
        unsigned status, key, velocity;
        if (std::sscanf(line.c_str(), "%llu: %x %x %x", &frame, &status, &key, &velocity) == 4 &&
            (status & 0xF0) == 0x90 && key == kKey && velocity > 0)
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

int Judge(const char *path, int notes, double rate)
{
    std::vector<unsigned> ticks = NoteTicks(notes);
    std::vector<double> heard = HeardFrames(path);
    if (heard.size() != ticks.size()) {
        std::fprintf(stderr, "bench_play_tempo: heard %zu of %zu notes\n", heard.size(), ticks.size());
        return 1;
    }
    const double framesPerTick = (double)kUsPerQuarter / kDivision * rate / 1e6;
    std::vector<double> exact;
    for (unsigned tick : ticks)
        exact.push_back(tick * framesPerTick);
    std::printf("%zu notes at 480 ppq, 133 bpm (%.4f frames per tick at %.0f Hz)\n", ticks.size(),
                framesPerTick, rate);
    ReportErrors("offset taken away", heard, exact, 1.0);
    // The server's frames may run at a rate of their own against the system
    // clock that the player times by: the least-squares rate of the frames
    // heard against the exact ones, and the errors after it.
    double me = 0, mh = 0, sxy = 0, sxx = 0;
    for (size_t k = 0; k < exact.size(); k++)
        me += exact[k] / (double)exact.size(), mh += heard[k] / (double)exact.size();
    for (size_t k = 0; k < exact.size(); k++)
        sxy += (exact[k] - me) * (heard[k] - mh), sxx += (exact[k] - me) * (exact[k] - me);
    const double slope = sxx > 0 ? sxy / sxx : 1.0;
    std::printf("  the server's frames against the system clock: %.1f ppm\n", (slope - 1.0) * 1e6);
    ReportErrors("offset and rate taken away", heard, exact, slope);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int notes = argc > 3 ? std::atoi(argv[3]) : 300;
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0 && notes > 0)
        return Write(argv[2], notes);
    if (argc >= 3 && std::strcmp(argv[1], "judge") == 0 && notes > 0)
        return Judge(argv[2], notes, argc > 4 ? std::atof(argv[4]) : 48000);
    std::fprintf(stderr, "usage: bench_play_tempo write FILE [notes] | judge DUMP [notes] [rate]\n");
    return 1;
}
