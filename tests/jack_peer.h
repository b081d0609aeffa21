// The JACK peer of the tests and benchmarks: a client of our own making with
// a MIDI input whose arrivals it records and a MIDI output that plays the
// events queued for it at their absolute frames; it also records every
// cycle's times and every xrun of the server. Its callbacks write only into
// room reserved before activation and publish what they wrote by atomic
// counts: they never lock, allocate or print. One thread (the test's or the
// benchmark's) takes the records and queues what is to be played.
//
// Also here: child processes, and the private servers, whose start and stop
// live in tests/jack_server.sh and tests/pipewire_server.sh alone.
#ifndef RUXO_TESTS_JACK_PEER_H
#define RUXO_TESTS_JACK_PEER_H

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

// An event at an absolute frame (jack_last_frame_time + offset in the
// cycle); `ns` is, for an event received, the platform time (CLOCK_MONOTONIC
// ns) of its frame by the server's mapping of frames to time.
struct FrameEvent {
    unsigned long long frame;
    Bytes bytes;
    unsigned long long ns = 0;
};

// Room a peer reserves when it opens. Events received are kept until taken;
// with `events` 0 they are only counted. Cycles are kept from the last
// PeerRestartCycles on, xrun times from the open on: what finds no room is
// counted, never silently dropped.
struct PeerRoom {
    size_t events = 1 << 16;      // received and not yet taken
    size_t longBytes = 1 << 21;   // bytes of those longer than kPeerShortBytes
    size_t cycles = 1 << 17;
    size_t xrunTimes = 1 << 16;
    size_t playBytes = 1 << 20;   // queued to play, with 12 bytes of header each
};

const size_t kPeerShortBytes = 4;   // bytes a record holds itself

struct PeerRecord {
    unsigned long long frame, ns;
    uint32_t size;
    unsigned char bytes[kPeerShortBytes];   // the message, when it is short
};

// First frame, JACK time (us) of its start and of the next cycle's start,
// and length in frames of one cycle.
struct PeerCycle {
    jack_nframes_t frame;
    jack_time_t start, next;
    jack_nframes_t frames;
    jack_time_t entered;   // when the peer's callback began (JACK time)
};

// Fields the callbacks write are published through the atomic counts after
// them; those the reading thread writes (taken, cyclesFrom) tell the
// callbacks what room is free again.
struct Peer {
    jack_client_t *client = nullptr;
    jack_port_t *in = nullptr;
    jack_port_t *out = nullptr;
    long long clockOffsetNs = 0;   // platform time minus JACK time, read at the open

    std::atomic<int> xruns{0};   // of the whole server

    // Received events: a ring of records, and one of the bytes of the long ones.
    std::vector<PeerRecord> records;
    std::vector<unsigned char> longBytes;
    std::atomic<size_t> heard{0};      // every event that reached the input
    std::atomic<size_t> overflow{0};   // of those, the ones there was no room for
    std::atomic<size_t> written{0}, taken{0};
    size_t longWritten = 0;   // the process callback's alone
    std::atomic<size_t> longTaken{0};

    std::vector<PeerCycle> cycles;   // a ring
    std::atomic<size_t> cycleCount{0}, cyclesFrom{0}, cyclesLost{0};
    size_t cyclesLostBefore = 0;   // the reading thread's: lost before the restart

    std::vector<long long> xrunTimes;   // CLOCK_MONOTONIC ns
    std::atomic<size_t> xrunTimeCount{0}, xrunTimesLost{0};

    // Events to play: a 12-byte header (frame, size) and the bytes, in frame order.
    jack_ringbuffer_t *toPlay = nullptr;
    std::atomic<size_t> unplayed{0};   // the server's buffer had no room for them
};

// Opens and activates a peer with ports `inName` and `outName`; nullptr when
// the server cannot be reached.
Peer *PeerOpen(const std::string &name, const std::string &inName = "in",
               const std::string &outName = "out", const PeerRoom &room = {});
void PeerClose(Peer *peer);

std::string PeerPortName(const Peer &peer, bool input);
// Full names of the ports connected to the peer's input or output.
std::vector<std::string> ConnectionsOf(const Peer &peer, bool input);

