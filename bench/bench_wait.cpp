// A thru driven by ruxoWaitForInput: a thread that sleeps in the wait, reads
// what arrived, and writes each message (a key an octave up) due now.
//
//   bench_wait [events]            virtual MIDI system
//   bench_wait --jack [events]     JACK server named by JACK_DEFAULT_SERVER
//
// Virtual: events are injected at "Virtual MIDI A" 1 to 5 ms apart (random),
// stamped with the moment of injection; the thru writes to "Virtual MIDI B",
// whose capture log gives the moment of delivery. Figures: the added latency
// from injection to delivery, and what the thru thread costs while no input
// comes (CPU time and wake-ups of the thread in 2 s, against a thread that
// polls with 200 us naps).
//
// JACK: a source client plays notes at random frames; the thru's output
// reaches a sink client, which records the frame of each arrival. Figure:
// arrival frame minus played frame, in frames and periods.
#include "ruxo.h"
#include "ruxo_vmidi.h"

#ifdef RUXO_BENCH_JACK
#include "jack_peer.h"
#endif

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gStop{false};

// Connection 0 reads, connection 1 writes: MIDI channel c comes in on
// logical channel c and goes out from logical channel 16 + c.
bool OpenThru(const char *system, const char *from, const char *to)
{
    if (ruxoUseMIDISystem(system) != ruxoNoErr || ruxoOpen("bench-wait", 32, 2, 2, 34, 4096) != ruxoNoErr)
        return false;
    for (unsigned short c = 0; c < 16; c++) {
        ruxoAddChanmapMapping(c, 0, c);
        ruxoAddChanmapMapping(16 + c, 1, c);
    }
    ruxoAddRoutemapMapping(0, 0);
    ruxoAddRoutemapMapping(1, 1);
    return ruxoConnect(0, from, 1) == ruxoNoErr && ruxoConnect(1, to, 2) == ruxoNoErr;
}

// The number of messages read.
int EchoOneRead()
{
    int n = ruxoReadMessages_3c();
    for (int i = 0; i < n; i++) {
        unsigned short lchan;
        unsigned char status, key, velocity;
        unsigned int time;
        if (ruxoInputMessage_3c(unsigned(i), &lchan, &status, &key, &velocity, &time) == ruxoNoErr &&
            status < 0xF0)
            ruxoWriteMessage_3c(16 + lchan, status, (key + 12) & 0x7F, velocity, ruxoGetTime());
    }
    return n;
}

// For each message read, the moment at which the wait before its read
// returned (platform ns).
std::vector<unsigned long long> gWakes;

// With realtime, the thread asks for SCHED_FIFO priority 20 first, as a
// player's MIDI thread would; the answer says whether it got it.
bool RaiseThisThread()
{
    sched_param param = {};
    param.sched_priority = 20;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void Thru(bool realtime)
{
    if (realtime && !RaiseThisThread())
        printf("  (the thru thread runs at normal priority: SCHED_FIFO refused)\n");
    while (!gStop) {
        int r = ruxoWaitForInput(-1);
        if (r == 1) {
            unsigned long long woken = vmidiNow();
            gWakes.insert(gWakes.end(), size_t(std::max(EchoOneRead(), 0)), woken);
        }
        else if (r == ruxoEnvChanged)
            ruxoUpdateSystemInfo();
    }
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU time (ms) and voluntary context switches of the calling thread.
void ThreadUsage(double &cpuMs, long &switches)
{
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    cpuMs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    switches = u.ru_nvcsw + u.ru_nivcsw;
}

// The thru thread's cost over 2 s without input: waiting, or polling with
// 200 us naps.
void IdleCost(bool polling)
{
    double cpu = 0;
    long wakes = 0;
    std::atomic<bool> done{false};
    std::thread idle([&] {
        double cpu0, cpu1;
        long wakes0, wakes1;
        ThreadUsage(cpu0, wakes0);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            if (polling) {
                EchoOneRead();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
                int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now()).count());
                ruxoWaitForInput(std::max(left, 0));
            }
        }
        ThreadUsage(cpu1, wakes1);
        cpu = cpu1 - cpu0;
        wakes = wakes1 - wakes0;
        done = true;
    });
    idle.join();
    printf("  idle 2 s, %-28s CPU %7.2f ms (%5.2f %% of a core), context switches %ld\n",
           polling ? "polling with 200 us naps:" : "waiting in ruxoWaitForInput:", cpu, cpu / 20.0,
           wakes);
}

void VirtualLatency(int events, bool realtime);

void Virtual(int events)
{
    vmidiReset();
    vmidiSetLoopback("Virtual MIDI A", 0);
    vmidiSetLoopback("Virtual MIDI B", 0);
    if (!OpenThru("virtual", "Virtual MIDI A", "Virtual MIDI B")) {
        printf("virtual: cannot open the thru\n");
        return;
    }
    printf("virtual MIDI system, %d events\n", events);
    IdleCost(false);
    IdleCost(true);
    ruxoClose();
    for (bool realtime : {false, true})
        VirtualLatency(events, realtime);
}

