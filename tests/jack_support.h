// Helpers of the JACK tests: a peer client of our own making (a MIDI sink
// that records what arrives, with absolute frames, and a MIDI source that
// plays events at given frames), child processes of the JACK example clients,
// and the reading of their output.
#ifndef RUXO_TESTS_JACK_SUPPORT_H
#define RUXO_TESTS_JACK_SUPPORT_H

#include "md/jack_clock.h"
#include "ruxo.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

typedef std::vector<unsigned char> Bytes;

struct FrameEvent {
    unsigned long long frame;   // absolute frame (jack_last_frame_time + offset)
    Bytes bytes;
};

// Whether the libjack in use is PipeWire's (the test runs under pw-jack).
inline bool OnPipeWire()
{
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(&jack_client_open), &info) && info.dli_fname &&
           strstr(info.dli_fname, "pipewire");
}

// Whether a message arrived as sent. PipeWire delivers a note on with
// velocity 0 as a note off with velocity 64; every other message, and every
// message on jackd, must arrive byte for byte.
inline bool ArrivedAsSent(const std::vector<unsigned char> &arrived,
                          const std::vector<unsigned char> &sent)
{
    if (arrived == sent)
        return true;
    bool silentNoteOn = sent.size() == 3 && (sent[0] & 0xF0) == 0x90 && sent[2] == 0;
    return OnPipeWire() && silentNoteOn &&
           arrived == std::vector<unsigned char>{(unsigned char)(0x80 | (sent[0] & 0x0F)), sent[1], 64};
}

// A JACK client with a MIDI input "in" (everything arriving is recorded) and
// a MIDI output "out" (plays what Play queued, at its absolute frame); the
// ports may have other names.
struct Peer {
    jack_client_t *client = nullptr;
    jack_port_t *in = nullptr;
    jack_port_t *out = nullptr;
    std::mutex lock;
    std::vector<FrameEvent> received;
    std::deque<FrameEvent> toPlay;    // in frame order
    std::atomic<int> xruns{0};        // of the whole server
    std::vector<long long> xrunTimes; // CLOCK_MONOTONIC ns of each, in room reserved at open
    // First frame, JACK time of its start and of the next cycle's start (us)
    // of every cycle since the last clear, in room reserved beforehand.
    struct CycleTimes {
        jack_nframes_t frame;
        jack_time_t start, next;
    };
    std::vector<CycleTimes> cycles;
};

inline int PeerProcess(jack_nframes_t frames, void *argument)
{
    Peer &peer = *static_cast<Peer *>(argument);
    jack_nframes_t first = jack_last_frame_time(peer.client);
    void *in = jack_port_get_buffer(peer.in, frames);
    void *out = jack_port_get_buffer(peer.out, frames);
    jack_midi_clear_buffer(out);
    jack_nframes_t cycleFrame;
    jack_time_t start, next;
    float periodUs;
    bool timed = jack_get_cycle_times(peer.client, &cycleFrame, &start, &next, &periodUs) == 0;
    // The test thread holds the lock only for a moment.
    peer.lock.lock();
    if (timed && peer.cycles.size() < peer.cycles.capacity())
        peer.cycles.push_back({cycleFrame, start, next});
    for (uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; i++) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) == 0)
            peer.received.push_back({first + (unsigned long long)e.time,
                                     Bytes(e.buffer, e.buffer + e.size)});
    }
    while (!peer.toPlay.empty() && peer.toPlay.front().frame < first + frames) {
        const FrameEvent &e = peer.toPlay.front();
        jack_nframes_t at = e.frame > first ? jack_nframes_t(e.frame - first) : 0;
        jack_midi_event_write(out, at, e.bytes.data(), e.bytes.size());
        peer.toPlay.pop_front();
    }
    peer.lock.unlock();
    return 0;
}

inline std::string PeerPortName(const Peer &peer, bool input)
{
    return jack_port_name(input ? peer.in : peer.out);
}

