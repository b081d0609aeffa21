// JACK MIDI system figures, through the public API, on private JACK servers
// (dummy driver, 48 kHz) that this program starts for each period given:
//
//   frame error  notes written well ahead, 7 ms apart, reach a recording
//                client; the frame at which each arrived, converted with
//                jack_frames_to_time, against its due moment (origin + time).
//   round trip   our output port connected to our input port: a write of a
//                message due now, at a random phase against the cycle, to
//                the read that returns it (the reader polls every 50 us).
//   thru         the application echoes every message it reads back at
//                once; jack_midi_latency_test measures the round trip from
//                its output, through the library, to its input.
//   listing      mdInit before registration (a short-lived client of its
//                own) and while registered.
//   reconnect    output connection 0 re-pointed again and again while a
//                writer on connection 1 writes an event due now every
//                100 us: the time of each reconnect, and of the writes that
//                overlapped one and of the others, with how many of each
//                blocked (gave up the processor) or were preempted.
//   open, close  ruxoOpen + ruxoClose with nothing connected.
//   open         ruxoOpen (then ruxoClose) against a bare jack_client_open of
//                a client of the same name, without and with jack_activate.
//
// Usage: bench_jack [events] [period ...]      (defaults: 500, 256 1024)
//        bench_jack --running [events]         the same on the server already
//                                              running (e.g. PipeWire's, under pw-jack)
//        bench_jack --netjack MASTER SLAVE [events]
//            across JACK's network transport: the library on the slave plays
//            notes 7 ms apart to system:midi_playback_1; a recorder on the
//            master (this program again, with --record, since libjack serves
//            one server per process) hears them at the slave's port
//            SLAVE:midi_from_slave_1. Arrival against due moment, in frames:
//            the mean is the latency of the link, the spread its frame error.
//
//   delivered / accepted (bench_jack delivery [notes] [writes] [period ...]):
//                notes written all due at one moment (a note on and a note
//                off each), then writes due now, as fast as the library takes
//                them; every event accepted must reach the recording client.
//                Defaults: 6000, 1000000, 256.
//
//   wiring (bench_jack wiring [rounds] [period ...], or wiring --running
//   [rounds]): four clients each play to an input connection and listen to
//   an output connection. "first messages": a client plays 100 notes at once
//   right after ruxoConnect returns (and the library writes 100 right after
//   it connects its output; and a published input is linked with the
//   client), counting those that never came. "flush": ruxoFlushInput with
//   the four inputs holding notes; "hush": ruxoHush likewise, with notes
//   due in 3 ms held at the four output ports, next to its first step
//   (ruxoFlushOutput, notes held likewise) and the panic alone
//   (ruxoAllNotesOff).
//   Defaults: 50 rounds, 256.
#include "driver.h"
#include "jack_peer.h"
#include "md/md.h"
#include "ruxo.h"

#include <jack/jack.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kFrameNs = 1e9 / 48000.0;

unsigned long long MonotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

