// Timed output through JACK, libruxo against a sleep-and-send program on
// RtMidi (JACK API) and against a bare JACK writer, in one run against one
// server.
//
//   jack_compare [events] [latency-trials] [load-threads]
//
// One receiving JACK client of ours ("ruxo-receiver:in", the peer of the
// tests) records the absolute frame of every event that reaches it
// (jack_last_frame_time plus the offset in the cycle) and, for every cycle,
// its first frame and its start and length, which turn a due moment into its
// due frame.
//
// The bare writer (bench/bare_writer.h) is a second JACK client of ours whose
// process callback writes each queued event at its absolute frame: the best
// any writer can do. Its events are queued at the frame of their due moment
// by the server's mapping of time to frames of the last cycle, each once it
// is due within a period and 10 ms.
//
// Timed output: the same schedule (events with random gaps of 1 to 20 ms,
// seeded) is written ahead through libruxo and through the bare writer at
// once, and then sent by RtMidi from a loop that sleeps until each due moment
// (clock_nanosleep, absolute). Reported: the error of each event's frame
// against its due frame, and the events more than 1 frame late outside xruns.
//
// Due in 5 ms: events written one at a time, each due 5 ms after its write,
// through all three (RtMidi sleeps the 5 ms and sends).
//
// Live latency: single events sent as due now, at phases spread evenly over
// the cycle (trial k at (k + 1/2) / trials of a period after a cycle's start,
// in shuffled order), from the moment of the call until the moment of the
// frame at which they arrive, and the time of the call itself; each phase is
// sent through libruxo, RtMidi and the bare writer one after the other, so
// that all meet the same state of the machine, and libruxo is compared with
// each of the others phase by phase; idle, and with busy threads (half as many as processors unless
// given).
// The xruns of the server during each figure are counted.
//
// Run by bench/run-jack-compare.sh, which starts a private server.
#include "bare_writer.h"
#include "driver.h"
#include "jack_peer.h"
#include "ruxo.h"

#include <RtMidi.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned long long kNsPerUs = 1000, kNsPerMs = 1000000, kNsPerS = 1000000000;
const char *const kReceiverName = "ruxo-receiver";
const char *const kBareName = "bare-writer";
const size_t kMaxCycles = 1 << 20;
const size_t kMaxEvents = 1 << 18;

// A cycle on the platform clock.
struct Cycle {
    unsigned long long firstFrame;
    unsigned long long start;    // platform ns
    unsigned long long length;   // ns
    unsigned int frames;
};

// The receiver, and every event of three bytes or more it took, in the
// order of arrival.
Peer *gReceiver = nullptr;
std::vector<FrameEvent> gArrivals;

// The bare writer.
Peer *gBare = nullptr;

// Takes what the receiver recorded since the last call; the number of
// arrivals so far.
size_t Arrivals()
{
    for (FrameEvent &e : PeerTakeEvents(*gReceiver))
        if (e.bytes.size() >= 3)
            gArrivals.push_back(std::move(e));
    return gArrivals.size();
}

// The xruns since the last call, for the figure just measured.
int XrunsSince(int &mark)
{
    int now = gReceiver->xruns.load();
    int n = now - mark;
    mark = now;
    return n;
}

bool StartReceiver()
{
    PeerRoom room;
    room.events = kMaxEvents;
    room.cycles = kMaxCycles;
    gReceiver = PeerOpen(kReceiverName, "in", "out", room);
    gArrivals.reserve(kMaxEvents);
    return gReceiver != nullptr;
}

bool StartBareWriter()
{
    PeerRoom room;
    room.events = 0;
    room.cycles = 16;
    gBare = PeerOpen(kBareName, "in", "out", room);
    return gBare && jack_connect(gBare->client, PeerPortName(*gBare, false).c_str(),
                                 (std::string(kReceiverName) + ":in").c_str()) == 0;
}

Cycle OnPlatformClock(const PeerCycle &c)
{
    return {c.frame, PeerPlatformNs(*gReceiver, double(c.start)), (c.next - c.start) * kNsPerUs,
            c.frames};
}

