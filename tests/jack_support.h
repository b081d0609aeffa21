// Helpers of the JACK tests on top of the peer (jack_peer.h): waiting for
// and judging what it recorded, the reading of jack_midi_dump's output, and
// the fixture of the tests of the library on JACK.
#ifndef RUXO_TESTS_JACK_SUPPORT_H
#define RUXO_TESTS_JACK_SUPPORT_H

#include "jack_peer.h"
#include "ruxo.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Fails the test when the peer had no room for what reached it, for what it
// was to play, or for the cycles of the last run or the xruns: what it did
// keep would misjudge the run.
inline void ExpectNothingLost(const Peer &peer)
{
    EXPECT_EQ(peer.overflow.load(), 0u) << "events that reached the peer found no room";
    EXPECT_EQ(peer.unplayed.load(), 0u) << "events the server's buffer had no room to play";
    EXPECT_EQ(PeerCyclesLost(peer), 0u) << "cycles of the run found no room";
    EXPECT_EQ(peer.xrunTimesLost.load(), 0u) << "xruns whose time found no room";
}

// Cycles of the peer, kept since its restart and beginning at JACK time
// `fromUs` or later, that followed a jump of the frame clock (a skipped
// cycle: PipeWire may skip cycles without reporting an xrun), began more
// than a period after the previous one was to end, or whose callback began
// only after the cycle was to end (late cycles: events due in between leave
// late, and on PipeWire a client that runs that late may read the next
// cycle's times and place what it writes a period early). Each shifts frames
// from their due moments.
inline size_t LateCycles(Peer &peer, double fromUs = 0)
{
    size_t late = 0;
    for (size_t k = 1, kept = PeerCyclesKept(peer); k < kept; k++) {
        const PeerCycle &before = PeerCycleKept(peer, k - 1), &cycle = PeerCycleKept(peer, k);
        if (double(cycle.start) < fromUs)
            continue;
        double periodUs = double(before.next - before.start);
        bool skipped = cycle.frame - before.frame > before.frames;
        bool begunLate = double(cycle.start) - double(before.next) > periodUs;
        late += skipped || begunLate || cycle.entered > cycle.next;
    }
    return late;
}

// Whether run `run` (from 0) was disturbed, from platform moment `fromNs`
// (CLOCK_MONOTONIC) on, by xruns of the server or by late or skipped cycles
// of the peer; says so when it was.
inline bool Disturbed(Peer &peer, int run, long long fromNs)
{
    int xruns = PeerXrunsBetween(peer, fromNs, MonotonicNs());
    size_t late = LateCycles(peer, PeerJackUs(peer, (unsigned long long)fromNs));
    if (xruns == 0 && late == 0)
        return false;
    fprintf(stderr, "run %d disturbed: %d xruns, %zu late or skipped cycles\n", run + 1, xruns, late);
    return true;
}

const char *const kTimingNotJudged = "timing not judged: xruns or skipped cycles in every run";

// Timing is judged only in a run that no xrun and no late or skipped cycle
// disturbed; on a small, busy machine every run may be disturbed. Runs
// `measure` until a run is undisturbed, at most `runs` times (fewer when it
// fails fatally); what the last run measured stays for the caller. True when
// the last run was undisturbed. The caller asserts the functional facts
// (content, order, nothing lost) of the last run in any case, then judges
// its timing only when this is true, else skips with kTimingNotJudged:
//     bool undisturbed = MeasureUntilUndisturbed(*peer, [&] { ... });
//     EXPECT_EQ(...);   // what arrived
//     SKIP_TIMING_UNLESS(undisturbed);
//     EXPECT_NEAR(...); // when it arrived
// The peer records the cycles of each run for the functions below.
// MeasureUntilUndisturbedFrom is the same for a run whose start (a client
// starting up, whose xruns do no harm) is not judged: `measure` returns the
// platform moment (CLOCK_MONOTONIC ns) from which the run counts.
// `measureAgain`, when given, may ask for another run after an undisturbed
// one whose measurement an instrument spoilt unseen by the peer; the last
// run allowed is judged whatever it says.
inline bool MeasureUntilUndisturbedFrom(Peer &peer, const std::function<long long()> &measure,
                                        int runs = 5,
                                        const std::function<bool(int run)> &measureAgain = {})
{
    for (int run = 0; run < runs; run++) {
        PeerRestartCycles(peer);
        long long from = measure();
        if (!Disturbed(peer, run, from) &&
            (run + 1 == runs || !measureAgain || !measureAgain(run)))
            return true;
        if (testing::Test::HasFatalFailure())
            break;
    }
    return false;
}