void SleepUs(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The recorder is a peer: its "in" records the absolute frame and the
// platform time of everything reaching it; its "out" only serves to open
// the library's input port.

// A line for events the recorder had no room for, when there were any.
void ReportLoss(size_t overflow)
{
    if (overflow > 0)
        printf("  (the recorder had no room for %zu events: figures leave them out)\n", overflow);
}

// The events of three bytes the recorder has taken since it was last asked.
std::vector<FrameEvent> Arrivals(Peer &r)
{
    std::vector<FrameEvent> got = PeerTakeEvents(r);
    got.erase(std::remove_if(got.begin(), got.end(), [](const FrameEvent &e) { return e.bytes.size() != 3; }),
              got.end());
    return got;
}

std::string OnlyConnection(const Peer &r, bool input)
{
    std::vector<std::string> names = ConnectionsOf(r, input);
    return names.empty() ? "" : names[0];
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void FrameError(Peer &r, int events)
{
    int xruns = r.xruns.load();
    Arrivals(r);
    unsigned int start = ruxoGetTime() + 200;
    for (int i = 0; i < events; i++)
        ruxoWriteMessage_3c(0, 0x90, (unsigned char)(i % 128), 1, start + 7 * unsigned(i));
    SleepUs(long(200 + 7 * events + 300) * 1000);
    std::vector<FrameEvent> got = Arrivals(r);
    std::vector<double> error, spacing;
    for (size_t i = 0; i < got.size() && i < size_t(events); i++) {
        double due = double(driverOrigin() + (start + 7ull * i) * 1000000ull);
        error.push_back((double(got[i].ns) - due) / kFrameNs);
        if (i > 0)
            spacing.push_back(double(got[i].frame - got[i - 1].frame) - 7e6 / kFrameNs);
    }
    if (error.empty()) {
        printf("  frame error: nothing arrived\n");
        return;
    }
    std::vector<double> absError(error.size()), absSpacing(spacing.size());
    std::transform(error.begin(), error.end(), absError.begin(), [](double x) { return std::fabs(x); });
    std::transform(spacing.begin(), spacing.end(), absSpacing.begin(), [](double x) { return std::fabs(x); });
    double mean = 0;
    for (double e : error)
        mean += e;
    mean /= double(error.size());
    printf("  frame error (%zu of %d events): mean %+.2f, |p50| %.2f, |p99| %.2f, |max| %.2f frames\n",
           error.size(), events, mean, Percentile(absError, 0.5), Percentile(absError, 0.99),
           Percentile(absError, 1.0));
    printf("  spacing error (7 ms = 336 frames): |p50| %.2f, |max| %.2f frames\n",
           Percentile(absSpacing, 0.5), Percentile(absSpacing, 1.0));
    printf("  xruns of the server meanwhile: %d\n", r.xruns.load() - xruns);
}

void RoundTrip(Peer &r, int trips)
{
    int xruns = r.xruns.load();
    std::mt19937 random(7);
    std::vector<double> ms;
    for (int i = 0; i < trips; i++) {
        SleepUs(long(random() % 50000));   // any phase against the cycle
        unsigned long long sent = MonotonicNs();
        ruxoWriteMessage_3c(0, 0x90, (unsigned char)(i % 128), 1, ruxoGetTime());
        unsigned long long until = sent + 1000000000ull;
        int n = 0;
        while ((n = ruxoReadMessages_3c()) == 0 && MonotonicNs() < until)
            SleepUs(50);
        if (n > 0)
            ms.push_back(double(MonotonicNs() - sent) / 1e6);
    }
    if (ms.empty()) {
        printf("  round trip: nothing came back\n");
        return;
    }
    printf("  round trip (%zu of %d): p50 %.2f ms, p99 %.2f ms, max %.2f ms (xruns meanwhile: %d)\n",
           ms.size(), trips, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0),
           r.xruns.load() - xruns);
}

// Echoes input back to the output while jack_midi_latency_test runs; its
// report, or an empty text when it gave up.
std::string ThruOnce(const std::string &ourIn, const std::string &ourOut, const std::string &log)
{
    Child tester = Spawn({"jack_midi_latency_test", "-s", "500", "-t", "2", ourIn, ourOut}, log);
    if (tester.pid < 0)
        return "";
    for (;;) {
        int n = ruxoReadMessages_3c();
        for (int i = 0; i < n; i++) {
            unsigned short ioinfo;
            unsigned char status, d1, d2;
            unsigned int time;
            if (ruxoInputMessage_3c(unsigned(i), &ioinfo, &status, &d1, &d2, &time) == ruxoNoErr)
                ruxoWriteMessage_3c(ioinfo, status, d1, d2, 0);
        }
        if (waitpid(tester.pid, nullptr, WNOHANG) == tester.pid)
            break;
        SleepUs(50);
    }
    std::string text = ReadFile(log);
    return text.find("Messages received: 500") != std::string::npos ? text : "";
}

// A message that a skipped cycle (an xrun) loses or doubles ends the tester
// with a time-out: such runs are repeated, up to three times.
void Thru(Peer &r, const std::string &ourIn, const std::string &ourOut, const std::string &log)
{
    std::string report;
    int attempts = 0, xruns = r.xruns.load();
    while (report.empty() && attempts < 3) {
        attempts++;
        report = ThruOnce(ourIn, ourOut, log);
        ruxoReadMessages_3c();   // what a failed run left
    }
    printf("  jack_midi_latency_test through the library (%d runs, xruns meanwhile: %d):\n", attempts,
           r.xruns.load() - xruns);
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("atency:") != std::string::npos || line.find("jitter:") != std::string::npos ||
            line.find("Messages") != std::string::npos)
            printf("    %s\n", line.c_str());
    }
}