// The cycle in which a platform moment falls (the last that began before it).
Cycle CycleAt(unsigned long long when)
{
    const PeerCycle *c = PeerCycleAtTime(*gReceiver, PeerJackUs(*gReceiver, when));
    return OnPlatformClock(c ? *c : PeerCycleKept(*gReceiver, 0));
}

double FrameOfMoment(unsigned long long when)
{
    Cycle c = CycleAt(when);
    return (double)c.firstFrame + ((double)when - (double)c.start) * c.frames / (double)c.length;
}

unsigned long long MomentOfFrame(unsigned long long frame)
{
    const PeerCycle *found = PeerCycleAtFrame(*gReceiver, frame);
    Cycle c = OnPlatformClock(found ? *found : PeerCycleKept(*gReceiver, 0));
    return c.start + (unsigned long long)((double)(frame - c.firstFrame) * c.length / c.frames);
}

double UsPerFrame() { return 1e6 / jack_get_sample_rate(gReceiver->client); }

// Waits until the receiver holds 'count' arrivals from 'from' on, or until
// 'timeoutNs' has passed.
bool WaitForArrivals(size_t from, size_t count, unsigned long long timeoutNs)
{
    unsigned long long deadline = Now() + timeoutNs;
    while (Arrivals() < from + count) {
        if (Now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t k = std::min(v.size() - 1, (size_t)std::floor(p * (double)v.size()));
    return v[k];
}

void ReportFrames(const char *side, const std::vector<double> &errors)
{
    std::vector<double> absolute;
    for (double e : errors)
        absolute.push_back(std::fabs(e));
    double us = UsPerFrame();
    std::printf("  %-8s events %5zu  |error| frames: p50 %6.1f  p99 %6.1f  max %6.1f   "
                "us: p50 %8.1f  p99 %8.1f  max %8.1f   signed frames: min %6.1f  max %6.1f\n",
                side, errors.size(), Percentile(absolute, 0.5), Percentile(absolute, 0.99),
                Percentile(absolute, 1.0), Percentile(absolute, 0.5) * us,
                Percentile(absolute, 0.99) * us, Percentile(absolute, 1.0) * us,
                Percentile(errors, 0.0), Percentile(errors, 1.0));
}

// One side of the live-latency figure: how it sends an event due now, the
// time from each call to the moment of its arrival frame, the time each
// call itself took, and the events that never arrived.
struct LatencyRun {
    std::function<void()> send;
    std::vector<double> ns, callNs;
    std::vector<double> byTrial;   // ns of each trial in order, NaN for one lost
    int lost = 0;
};

// 'xruns': of the run both sides took part in.
void ReportLatency(const char *side, const char *load, const LatencyRun &run, int xruns)
{
    const std::vector<double> &ns = run.ns, &callNs = run.callNs;
    std::printf("  %-8s %-5s xruns %3d, lost %d (not arrived within 1 s)\n", side, load, xruns,
                run.lost);
    if (ns.empty())
        return;
    double us = UsPerFrame();
    std::printf("  %-8s %-5s trials %4zu  latency us: p50 %8.1f  p99 %8.1f  max %8.1f   "
                "(frames: p50 %6.1f  p99 %6.1f  max %6.1f)\n",
                side, load, ns.size(), Percentile(ns, 0.5) / 1e3, Percentile(ns, 0.99) / 1e3,
                Percentile(ns, 1.0) / 1e3, Percentile(ns, 0.5) / 1e3 / us,
                Percentile(ns, 0.99) / 1e3 / us, Percentile(ns, 1.0) / 1e3 / us);
    if (!callNs.empty())
        std::printf("  %-8s %-5s the call itself     us: p50 %8.1f  p99 %8.1f  max %8.1f\n", side,
                    load, Percentile(callNs, 0.5) / 1e3, Percentile(callNs, 0.99) / 1e3,
                    Percentile(callNs, 1.0) / 1e3);
}

// Message k of a run: a note on whose key and velocity number it, on its
// own channel per side (0 libruxo, 1 RtMidi) so that a straggler of one run
// is never taken for an event of the other.
const unsigned char kRuxoStatus = 0x90, kRtMidiStatus = 0x91;

void MessageOf(int k, unsigned char status, unsigned char bytes[3])
{
    bytes[0] = status;
    bytes[1] = (unsigned char)(k & 0x7F);
    bytes[2] = (unsigned char)(1 + (k >> 7) % 127);
}

// Errors of the arrivals from 'from' on against the due moments, each matched
// by its key and velocity. Events that JACK dropped (in an xrun) are counted
// in 'lost'; an event that arrives twice counts once.
std::vector<double> FrameErrors(size_t from, unsigned char status,
                                const std::vector<unsigned long long> &due, int &lost,
                                std::vector<unsigned long long> *matchedDue = nullptr)
{
    std::vector<double> errors;
    std::vector<bool> seen(due.size(), false);
    for (size_t i = from, to = Arrivals(); i < to; i++) {
        const Bytes &a = gArrivals[i].bytes;
        size_t k = (size_t)a[1] | (size_t)(a[2] - 1) << 7;
        if (a[0] != status || a[2] == 0 || k >= due.size() || seen[k])
            continue;
        seen[k] = true;
        errors.push_back((double)gArrivals[i].frame - FrameOfMoment(due[k]));
        if (matchedDue)
            matchedDue->push_back(due[k]);
    }
    lost = (int)std::count(seen.begin(), seen.end(), false);
    return errors;
}

// Errors matched to the moments they were due at.
struct Landed {
    std::vector<double> errors;
    std::vector<unsigned long long> due;
    int lost = 0;
};

// The schedule: offsets from the start in us, gaps of 1 to 20 ms.
std::vector<unsigned long long> Schedule(int events)
{
    std::mt19937 rng(8);
    std::vector<unsigned long long> offsets;
    unsigned long long at = 0;
    for (int k = 0; k < events; k++) {
        offsets.push_back(at * 1000);
        at += 1 + rng() % 20;
    }
    return offsets;
}

// Offsets in us of events 'frames' apart, each to the nearest microsecond.
std::vector<unsigned long long> FramesApart(int events, int frames)
{
    std::vector<unsigned long long> offsets;
    for (int k = 0; k < events; k++)
        offsets.push_back((unsigned long long)std::llround(k * frames * UsPerFrame()));
    return offsets;
}

// The largest change of the error from one arrival to the next: how far the
// spacing of neighbours strayed from that of their due frames.
void ReportSpacing(const char *side, const std::vector<double> &errors)
{
    double worst = 0;
    for (size_t k = 1; k < errors.size(); k++)
        worst = std::max(worst, std::fabs(errors[k] - errors[k - 1]));
    std::printf("  %-8s spacing of neighbours against their due spacing: max %.2f frames\n",
                side, worst);
}

// --- libruxo

bool OpenRuxo()
{
    if (ruxoUseMIDISystem("jack") != ruxoNoErr ||
        ruxoOpen("ruxo-bench", 1, 1, 1, 4, 8192) != ruxoNoErr)
        return false;
    std::string port = std::string(kReceiverName) + ":in";
    return ruxoAddChanmapMapping(0, 0, 0) == ruxoNoErr &&
           ruxoAddRoutemapMapping(0, 0) == ruxoNoErr &&
           ruxoConnect(0, port.c_str(), 2) == ruxoNoErr;
}

// Writes the events at start + offsets (library us); their due moments.
std::vector<unsigned long long> RuxoWrite(const std::vector<unsigned long long> &offsets,
                                          unsigned long long start)
{
    std::vector<unsigned long long> due;
    for (size_t k = 0; k < offsets.size(); k++) {
        unsigned char bytes[3];
        MessageOf((int)k, kRuxoStatus, bytes);
        unsigned long long time = start + offsets[k];
        ruxoWriteMessageUs_3c(0, bytes[0], bytes[1], bytes[2], time);
        due.push_back(driverOrigin() + time * kNsPerUs);
    }
    return due;
}

// --- The bare writer

const unsigned char kBareStatus = 0x92;

// Queues message k of the bare writer at the frame of its due moment.
void BareQueueMessage(int k, unsigned long long due)
{
    unsigned char bytes[3];
    MessageOf(k, kBareStatus, bytes);
    BareQueue(*gBare, due, bytes, 3);
}

// The same events written ahead through libruxo and fed to the bare writer
// at once, each side on its own channel. The feed has a thread of its own:
// the writes wait while the library's queue is full.
void TimedAhead(const std::vector<unsigned long long> &offsets, Landed &ruxo, Landed &bare)
{
    size_t from = Arrivals();
    const unsigned long long start = ruxoGetTimeUs() + 300000;
    std::vector<unsigned long long> due;
    for (unsigned long long offset : offsets)
        due.push_back(driverOrigin() + (start + offset) * kNsPerUs);
    std::thread feeder([&due] {
        BareFeed(*gBare, due, [](size_t k, unsigned char bytes[3]) {
            MessageOf((int)k, kBareStatus, bytes);
        });
    });
    RuxoWrite(offsets, start);
    feeder.join();
    WaitForArrivals(from, 2 * offsets.size(), 2000 * kNsPerMs);
    ruxo.errors = FrameErrors(from, kRuxoStatus, due, ruxo.lost, &ruxo.due);
    bare.errors = FrameErrors(from, kBareStatus, due, bare.lost, &bare.due);
}

// A phrase written ahead, the library closed at once: the errors of all its
// events and of the last of each trial. The library is open after it.
void RuxoClosedAfterWriting(int trials, int notes, std::vector<double> &all,
                            std::vector<double> &last, int &lost)
{
    lost = 0;
    std::vector<unsigned long long> offsets;
    for (int k = 0; k < notes; k++)
        offsets.push_back((unsigned long long)k * 2500);
    ruxoClose();
    for (int t = 0; t < trials; t++) {
        if (!OpenRuxo())
            return;
        size_t from = Arrivals();
        std::vector<unsigned long long> due = RuxoWrite(offsets, ruxoGetTimeUs() + 20000);
        ruxoClose();
        WaitForArrivals(from, offsets.size(), 2000 * kNsPerMs);
        int missing = 0;
        std::vector<double> errors = FrameErrors(from, kRuxoStatus, due, missing);
        lost += missing;
        all.insert(all.end(), errors.begin(), errors.end());
        if (missing == 0)
            last.push_back(errors.back());
    }
    OpenRuxo();
}


// The share of events that landed more than a frame late, of those due at
// least two periods away from any xrun of the server.
void ReportLate(const char *side, const Landed &landed)
{
    const long long margin =
        2 * (long long)OnPlatformClock(PeerCycleKept(*gReceiver, PeerCyclesKept(*gReceiver) - 1)).length;
    size_t late = 0, counted = 0;
    for (size_t k = 0; k < landed.errors.size(); k++) {
        long long due = (long long)landed.due[k];
        if (PeerXrunsBetween(*gReceiver, due - margin, due + margin) > 0)
            continue;
        counted++;
        late += landed.errors[k] > 1.0;
    }
    std::printf("  %-8s more than 1 frame late outside xruns: %zu of %zu (%.2f %%); %zu near an "
                "xrun left out\n", side, late, counted,
                counted ? 100.0 * (double)late / (double)counted : 0.0,
                landed.errors.size() - counted);
}

// --- RtMidi

bool OpenRtMidi(RtMidiOut &out)
{
    std::string wanted = std::string(kReceiverName) + ":in";
    for (unsigned int i = 0; i < out.getPortCount(); i++) {
        if (out.getPortName(i) == wanted) {
            out.openPort(i, "out");
            return true;
        }
    }
    return false;
}

std::vector<double> RtMidiTimed(RtMidiOut &out, const std::vector<unsigned long long> &offsets,
                                int &lost, std::vector<unsigned long long> *matchedDue = nullptr)
{
    size_t from = Arrivals();
    unsigned long long start = Now() + 300 * kNsPerMs;
    std::vector<unsigned long long> due;
    for (size_t k = 0; k < offsets.size(); k++) {
        unsigned char bytes[3];
        MessageOf((int)k, kRtMidiStatus, bytes);
        due.push_back(start + offsets[k] * kNsPerUs);
        SleepUntil(due.back());
        out.sendMessage(bytes, 3);
    }
    WaitForArrivals(from, offsets.size(), 2000 * kNsPerMs);
    return FrameErrors(from, kRtMidiStatus, due, lost, matchedDue);
}

// Events sent one at a time, each due 'aheadUs' after it is sent, with
// random pauses of 3 to 13 ms between them, through all three in turn:
// libruxo writes it with its due time, the bare writer queues it at its due
// frame, RtMidi sleeps until it is due and sends it.
void DueSoon(int events, unsigned long long aheadUs, RtMidiOut &out, Landed &ruxo, Landed &bare,
             Landed &rt)
{
    std::mt19937 rng(9);
    size_t from = Arrivals();
    std::vector<unsigned long long> ruxoDue, bareDue, rtDue;
    for (int k = 0; k < events; k++) {
        unsigned char bytes[3];
        MessageOf(k, kRuxoStatus, bytes);
        unsigned long long time = ruxoGetTimeUs() + aheadUs;
        ruxoWriteMessageUs_3c(0, bytes[0], bytes[1], bytes[2], time);
        ruxoDue.push_back(driverOrigin() + time * kNsPerUs);
        bareDue.push_back(Now() + aheadUs * kNsPerUs);
        BareQueueMessage(k, bareDue.back());
        MessageOf(k, kRtMidiStatus, bytes);
        rtDue.push_back(Now() + aheadUs * kNsPerUs);
        SleepUntil(rtDue.back());
        out.sendMessage(bytes, 3);
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + rng() % 10000));
    }
    WaitForArrivals(from, 3 * (size_t)events, 2000 * kNsPerMs);
    ruxo.errors = FrameErrors(from, kRuxoStatus, ruxoDue, ruxo.lost, &ruxo.due);
    bare.errors = FrameErrors(from, kBareStatus, bareDue, bare.lost, &bare.due);
    rt.errors = FrameErrors(from, kRtMidiStatus, rtDue, rt.lost, &rt.due);
}