inline bool MeasureUntilUndisturbed(Peer &peer, const std::function<void()> &measure, int runs = 5,
                                    const std::function<bool(int run)> &measureAgain = {})
{
    return MeasureUntilUndisturbedFrom(peer, [&] {
        long long from = MonotonicNs();
        measure();
        return from;
    }, runs, measureAgain);
}

// On PipeWire, a client that runs late may take the position of a later
// cycle for the one it writes in or reads, without an xrun reported and
// unseen by the peer: the events it heard from then on are off by whole
// periods, to the frame. A `measureAgain` for such a run of jack_midi_dump:
// true, said on stderr, when one of `errors` (frames) beyond `tolerance` is
// within a frame of a whole number of periods. An error of any other size,
// or one in the last run allowed, still fails.
inline bool SlippedOnPipeWire(Peer &peer, const std::vector<double> &errors, double tolerance, int run)
{
    if (!OnPipeWire())
        return false;
    const double period = jack_get_buffer_size(peer.client);
    for (double error : errors) {
        double periods = std::round(error / period);
        if (std::fabs(error) > tolerance && periods != 0 && std::fabs(error - periods * period) <= 1.0) {
            fprintf(stderr, "run %d: events off by whole periods (a late client on PipeWire)\n", run + 1);
            return true;
        }
    }
    return false;
}

// Ends a test, skipped with the reason, when its timing cannot be judged
// (see MeasureUntilUndisturbed); failures asserted before it still count.
#define SKIP_TIMING_UNLESS(undisturbed) \
    if (!(undisturbed))                 \
    GTEST_SKIP() << kTimingNotJudged