double MsPerCall(int calls, int (*call)(void))
{
    unsigned long long start = MonotonicNs();
    for (int i = 0; i < calls; i++)
        call();
    return double(MonotonicNs() - start) / 1e6 / calls;
}

void Listing()
{
    mdSelectSystem("jack");
    double before = MsPerCall(20, mdInit);
    MDhandle h = mdRegister("RuxoBenchList");
    double registered = MsPerCall(20, mdInit);
    if (h)
        mdUnRegister(h);
    printf("  listing: %.2f ms per mdInit before registration, %.3f ms while registered\n", before,
           registered);
}

// Re-points output connection 0 at the recorder's input `reconnects` times,
// while a writer on connection 1 (logical channel 1, route 1) writes an
// event due now every 100 us to a second peer and times each write.
void Reconnects(Peer &r, Peer *second, int reconnects)
{
    ruxoAddRoutemapMapping(1, 1);
    ruxoAddChanmapMapping(1, 1, 0);
    if (!second || ruxoConnect(1, PeerPortName(*second, true).c_str(), 2) != ruxoNoErr) {
        printf("  reconnect: connection 1 did not open\n");
        return;
    }
    struct Span {
        unsigned long long from, to;
        bool blocked = false;     // the writing thread gave up the processor (a lock, a wait)
        bool preempted = false;   // it was made to give it up
    };
    std::atomic<bool> writing{true};
    std::vector<Span> writes;
    std::thread writer([&] {
        while (writing.load()) {
            rusage switchesBefore, switchesAfter;
            getrusage(RUSAGE_THREAD, &switchesBefore);
            unsigned long long before = MonotonicNs();
            ruxoWriteMessage_3c(1, 0xB0, 7, 64, ruxoGetTime());
            unsigned long long after = MonotonicNs();
            getrusage(RUSAGE_THREAD, &switchesAfter);
            writes.push_back({before, after, switchesAfter.ru_nvcsw != switchesBefore.ru_nvcsw,
                              switchesAfter.ru_nivcsw != switchesBefore.ru_nivcsw});
            SleepUs(100);
        }
    });
    std::vector<Span> reconnectSpans;
    for (int k = 0; k < reconnects; k++) {
        SleepUs(20000);
        unsigned long long before = MonotonicNs();
        ruxoConnect(0, PeerPortName(r, true).c_str(), 2);
        reconnectSpans.push_back({before, MonotonicNs()});
    }
    SleepUs(20000);
    writing = false;
    writer.join();
    ruxoConnect(1, nullptr, 2);
    // Writes that overlap a reconnect, and the others; of each, those that
    // blocked and the longest of those that were not preempted (a write
    // held by a lock of the reconnect blocks, one preempted by the machine's
    // other work does not).
    struct Kind {
        std::vector<double> ms, unpreemptedMs;
        int blocked = 0, preempted = 0;
    } during, outside;
    std::vector<double> reconnectMs;
    for (const Span &c : reconnectSpans)
        reconnectMs.push_back(double(c.to - c.from) / 1e6);
    for (const Span &w : writes) {
        bool overlaps = std::any_of(reconnectSpans.begin(), reconnectSpans.end(),
                                    [&](const Span &c) { return w.from < c.to && c.from < w.to; });
        Kind &kind = overlaps ? during : outside;
        double ms = double(w.to - w.from) / 1e6;
        kind.ms.push_back(ms);
        kind.blocked += w.blocked;
        kind.preempted += w.preempted;
        if (!w.preempted)
            kind.unpreemptedMs.push_back(ms);
    }
    printf("  reconnect of connection 0: p50 %.2f ms, max %.2f ms\n", Percentile(reconnectMs, 0.5),
           Percentile(reconnectMs, 1.0));
    for (auto [what, kind] : {std::pair{"during a reconnect", &during}, std::pair{"otherwise", &outside}})
        if (!kind->ms.empty())
            printf("  writes on connection 1 %s: %zu, p50 %.4f ms, p99 %.4f ms, max %.3f ms; "
                   "%d blocked, %d preempted, max of the others %.3f ms\n",
                   what, kind->ms.size(), Percentile(kind->ms, 0.5), Percentile(kind->ms, 0.99),
                   Percentile(kind->ms, 1.0), kind->blocked, kind->preempted,
                   kind->unpreemptedMs.empty() ? 0.0 : Percentile(kind->unpreemptedMs, 1.0));
}