// --- Live latency

// The phases of the trials, fractions of a period: evenly spread, shuffled.
std::vector<double> EvenPhases(int trials)
{
    std::vector<double> phases;
    for (int k = 0; k < trials; k++)
        phases.push_back((k + 0.5) / trials);
    std::shuffle(phases.begin(), phases.end(), std::mt19937(15));
    return phases;
}

// Waits until a cycle after the one that carried the last arrival has begun,
// so that the moment of its frame is known; that cycle.
Cycle NextCycleAfter(size_t cycles)
{
    size_t kept;
    while ((kept = PeerCyclesKept(*gReceiver)) <= cycles)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return OnPlatformClock(PeerCycleKept(*gReceiver, kept - 1));
}

// One trial: an event sent through 'run' at its phase of a cycle two
// periods after the last known one.
void LatencyTrial(LatencyRun &run, double phase)
{
    Cycle known = NextCycleAfter(PeerCyclesKept(*gReceiver));
    SleepUntil(known.start + (unsigned long long)((2.0 + phase) * (double)known.length));
    size_t from = Arrivals();
    unsigned long long called = Now();
    run.send();
    run.callNs.push_back((double)(Now() - called));
    if (!WaitForArrivals(from, 1, kNsPerS)) {
        run.lost++;
        run.byTrial.push_back(NAN);
        return;
    }
    NextCycleAfter(PeerCyclesKept(*gReceiver));
    run.ns.push_back((double)(long long)(MomentOfFrame(gArrivals[from].frame) - called));
    run.byTrial.push_back(run.ns.back());
}

