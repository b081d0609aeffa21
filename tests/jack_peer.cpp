// The JACK peer of the tests and benchmarks, their child processes and
// their private servers (see jack_peer.h).
#include "jack_peer.h"

#include "md/jack_clock.h"

#include <jack/midiport.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a JACK client that records the MIDI events arriving on its input port and plays queued
// events on its output port, and starts the child processes and servers such runs need. JACK's
// callbacks fill fixed rings of events and cycles whose counters only grow; the reading side takes
// entries out and moves its own counters on, so the two sides share data through atomic release
// and acquire instead of a lock. PeerOpen must come first and PeerClose last. The time functions
// search the recorded cycles and convert between JACK's microseconds and the monotonic clock
// through one offset measured at opening. The server functions run shell scripts and then find the
// daemon through the pid and log files left behind.
extern char **environ;

namespace {

// Readings of the two clocks of which the narrowest gives their offset.
const int kClockReadings = 50;
// A queued event: its frame and its size, then its bytes.
const size_t kPlayHeaderBytes = sizeof(unsigned long long) + sizeof(uint32_t);

// Copies into and out of a byte ring at a position that only grows.
void CopyIntoRing(std::vector<unsigned char> &ring, size_t at, const unsigned char *from, size_t size)
{
    // The position is reduced to a ring index and the copy is split where the ring ends. With a
    // ring of 8, position 14 and size 5, start is 6 and first is 2, so two bytes go to the end and
    // three to the beginning. The ring must not be empty and size must not exceed it.
    size_t start = at % ring.size(), first = std::min(size, ring.size() - start);
    std::copy_n(from, first, ring.begin() + long(start));
    std::copy_n(from + first, size - first, ring.begin());
}

void CopyOutOfRing(const std::vector<unsigned char> &ring, size_t at, unsigned char *to, size_t size)
{
    // Splits at the same place as CopyIntoRing, so a block comes back whole when it is read at the
    // position it was written to.
    size_t start = at % ring.size(), first = std::min(size, ring.size() - start);
    std::copy_n(ring.begin() + long(start), first, to);
    std::copy_n(ring.begin(), size - first, to + first);
}

// ------------------------------------------------------------ the callbacks

void RecordCycle(Peer &peer, jack_nframes_t frames)
{
    jack_nframes_t first;
    jack_time_t start, next;
    float periodUs;
    // A cycle whose times JACK cannot give is left out altogether, and it is not counted as lost.
    if (jack_get_cycle_times(peer.client, &first, &start, &next, &periodUs) != 0)
        return;
    // Relaxed is enough here because this callback is the one place that stores cycleCount.
    size_t count = peer.cycleCount.load(std::memory_order_relaxed);
    // A full ring drops the new cycle and keeps the old ones, because the reader holds references
    // into the kept entries while it searches them.
    if (count - peer.cyclesFrom.load(std::memory_order_acquire) >= peer.cycles.size()) {
        peer.cyclesLost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    peer.cycles[count % peer.cycles.size()] = {first, start, next, frames, jack_get_time()};
    // Stored after the entry is filled, so a reader that sees the new count also sees the whole
    // cycle.
    peer.cycleCount.store(count + 1, std::memory_order_release);
}

// Whether the rings have room for an event of `size` bytes.
bool RoomToRecord(const Peer &peer, size_t size)
{
    // Both counters only grow, so their difference is the number of records not yet taken, with no
    // need to reduce either to an index first.
    size_t records = peer.written.load(std::memory_order_relaxed) -
                     peer.taken.load(std::memory_order_acquire);
    if (records >= peer.records.size())
        return false;
    size_t longUsed = peer.longWritten - peer.longTaken.load(std::memory_order_acquire);
    // A short event needs just a free record, since its bytes are held in the record itself; a
    // longer one also needs its full size free in the byte ring.
    return size <= kPeerShortBytes || size <= peer.longBytes.size() - longUsed;
}

void RecordArrival(Peer &peer, jack_nframes_t first, const jack_midi_event_t &e)
{
    // Counts arrivals that are dropped for want of room as well, so heard can exceed the number of
    // events the reader gets.
    peer.heard.fetch_add(1, std::memory_order_relaxed);
    if (peer.records.empty())
        return;   // counting only
    if (!RoomToRecord(peer, e.size)) {
        peer.overflow.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    size_t written = peer.written.load(std::memory_order_relaxed);
    PeerRecord &record = peer.records[written % peer.records.size()];
    // Widened before the addition, so that an event near the top of the 32-bit frame count does
    // not wrap to a small frame within the cycle.
    record.frame = (unsigned long long)first + e.time;
    // Unsigned, so that a stopped daemon's garbage time wraps instead of
    // overflowing.
    record.ns = (unsigned long long)jack_frames_to_time(peer.client, first + e.time) * 1000ull +
                (unsigned long long)peer.clockOffsetNs;
    record.size = uint32_t(e.size);
    // The record does not say where its long bytes lie. The reader finds them by walking the
    // records in the same order and adding up the sizes above kPeerShortBytes, so both sides must
    // use the same limit.
    if (e.size > kPeerShortBytes) {
        CopyIntoRing(peer.longBytes, peer.longWritten, e.buffer, e.size);
        peer.longWritten += e.size;
    } else {
        std::copy_n(e.buffer, e.size, record.bytes);
    }
    // Comes last: this release makes the record and its long bytes visible together to a reader
    // that acquires the count.
    peer.written.store(written + 1, std::memory_order_release);
}

// Writes every queued event due before the end of this cycle.
void PlayDue(Peer &peer, jack_nframes_t first, jack_nframes_t frames, void *out)
{
    unsigned char header[kPlayHeaderBytes];
    // Peeks instead of reading, so that an event due in a later cycle stays in the ring with its
    // header intact.
    while (jack_ringbuffer_peek(peer.toPlay, reinterpret_cast<char *>(header), kPlayHeaderBytes) ==
           kPlayHeaderBytes) {
        unsigned long long frame;
        uint32_t size;
        memcpy(&frame, header, sizeof frame);
        memcpy(&size, header + sizeof frame, sizeof size);
        // With first 1000 and 256 frames, an event for frame 1255 goes out now and one for 1256
        // waits. Whatever was queued behind a waiting event waits too, so events should be queued
        // in the order of their frames.
        if (frame >= (unsigned long long)first + frames)
            return;
        jack_ringbuffer_read_advance(peer.toPlay, kPlayHeaderBytes);
        // An event whose frame has already passed is played at the start of this cycle instead of
        // being dropped.
        jack_nframes_t at = frame > first ? jack_nframes_t(frame - first) : 0;
        jack_midi_data_t *to = jack_midi_event_reserve(out, at, size);
        if (to) {
            jack_ringbuffer_read(peer.toPlay, reinterpret_cast<char *>(to), size);
        } else {
            // The bytes of an event that JACK has no room for must still be skipped, or the next
            // peek would take them for a header.
            jack_ringbuffer_read_advance(peer.toPlay, size);
            peer.unplayed.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

int PeerProcess(jack_nframes_t frames, void *argument)
{
    Peer &peer = *static_cast<Peer *>(argument);
    // The frame at which this cycle begins; the event times JACK gives and takes are offsets from
    // it.
    jack_nframes_t first = jack_last_frame_time(peer.client);
    RecordCycle(peer, frames);
    void *in = jack_port_get_buffer(peer.in, frames);
    for (uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; i++) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) == 0)
            RecordArrival(peer, first, e);
    }
    void *out = jack_port_get_buffer(peer.out, frames);
    // JACK requires the output buffer to be cleared in each cycle before events are reserved in
    // it, even when nothing is due.
    jack_midi_clear_buffer(out);
    PlayDue(peer, first, frames, out);
    return 0;
}

int PeerXrun(void *argument)
{
    Peer &peer = *static_cast<Peer *>(argument);
    size_t count = peer.xrunTimeCount.load(std::memory_order_relaxed);
    // Keeps the first times and drops later ones once the array is full; xruns below still counts
    // them all.
    if (count < peer.xrunTimes.size()) {
        peer.xrunTimes[count] = MonotonicNs();
        peer.xrunTimeCount.store(count + 1, std::memory_order_release);
    } else {
        peer.xrunTimesLost.fetch_add(1, std::memory_order_relaxed);
    }
    peer.xruns.fetch_add(1);
    return 0;
}

void ReserveRoom(Peer &peer, const PeerRoom &room)
{
    // All storage is obtained here, before activation, so that the callbacks need not allocate. An
    // empty records array is allowed and means counting only, whereas cycles gets at least one
    // entry because its size is used as a divisor.
    peer.records.assign(room.events, PeerRecord{});
    peer.longBytes.assign(room.longBytes, 0);
    peer.cycles.assign(std::max<size_t>(room.cycles, 1), PeerCycle{});
    peer.xrunTimes.assign(std::max<size_t>(room.xrunTimes, 1), 0);
    peer.toPlay = jack_ringbuffer_create(room.playBytes);
}

// The number of cycles kept for which `before` holds, when it holds for a
// first run of them (cycles are kept in the order of time).
template <typename Before> size_t CyclesWhere(const Peer &peer, Before before)
{
    // A binary search: the condition holds for all cycles below low and fails from high on. With
    // four cycles of which the first three match, it tries 2, then 3, and returns 3.
    size_t low = 0, high = PeerCyclesKept(peer);
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (before(PeerCycleKept(peer, middle)))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The last of them; nullptr when there is none.
template <typename Before> const PeerCycle *LastCycleWhere(const Peer &peer, Before before)
{
    size_t count = CyclesWhere(peer, before);
    // Points into the ring, so it stays valid until PeerRestartCycles releases the slot for reuse.
    return count == 0 ? nullptr : &PeerCycleKept(peer, count - 1);
}

} // namespace

// ------------------------------------------------------------ the peer

long long MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

Peer *PeerOpen(const std::string &name, const std::string &inName, const std::string &outName,
               const PeerRoom &room)
{
    Peer *peer = new Peer;
    // Fails when no server is running instead of letting the JACK library launch one.
    peer->client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (!peer->client) {
        delete peer;
        return nullptr;
    }
    peer->in = jack_port_register(peer->client, inName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                  JackPortIsInput, 0);
    peer->out = jack_port_register(peer->client, outName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsOutput, 0);
    // The rings and the clock offset must be in place before jack_activate, since the callbacks
    // use them from the first cycle on.
    ReserveRoom(*peer, room);
    peer->clockOffsetNs = JackClockOffsetNs(kClockReadings);
    jack_set_process_callback(peer->client, PeerProcess, peer);
    jack_set_xrun_callback(peer->client, PeerXrun, peer);
    if (!peer->in || !peer->out || !peer->toPlay || jack_activate(peer->client) != 0) {
        PeerClose(peer);
        return nullptr;
    }
    return peer;
}

void PeerClose(Peer *peer)
{
    if (!peer)
        return;
    // Closing the client ends the callbacks, so it must come before the ring and the peer they use
    // are freed. The null checks let PeerOpen call this on a peer that is only partly set up.
    if (peer->client)
        jack_client_close(peer->client);
    if (peer->toPlay)
        jack_ringbuffer_free(peer->toPlay);
    delete peer;
}

std::string PeerPortName(const Peer &peer, bool input)
{
    return jack_port_name(input ? peer.in : peer.out);
}

std::vector<std::string> ConnectionsOf(const Peer &peer, bool input)
{
    std::vector<std::string> names;
    // JACK returns a null list for a port without connections, which the loop condition turns into
    // an empty result.
    const char **list = jack_port_get_all_connections(peer.client, input ? peer.in : peer.out);
    for (const char **n = list; n && *n; n++)
        names.push_back(*n);
    jack_free(list);
    return names;
}

size_t PeerWaiting(const Peer &peer)
{
    return peer.written.load(std::memory_order_acquire) - peer.taken.load(std::memory_order_relaxed);
}

std::vector<FrameEvent> PeerTakeEvents(Peer &peer)
{
    std::vector<FrameEvent> events;
    // The count is read once, so events that arrive during the copying are left for the next call.
    size_t written = peer.written.load(std::memory_order_acquire);
    size_t taken = peer.taken.load(std::memory_order_relaxed);
    size_t longAt = peer.longTaken.load(std::memory_order_relaxed);
    for (; taken < written; taken++) {
        const PeerRecord &record = peer.records[taken % peer.records.size()];
        FrameEvent e{record.frame, Bytes(record.size), record.ns};
        if (record.size > kPeerShortBytes) {
            CopyOutOfRing(peer.longBytes, longAt, e.bytes.data(), record.size);
            longAt += record.size;
        } else {
            std::copy_n(record.bytes, record.size, e.bytes.begin());
        }
        events.push_back(std::move(e));
    }
    // Room is given back after the copying is done, so the callback cannot overwrite bytes still
    // being read. longTaken goes first, so that a callback that sees the freed records sees the
    // freed bytes too.
    peer.longTaken.store(longAt, std::memory_order_release);
    peer.taken.store(taken, std::memory_order_release);
    return events;
}

bool PeerQueue(Peer &peer, unsigned long long frame, const unsigned char *bytes, size_t size)
{
    // Header and bytes are published together: the callback never sees one
    // without the other.
    jack_ringbuffer_data_t room[2];
    jack_ringbuffer_get_write_vector(peer.toPlay, room);
    // Refuses an event that does not fit as a whole, and leaves the ring unchanged.
    if (room[0].len + room[1].len < kPlayHeaderBytes + size)
        return false;
    unsigned char header[kPlayHeaderBytes];
    uint32_t size32 = uint32_t(size);
    memcpy(header, &frame, sizeof frame);
    memcpy(header + sizeof frame, &size32, sizeof size32);
    size_t at = 0;
    // Fills the two free parts as if they were one. If the first has 10 bytes left, bytes 0 to 9
    // of a 12-byte header go there and bytes 10 and 11 to the start of the second.
    auto put = [&](const unsigned char *from, size_t count) {
        for (size_t i = 0; i < count; i++, at++) {
            jack_ringbuffer_data_t &part = at < room[0].len ? room[0] : room[1];
            part.buf[at < room[0].len ? at : at - room[0].len] = char(from[i]);
        }
    };
    put(header, kPlayHeaderBytes);
    put(bytes, size);
    jack_ringbuffer_write_advance(peer.toPlay, at);
    return true;
}

size_t PeerQueuedBytes(const Peer &peer)
{
    return jack_ringbuffer_read_space(peer.toPlay);
}

// ------------------------------------------------------------ cycles and time

void PeerRestartCycles(Peer &peer)
{
    // The callback's counters are not reset, as it may be adding to them; the present values
    // become the new starting points instead. After 500 cycles in all, the next one recorded is
    // number 0 of those kept.
    peer.cyclesLostBefore = peer.cyclesLost.load(std::memory_order_relaxed);
    peer.cyclesFrom.store(peer.cycleCount.load(std::memory_order_acquire), std::memory_order_release);
}

size_t PeerCyclesKept(const Peer &peer)
{
    return peer.cycleCount.load(std::memory_order_acquire) -
           peer.cyclesFrom.load(std::memory_order_relaxed);
}

size_t PeerCyclesLost(const Peer &peer)
{
    return peer.cyclesLost.load(std::memory_order_relaxed) - peer.cyclesLostBefore;
}

const PeerCycle &PeerCycleKept(const Peer &peer, size_t k)
{
    size_t from = peer.cyclesFrom.load(std::memory_order_relaxed);
    // k must be below PeerCyclesKept; there is no check here.
    return peer.cycles[(from + k) % peer.cycles.size()];
}

size_t PeerCyclesBegunBy(const Peer &peer, double us)
{
    return CyclesWhere(peer, [us](const PeerCycle &c) { return double(c.start) <= us; });
}

const PeerCycle *PeerCycleAtTime(const Peer &peer, double us)
{
    size_t count = PeerCyclesBegunBy(peer, us);
    return count == 0 ? nullptr : &PeerCycleKept(peer, count - 1);
}

const PeerCycle *PeerCycleAtFrame(const Peer &peer, unsigned long long frame)
{
    // No upper end is checked: a frame beyond the last kept cycle gives that last cycle, and a
    // frame before the first gives nullptr.
    return LastCycleWhere(peer, [frame](const PeerCycle &c) { return c.frame <= frame; });
}

double PeerJackUs(const Peer &peer, unsigned long long ns)
{
    // Undoes the offset added when an arrival is recorded: with an offset of 5000 ns, 12000 ns
    // becomes 7 us, and PeerPlatformNs turns 7 us back into 12000 ns.
    return double((long long)ns - peer.clockOffsetNs) / 1000.0;
}

unsigned long long PeerPlatformNs(const Peer &peer, double us)
{
    return (unsigned long long)(us * 1000.0 + double(peer.clockOffsetNs));
}

int PeerXrunsBetween(const Peer &peer, long long from, long long to)
{
    size_t count = peer.xrunTimeCount.load(std::memory_order_acquire);
    // Both bounds are included, and only xruns whose times were kept can be counted.
    return int(std::count_if(peer.xrunTimes.begin(), peer.xrunTimes.begin() + long(count),
                             [&](long long t) { return t >= from && t <= to; }));
}

std::string UniqueName(const std::string &base)
{
    return base + std::to_string(getpid());
}

bool OnPipeWire()
{
    Dl_info info;
    // Looks up which shared library supplies jack_client_open, since PipeWire offers its own
    // libjack under the same function names.
    return dladdr(reinterpret_cast<void *>(&jack_client_open), &info) && info.dli_fname &&
           strstr(info.dli_fname, "pipewire");
}

// ------------------------------------------------------------ child processes

Child Spawn(const std::vector<std::string> &argv, const std::string &output)
{
    Child child;
    child.output = output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        // Standard output is opened first because the next action makes standard error a duplicate
        // of it, so both share one file position. With an empty name the child keeps the caller's
        // streams.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    // The pointers borrow the strings of argv, which must therefore stay unchanged until the spawn
    // returns.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

bool WaitFor(const std::function<bool()> &done, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        // The condition is tried once more after the deadline, so that something that came true
        // during the last sleep still counts.
        if (std::chrono::steady_clock::now() > until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ExitOf(Child &child, double seconds)
{
    int status = -1;
    bool ended = WaitFor([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, seconds);
    // A timeout and a death by signal both give -1. They differ in child.pid, which stays set
    // after a timeout and becomes -1 once the child is reaped; Stop relies on this.
    if (!ended)
        return -1;
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(Child &child, int signal)
{
    // Also protects kill below, for which 0 or -1 would mean a whole group of processes.
    if (child.pid <= 0)
        return;
    kill(child.pid, signal);
    if (ExitOf(child, 5) == -1 && child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    child.pid = -1;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool OutputShows(const Child &child, const std::string &text, double seconds)
{
    return WaitFor([&] { return ReadFile(child.output).find(text) != std::string::npos; }, seconds);
}

std::string TempPath(const std::string &base, const std::string &ending)
{
    return std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + UniqueName(base) + ending;
}

// ------------------------------------------------------------ private servers

namespace {

// Runs a program to its end, its output going to ours; its exit status.
int RunToEnd(const std::vector<std::string> &argv)
{
    Child child = Spawn(argv, "");
    int status = -1;
    // A wait interrupted by a signal is repeated; a failed spawn skips the loop and ends as -1.
    while (child.pid > 0 && waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child.pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Script(const PrivateServer &server)
{
    return std::string(RUXO_SERVER_SCRIPTS) + (server.pipewire ? "/pipewire_server.sh" : "/jack_server.sh");
}

std::string StateFile(const PrivateServer &server, const char *ending)
{
    // For PipeWire the server's name is itself the path of its directory; for JACK the name is a
    // file prefix inside stateDir.
    return server.pipewire ? server.name + "/pipewire" + ending
                           : server.stateDir + "/" + server.name + ending;
}

// A process that has ended is gone even while nobody has reaped it.
bool Gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is sought. In "12 (jackd) Z 1" the state letter is two characters after it, and Z
    // marks an ended process not yet reaped.
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// The directory of the libjack in use.
std::string LibjackDirectory()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&jack_client_open), &info) || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

bool ServerStart(const PrivateServer &server, int period)
{
    if (server.pipewire) {
        std::string jackLib = server.pipewireJack.empty() ? LibjackDirectory() : server.pipewireJack;
        return RunToEnd({Script(server), "start", server.name, std::to_string(period), jackLib}) == 0;
    }
    return RunToEnd({Script(server), "start", server.name, std::to_string(period), server.stateDir}) == 0;
}

void ServerStop(const PrivateServer &server)
{
    if (server.pipewire)
        RunToEnd({Script(server), "stop", server.name});
    else
        RunToEnd({Script(server), "stop", server.name, server.stateDir});
}

pid_t ServerPid(const PrivateServer &server)
{
    // A missing or empty pid file reads as 0, which is reported as -1 like a daemon that has
    // ended.
    pid_t pid = pid_t(atoi(ReadFile(StateFile(server, ".pid")).c_str()));
    return pid > 0 && !Gone(pid) ? pid : -1;
}

bool ServerSignal(const PrivateServer &server, int signal)
{
    pid_t pid = ServerPid(server);
    if (pid <= 0 || kill(pid, signal) != 0)
        return false;
    // A kill takes effect a little later, so this waits up to five seconds for the process to go.
    // Other signals return at once, as the daemon may live on.
    if (signal == SIGKILL)
        WaitFor([pid] { return Gone(pid); }, 5);
    return true;
}

std::string ServerLog(const PrivateServer &server)
{
    return ReadFile(StateFile(server, ".log"));
}

void ServerRemoveState(const PrivateServer &server)
{
    std::error_code ignored;
    if (server.pipewire) {
        std::filesystem::remove_all(server.name, ignored);   // the daemon's alone, as its start says
        return;
    }
    unlink(StateFile(server, ".log").c_str());
    // Removes the directory only if it is empty, so other files in it keep it in place.
    rmdir(server.stateDir.c_str());
}