void OpenClose(int rounds)
{
    std::vector<double> ms;
    for (int k = 0; k < rounds; k++) {
        unsigned long long before = MonotonicNs();
        if (ruxoOpen("RuxoBenchOpen", 16, 4, 4, 64, 4096) != ruxoNoErr) {
            printf("  open, close: ruxoOpen failed\n");
            return;
        }
        ruxoClose();
        ms.push_back(double(MonotonicNs() - before) / 1e6);
    }
    printf("  ruxoOpen + ruxoClose (queue 4096): p50 %.2f ms, max %.2f ms\n", Percentile(ms, 0.5),
           Percentile(ms, 1.0));
}

// Milliseconds that `action` took.
template <typename Action> double MsOf(Action action)
{
    unsigned long long start = MonotonicNs();
    action();
    return double(MonotonicNs() - start) / 1e6;
}

// A bare client of the same name: opened, or opened and activated (as the
// library's own client must be to take part in cycles).
double BareClientMs(bool activate)
{
    jack_client_t *client = nullptr;
    double ms = MsOf([&] {
        client = jack_client_open("RuxoBenchOpen", JackNoStartServer, nullptr);
        if (client && activate)
            jack_activate(client);
    });
    if (client)
        jack_client_close(client);
    return ms;
}

void OpenCost(int runs)
{
    ruxoUseMIDISystem("jack");
    std::vector<double> library, bare, active;
    for (int i = 0; i < runs; i++) {
        // Alternated, so that all see the same state of the server.
        library.push_back(MsOf([] { ruxoOpen("RuxoBenchOpen", 16, 4, 4, 64, 4096); }));
        ruxoClose();
        bare.push_back(BareClientMs(false));
        active.push_back(BareClientMs(true));
    }
    printf("  open (%d runs, p50 / min / max): ruxoOpen %.2f / %.2f / %.2f ms; bare "
           "jack_client_open %.2f / %.2f / %.2f ms; with jack_activate %.2f / %.2f / %.2f ms\n",
           runs, Percentile(library, 0.5), Percentile(library, 0), Percentile(library, 1),
           Percentile(bare, 0.5), Percentile(bare, 0), Percentile(bare, 1),
           Percentile(active, 0.5), Percentile(active, 0), Percentile(active, 1));
}

// The events that have reached the recorder since `from` of them had.
size_t Arrived(Peer &r, size_t from)
{
    return r.heard.load() - from;
}

// Waits until 'expected' events have arrived since `from` had, or nothing
// more has arrived for two seconds; the number arrived.
size_t WaitForArrivals(Peer &r, size_t from, size_t expected)
{
    size_t seen = Arrived(r, from);
    for (int quiet = 0; seen < expected && quiet < 200; quiet++) {
        SleepUs(10000);
        size_t now = Arrived(r, from);
        if (now != seen)
            quiet = 0;
        seen = now;
    }
    return seen;
}

void ReportDelivery(const char *what, size_t accepted, size_t delivered, double seconds, int xruns)
{
    printf("  %s: %zu accepted, %zu delivered, delivered / accepted = %.3f (%.1f s, xruns %d)\n",
           what, accepted, delivered, accepted ? double(delivered) / double(accepted) : 0.0,
           seconds, xruns);
}

void Delivery(Peer &r, int notes, int writes)
{
    size_t from = r.heard.load();
    int xruns = r.xruns.load();
    auto start = std::chrono::steady_clock::now();
    size_t accepted = 0;
    unsigned int moment = ruxoGetTime() + 200;
    for (int i = 0; i < notes; i++)
        if (ruxoWriteNote_3c(0, (unsigned char)(i % 128), 100, 0, 500, moment) == ruxoNoErr)
            accepted += 2;
    size_t delivered = WaitForArrivals(r, from, accepted);
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ReportDelivery("notes at one moment", accepted, delivered, seconds(), r.xruns.load() - xruns);

    from = r.heard.load();
    xruns = r.xruns.load();
    start = std::chrono::steady_clock::now();
    accepted = 0;
    for (int i = 0; i < writes; i++)
        if (ruxoWriteMessage_3c(0, 0xB0, (unsigned char)(i % 128), 1, ruxoGetTime()) == ruxoNoErr)
            accepted++;
    delivered = WaitForArrivals(r, from, accepted);
    ReportDelivery("writes due now", accepted, delivered, seconds(), r.xruns.load() - xruns);
}