// The two sides phase by phase: the median of libruxo's latency less
// RtMidi's at the same phase, and how often one arrived a period or more
// after the other.
void ReportPaired(const char *load, const LatencyRun &ruxo, const LatencyRun &rt,
                  const char *other)
{
    const double period =
        (double)OnPlatformClock(PeerCycleKept(*gReceiver, PeerCyclesKept(*gReceiver) - 1)).length;
    std::vector<double> differences;
    int ruxoLater = 0, rtLater = 0;
    for (size_t k = 0; k < ruxo.byTrial.size() && k < rt.byTrial.size(); k++) {
        double d = ruxo.byTrial[k] - rt.byTrial[k];
        if (std::isnan(d))
            continue;
        differences.push_back(d);
        ruxoLater += d > period / 2;
        rtLater += d < -period / 2;
    }
    if (differences.empty())
        return;
    std::printf("  libruxo - %s, %-5s same phase: p50 %+8.1f us; a period later: libruxo "
                "%d, %s %d of %zu\n", other, load, Percentile(differences, 0.5) / 1e3, ruxoLater,
                other, rtLater, differences.size());
}

// 'trials' phases, each sent through every side one after the other (which
// goes first rotates), so that all meet the same state of the machine.
void Latency(int trials, const std::vector<LatencyRun *> &sides)
{
    size_t k = 0;
    for (double phase : EvenPhases(trials)) {
        for (size_t i = 0; i < sides.size(); i++)
            LatencyTrial(*sides[(k + i) % sides.size()], phase);
        k++;
    }
}

