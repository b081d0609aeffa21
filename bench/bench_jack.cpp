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
#include "driver.h"
#include "md/jack_clock.h"
#include "md/md.h"
#include "ruxo.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const double kFrameNs = 1e9 / 48000.0;
// Readings of the two clocks of which the narrowest gives their offset.
const int kClockReadings = 50;

unsigned long long MonotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

void SleepUs(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

pid_t Spawn(const std::vector<std::string> &argv, const std::string &output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A client that records the absolute frame of everything reaching "in"; its
// "out" only serves to open the library's input port.
struct Recorder {
    jack_client_t *client = nullptr;
    jack_port_t *in = nullptr, *out = nullptr;
    jack_port_t *second = nullptr;   // serves a second output connection, never read
    std::mutex lock;
    struct Arrival {
        jack_nframes_t frame;
        jack_time_t usecs;   // JACK time of the frame, taken in its own cycle
    };
    std::vector<Arrival> got;
    std::atomic<int> xruns{0};   // of the whole server
};

int RecorderProcess(jack_nframes_t frames, void *argument)
{
    Recorder &r = *static_cast<Recorder *>(argument);
    jack_nframes_t first = jack_last_frame_time(r.client);
    void *in = jack_port_get_buffer(r.in, frames);
    jack_midi_clear_buffer(jack_port_get_buffer(r.out, frames));
    std::lock_guard<std::mutex> hold(r.lock);
    for (uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; i++) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) == 0 && e.size == 3)
            r.got.push_back({first + e.time, jack_frames_to_time(r.client, first + e.time)});
    }
    return 0;
}

void Silent(const char *) {}