// A private server of the period for this run, its state in /tmp.
PrivateServer BenchServer(int period)
{
    std::string name = "ruxo-bench-" + std::to_string(getpid()) + "-" + std::to_string(period);
    return {name, "/tmp/" + name + ".d"};
}

// Starts the server and a recorder on it; false (and nothing left running)
// when either fails.
bool StartServer(const PrivateServer &server, int period, Peer *&r, const PeerRoom &room = {})
{
    setenv("JACK_DEFAULT_SERVER", server.name.c_str(), 1);
    if (ServerStart(server, period) && (r = PeerOpen("bench-recorder", "in", "out", room)))
        return true;
    printf("period %d: no JACK server\n", period);
    ServerStop(server);
    return false;
}

void StopServer(const PrivateServer &server, Peer *r)
{
    PeerClose(r);
    ServerStop(server);
    ServerRemoveState(server);
}

// Opens the library on JACK with the standard maps, connection 0 playing to
// the recorder; false (with a line) when the open fails.
bool OpenPlayingTo(Peer &r)
{
    ruxoUseMIDISystem("jack");
    if (ruxoOpen("RuxoBench", 16, 4, 4, 64, 4096) != ruxoNoErr) {
        printf("  ruxoOpen failed\n");
        return false;
    }
    ruxoStandardMaps();
    ruxoConnect(0, PeerPortName(r, true).c_str(), 2);
    return true;
}

void RunDelivery(int period, int notes, int writes)
{
    PrivateServer server = BenchServer(period);
    Peer *r = nullptr;
    PeerRoom countOnly;   // a million events and more: counted, not kept
    countOnly.events = 0;
    if (!StartServer(server, period, r, countOnly))
        return;
    printf("period %d frames (%.2f ms)\n", period, period * kFrameNs / 1e6);
    if (OpenPlayingTo(*r)) {
        Delivery(*r, notes, writes);
        ruxoClose();
    }
    StopServer(server, r);
}

// Everything measured on one server, through the recorder.
void MeasureOn(Peer &r, int events, const std::string &log)
{
    printf("period %u frames (%.2f ms)\n", jack_get_buffer_size(r.client),
           jack_get_buffer_size(r.client) * kFrameNs / 1e6);

    Listing();
    OpenCost(20);
    // Serves a second output connection; what reaches it is only counted.
    PeerRoom countOnly;
    countOnly.events = 0;
    Peer *second = PeerOpen("bench-second", "in", "out", countOnly);
    if (OpenPlayingTo(r)) {
        ruxoConnect(0, PeerPortName(r, false).c_str(), 1);
        FrameError(r, events);
        Reconnects(r, second, 20);

        // Our output straight into our input.
        std::string ourOut = OnlyConnection(r, true), ourIn = OnlyConnection(r, false);
        jack_connect(r.client, ourOut.c_str(), ourIn.c_str());
        jack_disconnect(r.client, ourOut.c_str(), PeerPortName(r, true).c_str());
        jack_disconnect(r.client, PeerPortName(r, false).c_str(), ourIn.c_str());
        RoundTrip(r, events / 2);

        jack_disconnect(r.client, ourOut.c_str(), ourIn.c_str());
        Thru(r, ourIn, ourOut, log + ".latency.log");
        ruxoClose();
    }
    PeerClose(second);
    OpenClose(20);
    ReportLoss(r.overflow.load());
}

void RunOnRunningServer(int events)
{
    Peer *r = PeerOpen("bench-recorder");
    if (!r) {
        printf("no JACK server\n");
        return;
    }
    MeasureOn(*r, events, "/tmp/ruxo-bench-" + std::to_string(getpid()));
    PeerClose(r);
}

