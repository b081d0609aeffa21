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
// xruns during the run (counted by a peer client). A loop not heard is
// counted, and the interval across it judged less the loops missed. Side by
// side in the same run, the peer client, linked with the source too, stamps
// each note by the server's own mapping of its frame to time, as a bare JACK
// client does; and the starts the server gives its cycles are put against
// the straight line through them (least squares), the wander of the server's
// mapping. Run by bench/run-input-stamps.sh, which starts the server and the
// source.
#include "fit.h"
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

// Intervals between consecutive stamps (us) and their report.
void ReportIntervals(const char *who, const std::vector<double> &stampsUs, double loopUs)
{
    // A loop not heard makes an interval of several loops: it counts as
    // missed, and the interval is judged less the loops missed.
    std::vector<double> intervals;
    long missed = 0;
    for (size_t k = 1; k < stampsUs.size(); k++) {
        double d = stampsUs[k] - stampsUs[k - 1];
        long loops = std::max(1l, std::lround(d / loopUs));
        missed += loops - 1;
        intervals.push_back(d - (double)(loops - 1) * loopUs);
    }
    if (intervals.size() < 2) {
        std::printf("%s: only %zu loops heard\n", who, stampsUs.size());
        return;
    }
    auto [low, high] = std::minmax_element(intervals.begin(), intervals.end());
    double farthest = 0;
    for (double d : intervals)
        farthest = std::max(farthest, std::fabs(d - loopUs));
    std::printf("%s: intervals %zu: min %.0f us, max %.0f us, spread %.0f us, farthest from the loop "
                "%.1f us; loops not heard %ld\n",
                who, intervals.size(), *low, *high, *high - *low, farthest, missed);
}

// The bare client's stamps: the server's mapping of each note on's frame.
std::vector<double> PeerLoopStamps(Peer &peer)
{
    std::vector<double> stamps;
    for (const FrameEvent &e : PeerTakeEvents(peer))
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[1] == 60 && e.bytes[2] > 0)
            stamps.push_back((double)e.ns / 1000.0);
    return stamps;
}

// The largest distance (us) of the cycle starts the server gave in the run
// from the least-squares line of start against frame.
double ServerLineWanderUs(const Peer &peer)
{
    size_t kept = PeerCyclesKept(peer);
    if (kept < 3)
        return 0;
    std::vector<double> frames, us;
    for (size_t k = 0; k < kept; k++) {
        frames.push_back((double)(PeerCycleKept(peer, k).frame - PeerCycleKept(peer, 0).frame));
        us.push_back((double)(PeerCycleKept(peer, k).start - PeerCycleKept(peer, 0).start));
    }
    const FittedLine line = LeastSquaresLine(frames, us, 0.0);
    double worst = 0;
    for (size_t k = 0; k < kept; k++)
        worst = std::max(worst, std::fabs(us[k] - line.At(frames[k])));
    return worst;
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
    room.events = 1 << 12;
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
    if (jack_connect(peer->client, source, PeerPortName(*peer, true).c_str()) != 0) {
        std::fprintf(stderr, "bench_input_stamps: the peer could not read %s\n", source);
        return 1;
    }
    PeerTakeEvents(*peer);
    PeerRestartCycles(*peer);
    int xrunsBefore = peer->xruns.load();
    std::vector<unsigned long long> stamps = LoopStamps(seconds);
    int xruns = peer->xruns.load() - xrunsBefore;
    std::vector<double> bare = PeerLoopStamps(*peer);
    double wander = ServerLineWanderUs(*peer);
    size_t cycles = PeerCyclesKept(*peer);
    ruxoClose();
    PeerClose(peer);
    if (stamps.size() < 3) {
        std::fprintf(stderr, "bench_input_stamps: only %zu loops heard\n", stamps.size());
        return 1;
    }
    std::printf("JACK at %u Hz, period %u frames; loop %.0f frames = %.3f us; xruns during the run %d\n",
                rate, period, loopFrames, loopUs, xruns);
    ReportIntervals("libruxo", std::vector<double>(stamps.begin(), stamps.end()), loopUs);
    ReportIntervals("bare client, the server's mapping", bare, loopUs);
    std::printf("the server's cycle starts against their straight line: worst %.0f us over %zu cycles\n",
                wander, cycles);
    return 0;
}