bool OpenRecorder(Recorder &r)
{
    jack_set_error_function(Silent);   // the server may not be up yet
    jack_set_info_function(Silent);
    for (int i = 0; i < 100 && !r.client; i++) {
        r.client = jack_client_open("bench-recorder", JackNoStartServer, nullptr);
        if (!r.client)
            SleepUs(100000);
    }
    if (!r.client)
        return false;
    r.in = jack_port_register(r.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    r.out = jack_port_register(r.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    r.second = jack_port_register(r.client, "second", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(r.client, RecorderProcess, &r);
    jack_set_xrun_callback(r.client, [](void *argument) {
        static_cast<Recorder *>(argument)->xruns++;
        return 0;
    }, &r);
    return jack_activate(r.client) == 0;
}

std::string PortName(jack_port_t *p) { return jack_port_name(p); }

std::string OnlyConnection(Recorder &r, jack_port_t *p)
{
    const char **list = jack_port_get_all_connections(r.client, p);
    std::string name = list && list[0] ? list[0] : "";
    jack_free(list);
    return name;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void FrameError(Recorder &r, int events)
{
    int xruns = r.xruns.load();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.got.clear();
    }
    unsigned int start = ruxoGetTime() + 200;
    for (int i = 0; i < events; i++)
        ruxoWriteMessage_3c(0, 0x90, (unsigned char)(i % 128), 1, start + 7 * unsigned(i));
    SleepUs(long(200 + 7 * events + 300) * 1000);
    long long offset = JackClockOffsetNs(kClockReadings);
    std::vector<double> error, spacing;
    std::lock_guard<std::mutex> hold(r.lock);
    for (size_t i = 0; i < r.got.size() && i < size_t(events); i++) {
        double due = double(driverOrigin() + (start + 7ull * i) * 1000000ull);
        double at = double(r.got[i].usecs) * 1000.0 + double(offset);
        error.push_back((at - due) / kFrameNs);
        if (i > 0)
            spacing.push_back(double(r.got[i].frame - r.got[i - 1].frame) - 7e6 / kFrameNs);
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

void RoundTrip(Recorder &r, int trips)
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
    pid_t tester = Spawn({"jack_midi_latency_test", "-s", "500", "-t", "2", ourIn, ourOut}, log);
    if (tester < 0)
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
        if (waitpid(tester, nullptr, WNOHANG) == tester)
            break;
        SleepUs(50);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("Messages received: 500") != std::string::npos ? text.str() : "";
}

// A message that a skipped cycle (an xrun) loses or doubles ends the tester
// with a time-out: such runs are repeated, up to three times.
void Thru(Recorder &r, const std::string &ourIn, const std::string &ourOut, const std::string &log)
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
// event due now every 100 us and times each write.
void Reconnects(Recorder &r, int reconnects)
{
    ruxoAddRoutemapMapping(1, 1);
    ruxoAddChanmapMapping(1, 1, 0);
    if (ruxoConnect(1, PortName(r.second).c_str(), 2) != ruxoNoErr) {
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
        ruxoConnect(0, PortName(r.in).c_str(), 2);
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

size_t Arrived(Recorder &r)
{
    std::lock_guard<std::mutex> hold(r.lock);
    return r.got.size();
}

// Waits until 'expected' events have arrived, or nothing more has arrived
// for two seconds; the number arrived.
size_t WaitForArrivals(Recorder &r, size_t expected)
{
    size_t seen = Arrived(r);
    for (int quiet = 0; seen < expected && quiet < 200; quiet++) {
        SleepUs(10000);
        size_t now = Arrived(r);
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

void Delivery(Recorder &r, int notes, int writes)
{
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.got.clear();
    }
    int xruns = r.xruns.load();
    auto start = std::chrono::steady_clock::now();
    size_t accepted = 0;
    unsigned int moment = ruxoGetTime() + 200;
    for (int i = 0; i < notes; i++)
        if (ruxoWriteNote_3c(0, (unsigned char)(i % 128), 100, 0, 500, moment) == ruxoNoErr)
            accepted += 2;
    size_t delivered = WaitForArrivals(r, accepted);
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ReportDelivery("notes at one moment", accepted, delivered, seconds(), r.xruns.load() - xruns);

    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.got.clear();
    }
    xruns = r.xruns.load();
    start = std::chrono::steady_clock::now();
    accepted = 0;
    for (int i = 0; i < writes; i++)
        if (ruxoWriteMessage_3c(0, 0xB0, (unsigned char)(i % 128), 1, ruxoGetTime()) == ruxoNoErr)
            accepted++;
    delivered = WaitForArrivals(r, accepted);
    ReportDelivery("writes due now", accepted, delivered, seconds(), r.xruns.load() - xruns);
}

// Starts a private server of the period and a recorder on it; false (and
// nothing left running) when either fails.
bool StartServer(int period, pid_t &jackd, Recorder &r, std::string &log)
{
    std::string server = "ruxo-bench-" + std::to_string(getpid()) + "-" + std::to_string(period);
    log = "/tmp/" + server;
    jackd = Spawn({"jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p",
                   std::to_string(period)}, log + ".jackd.log");
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    if (jackd < 0 || !OpenRecorder(r)) {
        printf("period %d: no JACK server\n", period);
        if (jackd > 0)
            Stop(jackd);
        return false;
    }
    return true;
}

// Opens the library on JACK with the standard maps, connection 0 playing to
// the recorder; false (with a line) when the open fails.
bool OpenPlayingTo(Recorder &r)
{
    ruxoUseMIDISystem("jack");
    if (ruxoOpen("RuxoBench", 16, 4, 4, 64, 4096) != ruxoNoErr) {
        printf("  ruxoOpen failed\n");
        return false;
    }
    ruxoStandardMaps();
    ruxoConnect(0, PortName(r.in).c_str(), 2);
    return true;
}

void RunDelivery(int period, int notes, int writes)
{
    pid_t jackd;
    Recorder r;
    std::string log;
    if (!StartServer(period, jackd, r, log))
        return;
    printf("period %d frames (%.2f ms)\n", period, period * kFrameNs / 1e6);
    if (OpenPlayingTo(r)) {
        Delivery(r, notes, writes);
        ruxoClose();
    }
    jack_client_close(r.client);
    Stop(jackd);
}

// Everything measured on one server, through the recorder.
void MeasureOn(Recorder &r, int events, const std::string &log)
{
    printf("period %u frames (%.2f ms)\n", jack_get_buffer_size(r.client),
           jack_get_buffer_size(r.client) * kFrameNs / 1e6);

    Listing();
    OpenCost(20);
    if (OpenPlayingTo(r)) {
        ruxoConnect(0, PortName(r.out).c_str(), 1);
        FrameError(r, events);
        Reconnects(r, 20);

        // Our output straight into our input.
        std::string ourOut = OnlyConnection(r, r.in), ourIn = OnlyConnection(r, r.out);
        jack_connect(r.client, ourOut.c_str(), ourIn.c_str());
        jack_disconnect(r.client, ourOut.c_str(), PortName(r.in).c_str());
        jack_disconnect(r.client, PortName(r.out).c_str(), ourIn.c_str());
        RoundTrip(r, events / 2);

        jack_disconnect(r.client, ourOut.c_str(), ourIn.c_str());
        Thru(r, ourIn, ourOut, log + ".latency.log");
        ruxoClose();
    }
    OpenClose(20);
}

void RunOnRunningServer(int events)
{
    Recorder r;
    if (!OpenRecorder(r)) {
        printf("no JACK server\n");
        return;
    }
    MeasureOn(r, events, "/tmp/ruxo-bench-" + std::to_string(getpid()));
    jack_client_close(r.client);
}

// The recorder of --netjack: records for `seconds`, then prints the frame
// and JACK time of every arrival, one per line.
int Record(double seconds)
{
    Recorder r;
    if (!OpenRecorder(r))
        return 1;
    printf("ready %s\n", PortName(r.in).c_str());
    fflush(stdout);
    SleepUs(long(seconds * 1e6));
    jack_deactivate(r.client);
    for (const Recorder::Arrival &a : r.got)
        printf("%u %llu\n", a.frame, (unsigned long long)a.usecs);
    printf("xruns %d\n", r.xruns.load());
    jack_client_close(r.client);
    return 0;
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Netjack(const std::string &master, const std::string &slave, int events)
{
    const unsigned int kSpacingMs = 7, kLeadMs = 1000;
    double seconds = (kLeadMs + kSpacingMs * events + 1500) / 1000.0;
    std::string log = "/tmp/ruxo-bench-netjack-" + std::to_string(getpid()) + ".txt";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return;
    pid_t recorder = Spawn({"env", "JACK_DEFAULT_SERVER=" + master, self, "--record",
                            std::to_string(seconds)}, log);
    std::string port;
    for (int i = 0; i < 100 && port.empty(); i++) {
        SleepUs(100000);
        std::string text = ReadText(log);
        if (text.rfind("ready ", 0) == 0)
            port = text.substr(6, text.find('\n') - 6);
    }
    pid_t connect = Spawn({"jack_connect", "-s", master, slave + ":midi_from_slave_1", port}, "/dev/null");
    int status = -1;
    waitpid(connect, &status, 0);
    if (port.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
    long long offset = JackClockOffsetNs(kClockReadings);
    waitpid(recorder, nullptr, 0);
    ruxoClose();

    std::istringstream lines(ReadText(log));
    std::string line;
    std::vector<double> error, spacing;
    unsigned long long previous = 0;
    int xruns = -1;
    while (std::getline(lines, line)) {
        unsigned long long frame, usecs;
        if (sscanf(line.c_str(), "xruns %d", &xruns) == 1 ||
            sscanf(line.c_str(), "%llu %llu", &frame, &usecs) != 2)
            continue;
        size_t i = error.size();
        double due = double(driverOrigin() + (start + kSpacingMs * i) * 1000000ull);
        error.push_back((double(usecs) * 1000.0 + double(offset) - due) / kFrameNs);
        if (i > 0)
            spacing.push_back(std::fabs(double(frame - previous) - kSpacingMs * 1e6 / kFrameNs));
        previous = frame;
    }
    unlink(log.c_str());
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

void RunPeriod(int period, int events)
{
    pid_t jackd;
    Recorder r;
    std::string log;
    if (!StartServer(period, jackd, r, log))
        return;
    MeasureOn(r, events, log);
    jack_client_close(r.client);
    Stop(jackd);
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