inline void PeerClose(Peer *peer)
{
    if (peer && peer->client)
        jack_client_close(peer->client);
    delete peer;
}

inline Peer *PeerOpen(const std::string &name, const std::string &inName = "in",
                      const std::string &outName = "out")
{
    Peer *peer = new Peer;
    peer->client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (!peer->client) {
        delete peer;
        return nullptr;
    }
    peer->in = jack_port_register(peer->client, inName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                  JackPortIsInput, 0);
    peer->out = jack_port_register(peer->client, outName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsOutput, 0);
    jack_set_process_callback(peer->client, PeerProcess, peer);
    peer->xrunTimes.reserve(65536);
    jack_set_xrun_callback(peer->client, [](void *argument) {
        Peer &p = *static_cast<Peer *>(argument);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.xrunTimes.size() < p.xrunTimes.capacity())
            p.xrunTimes.push_back(now.tv_sec * 1000000000ll + now.tv_nsec);
        p.xruns++;
        return 0;
    }, peer);
    if (!peer->in || !peer->out || jack_activate(peer->client) != 0) {
        PeerClose(peer);
        return nullptr;
    }
    return peer;
}

// Waits up to `seconds` for `done` to hold; its last answer.
inline bool WaitFor(const std::function<bool()> &done, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Forgets the cycles recorded so far: those of a new run follow, in room
// reserved here (the callback never allocates).
inline void RecordCyclesAfresh(Peer &peer)
{
    std::lock_guard<std::mutex> hold(peer.lock);
    peer.cycles.clear();
    peer.cycles.reserve(65536);
}

// Runs `measure` until a run passes without an xrun of the server (at most
// five runs); false when every run had one. In an xrun (a client, or the
// dummy driver itself, late on a loaded machine) JACK skips a cycle of a
// late client: its output of the cycle before is read again and what was
// sent to it in that cycle is lost, so such runs are not judged. The peer
// records the cycles of each run for the functions below.
inline bool WithoutXrun(Peer &peer, const std::function<void()> &measure)
{
    for (int run = 0; run < 5; run++) {
        int before = peer.xruns.load();
        RecordCyclesAfresh(peer);
        measure();
        int xruns = peer.xruns.load() - before;
        if (xruns == 0)
            return true;
        fprintf(stderr, "run %d not judged: %d xruns\n", run + 1, xruns);
    }
    return false;
}

// Number of xruns of the server between two CLOCK_MONOTONIC moments (ns).
inline int XrunsBetween(Peer &peer, long long from, long long to)
{
    std::lock_guard<std::mutex> hold(peer.lock);
    return int(std::count_if(peer.xrunTimes.begin(), peer.xrunTimes.end(),
                             [&](long long t) { return t >= from && t <= to; }));
}

inline long long MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// Whether the frame clock kept within 0.1% of its nominal rate during the
// last run: only then do 10 ms make 480 frames at 48 kHz. (The dummy driver's
// clock is the server's wake-ups, which fall behind on a loaded machine.)
inline bool NominalRate(Peer &peer)
{
    std::lock_guard<std::mutex> hold(peer.lock);
    if (peer.cycles.size() < 2)
        return false;
    double frames = double(peer.cycles.back().frame - peer.cycles.front().frame);
    double us = double(peer.cycles.back().start - peer.cycles.front().start);
    double offset = frames * 1e6 / jack_get_sample_rate(peer.client) / us - 1.0;
    if (std::fabs(offset) > 0.001)
        fprintf(stderr, "frame clock off by %.0f ppm: frame spacing not judged\n", offset * 1e6);
    return std::fabs(offset) <= 0.001;
}

// Tolerance for the distance of two events in frames: each was rounded to
// its frame (half a frame each), and the library and the test each read the
// platform and JACK clocks against each other, which costs some
// microseconds (a fraction of a frame at 48 kHz).
const double kDistanceToleranceFrames = 1.5;
// Readings of the two clocks of which the narrowest gives their offset.
const int kClockReadings = 20;

// Tolerance for the distance of two events `frames` apart at the nominal
// rate: the above, plus what the server's own cycle lengths (its mapping of
// frames to time, which the library follows) strayed from the nominal period
// during the last run.
inline double SpacingTolerance(Peer &peer, double frames)
{
    std::lock_guard<std::mutex> hold(peer.lock);
    double periodUs = jack_get_buffer_size(peer.client) * 1e6 / jack_get_sample_rate(peer.client);
    double worst = 0;
    for (const Peer::CycleTimes &cycle : peer.cycles)
        worst = std::max(worst, std::fabs(double(cycle.next - cycle.start) / periodUs - 1.0));
    return kDistanceToleranceFrames + worst * frames;
}

// The frame of a platform moment (ns) by the server's own mapping of frames
// to time in the cycles of the last run; NaN when no cycle covers it.
inline double FrameOfMoment(Peer &peer, unsigned long long ns)
{
    double us = double((long long)ns - JackClockOffsetNs(kClockReadings)) / 1000.0;
    std::lock_guard<std::mutex> hold(peer.lock);
    for (const Peer::CycleTimes &c : peer.cycles) {
        if (us >= double(c.start) && us < double(c.next))
            return double(c.frame) + (us - double(c.start)) / double(c.next - c.start) *
                                         jack_get_buffer_size(peer.client);
    }
    return std::nan("");
}

// The platform moment (ns) of an absolute frame by the same mapping; 0 when
// no cycle of the last run covers it.
inline unsigned long long MomentOfFrame(Peer &peer, unsigned long long frame)
{
    long long offset = JackClockOffsetNs(kClockReadings);
    jack_nframes_t frames = jack_get_buffer_size(peer.client);
    std::lock_guard<std::mutex> hold(peer.lock);
    for (const Peer::CycleTimes &c : peer.cycles) {
        if (frame >= c.frame && frame < c.frame + frames)
            return (unsigned long long)((double(c.start) + double(frame - c.frame) / frames *
                                                            double(c.next - c.start)) * 1000.0 +
                                        double(offset));
    }
    return 0;
}

// Waits for at least `count` events at the peer's input and takes them all.
inline std::vector<FrameEvent> PeerTake(Peer &peer, size_t count, double seconds = 5)
{
    WaitFor([&] {
        std::lock_guard<std::mutex> hold(peer.lock);
        return peer.received.size() >= count;
    }, seconds);
    std::lock_guard<std::mutex> hold(peer.lock);
    std::vector<FrameEvent> taken;
    taken.swap(peer.received);
    return taken;
}

// Queues events for the peer to play. They are moved in under the lock, not
// copied: a long copy would hold up the peer's cycle into an xrun.
inline void PeerPlay(Peer &peer, std::vector<FrameEvent> events)
{
    std::lock_guard<std::mutex> hold(peer.lock);
    peer.toPlay.insert(peer.toPlay.end(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
}

// Full names of the ports connected to a port of the peer.
inline std::vector<std::string> ConnectionsOf(Peer &peer, bool input)
{
    std::vector<std::string> names;
    const char **list = jack_port_get_all_connections(peer.client, input ? peer.in : peer.out);
    for (const char **n = list; n && *n; n++)
        names.push_back(*n);
    jack_free(list);
    return names;
}

// Whether the peer can connect with the port of another client (connecting
// and disconnecting again).
inline bool PeerCanConnect(Peer &peer, const std::string &port)
{
    jack_port_t *p = jack_port_by_name(peer.client, port.c_str());
    if (!p)
        return false;
    bool sink = jack_port_flags(p) & JackPortIsInput;
    std::string ours = PeerPortName(peer, !sink);
    const char *from = sink ? ours.c_str() : port.c_str();
    const char *to = sink ? port.c_str() : ours.c_str();
    if (jack_connect(peer.client, from, to) != 0)
        return false;
    jack_disconnect(peer.client, from, to);
    return true;
}

// A name no other test process uses at the same time.
inline std::string UniqueName(const std::string &base)
{
    return base + std::to_string(getpid());
}

// ------------------------------------------------------------ child processes

struct Child {
    pid_t pid = -1;
    std::string output;   // file that receives its standard output and error
};

// Starts a program with its standard output and error going to a file.
inline Child Spawn(const std::vector<std::string> &argv, const std::string &output)
{
    Child child;
    child.output = output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Waits up to `seconds` for the child's output to hold text.
inline bool OutputShows(const Child &child, const std::string &text, double seconds = 10);

// Waits up to 15 s for the child to end; its exit status, -1 when it did not
// end or was killed by a signal.
inline int ExitOf(Child &child)
{
    int status = -1;
    bool ended = WaitFor([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, 15);
    if (!ended)
        return -1;
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a child with `signal` and waits for it (at most 5 s, then SIGKILL).
inline void Stop(Child &child, int signal = SIGTERM)
{
    if (child.pid <= 0)
        return;
    kill(child.pid, signal);
    for (int i = 0; i < 500; i++) {
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool OutputShows(const Child &child, const std::string &text, double seconds)
{
    return WaitFor([&] { return ReadFile(child.output).find(text) != std::string::npos; }, seconds);
}

// The events in the output of `jack_midi_dump -a`: lines of the form
// "  34976: 90 3f 40 note on ...": the frame, then the bytes in hex.
inline std::vector<FrameEvent> ParseMidiDump(const std::string &text)
{
    std::vector<FrameEvent> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first.size() < 2 || first.back() != ':')
            continue;
        char *end;
        unsigned long long frame = strtoull(first.c_str(), &end, 10);
        if (*end != ':')
            continue;
        FrameEvent e{frame, {}};
        std::string word;
        while (words >> word && word.size() == 2 && isxdigit((unsigned char)word[0]) &&
               isxdigit((unsigned char)word[1]))
            e.bytes.push_back((unsigned char)strtoul(word.c_str(), nullptr, 16));
        events.push_back(e);
    }
    return events;
}

// A temporary file name for the output of a child.
inline std::string TempPath(const std::string &base)
{
    return (std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + UniqueName(base) +
            ".txt");
}

// ------------------------------------------------------------ the library on JACK

// Every test starts with the library closed on the JACK system and a peer
// client; it ends with the library closed and the virtual system chosen
// again.
class JackLibrary : public testing::Test {
protected:
    Peer *peer = nullptr;
    std::deque<Child> children;   // references stay valid as it grows

    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
        peer = PeerOpen(UniqueName("peer"));
        ASSERT_NE(peer, nullptr) << "no JACK server " << getenv("JACK_DEFAULT_SERVER");
    }

    void TearDown() override
    {
        ruxoClose();
        EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoNoErr);
        for (Child &c : children) {
            Stop(c);
            if (!HasFailure())
                unlink(c.output.c_str());   // kept for a look when the test failed
        }
        PeerClose(peer);
    }

    // Opens the library under a client name of its own.
    void OpenLibrary()
    {
        ASSERT_EQ(ruxoOpen(UniqueName("Ruxo").c_str(), 32, 8, 4, 64, 1024), ruxoNoErr);
    }

    // Opens the library with the standard maps (connection 0 for all).
    void OpenWithStandardMaps()
    {
        OpenLibrary();
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    }

    // Starts a JACK example client and waits until its MIDI port can be
    // connected (JACK refuses connections to a client not yet active).
    Child &StartClient(const std::vector<std::string> &argv, const std::string &port)
    {
        children.push_back(Spawn(argv, TempPath(argv[0])));
        EXPECT_GT(children.back().pid, 0) << argv[0];
        EXPECT_TRUE(WaitFor([&] { return PeerCanConnect(*peer, port); }, 10))
            << port << " did not become ready";
        return children.back();
    }
};

#endif