void VirtualLatency(int events, bool realtime)
{
    if (!OpenThru("virtual", "Virtual MIDI A", "Virtual MIDI B"))
        return;
    gStop = false;
    gWakes.clear();
    gWakes.reserve(size_t(events) + 2);
    std::thread thru(Thru, realtime);
    std::mt19937 random(7);
    std::vector<unsigned long long> injected;
    for (int i = 0; i < events; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
        unsigned char note[3] = {0x90, (unsigned char)(i % 100), 100};
        unsigned long long now = vmidiNow();
        vmidiInject("Virtual MIDI A", note, 3, now);
        injected.push_back(now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gStop = true;
    unsigned char wake[3] = {0xB0, 120, 0};   // ends the last wait; not counted
    vmidiInject("Virtual MIDI A", wake, 3, 0);
    thru.join();
    ruxoClose();

    std::vector<vmidiRecord> got(size_t(events) + 2);
    int n = vmidiTakeSent("Virtual MIDI B", got.data(), int(got.size()));
    std::vector<double> added, woken;
    for (int i = 0; i < std::min(n, events); i++)
        added.push_back(double((long long)(got[size_t(i)].delivered - injected[size_t(i)])) / 1e3);
    // Messages are read in the order of their injection.
    for (size_t i = 0; i < std::min(gWakes.size(), injected.size()); i++)
        woken.push_back(double((long long)(gWakes[i] - injected[i])) / 1e3);
    if (added.empty() || woken.empty())
        return;
    printf("  thru thread at %s priority:\n", realtime ? "SCHED_FIFO 20" : "normal");
    printf("    injection to wake-up,  %zu events: p50 %7.1f us  p99 %7.1f us  max %7.1f us\n",
           woken.size(), Percentile(woken, 0.5), Percentile(woken, 0.99), Percentile(woken, 1.0));
    printf("    injection to delivery, %zu events: p50 %7.1f us  p99 %7.1f us  max %7.1f us\n",
           added.size(), Percentile(added, 0.5), Percentile(added, 0.99), Percentile(added, 1.0));
}

#ifdef RUXO_BENCH_JACK
struct Played {
    jack_nframes_t frame;
    unsigned char key;
};

// Two peers: the source plays the notes, the sink records arrivals.
struct Clients {
    Peer *source = nullptr, *sink = nullptr;
};

bool OpenClients(Clients &c)
{
    c.source = PeerOpen("bench-source");
    c.sink = PeerOpen("bench-sink");
    return c.source && c.sink;
}

void CloseClients(Clients &c)
{
    PeerClose(c.source);
    PeerClose(c.sink);
}

void Play(Clients &c, const Played &p)
{
    unsigned char note[3] = {0x90, p.key, 100};
    PeerQueue(*c.source, p.frame, note, 3);
}

void Jack(int events)
{
    Clients c;
    if (!OpenClients(c)) {
        printf("jack: no server (JACK_DEFAULT_SERVER=%s)\n", getenv("JACK_DEFAULT_SERVER"));
        CloseClients(c);
        return;
    }
    jack_client_t *source = c.source->client;
    jack_nframes_t period = jack_get_buffer_size(source);
    if (!OpenThru("jack", PeerPortName(*c.source, false).c_str(), PeerPortName(*c.sink, true).c_str())) {
        printf("jack: cannot open the thru\n");
        CloseClients(c);
        return;
    }
    printf("JACK, period %u frames (%.2f ms), %d events\n", period,
           period * 1e3 / jack_get_sample_rate(source), events);
    gStop = false;
    std::thread thru(Thru, true);
    std::mt19937 random(7);
    std::vector<Played> played;
    int xruns = c.sink->xruns.load();
    for (int i = 0; i < events; i++) {
        // A note about a period ahead, at a random frame of its cycle, then
        // time for it to come back.
        jack_nframes_t at = jack_frame_time(source) + 2 * period + random() % period;
        Played p{at, (unsigned char)(i % 100)};
        Play(c, p);
        played.push_back(p);
        std::this_thread::sleep_for(std::chrono::microseconds(
            (unsigned long)(4 * period * 1e6 / jack_get_sample_rate(source))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gStop = true;
    Play(c, {jack_frame_time(source) + period, 0});   // ends the thru's wait; not counted
    thru.join();
    ruxoClose();

    std::vector<FrameEvent> heard = PeerTakeEvents(*c.sink);
    std::vector<double> added;
    size_t within = 0, h = 0;
    for (const Played &p : played) {
        while (h < heard.size() && (heard[h].bytes.size() != 3 || heard[h].bytes[1] != (p.key + 12) % 128))
            h++;
        if (h == heard.size())
            break;
        double frames = double(jack_nframes_t(heard[h].frame - p.frame));
        added.push_back(frames);
        within += frames <= period;
        h++;
    }
    int xrunsMeanwhile = c.sink->xruns.load() - xruns;
    size_t overflow = c.sink->overflow.load();
    CloseClients(c);
    if (overflow > 0)
        printf("  (the sink had no room for %zu events: figures leave them out)\n", overflow);
    if (added.empty())
        return;
    printf("  arrival - played, %zu of %d events (xruns %d): p50 %.0f  p99 %.0f  max %.0f frames"
           " (%.2f / %.2f / %.2f periods); within one period: %zu\n",
           added.size(), events, xrunsMeanwhile, Percentile(added, 0.5),
           Percentile(added, 0.99), Percentile(added, 1.0), Percentile(added, 0.5) / period,
           Percentile(added, 0.99) / period, Percentile(added, 1.0) / period, within);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    bool jack = argc > 1 && strcmp(argv[1], "--jack") == 0;
    int events = argc > 1 + jack ? atoi(argv[1 + jack]) : 1000;
    if (!jack) {
        Virtual(events);
        return 0;
    }
#ifdef RUXO_BENCH_JACK
    Jack(events);
    return 0;
#else
    fprintf(stderr, "bench_wait: built without JACK\n");
    return 1;
#endif
}