// The recorder of --netjack: records for `seconds`, then prints the frame
// and platform time of every arrival, one per line, and the events it had
// no room for.
int Record(double seconds)
{
    Peer *r = PeerOpen("bench-recorder");
    if (!r)
        return 1;
    printf("ready %s\n", PeerPortName(*r, true).c_str());
    fflush(stdout);
    SleepUs(long(seconds * 1e6));
    jack_deactivate(r->client);
    for (const FrameEvent &a : Arrivals(*r))
        printf("%llu %llu\n", a.frame, a.ns);
    printf("xruns %d\n", r->xruns.load());
    printf("overflow %zu\n", r->overflow.load());
    PeerClose(r);
    return 0;
}

void Netjack(const std::string &master, const std::string &slave, int events)
{
    const unsigned int kSpacingMs = 7, kLeadMs = 1000;
    double seconds = (kLeadMs + kSpacingMs * events + 1500) / 1000.0;
    std::string log = "/tmp/ruxo-bench-netjack-" + std::to_string(getpid()) + ".txt";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return;
    Child recorder = Spawn({"env", "JACK_DEFAULT_SERVER=" + master, self, "--record",
                            std::to_string(seconds)}, log);
    std::string port;
    for (int i = 0; i < 100 && port.empty(); i++) {
        SleepUs(100000);
        std::string text = ReadFile(log);
        if (text.rfind("ready ", 0) == 0)
            port = text.substr(6, text.find('\n') - 6);
    }
    Child connect = Spawn({"jack_connect", "-s", master, slave + ":midi_from_slave_1", port}, "/dev/null");
    if (port.empty() || ExitOf(connect) != 0) {
        printf("netjack: the recorder on %s did not start\n", master.c_str());
        Stop(recorder);
        return;
    }
    ruxoUseMIDISystem("jack");
    if (ruxoOpen("RuxoBench", 16, 4, 4, 64, 4096) != ruxoNoErr) {
        printf("netjack: ruxoOpen on %s failed\n", slave.c_str());
        Stop(recorder);
        return;
    }
    ruxoStandardMaps();
    ruxoConnect(0, "system:midi_playback_1", 2);
    unsigned int start = ruxoGetTime() + kLeadMs;
    for (int i = 0; i < events; i++)
        ruxoWriteMessage_3c(0, 0x90, (unsigned char)(i % 128), 1, start + kSpacingMs * unsigned(i));
    ExitOf(recorder, seconds + 15);
    ruxoClose();

    std::istringstream lines(ReadFile(log));
    std::string line;
    std::vector<double> error, spacing;
    unsigned long long previous = 0;
    int xruns = -1;
    size_t overflow = 0;
    while (std::getline(lines, line)) {
        unsigned long long frame, ns;
        if (sscanf(line.c_str(), "xruns %d", &xruns) == 1 ||
            sscanf(line.c_str(), "overflow %zu", &overflow) == 1 ||
            sscanf(line.c_str(), "%llu %llu", &frame, &ns) != 2)
            continue;
        size_t i = error.size();
        double due = double(driverOrigin() + (start + kSpacingMs * i) * 1000000ull);
        error.push_back((double(ns) - due) / kFrameNs);
        if (i > 0)
            spacing.push_back(std::fabs(double(frame - previous) - kSpacingMs * 1e6 / kFrameNs));
        previous = frame;
    }
    unlink(log.c_str());
    ReportLoss(overflow);
    if (error.empty()) {
        printf("netjack: nothing arrived\n");
        return;
    }
    double mean = 0;
    for (double e : error)
        mean += e;
    mean /= double(error.size());
    std::vector<double> spread;
    for (double e : error)
        spread.push_back(std::fabs(e - mean));
    printf("netjack (%zu of %d events): latency of the link %.2f frames (%.2f ms)\n", error.size(),
           events, mean, mean * kFrameNs / 1e6);
    printf("  frame error about that latency: |p50| %.2f, |p99| %.2f, |max| %.2f frames\n",
           Percentile(spread, 0.5), Percentile(spread, 0.99), Percentile(spread, 1.0));
    printf("  spacing error (7 ms = 336 frames): |p50| %.2f, |max| %.2f frames\n",
           Percentile(spacing, 0.5), Percentile(spacing, 1.0));
    printf("  xruns of the master meanwhile: %d\n", xruns);
}

// ------------------------------------------------------------ wiring