// Whether the frame clock kept within 0.1% of its nominal rate during the
// last run: only then do 10 ms make 480 frames at 48 kHz. (The dummy driver's
// clock is the server's wake-ups, which fall behind on a loaded machine.)
inline bool NominalRate(Peer &peer)
{
    size_t kept = PeerCyclesKept(peer);
    if (kept < 2)
        return false;
    const PeerCycle &first = PeerCycleKept(peer, 0), &last = PeerCycleKept(peer, kept - 1);
    double frames = double(last.frame - first.frame);
    double us = double(last.start - first.start);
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

// Tolerance for the distance of two events `frames` apart at the nominal
// rate: the above, plus what the server's own cycle lengths (its mapping of
// frames to time, which the library follows) strayed from the nominal period
// during the last run.
inline double SpacingTolerance(Peer &peer, double frames)
{
    double worst = 0;
    for (size_t k = 0, kept = PeerCyclesKept(peer); k < kept; k++) {
        const PeerCycle &cycle = PeerCycleKept(peer, k);
        double periodUs = cycle.frames * 1e6 / jack_get_sample_rate(peer.client);
        worst = std::max(worst, std::fabs(double(cycle.next - cycle.start) / periodUs - 1.0));
    }
    return kDistanceToleranceFrames + worst * frames;
}

// The frame of a platform moment (ns) by the server's own mapping of frames
// to time in the cycles of the last run. A moment between two cycles kept
// (the peer missed or the server skipped the cycles in between) maps by the
// line through their starts; NaN when no cycle of the run began before it or
// it lies beyond the end of the last.
inline double FrameOfMoment(Peer &peer, unsigned long long ns)
{
    double us = PeerJackUs(peer, ns);
    size_t begun = PeerCyclesBegunBy(peer, us);
    if (begun == 0)
        return std::nan("");
    const PeerCycle &c = PeerCycleKept(peer, begun - 1);
    if (us < double(c.next))
        return double(c.frame) + (us - double(c.start)) / double(c.next - c.start) * c.frames;
    if (begun == PeerCyclesKept(peer))
        return std::nan("");
    const PeerCycle &after = PeerCycleKept(peer, begun);
    return double(c.frame) + (us - double(c.start)) / double(after.start - c.start) *
                                 double(after.frame - c.frame);
}

// The platform moment (ns) of an absolute frame by the same mapping; 0 when
// no cycle of the last run covers it.
inline unsigned long long MomentOfFrame(Peer &peer, unsigned long long frame)
{
    const PeerCycle *c = PeerCycleAtFrame(peer, frame);
    if (!c || frame >= c->frame + (unsigned long long)c->frames)
        return 0;
    return PeerPlatformNs(peer, double(c->start) + double(frame - c->frame) / c->frames *
                                                       double(c->next - c->start));
}

// Waits for at least `count` events at the peer's input and takes them all.
inline std::vector<FrameEvent> PeerTake(Peer &peer, size_t count, double seconds = 5)
{
    WaitFor([&] { return PeerWaiting(peer) >= count; }, seconds);
    EXPECT_EQ(peer.overflow.load(), 0u) << "events that reached the peer found no room";
    return PeerTakeEvents(peer);
}

// Queues events for the peer to play, waiting for room while it plays those
// queued before.
inline void PeerPlay(Peer &peer, const std::vector<FrameEvent> &events)
{
    for (const FrameEvent &e : events) {
        if (!WaitFor([&] { return PeerQueue(peer, e.frame, e.bytes.data(), e.bytes.size()); }, 5)) {
            ADD_FAILURE() << "no room to queue an event for the peer to play";
            return;
        }
    }
}

// A system-exclusive message of `size` bytes, F0 ... F7, its data numbered
// from `seed`.
inline Bytes Sysex(size_t size, unsigned char seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (unsigned char)((i * 7 + seed) & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// An entry read in the 3c form.
struct InputEntry {
    unsigned short ioinfo;
    unsigned char status, data1, data2;
    unsigned int time;
    unsigned long long timeUs;
};

// Reads once in the 3c form and hands every entry, with its index (for
// ruxoInputSysex), to `each`.
inline void ReadEach(const std::function<void(unsigned, const InputEntry &)> &each)
{
    int n = ruxoReadMessages_3c();
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; i++) {
        InputEntry e;
        EXPECT_EQ(ruxoInputMessage_3c(unsigned(i), &e.ioinfo, &e.status, &e.data1, &e.data2, &e.time),
                  ruxoNoErr);
        EXPECT_EQ(ruxoInputTimeUs(unsigned(i), &e.timeUs), ruxoNoErr);
        each(unsigned(i), e);
    }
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

// What the peer plays to a new listener to learn that it hears: active
// sensing, which the tests play nowhere else.
const unsigned char kProbe = 0xFE;

// The events in the output of `jack_midi_dump -a`: lines of the form
// "  34976: 90 3f 40 note on ...": the frame, then the bytes in hex. The
// probe is left out.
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
        if (e.bytes != Bytes{kProbe})
            events.push_back(e);
    }
    return events;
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
        if (peer)
            ExpectNothingLost(*peer);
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

    // Starts `jack_midi_dump -a name` and returns once it has heard the
    // peer's probe (active sensing, which ParseMidiDump leaves out): a
    // server may accept connections to a client whose node is not running
    // yet (PipeWire), and what reaches it before then is not heard.
    Child &StartDump(const std::string &name)
    {
        std::string input = name + ":input", ours = PeerPortName(*peer, false);
        Child &dump = StartClient({"jack_midi_dump", "-a", name}, input);
        EXPECT_EQ(jack_connect(peer->client, ours.c_str(), input.c_str()), 0) << input;
        bool heard = WaitFor([&] {
            PeerPlay(*peer, {{jack_frame_time(peer->client) + 256, {kProbe}}});
            return WaitFor([&] { return ReadFile(dump.output).find(": fe") != std::string::npos; },
                           0.2);
        }, 10);
        EXPECT_TRUE(heard) << input << " heard no probe";
        jack_disconnect(peer->client, ours.c_str(), input.c_str());
        return dump;
    }
};

#endif