// Busy threads while it lives.
struct Load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Load(int n)
    {
        for (int k = 0; k < n; k++)
            threads.emplace_back([this] {
                volatile unsigned long long spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~Load()
    {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

} // namespace

int main(int argc, char **argv)
{
    int events = argc > 1 ? std::atoi(argv[1]) : 2000;
    int trials = argc > 2 ? std::atoi(argv[2]) : 200;
    int loadThreads = argc > 3 ? std::atoi(argv[3])
                               : (int)std::max(1u, std::thread::hardware_concurrency() / 2);
    if (events < 1 || trials < 1 || loadThreads < 0) {
        std::fprintf(stderr, "usage: jack_compare [events] [latency-trials] [load-threads]\n");
        return 1;
    }
    if (!StartReceiver()) {
        std::fprintf(stderr, "jack_compare: no JACK server (JACK_DEFAULT_SERVER)\n");
        return 1;
    }
    std::printf("JACK at %u Hz, period %u frames (%.0f us per frame)\n",
                jack_get_sample_rate(gReceiver->client), jack_get_buffer_size(gReceiver->client),
                UsPerFrame());
    if (!StartBareWriter()) {
        std::fprintf(stderr, "jack_compare: the bare writer did not open on JACK\n");
        return 1;
    }
    if (!OpenRuxo()) {
        std::fprintf(stderr, "jack_compare: libruxo did not open on JACK\n");
        return 1;
    }
    RtMidiOut rtmidi(RtMidi::UNIX_JACK, "rtmidi-bench");
    if (!OpenRtMidi(rtmidi)) {
        std::fprintf(stderr, "jack_compare: RtMidi found no port %s:in\n", kReceiverName);
        return 1;
    }

    std::vector<unsigned long long> offsets = Schedule(events);
    std::printf("Timed output: %d notes, gaps 1-20 ms, error of the arrival frame against the "
                "due frame (libruxo and the bare writer at once, then RtMidi)\n", events);
    int mark = gReceiver->xruns.load();
    Landed ruxoAhead, bareAhead, rtAhead;
    TimedAhead(offsets, ruxoAhead, bareAhead);
    int aheadXruns = XrunsSince(mark);
    rtAhead.errors = RtMidiTimed(rtmidi, offsets, rtAhead.lost, &rtAhead.due);
    int rtXruns = XrunsSince(mark);
    for (const auto &[side, landed] : {std::pair<const char *, const Landed *>{"libruxo", &ruxoAhead},
                                       {"bare", &bareAhead}, {"RtMidi", &rtAhead}}) {
        if (landed->errors.empty())
            continue;
        ReportFrames(side, landed->errors);
        ReportLate(side, *landed);
    }
    std::printf("  xruns during the runs: libruxo and bare %d, RtMidi %d; events lost: libruxo "
                "%d, bare %d, RtMidi %d\n", aheadXruns, rtXruns, ruxoAhead.lost, bareAhead.lost,
                rtAhead.lost);

    const int spacedEvents = std::min(events, 1000);
    std::printf("Written in microseconds: %d notes 500 frames apart, error of the arrival frame "
                "against the due frame\n", spacedEvents);
    std::vector<unsigned long long> spaced = FramesApart(spacedEvents, 500);
    Landed ruxoSpaced, bareSpaced;
    TimedAhead(spaced, ruxoSpaced, bareSpaced);
    int ruxoXruns = XrunsSince(mark);
    int rtLost;
    std::vector<double> rt = RtMidiTimed(rtmidi, spaced, rtLost);
    rtXruns = XrunsSince(mark);
    for (const auto &[side, errors] : {std::pair<const char *, const std::vector<double> *>{
                                           "libruxo", &ruxoSpaced.errors},
                                       {"bare", &bareSpaced.errors}, {"RtMidi", &rt}}) {
        if (errors->empty())
            continue;
        ReportFrames(side, *errors);
        ReportSpacing(side, *errors);
    }
    std::printf("  xruns during the runs: libruxo and bare %d, RtMidi %d; events lost: libruxo "
                "%d, bare %d, RtMidi %d\n", ruxoXruns, rtXruns, ruxoSpaced.lost, bareSpaced.lost, rtLost);

    const int soon = std::min(1000, std::max(100, events / 2));
    std::printf("Due in 5 ms: %d notes, each sent 5 ms before it is due, 3 to 13 ms apart, "
                "through libruxo, the bare writer and RtMidi (sleeping the 5 ms) in turn\n", soon);
    Landed ruxoSoon, bareSoon, rtSoon;
    DueSoon(soon, 5000, rtmidi, ruxoSoon, bareSoon, rtSoon);
    int soonXruns = XrunsSince(mark);
    for (const auto &[side, landed] : {std::pair<const char *, const Landed *>{"libruxo", &ruxoSoon},
                                       {"bare", &bareSoon}, {"RtMidi", &rtSoon}}) {
        if (landed->errors.empty())
            continue;
        ReportFrames(side, landed->errors);
        ReportLate(side, *landed);
    }
    std::printf("  xruns during the run %d; events lost: libruxo %d, bare %d, RtMidi %d\n",
                soonXruns, ruxoSoon.lost, bareSoon.lost, rtSoon.lost);

    const int closeTrials = 20, phrase = 20;
    std::printf("Close right after writing ahead: %d trials of %d notes 2.5 ms apart from 20 ms "
                "ahead, then ruxoClose (RtMidi has no timed output to compare)\n",
                closeTrials, phrase);
    std::vector<double> closeAll, closeLast;
    int closeLost = 0;
    RuxoClosedAfterWriting(closeTrials, phrase, closeAll, closeLast, closeLost);
    int closeXruns = XrunsSince(mark);
    if (!closeAll.empty())
        ReportFrames("all", closeAll);
    if (!closeLast.empty())
        ReportFrames("last", closeLast);
    std::printf("  xruns during the trials %d; events lost %d\n", closeXruns, closeLost);

    std::printf("Live latency: an event sent as due now, from the call to its arrival frame; "
                "load: %d busy threads\n", loadThreads);
    auto ruxoNow = [] { ruxoWriteMessage_3c(0, 0x90, 64, 64, ruxoGetTime()); };
    auto rtNow = [&rtmidi] {
        static const unsigned char bytes[3] = {kRtMidiStatus, 64, 64};
        rtmidi.sendMessage(bytes, 3);
    };
    auto bareNow = [] { BareQueueMessage(64 | 64 << 7, Now()); };
    for (const char *state : {"idle", "load"}) {
        Load load(std::strcmp(state, "load") == 0 ? loadThreads : 0);
        LatencyRun ruxoRun, rtRun, bareRun;
        ruxoRun.send = ruxoNow;
        rtRun.send = rtNow;
        bareRun.send = bareNow;
        XrunsSince(mark);
        Latency(trials, {&ruxoRun, &rtRun, &bareRun});
        int xruns = XrunsSince(mark);
        ReportLatency("libruxo", state, ruxoRun, xruns);
        ReportLatency("RtMidi", state, rtRun, xruns);
        ReportLatency("bare", state, bareRun, xruns);
        ReportPaired(state, ruxoRun, rtRun, "RtMidi");
        ReportPaired(state, ruxoRun, bareRun, "bare");
    }
    rtmidi.closePort();
    ruxoClose();
    if (gReceiver->overflow.load() > 0 || PeerCyclesLost(*gReceiver) > 0)
        std::printf("the receiver had no room for %zu events and %zu cycles: figures leave them out\n",
                    gReceiver->overflow.load(), PeerCyclesLost(*gReceiver));
    PeerClose(gBare);
    PeerClose(gReceiver);
    return 0;
}