const int kWiredClients = 4;

// Each client plays `notes` note ons from its next cycle on, 4 frames apart.
void ClientsPlay(const std::vector<Peer *> &clients, int notes)
{
    for (Peer *c : clients) {
        unsigned long long frame = jack_frame_time(c->client);
        for (int i = 0; i < notes; i++) {
            const unsigned char note[3] = {0x90, (unsigned char)(i & 0x7F), 100};
            PeerQueue(*c, frame + (unsigned long long)i * 4, note, 3);
        }
    }
}

// Reads until `count` messages came or 2 s passed; the number read.
int ReadUpTo(int count)
{
    int read = 0;
    for (unsigned long long until = MonotonicNs() + 2000000000ull;
         read < count && MonotonicNs() < until; SleepUs(1000))
        read += std::max(0, ruxoReadMessages_3c());
    return read;
}

// Of 100 messages sent at once right after a connect, how many never came:
// from the client to connection 0's input, from connection 0's output to
// the client, and from the client to connection 1's published input.
void FirstMessages(Peer &client, int rounds)
{
    const int kMessages = 100;
    int lostIn = 0, lostOut = 0, lostLinked = 0;
    ruxoPublishConnection(1, 1, "bench_in");
    for (int round = 0; round < rounds; round++) {
        ruxoConnect(0, PeerPortName(client, false).c_str(), 1);
        ClientsPlay({&client}, kMessages);
        lostIn += kMessages - ReadUpTo(kMessages);
        ruxoConnect(0, nullptr, 1);

        ruxoConnect(0, PeerPortName(client, true).c_str(), 2);
        for (int i = 0; i < kMessages; i++)
            ruxoWriteMessage_3c(0, 0x90, (unsigned char)i, 100, ruxoGetTime());
        for (unsigned long long until = MonotonicNs() + 2000000000ull;
             PeerWaiting(client) < size_t(kMessages) && MonotonicNs() < until;)
            SleepUs(1000);
        lostOut += kMessages - int(Arrivals(client).size());
        ruxoConnect(0, nullptr, 2);

        ruxoConnect(1, PeerPortName(client, false).c_str(), 1);
        ClientsPlay({&client}, kMessages);
        lostLinked += kMessages - ReadUpTo(kMessages);
        ruxoConnect(1, nullptr, 1);
    }
    ruxoPublishConnection(1, 1, nullptr);
    int sent = rounds * kMessages;
    printf("  first messages lost after a connect (of %d): input %d, output %d, "
           "published input linked %d\n", sent, lostIn, lostOut, lostLinked);
}

void PrintTimes(const char *what, const std::vector<double> &ms)
{
    printf("  %-40s p50 %.3f / p99 %.3f / max %.3f ms\n", what, Percentile(ms, 0.5),
           Percentile(ms, 0.99), Percentile(ms, 1.0));
}

// Notes on every output connection, due 3 ms from now: the MIDI system holds
// them at its ports until their frames.
void WriteAheadOnEveryConnection()
{
    for (int k = 0; k < kWiredClients; k++)
        for (int key = 60; key < 64; key++)
            ruxoWriteMessage_3c((unsigned short)(16 * k), 0x90, (unsigned char)key, 100,
                                ruxoGetTime() + 3);
}

// Flush and hush with every client on an input and an output connection,
// its notes waiting at the input, notes of ours waiting at the outputs.
void FlushFigures(const std::vector<Peer *> &clients, int rounds)
{
    for (int k = 0; k < kWiredClients; k++) {
        ruxoConnect((unsigned short)k, PeerPortName(*clients[size_t(k)], false).c_str(), 1);
        ruxoConnect((unsigned short)k, PeerPortName(*clients[size_t(k)], true).c_str(), 2);
    }
    std::vector<double> flush, hush, output, panic;
    auto timed = [](void (*call)(void)) {
        unsigned long long start = MonotonicNs();
        call();
        return double(MonotonicNs() - start) / 1e6;
    };
    for (int round = 0; round < rounds; round++) {
        ClientsPlay(clients, 3);
        SleepUs(30000);
        flush.push_back(timed(ruxoFlushInput));
        ClientsPlay(clients, 3);
        SleepUs(30000);
        WriteAheadOnEveryConnection();
        hush.push_back(timed(ruxoHush));
        SleepUs(30000);
        WriteAheadOnEveryConnection();
        output.push_back(timed(ruxoFlushOutput));
        SleepUs(30000);
        panic.push_back(timed(ruxoAllNotesOff));
    }
    PrintTimes("ruxoFlushInput, 4 input connections", flush);
    PrintTimes("ruxoHush, 4 inputs and 4 outputs", hush);
    PrintTimes("ruxoFlushOutput (hush's first step)", output);
    PrintTimes("ruxoAllNotesOff (the panic alone)", panic);
    for (Peer *c : clients)
        PeerTakeEvents(*c);
}