// Received events not yet taken, and all of them taken (in arrival order).
size_t PeerWaiting(const Peer &peer);
std::vector<FrameEvent> PeerTakeEvents(Peer &peer);

// Queues an event to play at an absolute frame (events in frame order; one
// already due plays at the start of the next cycle); false when the queue
// has no room for it now. Bytes still queued: 0 once all were played.
bool PeerQueue(Peer &peer, unsigned long long frame, const unsigned char *bytes, size_t size);
size_t PeerQueuedBytes(const Peer &peer);

// Cycles: from now on, those of a new run are kept. The number kept, the
// k-th of them, and the one in which a JACK time or a frame falls (the last
// that began at or before it; nullptr when none did).
void PeerRestartCycles(Peer &peer);
size_t PeerCyclesKept(const Peer &peer);
size_t PeerCyclesLost(const Peer &peer);   // since the restart, for want of room
const PeerCycle &PeerCycleKept(const Peer &peer, size_t k);
const PeerCycle *PeerCycleAtTime(const Peer &peer, double us);
size_t PeerCyclesBegunBy(const Peer &peer, double us);   // those that began at or before it
const PeerCycle *PeerCycleAtFrame(const Peer &peer, unsigned long long frame);

// The peer's conversions between platform ns and JACK us.
double PeerJackUs(const Peer &peer, unsigned long long ns);
unsigned long long PeerPlatformNs(const Peer &peer, double us);

// Xruns of the server between two CLOCK_MONOTONIC moments (ns).
int PeerXrunsBetween(const Peer &peer, long long from, long long to);
long long MonotonicNs();

// A name no other test process uses at the same time.
std::string UniqueName(const std::string &base);

// Whether the libjack in use is PipeWire's (the process runs under pw-jack).
bool OnPipeWire();

// ------------------------------------------------------------ child processes

struct Child {
    pid_t pid = -1;
    std::string output;   // file that receives its standard output and error
};

// Starts a program with its standard output and error going to a file (to
// those of this process when `output` is empty), its input from /dev/null.
Child Spawn(const std::vector<std::string> &argv, const std::string &output);
// Waits up to `seconds` for `done` to hold; its last answer.
bool WaitFor(const std::function<bool()> &done, double seconds);
// Waits up to `seconds` for the child to end; its exit status, -1 when it
// did not end or was killed by a signal.
int ExitOf(Child &child, double seconds = 15);
// Ends a child with `signal` and waits for it (at most 5 s, then SIGKILL).
void Stop(Child &child, int signal = SIGTERM);
std::string ReadFile(const std::string &path);
// Waits up to `seconds` for the child's output to hold text.
bool OutputShows(const Child &child, const std::string &text, double seconds = 10);
// A temporary file name (for the output of a child, with the ending ".txt").
std::string TempPath(const std::string &base, const std::string &ending = ".txt");

// ------------------------------------------------------------ private servers

// A server of the tests' or benchmarks' own, started by the scripts in
// tests/: jackd with the dummy driver at 48 kHz, or a PipeWire daemon (its
// default configuration, the period forced).
struct PrivateServer {
    std::string name;       // jackd: the server's name; PipeWire: its runtime directory
    std::string stateDir;   // jackd: where its log and process id are kept
    bool pipewire = false;
    std::string pipewireJack{};   // PipeWire's libjack directory; empty: the libjack in use
};

// Starts the server with the period (frames) and waits until it runs; false
// (and nothing left running) when it did not start.
bool ServerStart(const PrivateServer &server, int period);
// Stops it (SIGTERM, SIGKILL after 5 s); nothing when it does not run.
void ServerStop(const PrivateServer &server);
// Its process id; -1 when it does not run.
pid_t ServerPid(const PrivateServer &server);
// Sends it a signal (with SIGKILL, waits until it has gone); false when it
// does not run.
bool ServerSignal(const PrivateServer &server, int signal);
std::string ServerLog(const PrivateServer &server);
// Removes what a stopped server left: jackd's log, and its state directory
// once empty; PipeWire's runtime directory (its start empties it anyway).
void ServerRemoveState(const PrivateServer &server);

#endif
