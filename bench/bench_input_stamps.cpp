// Input stamps through JACK: the arrival times (ruxoInputTimeUs) of a source
// that plays a note at exactly the same frame of every loop, against the
// loop's own length.
//
//   bench_input_stamps SOURCE-PORT LOOP-FRAMES [seconds]
//
// The library reads its input connection 0, linked with SOURCE-PORT, every
// 10 ms; each note on of key 60 is one loop. Reported: the intervals between
// consecutive stamps in microseconds, their spread (max - min) and their
// largest distance from LOOP-FRAMES at the server's rate, and the server's
// xruns during the run (counted by a peer client). Run by
// bench/run-input-stamps.sh, which starts the server and the source.
#include "jack_peer.h"
#include "ruxo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Stamps of the note ons of key 60 read in 'seconds'.
std::vector<unsigned long long> LoopStamps(double seconds)
{
    std::vector<unsigned long long> stamps;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int n = ruxoReadMessages_3c();
        for (int i = 0; i < n; i++) {
            unsigned short ioinfo;
            unsigned char status, key, velocity;
            unsigned int ms;
            unsigned long long us;
            if (ruxoInputMessage_3c((unsigned)i, &ioinfo, &status, &key, &velocity, &ms) ==
                    ruxoNoErr &&
                (status & 0xF0) == 0x90 && key == 60 && velocity > 0 &&
                ruxoInputTimeUs((unsigned)i, &us) == ruxoNoErr)
                stamps.push_back(us);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stamps;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_input_stamps SOURCE-PORT LOOP-FRAMES [seconds]\n");
        return 1;
    }
    const char *source = argv[1];
    const double loopFrames = std::atof(argv[2]);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
    PeerRoom room;
    room.events = 0;
    Peer *peer = PeerOpen("stamps-xruns", "in", "out", room);
    if (!peer) {
        std::fprintf(stderr, "bench_input_stamps: no JACK server\n");
        return 1;
    }
    const unsigned rate = jack_get_sample_rate(peer->client), period = jack_get_buffer_size(peer->client);
    const double loopUs = loopFrames * 1e6 / rate;
    if (ruxoUseMIDISystem("jack") != ruxoNoErr || ruxoOpen("ruxo-stamps", 1, 1, 1, 4, 1024) != ruxoNoErr ||
        ruxoAddChanmapMapping(0, 0, 0) != ruxoNoErr || ruxoAddRoutemapMapping(0, 0) != ruxoNoErr ||
        ruxoConnect(0, source, 1) != ruxoNoErr) {
        std::fprintf(stderr, "bench_input_stamps: libruxo could not read %s\n", source);
        return 1;
    }
    int xrunsBefore = peer->xruns.load();
    std::vector<unsigned long long> stamps = LoopStamps(seconds);
    int xruns = peer->xruns.load() - xrunsBefore;
    ruxoClose();
    PeerClose(peer);
    if (stamps.size() < 3) {
        std::fprintf(stderr, "bench_input_stamps: only %zu loops heard\n", stamps.size());
        return 1;
    }
    std::vector<double> intervals;
    for (size_t k = 1; k < stamps.size(); k++)
        intervals.push_back((double)(stamps[k] - stamps[k - 1]));
    auto [low, high] = std::minmax_element(intervals.begin(), intervals.end());
    double farthest = 0;
    for (double d : intervals)
        farthest = std::max(farthest, std::fabs(d - loopUs));
    std::printf("JACK at %u Hz, period %u frames; loop %.0f frames = %.3f us\n",
                rate, period, loopFrames, loopUs);
    std::printf("intervals %zu: min %.0f us, max %.0f us, spread %.0f us, farthest from the loop "
                "%.1f us; xruns during the run %d\n",
                intervals.size(), *low, *high, *high - *low, farthest, xruns);
    return 0;
}