void Wiring(Peer &r, int rounds)
{
    printf("period %u frames (%.2f ms), %d rounds\n", jack_get_buffer_size(r.client),
           jack_get_buffer_size(r.client) * kFrameNs / 1e6, rounds);
    std::vector<Peer *> clients = {&r};
    for (int k = 1; k < kWiredClients; k++)
        clients.push_back(PeerOpen("bench-client-" + std::to_string(k)));
    ruxoUseMIDISystem("jack");
    if (std::find(clients.begin(), clients.end(), nullptr) == clients.end() &&
        ruxoOpen("RuxoBench", 16 * kWiredClients, kWiredClients, kWiredClients, 256, 4096) ==
            ruxoNoErr) {
        // Logical channel 16k + c <-> (route k, channel c) <-> connection k.
        for (unsigned short k = 0; k < kWiredClients; k++) {
            ruxoAddRoutemapMapping(k, k);
            for (unsigned short c = 0; c < 16; c++)
                ruxoAddChanmapMapping((unsigned short)(16 * k + c), k, c);
        }
        FirstMessages(r, rounds);
        FlushFigures(clients, rounds);
        ruxoClose();
    }
    for (size_t k = 1; k < clients.size(); k++)
        PeerClose(clients[k]);
}

void RunWiring(int period, int rounds)
{
    PrivateServer server = BenchServer(period);
    Peer *r = nullptr;
    if (!StartServer(server, period, r))
        return;
    Wiring(*r, rounds);
    StopServer(server, r);
}

void RunPeriod(int period, int events)
{
    PrivateServer server = BenchServer(period);
    Peer *r = nullptr;
    if (!StartServer(server, period, r))
        return;
    MeasureOn(*r, events, "/tmp/" + server.name);
    StopServer(server, r);
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--record" && argc > 2)
        return Record(atof(argv[2]));
    if (mode == "--running") {
        RunOnRunningServer(argc > 2 ? atoi(argv[2]) : 500);
        return 0;
    }
    if (mode == "--netjack" && argc > 3) {
        Netjack(argv[2], argv[3], argc > 4 ? atoi(argv[4]) : 500);
        return 0;
    }
    if (mode == "wiring" && argc > 2 && std::string(argv[2]) == "--running") {
        Peer *r = PeerOpen("bench-recorder");
        if (!r)
            return printf("no JACK server\n"), 1;
        Wiring(*r, argc > 3 ? atoi(argv[3]) : 50);
        PeerClose(r);
        return 0;
    }
    if (mode == "wiring") {
        int rounds = argc > 2 ? atoi(argv[2]) : 50;
        std::vector<int> periods;
        for (int i = 3; i < argc; i++)
            periods.push_back(atoi(argv[i]));
        for (int period : periods.empty() ? std::vector<int>{256} : periods)
            RunWiring(period, rounds);
        return 0;
    }
    if (mode == "delivery") {
        int notes = argc > 2 ? atoi(argv[2]) : 6000;
        int writes = argc > 3 ? atoi(argv[3]) : 1000000;
        std::vector<int> periods;
        for (int i = 4; i < argc; i++)
            periods.push_back(atoi(argv[i]));
        if (periods.empty())
            periods = {256};
        for (int period : periods)
            RunDelivery(period, notes, writes);
        return 0;
    }
    int events = argc > 1 ? atoi(argv[1]) : 500;
    std::vector<int> periods;
    for (int i = 2; i < argc; i++)
        periods.push_back(atoi(argv[i]));
    if (periods.empty())
        periods = {256, 1024};
    for (int period : periods)
        RunPeriod(period, events);
    return 0;
}
