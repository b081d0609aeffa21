// The spread of a thru's latency through JACK: the thru example at once and
// with --fixed, against the same notes.
//
//   bench_thru_fixed THRU-PROGRAM [notes] [fixed-ms]
//
// A peer client plays a note at a random frame of a cycle two periods ahead,
// every four periods, to the thru's input; the thru plays it an octave up to
// the peer's input, which records the frame of each arrival. Reported for
// each mode: arrival - played frame, p50 / min / max and the spread (max -
// min), and the server's xruns. fixed-ms defaults to two periods and 5 ms.
#include "jack_peer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kPeerName = "thru-peer";

// Note k: a key of 36-59 and a velocity of 1-127 that number it.
void NoteOf(int k, unsigned char bytes[3])
{
    bytes[0] = 0x90;
    bytes[1] = (unsigned char)(36 + k % 24);
    bytes[2] = (unsigned char)(1 + (k / 24) % 127);
}

int NumberOf(const Bytes &b)
{
    return (b[1] - 12 - 36) + 24 * (b[2] - 1);
}

// Plays the notes through the thru; the latency of each that came back, in
// frames.
std::vector<double> Latencies(Peer &peer, int notes)
{
    const jack_nframes_t period = jack_get_buffer_size(peer.client);
    std::mt19937 rng(21);
    std::vector<unsigned long long> played;
    PeerTakeEvents(peer);
    for (int k = 0; k < notes; k++) {
        unsigned char bytes[3];
        NoteOf(k, bytes);
        unsigned long long frame = jack_last_frame_time(peer.client) + 2 * period + rng() % period;
        PeerQueue(peer, frame, bytes, 3);
        played.push_back(frame);
        std::this_thread::sleep_for(std::chrono::microseconds(
            4 * (unsigned long long)period * 1000000 / jack_get_sample_rate(peer.client)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> latencies;
    for (const FrameEvent &e : PeerTakeEvents(peer)) {
        if (e.bytes.size() != 3 || (e.bytes[0] & 0xF0) != 0x90 || e.bytes[1] < 48)
            continue;
        int k = NumberOf(e.bytes);
        if (k >= 0 && k < notes)
            latencies.push_back((double)e.frame - (double)played[(size_t)k]);
    }
    return latencies;
}

void Report(const char *mode, std::vector<double> latencies, int notes, int xruns)
{
    if (latencies.empty()) {
        std::printf("  %-18s none of %d came back; xruns %d\n", mode, notes, xruns);
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies[latencies.size() / 2];
    const size_t near = (size_t)std::count_if(latencies.begin(), latencies.end(),
                                              [&](double l) { return l >= p50 - 1 && l <= p50 + 1; });
    std::printf("  %-8s %zu of %d back: arrival - played p50 %.0f  p1 %.0f  p99 %.0f  min %.0f  "
                "max %.0f frames, spread %.0f frames, within 1 frame of p50 %zu; xruns %d\n",
                mode, latencies.size(), notes, p50, latencies[latencies.size() / 100],
                latencies[latencies.size() * 99 / 100], latencies.front(), latencies.back(),
                latencies.back() - latencies.front(), near, xruns);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_thru_fixed THRU-PROGRAM [notes] [fixed-ms]\n");
        return 1;
    }
    const int notes = argc > 2 ? std::atoi(argv[2]) : 300;
    Peer *peer = PeerOpen(kPeerName);
    if (!peer || notes < 1) {
        std::fprintf(stderr, "bench_thru_fixed: no JACK server\n");
        return 1;
    }
    const unsigned rate = jack_get_sample_rate(peer->client);
    const unsigned period = jack_get_buffer_size(peer->client);
    const double fixedMs = argc > 3 ? std::atof(argv[3]) : 2000.0 * period / rate + 5;
    std::printf("JACK at %u Hz, period %u frames; --fixed %.3f ms = %.1f frames\n", rate, period,
                fixedMs, fixedMs * rate / 1000);
    const std::string from = std::string(kPeerName) + ":out", to = std::string(kPeerName) + ":in";
    for (bool fixed : {false, true}) {
        std::vector<std::string> args = {argv[1]};
        if (fixed)
            args.insert(args.end(), {"--fixed", std::to_string(fixedMs)});
        args.insert(args.end(), {"jack", from, to, "600"});
        Child thru = Spawn(args, TempPath("thru"));
        if (!OutputShows(thru, "", 0) || thru.pid <= 0 ||
            !WaitFor([&] { return ConnectionsOf(*peer, true).size() == 1 &&
                                  ConnectionsOf(*peer, false).size() == 1; }, 10)) {
            std::fprintf(stderr, "bench_thru_fixed: the thru did not connect\n%s",
                         ReadFile(thru.output).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int before = peer->xruns.load();
        std::vector<double> latencies = Latencies(*peer, notes);
        Report(fixed ? "--fixed" : "at once", latencies, notes, peer->xruns.load() - before);
        Stop(thru, SIGINT);
    }
    PeerClose(peer);
    return 0;
}
