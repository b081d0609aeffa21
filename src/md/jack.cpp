// The JACK MIDI system: one JACK client per registration, one JACK MIDI port
// of ours per md port, connected to the named port of another client.
//
// Interfaces are the MIDI ports of the other clients, by full name
// ("client:port"), in the order the server lists them; our own ports are not
// listed. A port of another client that takes MIDI in serves as an output
// interface, one that puts MIDI out as an input interface.
//
// Output: mdSend (scheduler thread) copies each event into the port's
// jack_ringbuffer; the process callback moves records into a fixed binary heap
// (ordered by due moment, then by sending order) with sysex bytes in a fixed
// arena, and writes every event whose due moment falls inside the cycle at the
// frame of that moment. mdSend answers "no room now" (0, EAGAIN) for an
// event that would not find room in the heap; the caller sends it again
// later. A drop of what is undelivered marks every event sent before it;
// the callback discards those that are not note offs before it writes
// anything more. An event must reach the port before the cycle that
// holds its due moment starts: the system asks for its events one period
// plus a margin ahead (following changes of the buffer size) and adds no
// latency of its own.
//
// Input: the process callback copies received events, stamped with the
// platform time of their frame, into a ring per port and counts them in the
// port's eventfd (semaphore mode), so the descriptor is readable exactly while
// events wait.
//
// An event is read as the messages it holds, one entry each (those after
// the first stay counted in the eventfd): short messages, real-time bytes
// (each where it came, so one inside a message comes before it), and
// system-exclusive messages, in a buffer of ours. A short message that lacks
// data bytes is dropped with a warning. A long
// system-exclusive message may come in pieces (only the first begins with
// 0xF0, only the last ends with 0xF7): the reader puts it together, and
// hands it out once it is whole or, with a warning, when another status cuts
// it short. A message without its start is dropped with one warning.
//
// The process callback takes no lock, allocates nothing and never waits.
// JACK's clock (jack_get_time) is not CLOCK_MONOTONIC, so the callback
// measures the offset between the two clocks in every cycle.
//
// Interfaces are listed through the registered client; only a listing
// before registration opens and closes a client of its own. The server is
// taken as gone when it says so (the shutdown callback, which like a signal
// handler only sets a flag and writes to descriptors) or when its cycles
// have stopped and libjack's connections with it have ended (a daemon that
// dies without a word): then every call fails with EPIPE and the input
// descriptors turn readable so that the next read reports it. A server that
// is only stopped, or a process of ours that was, is no loss: the cycles
// come back, and a silence that calls noticed is told once. Calls that wait
// for the server run on threads of their own, so that connect and close
// stay bounded (in time this process runs) whatever the server does. JACK's own
// messages to the standard error stream are silenced (for the whole
// process): failures reach callers through errno.
#include "md.h"
#include "common.h"
#include "jack_clock.h"
#include "jack_queue.h"
#include "logging.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <jack/session.h>   // jack_client_get_uuid
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace {

// Tuning values.
const int MAX_MESSAGE_BYTES = 16384;          // largest message mdSend accepts
const size_t OUT_RING_BYTES = 1 << 17;        // scheduler -> callback, per output port
const size_t IN_RING_BYTES = 1 << 18;         // callback -> reader, per input port
const uint32_t OUT_HEAP_EVENTS = 4096;        // events waiting in the callback, per port
const uint32_t OUT_ARENA_BYTES = 1 << 17;     // sysex bytes waiting in the callback, per port
const int MAX_PORTS = 512;                    // open ports of one client
// Lookahead beyond one period: room for a late wake-up of the sender.
const unsigned long long LOOKAHEAD_MARGIN_NS = 5000000ull;
const unsigned long long CLOSE_WAIT_NS = 2000000000ull;   // longest wait of a port's close
const unsigned long long CONNECT_WAIT_NS = 2000000000ull; // longest wait of a port's open
const unsigned long long LIST_WAIT_NS = 2000000000ull;    // for a change to show in the list
const unsigned long long CLIENT_CLOSE_WAIT_NS = 1000000000ull;   // for jack_client_close
const unsigned long long CLIENT_OPEN_WAIT_NS = 5000000000ull;    // for jack_client_open
// Cycles that stop for this long (or for SILENT_PERIODS periods, when that
// is longer) make the server silent: then it is asked whether it is gone.
const unsigned long long SILENT_NS = 100000000ull;
const unsigned long long SILENT_PERIODS = 4;
// Cycles after a silence in which output waits.
const int RESUME_HOLD_CYCLES = 3;
// A silence seen for this long is reported when the cycles come back.
const unsigned long long SILENCE_REPORT_NS = 500000000ull;
// Without a connection to the server to watch, a silence this long is a loss.
const unsigned long long UNWATCHED_SILENCE_NS = 10000000000ull;
const size_t MAX_INPUT_MESSAGE_BYTES = 65536;              // longest sysex put together
const long POLL_INTERVAL_NS = 200000;                      // step of the polling waits
// A gap between two looks of a wait longer than this means that the process
// was stopped (or not run) meanwhile: it counts as this much.
const unsigned long long LONGEST_STEP_NS = 20000000ull;
const unsigned long long CONNECT_SETTLE_CYCLES = 2;        // after a connection shows

const unsigned long long kNsPerUs = 1000ull;
const unsigned long long kNsPerSecond = 1000000000ull;
const char *const kListClientName = "ruxo-list";

struct Client;

// An entry of a received event that held more than one message.
struct Entry {
    unsigned long long stamp;
    std::vector<unsigned char> bytes;   // a short message, or a sysex from F0
};

// A connection of libjack's to the server, as it was when the client opened.
struct ServerLink {
    int fd;
    dev_t device;
    ino_t inode;
};

struct Port {
    Client *client = nullptr;
    jack_port_t *jackPort = nullptr;
    bool output = false;
    int slot = -1;
    int number = 0;                                // n of "midi_out_n" / "midi_in_n"
    jack_ringbuffer_t *ring = nullptr;
    // output
    std::mutex sendLock;                           // between senders, never taken by the callback
    std::atomic<unsigned long long> origin{0};
    std::atomic<int> stampMode{0};
    std::atomic<bool> closing{false};              // sends refused; the callback delivers the rest
    std::atomic<bool> atOnce{false};               // ... at once instead of at its frames
    std::atomic<bool> drained{false};              // ... and reports when nothing is left
    std::atomic<Port *> carryTo{nullptr};          // the callback moves what is left there
    std::atomic<uint32_t> waiting{0};              // accepted, not yet written: at most a heap's worth
    unsigned long long nextOrder = 0;              // of the next send, under sendLock
    std::atomic<unsigned long long> dropBefore{0}; // events sent before this order are dropped...
    std::atomic<unsigned long long> dropDone{0};   // ... which the callback has done up to here
    EventHeap heap;
    unsigned long long droppingBefore = 0;         // the callback's copy of dropBefore
    Arena arena;
    // input
    int fd = -1;
    std::atomic<bool> lost{false};                 // an event found the ring full
    bool lossBeforeNext = false;                   // callback: dropped since the last one stored
    std::string peer;                              // the port connected with ours
    std::vector<unsigned char> assembling;         // reader: a sysex begun, not ended yet
    bool discarding = false;                       // reader: the rest of an over-long sysex
    bool brokenDump = false;                       // reader: the rest of a sysex without start
    std::deque<Entry> split;                       // reader: entries of an event, counted in fd
};

struct Client {
    jack_client_t *jack = nullptr;
    std::string prefix;                            // "our-name:"
    std::atomic<bool> shutdown{false};
    std::atomic<int> waking{0};                    // DeclareLost runs; ports stay allocated
    std::atomic<unsigned long long> lastCycle{0};  // platform time of the last cycle; 0: none yet
    std::atomic<unsigned long long> silentSince{0}; // when a call first found the cycles stopped
    std::atomic<unsigned long long> resumedAt{0};  // the first cycle after the last silence
    int holding = 0;                               // callback: cycles still to write nothing in
    std::vector<ServerLink> links;                 // to the server; set at registration
    std::atomic<int> lateCalls{0};                 // server calls given up on, still running
    std::atomic<unsigned long long> cycleLength{0};
    std::string serverReport;                      // "JACK server \"name\"", set at registration
    std::atomic<unsigned long long> cyclesStarted{0};
    std::atomic<unsigned long long> cyclesFinished{0};
    std::atomic<uint32_t> maxEventSize{0};         // of an empty port buffer; 0 until known
    std::atomic<unsigned long long> periodNs{0};   // nominal length of a cycle
    std::atomic<Port *> ports[MAX_PORTS];
    std::atomic<int> portLimit{0};                 // slots at and above are empty
    std::mutex portsLock;                          // slot changes of the application thread
    // Closed ports whose events the callback carries to another; freed once
    // it has (application thread).
    std::vector<Port *> carrying;
    // Ports that are no interface (ours, or not MIDI), by id, as registered
    // since activation; used by the notification thread alone.
    std::set<jack_port_id_t> notInterfaces;
    Client()
    {
        for (auto &p : ports)
            p.store(nullptr, std::memory_order_relaxed);
    }
};

Client *gClient = nullptr;
// Names of interfaces handed out by mdGetName. Every name stays valid for the
// life of the process, because callers keep the pointers.
std::set<std::string> gNamePool;
std::vector<const char *> gInterfaces;
std::vector<int> gDirections;                      // of gInterfaces: 1 input, 2 output
bool gListed = false;
// Sysex buffers handed out by mdReceive, freed by mdReleaseReceived.
std::vector<unsigned char *> gReceived;
// The change notice: an eventfd that JACK's notification thread makes
// readable when another client's MIDI port appears, vanishes or is renamed;
// mdInit reads it empty. It lives for the whole process.
std::once_flag gChangeFdOnce;
int gChangeFd = -1;
void RaiseChange();

void Pause(long ns)
{
    timespec t{0, ns};
    nanosleep(&t, nullptr);
}

void Silent(const char *) {}

// JACK writes its own diagnostics to the standard error stream; the errors
// reach callers through errno instead.
void SilenceJack()
{
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(Silent);
        jack_set_info_function(Silent);
    });
}

int ErrnoOfStatus(jack_status_t status)
{
    if (status & (JackServerFailed | JackServerError))
        return ECONNREFUSED;
    if (status & (JackInvalidOption | JackNameNotUnique))
        return EINVAL;
    if (status & JackVersionError)
        return EPROTO;
    return EIO;
}

// The server's name as JACK_DEFAULT_SERVER gives it to libjack.
std::string ServerName()
{
    const char *server = getenv("JACK_DEFAULT_SERVER");
    return server && *server ? server : "default";
}

// The name other clients know the client by. The server may have made the
// name asked for unique ("twin-01"); PipeWire shows the name it made only to
// the others, and the client's own name stays the one asked for.
std::string PublicClientName(jack_client_t *jack)
{
    std::string name = jack_get_client_name(jack);
    if (char *uuid = jack_client_get_uuid(jack)) {
        if (char *known = jack_get_client_name_by_uuid(jack, uuid)) {
            name = known;
            jack_free(known);
        }
        jack_free(uuid);
    }
    return name;
}

const unsigned char *PendingBytes(Port &p, const Pending &e)
{
    return InArena(e) ? p.arena.bytes + e.where : e.bytes;
}

// The event's slot in the heap's count and its arena bytes are given back.
void Release(Port &p, const Pending &e)
{
    if (InArena(e))
        ArenaGive(p.arena, e.where);
    p.waiting.fetch_sub(1, std::memory_order_relaxed);
}

// True for an event that a drop of undelivered events removes.
bool Dropped(const Port &p, const Pending &e)
{
    return e.order < p.droppingBefore && !mdEndsNote(e.bytes, InArena(e));
}

// Removes the dropped events from the heap and restores its order.
void DropFromHeap(Port &p)
{
    HeapKeepOnly(p.heap, [&p](const Pending &e) {
        if (!Dropped(p, e))
            return true;
        Release(p, e);
        return false;
    });
}

// Cycles that stop for this long make the server silent.
unsigned long long SilenceLimitNs(const Client &c)
{
    return std::max(SILENT_NS, SILENT_PERIODS * c.cycleLength.load());
}

// ---------------------------------------------------------------- callback

Cycle CycleOf(Client &c, jack_nframes_t frames)
{
    jack_nframes_t firstFrame;
    jack_time_t start, next;
    float periodUs;
    jack_nframes_t rate = jack_get_sample_rate(c.jack);
    unsigned long long nominal = rate ? frames * kNsPerSecond / rate : 0;
    if (jack_get_cycle_times(c.jack, &firstFrame, &start, &next, &periodUs) != 0 || next <= start) {
        start = jack_get_time();
        next = start + nominal / kNsPerUs;
    }
    return CycleOfTimes(frames, start, next, JackClockOffsetNs(3));
}

// Moves records from the output ring into the heap while both have room.
void TakeOutgoing(Port &p)
{
    OutRecord header;
    long size;
    while (!HeapFull(p.heap) && (size = RingPeekRecord(p.ring, header)) >= 0) {
        Pending e{};
        e.due = header.due;
        e.order = header.order;
        e.size = uint32_t(size);
        unsigned char *to = e.bytes;
        if (InArena(e)) {
            long where = ArenaTake(p.arena, e.size);
            if (where < 0)
                break;
            e.where = uint32_t(where);
            to = p.arena.bytes + where;
        }
        jack_ringbuffer_read_advance(p.ring, sizeof header);
        jack_ringbuffer_read(p.ring, reinterpret_cast<char *>(to), e.size);
        if (Dropped(p, e))
            Release(p, e);
        else
            HeapPush(p.heap, e);
    }
}

// Moves what the port accepted into the heap of the port that replaces it,
// with due moments and sending orders, as far as that heap and arena have
// room; the rest follows in the next cycles.
void CarryPending(Port &from, Port &to)
{
    TakeOutgoing(from);
    while (from.heap.count > 0 && !HeapFull(to.heap)) {
        const Pending e = HeapTop(from.heap);
        Pending moved = e;
        if (InArena(e)) {
            long where = ArenaTake(to.arena, e.size);
            if (where < 0)
                return;
            memcpy(to.arena.bytes + where, PendingBytes(from, e), e.size);
            moved.where = uint32_t(where);
        }
        HeapPop(from.heap);
        Release(from, e);
        to.waiting.fetch_add(1, std::memory_order_relaxed);
        if (Dropped(to, moved)) {
            Release(to, moved);
        } else {
            HeapPush(to.heap, moved);
            to.drained.store(false, std::memory_order_release);   // a closing 'to' has more
        }
        if (from.heap.count == 0)
            TakeOutgoing(from);
    }
}

// The first cycles after a silence (a stop of the server or of this
// process), and one that began long before the callback runs, write
// nothing: servers may drop what they hold. What is due goes out after.
void ProcessOutput(Client &c, Port &p, const Cycle &cycle, bool late)
{
    void *buffer = jack_port_get_buffer(p.jackPort, cycle.frames);
    jack_midi_clear_buffer(buffer);
    c.maxEventSize.store(uint32_t(jack_midi_max_event_size(buffer)), std::memory_order_relaxed);
    // Sequentially consistent with the cycle count raised before it: a drop
    // that misses this cycle's count is seen here (JackDropUndelivered).
    unsigned long long dropBefore = p.dropBefore.load();
    if (dropBefore != p.droppingBefore) {
        p.droppingBefore = dropBefore;
        DropFromHeap(p);
    }
    if (Port *to = p.carryTo.load(std::memory_order_acquire)) {
        CarryPending(p, *to);
        if (p.heap.count == 0 && jack_ringbuffer_read_space(p.ring) == 0)
            p.drained.store(true, std::memory_order_release);
        return;
    }
    TakeOutgoing(p);
    p.dropDone.store(dropBefore, std::memory_order_release);
    bool atOnce = p.atOnce.load(std::memory_order_acquire);
    unsigned long long last = 0;
    bool wrote = false;
    while (!late && p.heap.count > 0) {
        Pending &e = HeapTop(p.heap);
        unsigned long long frame = atOnce ? 0 : FrameOf(cycle, e.due);
        if (frame >= cycle.frames)
            break;
        frame = std::max(frame, last);
        if (jack_midi_event_write(buffer, jack_nframes_t(frame), PendingBytes(p, e), e.size) != 0 &&
            wrote)
            break;   // the buffer is full: the rest goes in the next cycle
        // Written, or too large even for an empty buffer (then dropped).
        wrote = true;
        last = frame;
        Release(p, e);
        HeapPop(p.heap);
        if (p.heap.count == 0)
            TakeOutgoing(p);
    }
    if (p.closing.load(std::memory_order_acquire) && p.heap.count == 0 &&
        jack_ringbuffer_read_space(p.ring) == 0)
        p.drained.store(true, std::memory_order_release);
}

void ProcessInput(Port &p, const Cycle &cycle)
{
    void *buffer = jack_port_get_buffer(p.jackPort, cycle.frames);
    uint32_t count = jack_midi_get_event_count(buffer);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < count; i++) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0)
            continue;
        InRecord header{};
        header.stamp = MomentOfFrame(cycle, event.time);
        header.size = uint32_t(event.size);
        header.afterLoss = p.lossBeforeNext ? 1 : 0;
        if (RingWriteRecord(p.ring, &header, sizeof header, event.buffer, event.size)) {
            stored++;
            p.lossBeforeNext = false;
        } else {
            p.lost.store(true, std::memory_order_relaxed);
            p.lossBeforeNext = true;
        }
    }
    if (stored > 0 && write(p.fd, &stored, sizeof stored) < 0)
        p.lost.store(true, std::memory_order_relaxed);
}

int Process(jack_nframes_t frames, void *argument)
{
    Client &c = *static_cast<Client *>(argument);
    c.cyclesStarted.fetch_add(1);
    Cycle cycle = CycleOf(c, frames);
    unsigned long long now = mdNow();
    unsigned long long previous = c.lastCycle.exchange(now);
    c.cycleLength.store(cycle.length);
    unsigned long long silence = SilenceLimitNs(c);
    if (previous != 0 && now - previous >= silence) {
        c.resumedAt.store(now);
        c.holding = RESUME_HOLD_CYCLES;
    }
    bool late = c.holding > 0 || (long long)(now - cycle.start) >= (long long)silence;
    if (c.holding > 0)
        c.holding--;
    int limit = c.portLimit.load();
    // Outputs first: a port of ours that feeds one of our inputs is read in
    // the same cycle.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < limit; i++) {
            Port *p = c.ports[i].load();
            if (!p || p->output != (pass == 0))
                continue;
            if (p->output)
                ProcessOutput(c, *p, cycle, late);
            else
                ProcessInput(*p, cycle);
        }
    }
    c.cyclesFinished.fetch_add(1);
    return 0;
}

void SetPeriod(Client &c, jack_nframes_t frames)
{
    jack_nframes_t rate = jack_get_sample_rate(c.jack);
    c.periodNs.store(rate ? frames * kNsPerSecond / rate : 0);
}

// A new period asks for a new lookahead.
int BufferSizeChanged(jack_nframes_t frames, void *argument)
{
    SetPeriod(*static_cast<Client *>(argument), frames);
    mdLookaheadChanged();
    return 0;
}

// The server went away: every later call fails; readers of input ports are
// woken so that their next receive reports it. Safe in a signal handler's
// terms: no lock, no allocation, only atomics and write(). A port stays
// allocated while `waking` is raised (see Unpublish).
void DeclareLost(Client &c)
{
    c.waking.fetch_add(1);
    c.shutdown.store(true);
    // Every interface is gone with the server.
    RaiseChange();
    uint64_t one = 1;
    for (auto &slot : c.ports) {
        Port *p = slot.load();
        if (p && !p->output && write(p->fd, &one, sizeof one) < 0) {
            // The counter is saturated: the descriptor is readable anyway.
        }
    }
    c.waking.fetch_sub(1);
}

void ServerLost(jack_status_t, const char *, void *argument)
{
    DeclareLost(*static_cast<Client *>(argument));
}

// ---------------------------------------------------------------- change notice

void ForgetParentsClientAtForks();

int ChangeFd()
{
    std::call_once(gChangeFdOnce, [] {
        gChangeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ForgetParentsClientAtForks();
    });
    return gChangeFd;
}

void RaiseChange()
{
    uint64_t one = 1;
    if (ChangeFd() >= 0 && write(gChangeFd, &one, sizeof one) < 0) {
        // The counter is saturated: the descriptor is readable anyway.
    }
}

// True when a change had been noticed.
bool ClearChange()
{
    uint64_t n = 0;
    return ChangeFd() >= 0 && read(gChangeFd, &n, sizeof n) == sizeof n && n > 0;
}

// True for a port that is an interface: a MIDI port of another client. A
// port that can no longer be looked up counts.
bool IsInterfacePort(Client &c, jack_port_id_t id)
{
    jack_port_t *port = jack_port_by_id(c.jack, id);
    if (!port)
        return true;
    if (jack_port_is_mine(c.jack, port))
        return false;
    const char *name = jack_port_name(port);
    if (name && strncmp(name, c.prefix.c_str(), c.prefix.size()) == 0)
        return false;
    const char *type = jack_port_type(port);
    return !type || strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
}

// Notification thread: a port registered or unregistered. A port that is
// going can no longer be described, so what it was is remembered from its
// registration; one registered before ours is taken for an interface.
void PortRegistered(jack_port_id_t id, int registered, void *argument)
{
    Client &c = *static_cast<Client *>(argument);
    bool interface;
    if (registered) {
        interface = IsInterfacePort(c, id);
        if (interface)
            c.notInterfaces.erase(id);
        else
            c.notInterfaces.insert(id);
    } else {
        interface = c.notInterfaces.erase(id) == 0;
    }
    if (interface)
        RaiseChange();
}

// Notification thread: a port renamed.
void PortRenamed(jack_port_id_t id, const char *, const char *, void *argument)
{
    if (IsInterfacePort(*static_cast<Client *>(argument), id))
        RaiseChange();
}

// Notification thread: a client came or went. A client that closes tells
// of its ports going before they leave the port list; the notice of the
// client itself comes once they have left.
void ClientRegistered(const char *, int registered, void *)
{
    if (!registered)
        RaiseChange();
}

// Set before the client is activated.
int WatchInterfaceChanges(Client &c)
{
    if (jack_set_port_registration_callback(c.jack, PortRegistered, &c) != 0 ||
        jack_set_port_rename_callback(c.jack, PortRenamed, &c) != 0 ||
        jack_set_client_registration_callback(c.jack, ClientRegistered, &c) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- waiting

// The sockets that opening the client added to the process: libjack's
// connections with the server. Read before and after the open.
std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                fds.insert(atoi(entry->d_name));
        }
        closedir(dir);
    }
    return fds;
}

std::vector<ServerLink> NewServerLinks(const std::set<int> &before)
{
    std::vector<ServerLink> links;
    for (int fd : OpenDescriptors()) {
        struct stat st;
        sockaddr_storage peer;
        socklen_t size = sizeof peer;
        if (before.count(fd) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
            continue;
        links.push_back({fd, st.st_dev, st.st_ino});
    }
    return links;
}

// True when a connection with the server has ended: the server hung up, or
// libjack closed its end (it does when it has lost the server).
bool LinkEnded(const ServerLink &link)
{
    struct stat st;
    if (fstat(link.fd, &st) != 0 || st.st_dev != link.device || st.st_ino != link.inode)
        return true;
    pollfd p{link.fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL));
}

// Whether a server that has been silent for `silence` is gone. A stopped
// server keeps its connections; one that died has closed them.
bool ServerGone(const Client &c, unsigned long long silence)
{
    if (c.links.empty())
        return silence >= UNWATCHED_SILENCE_NS;
    return std::any_of(c.links.begin(), c.links.end(), LinkEnded);
}

// True while the cycles have stopped for longer than a few periods.
bool CyclesStopped(const Client &c, unsigned long long now)
{
    unsigned long long last = c.lastCycle.load();
    if (last == 0)
        return false;
    long long since = (long long)(now - last);
    return since > 0 && (unsigned long long)since >= SilenceLimitNs(c);
}

// The cycles run again: a silence that calls saw for long enough is told
// once. Silence is counted from the first call that found it to the first
// cycle after it, so time in which this process itself was stopped never
// counts.
void EndSilence(Client &c)
{
    if (c.silentSince.load() == 0)
        return;   // the common case: no write to the shared flag
    unsigned long long since = c.silentSince.exchange(0);
    if (since == 0)
        return;
    long long silence = (long long)(c.resumedAt.load() - since);
    if (silence >= (long long)SILENCE_REPORT_NS)
        Warn("the %s was silent for %.1f s: MIDI due meanwhile went out late\n",
             c.serverReport.c_str(), double(silence) / kNsPerSecond);
}

// True once the server is gone: it said so, or it fell silent and its
// connections have ended. A server that is only stopped (or a process of
// ours that was) is never lost: its cycles come back.
bool Lost(Client &c)
{
    if (c.shutdown.load())
        return true;
    unsigned long long now = mdNow();
    if (!CyclesStopped(c, now)) {
        EndSilence(c);
        return false;
    }
    unsigned long long since = 0;
    if (c.silentSince.compare_exchange_strong(since, now))
        since = now;
    if (!ServerGone(c, now - since))
        return false;
    DeclareLost(c);
    return true;
}

// Time a wait may still take, as this process runs it: a gap between two
// looks far longer than a step (the process was stopped) counts as one step.
class Budget {
public:
    explicit Budget(unsigned long long ns) : left_(ns), last_(mdNow()) {}
    // Counts the time since the last look; true when none is left.
    bool Spent()
    {
        unsigned long long now = mdNow();
        left_ -= std::min({now - last_, LONGEST_STEP_NS, left_});
        last_ = now;
        return left_ == 0;
    }

private:
    unsigned long long left_, last_;
};

// Polls until done() holds; false when the budget ran out first or, with a
// client to watch, its server was found gone.
template <typename Done> bool WaitUntil(Client *watched, Budget &budget, Done done)
{
    while (!done()) {
        if ((watched && Lost(*watched)) || budget.Spent())
            return false;
        Pause(POLL_INTERVAL_NS);
    }
    return true;
}

template <typename Done>
bool WaitUntil(Client *watched, Done done, unsigned long long limit = CLOSE_WAIT_NS)
{
    Budget budget(limit);
    return WaitUntil(watched, budget, done);
}

// Waits until every cycle that may have seen a port before it left its slot
// has finished; false when the callback did not finish in time.
bool WaitForCallback(Client &c, Budget &budget)
{
    unsigned long long started = c.cyclesStarted.load();
    return WaitUntil(nullptr, budget, [&] { return c.cyclesFinished.load() >= started; });
}

// Waits until the callback has finished `cycles` more cycles.
void WaitCycles(Client &c, unsigned long long cycles, Budget &budget)
{
    unsigned long long until = c.cyclesFinished.load() + cycles;
    WaitUntil(&c, budget, [&] { return c.cyclesFinished.load() >= until; });
}

// ---------------------------------------------------------------- server calls

// A call into libjack that waits for the server (which holds it for as long
// as the server, or a client it asks, is stopped) runs on a thread of its
// own: the caller waits for it within its budget and otherwise goes on
// without it. A call given up on finishes whenever the server answers, then
// runs its `late` part; the client is closed only after every such call.
struct ServerCall {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
};

// `lateCalls` (if given) counts the calls given up on that still run.
template <typename Job, typename Late>
bool CallWithin(Budget &budget, std::atomic<int> *lateCalls, Job job, Late late)
{
    auto call = std::make_shared<ServerCall>();
    std::thread([lateCalls, call, job, late]() mutable {
        job();
        bool abandoned;
        {
            std::lock_guard<std::mutex> hold(call->lock);
            call->done = true;
            abandoned = call->abandoned;
        }
        call->ended.notify_all();
        if (abandoned) {
            late();
            if (lateCalls)
                lateCalls->fetch_sub(1);
        }
    }).detach();
    std::unique_lock<std::mutex> hold(call->lock);
    while (!call->done && !budget.Spent())
        call->ended.wait_for(hold, std::chrono::milliseconds(10));
    if (call->done)
        return true;
    call->abandoned = true;
    if (lateCalls)
        lateCalls->fetch_add(1);
    return false;
}

template <typename Job, typename Late>
bool CallServer(Client &c, Budget &budget, Job job, Late late)
{
    return CallWithin(budget, &c.lateCalls, job, late);
}

jack_client_t *NoAnswerToOpen()
{
    mdSetFailureReason(("the JACK server \"" + ServerName() + "\" did not answer within " +
                        std::to_string(CLIENT_OPEN_WAIT_NS / kNsPerSecond) + " s").c_str());
    return mdFailNull<jack_client_t>(ETIMEDOUT);
}

// Opens a client of the server within CLIENT_OPEN_WAIT_NS, as CallServer
// calls: a server that is stopped (not gone) holds an open for as long as it
// is stopped. Null with errno set (ETIMEDOUT when the server did not answer
// in time; a client opened after that is closed again at once).
jack_client_t *OpenJackClient(const char *name)
{
    SilenceJack();
    // An open given up on finishes (and closes its client) before the next
    // open begins: libjack's opens and closes do not overlap.
    static std::atomic<int> lateOpens{0};
    Budget budget(CLIENT_OPEN_WAIT_NS);
    if (!WaitUntil(nullptr, budget, [] { return lateOpens.load() == 0; }))
        return NoAnswerToOpen();
    struct Opened {
        jack_client_t *jack = nullptr;
        jack_status_t status = jack_status_t(0);
    };
    auto opened = std::make_shared<Opened>();
    std::string own = name;
    bool answered = CallWithin(budget, &lateOpens, [=] {
        opened->jack = jack_client_open(own.c_str(), JackNoStartServer, &opened->status);
    }, [=] {
        if (opened->jack)
            jack_client_close(opened->jack);
    });
    if (!answered)
        return NoAnswerToOpen();
    jack_client_t *jack = opened->jack;
    if (!jack)
        errno = ErrnoOfStatus(opened->status);
    if (!jack && (opened->status & JackServerFailed))
        mdSetFailureReason(("the JACK server \"" + ServerName() + "\" is not running").c_str());
    return jack;
}

bool Drained(const Port &p) { return !p.output || p.drained.load(std::memory_order_acquire); }

bool AllDrained(Port *const *ports, int count)
{
    return std::all_of(ports, ports + count, [](const Port *p) { return Drained(*p); });
}

bool NothingWaiting(Port *const *ports, int count)
{
    return std::all_of(ports, ports + count, [](const Port *p) { return p->waiting.load() == 0; });
}

// Raises one flag of every port, under its sendLock, so that no send is
// half way when it turns.
void RaiseForAll(Port *const *ports, int count, std::atomic<bool> Port::*flag)
{
    for (int i = 0; i < count; i++) {
        std::lock_guard<std::mutex> hold(ports[i]->sendLock);
        (ports[i]->*flag).store(true, std::memory_order_release);
    }
}

// Lets the callback deliver everything the output ports accepted: at the
// frames of their due moments while those come within CLOSE_DUE_WAIT_NS,
// then what is left at once, all of the ports in the same cycles.
// Afterwards Drained tells which did. All within the budget; a silent
// server has nothing to deliver for ports that hold nothing.
void DeliverRest(Client &c, Port *const *ports, int count, Budget &budget)
{
    RaiseForAll(ports, count, &Port::closing);
    if (AllDrained(ports, count))
        return;
    auto settled = [&] {
        return AllDrained(ports, count) ||
               (NothingWaiting(ports, count) && CyclesStopped(c, mdNow()));
    };
    Budget due(CLOSE_DUE_WAIT_NS);
    if (!WaitUntil(&c, due, [&] { return settled() || budget.Spent(); })) {
        if (Lost(c))
            return;
        RaiseForAll(ports, count, &Port::atOnce);
        if (!WaitUntil(&c, budget, settled))
            return;
    }
    if (!AllDrained(ports, count) || CyclesStopped(c, mdNow()))
        return;
    // The cycle that wrote the last events is over for every reader too.
    WaitCycles(c, 2, budget);
}

// ---------------------------------------------------------------- ports

void FreePort(Port *p)
{
    if (p->ring)
        jack_ringbuffer_free(p->ring);
    if (p->fd >= 0)
        close(p->fd);
    delete[] p->heap.items;
    delete[] p->arena.bytes;
    delete p;
}

// Slot and number of a new port of the given direction; false when the
// client has no free slot. Under portsLock.
bool ChooseSlot(Client &c, bool output, int &slot, int &number)
{
    slot = -1;
    std::vector<bool> taken(MAX_PORTS + 1, false);
    for (int i = 0; i < MAX_PORTS; i++) {
        Port *p = c.ports[i].load();
        if (!p && slot < 0)
            slot = i;
        if (p && p->output == output)
            taken[size_t(p->number)] = true;
    }
    if (slot < 0)
        return false;
    // With a slot free, fewer than MAX_PORTS numbers are taken.
    number = 1;
    while (taken[size_t(number)])
        number++;
    return true;
}

Port *NewPort(Client &c, bool output)
{
    Port *p = new Port;
    p->client = &c;
    p->output = output;
    p->ring = jack_ringbuffer_create(output ? OUT_RING_BYTES : IN_RING_BYTES);
    if (output) {
        p->heap.items = new Pending[OUT_HEAP_EVENTS];
        p->heap.capacity = OUT_HEAP_EVENTS;
        p->arena.bytes = new unsigned char[OUT_ARENA_BYTES];
        p->arena.capacity = OUT_ARENA_BYTES;
    } else {
        p->fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    }
    if (!p->ring || (!output && p->fd < 0)) {
        int error = p->ring ? errno : ENOMEM;
        FreePort(p);
        errno = error;
        return nullptr;
    }
    jack_ringbuffer_mlock(p->ring);
    return p;
}

// Takes the port out of the callbacks' sight; a DeclareLost that may have
// seen it has finished on return.
void Unpublish(Client &c, Port &p)
{
    {
        std::lock_guard<std::mutex> hold(c.portsLock);
        c.ports[p.slot].store(nullptr);
    }
    while (c.waking.load() != 0)
        Pause(POLL_INTERVAL_NS);
}

// Unregisters JACK ports of ours; a server that does not answer within the
// budget does it later.
void UnregisterInTime(Client &c, Budget &budget, const std::vector<jack_port_t *> &ports)
{
    jack_client_t *jack = c.jack;
    CallServer(c, budget, [jack, ports] {
        for (jack_port_t *port : ports)
            jack_port_unregister(jack, port);
    }, [] {});
}

// The registered client, or null with errno set when there is none or its
// server is gone.
Client *WorkingClient()
{
    Client *c = gClient;
    if (!c)
        return mdFailNull<Client>(ENOTCONN);
    if (Lost(*c))
        return mdFailNull<Client>(EPIPE);
    return c;
}

// 0 when the named port is a MIDI port that an output port of ours (or an
// input port) can be connected with; -1 with errno set.
int CheckPeer(Client &c, const char *name, bool output)
{
    if (!name)
        return mdFail(EINVAL);
    jack_port_t *peer = jack_port_by_name(c.jack, name);
    if (!peer || strcmp(jack_port_type(peer), JACK_DEFAULT_MIDI_TYPE) != 0)
        return mdFail(ENODEV);
    int wanted = output ? JackPortIsInput : JackPortIsOutput;
    if (!(jack_port_flags(peer) & wanted))
        return mdFail(EINVAL);
    return 0;
}

// Registers a JACK port of ours, named `own` (empty: "midi_out_n" or
// "midi_in_n"), and puts it in the callback's sight before anything is
// connected with it, so that input from the first cycle of a connection is
// read. Null with errno set.
Port *RegisterPort(Client &c, const std::string &own, bool output, Budget &budget)
{
    Port *p = NewPort(c, output);
    if (!p)
        return nullptr;
    {
        // Opens and closes come from one thread: the slot stays free until
        // the port is published in it.
        std::lock_guard<std::mutex> hold(c.portsLock);
        if (!ChooseSlot(c, output, p->slot, p->number)) {
            FreePort(p);
            return mdFailNull<Port>(EMFILE);
        }
    }
    std::string name = own;
    if (name.empty())
        name = std::string(output ? "midi_out_" : "midi_in_") + std::to_string(p->number);
    else
        p->number = 0;   // a published port takes no number
    // A server that does not answer in time registers it later; then it is
    // unregistered again.
    auto registered = std::make_shared<jack_port_t *>(nullptr);
    jack_client_t *jack = c.jack;
    bool answered = CallServer(c, budget, [=] {
        *registered = jack_port_register(jack, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         output ? JackPortIsOutput : JackPortIsInput, 0);
    }, [=] {
        if (*registered)
            jack_port_unregister(jack, *registered);
    });
    if (!answered) {
        FreePort(p);
        return mdFailNull<Port>(ETIMEDOUT);
    }
    p->jackPort = *registered;
    if (!p->jackPort) {
        bool taken = jack_port_by_name(c.jack, (c.prefix + name).c_str()) != nullptr;
        FreePort(p);
        return mdFailNull<Port>(Lost(c) ? EPIPE : taken ? EEXIST : EIO);
    }
    p->peer = jack_port_name(p->jackPort);
    std::lock_guard<std::mutex> hold(c.portsLock);
    c.ports[p->slot].store(p);
    if (p->slot >= c.portLimit.load())
        c.portLimit.store(p->slot + 1);
    return p;
}

Port *RegisterPort(Client &c, const std::string &own, bool output)
{
    Budget budget(CONNECT_WAIT_NS);
    return RegisterPort(c, own, output, budget);
}

// Connects our port with the named one within the budget; 0, or -1 with
// errno set (ETIMEDOUT when the server did not answer, or the connection
// did not show, in time).
int ConnectWith(Client &c, Port &p, const char *name, Budget &budget)
{
    auto result = std::make_shared<int>(0);
    jack_client_t *jack = c.jack;
    std::string ours = jack_port_name(p.jackPort), theirs = name;
    bool output = p.output;
    // A connection made late goes with the port when it is closed.
    bool answered = CallServer(c, budget, [=] {
        *result = output ? jack_connect(jack, ours.c_str(), theirs.c_str())
                         : jack_connect(jack, theirs.c_str(), ours.c_str());
    }, [] {});
    if (!answered)
        return mdFail(ETIMEDOUT);
    if (*result == EEXIST)
        return 0;   // made before, and carrying
    if (*result != 0)
        return mdFail(Lost(c) ? EPIPE : ECONNREFUSED);
    // Some servers show a connection a moment after the call, and carry
    // messages over it only from a later cycle on (PipeWire): it counts as
    // made once it shows and CONNECT_SETTLE_CYCLES more cycles have run, so
    // that the first message after it is heard. One that never shows is a
    // failure.
    if (!WaitUntil(&c, budget, [&] { return jack_port_connected_to(p.jackPort, name) != 0; }))
        return mdFail(Lost(c) ? EPIPE : ETIMEDOUT);
    WaitCycles(c, CONNECT_SETTLE_CYCLES, budget);
    return 0;
}

int ConnectWith(Client &c, Port &p, const char *name)
{
    Budget budget(CONNECT_WAIT_NS);
    return ConnectWith(c, p, name, budget);
}

int ClosePorts(Client &c, Port *const *ports, int count, Budget &budget);

// Registers a JACK port of ours and connects it with the peer, all within
// CONNECT_WAIT_NS; a port that could not be connected is closed within what
// is left of it.
MDport OpenPort(const char *name, bool output)
{
    Client *c = WorkingClient();
    if (!c || CheckPeer(*c, name, output) != 0)
        return nullptr;
    Budget budget(CONNECT_WAIT_NS);
    Port *p = RegisterPort(*c, "", output, budget);
    if (!p)
        return nullptr;
    p->peer = name;
    if (ConnectWith(*c, *p, name, budget) != 0) {
        int error = errno;
        ClosePorts(*c, &p, 1, budget);
        errno = error;
        return nullptr;
    }
    return p;
}

Port *Checked(MDport port)
{
    Port *p = static_cast<Port *>(port);
    if (!p)
        errno = EINVAL;
    return p;
}

// The port, or null (errno set) when there is none or its server is gone.
Port *Usable(MDport port)
{
    Port *p = Checked(port);
    if (p && Lost(*p->client))
        return mdFailNull<Port>(EPIPE);
    return p;
}

// Closes ports of one client with one wait for the callback: what the
// output ports accepted is delivered first. The number of ports that
// reported a failure (errno set: EPIPE when the server is gone, ETIMEDOUT
// when the callback did not deliver or finish in time).
int ClosePorts(Client &c, Port *const *ports, int count, Budget &budget)
{
    if (count == 0)
        return 0;
    DeliverRest(c, ports, count, budget);
    for (int i = 0; i < count; i++)
        Unpublish(c, *ports[i]);
    if (!WaitForCallback(c, budget)) {
        errno = ETIMEDOUT;   // the ports may still be in use: they are left alone
        return count;
    }
    bool lost = Lost(c);
    int undelivered = 0;
    std::vector<jack_port_t *> registered;
    for (int i = 0; i < count; i++) {
        if (!Drained(*ports[i]))
            undelivered++;
        registered.push_back(ports[i]->jackPort);
        FreePort(ports[i]);
    }
    if (lost) {
        errno = EPIPE;
        return count;
    }
    UnregisterInTime(c, budget, registered);
    if (undelivered > 0)
        errno = ETIMEDOUT;
    return undelivered;
}

int ClosePorts(Client &c, Port *const *ports, int count)
{
    Budget budget(CLOSE_WAIT_NS);
    return ClosePorts(c, ports, count, budget);
}

// Closes the ports whose events have been carried to another port; with
// 'all', waits for the callback to finish carrying first (bounded), as a
// port that is carried to must not close before.
int CloseCarried(Client &c, bool all)
{
    if (all)
        WaitUntil(&c, [&] { return AllDrained(c.carrying.data(), int(c.carrying.size())); });
    int failures = 0;
    for (auto it = c.carrying.begin(); it != c.carrying.end();) {
        Port *p = *it;
        if (!all && !Drained(*p)) {
            ++it;
            continue;
        }
        it = c.carrying.erase(it);
        failures += ClosePorts(c, &p, 1);
    }
    return failures;
}

// ---------------------------------------------------------------- fork

// In a forked child the client is the parent's: its connection to the
// server is shared with the parent, and a close would end the parent's
// client there. The child forgets it without a word to libjack (whose copy
// of it is left as it is) and frees our records of it; the change notice,
// which the parent's notification thread raises, is replaced by one of the
// child's. A registration in the child then opens a client of its own.
void ForgetParentsClient()
{
    if (gChangeFd >= 0) {
        close(gChangeFd);
        gChangeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    Client *c = gClient;
    gClient = nullptr;
    if (!c)
        return;
    for (auto &slot : c->ports)
        if (Port *p = slot.load())
            FreePort(p);
    delete c;
}

void ForgetParentsClientAtForks()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetParentsClient); });
}

// ---------------------------------------------------------------- the md functions

// A port that puts MIDI out is an input interface for us, one that takes
// MIDI in an output interface.
int DirectionOfFlags(int flags)
{
    return ((flags & JackPortIsOutput) ? 1 : 0) | ((flags & JackPortIsInput) ? 2 : 0);
}

int JackInit(void)
{
    Client *c = gClient;
    if (c && Lost(*c))
        return mdFail(EPIPE);
    jack_client_t *jack = c ? c->jack : OpenJackClient(kListClientName);
    if (!jack)
        return -1;
    // The server tells of a change before the port list it gives out shows
    // it; that list follows at the start of a later cycle.
    if (ClearChange() && c) {
        Budget budget(LIST_WAIT_NS);
        WaitCycles(*c, 2, budget);
    }
    std::string own = c ? c->prefix : std::string(jack_get_client_name(jack)) + ":";
    const char **names = jack_get_ports(jack, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    gInterfaces.clear();
    gDirections.clear();
    for (const char **n = names; n && *n; n++) {
        if (strncmp(*n, own.c_str(), own.size()) == 0 || strlen(*n) >= ruxoInterfaceNameSize)
            continue;
        jack_port_t *port = jack_port_by_name(jack, *n);
        if (!port)
            continue;   // gone since the list was made
        gInterfaces.push_back(gNamePool.insert(*n).first->c_str());
        gDirections.push_back(DirectionOfFlags(jack_port_flags(port)));
    }
    jack_free(names);
    if (!c)
        jack_client_close(jack);
    gListed = true;
    return int(gInterfaces.size());
}

const char *JackGetName(int index)
{
    if (!gListed && JackInit() < 0)
        return nullptr;
    if (index < 0 || size_t(index) >= gInterfaces.size())
        return mdFailNull<const char>(ENODEV);
    return gInterfaces[size_t(index)];
}

int JackGetDirection(int index)
{
    if (!gListed && JackInit() < 0)
        return -1;
    if (index < 0 || size_t(index) >= gDirections.size())
        return mdFail(ENODEV);
    return gDirections[size_t(index)];
}

MDhandle JackRegister(const char *name)
{
    if (!name || !*name)
        return mdFailNull<void>(EINVAL);
    if (gClient)
        return mdFailNull<void>(EBUSY);
    ForgetParentsClientAtForks();
    if (strlen(name) >= size_t(jack_client_name_size()))
        return mdFailNull<void>(ENAMETOOLONG);
    std::set<int> before = OpenDescriptors();
    jack_client_t *jack = OpenJackClient(name);
    if (!jack)
        return nullptr;
    Client *c = new Client;
    c->jack = jack;
    c->prefix = std::string(jack_get_client_name(jack)) + ":";
    c->serverReport = "JACK server \"" + ServerName() + "\"";
    if (jack_set_process_callback(jack, Process, c) != 0) {
        jack_client_close(jack);
        delete c;
        return mdFailNull<void>(EIO);
    }
    jack_on_info_shutdown(jack, ServerLost, c);
    SetPeriod(*c, jack_get_buffer_size(jack));
    jack_set_buffer_size_callback(jack, BufferSizeChanged, c);
    if (WatchInterfaceChanges(*c) != 0 || jack_activate(jack) != 0) {
        jack_client_close(jack);
        delete c;
        return mdFailNull<void>(EIO);
    }
    c->links = NewServerLinks(before);
    gClient = c;
    mdSetRegisteredName(PublicClientName(jack).c_str());
    return c;
}

// Closes the JACK client and frees its record on a thread of its own, since
// a server that is stopped (not gone) holds the close for as long as it is
// stopped; false when that did not end within CLIENT_CLOSE_WAIT_NS. The
// thread then finishes the close whenever the server answers, after the
// server calls given up on.
bool CloseClientInTime(Client *c)
{
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread([c, closed] {
        while (c->lateCalls.load() != 0)
            Pause(POLL_INTERVAL_NS);
        jack_client_close(c->jack);
        delete c;
        closed->set_value();
    }).detach();
    Budget budget(CLIENT_CLOSE_WAIT_NS);
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (budget.Spent())
            return false;
    }
    return true;
}

int JackUnRegister(MDhandle handle)
{
    Client *c = static_cast<Client *>(handle);
    if (!c || c != gClient)
        return mdFail(EINVAL);
    // Ports still open are closed as mdClosePort closes them: what they
    // accepted is delivered first, after what carried ports still carry.
    CloseCarried(*c, true);
    std::vector<Port *> open;
    for (auto &slot : c->ports) {
        if (Port *p = slot.load())
            open.push_back(p);
    }
    ClosePorts(*c, open.data(), int(open.size()));
    bool lost = Lost(*c);
    gClient = nullptr;
    if (!CloseClientInTime(c)) {
        Warn("mdUnRegister(3dm): the JACK server does not answer; client \"%s\" is given up\n",
             c->prefix.substr(0, c->prefix.size() - 1).c_str());
        return mdFail(ETIMEDOUT);
    }
    return lost ? mdFail(EPIPE) : 0;
}

MDport JackOpenInPort(const char *name) { return OpenPort(name, false); }
MDport JackOpenOutPort(const char *name) { return OpenPort(name, true); }

// A port whose events are carried to another closes once the callback has
// moved them, at a later close; the caller does not wait for cycles.
int JackClosePort(MDport port)
{
    Port *p = Checked(port);
    if (!p)
        return -1;
    Client &c = *p->client;
    if (p->carryTo.load()) {
        CloseCarried(c, false);
        c.carrying.push_back(p);
        return 0;
    }
    int failures = CloseCarried(c, true);
    return ClosePorts(c, &p, 1) + failures == 0 ? 0 : -1;
}

int JackClosePorts(MDport *handles, int count)
{
    if (!handles || count < 0)
        return mdFail(EINVAL);
    std::vector<Port *> ports;
    int failures = 0;
    for (int i = 0; i < count; i++) {
        if (Port *p = Checked(handles[i]))
            ports.push_back(p);
        else
            failures++;
    }
    if (gClient)
        failures += CloseCarried(*gClient, true);
    if (!ports.empty())
        failures += ClosePorts(*ports[0]->client, ports.data(), int(ports.size()));
    return failures;
}

unsigned long long JackLookahead(void)
{
    Client *c = gClient;
    return c ? c->periodNs.load() + LOOKAHEAD_MARGIN_NS : 0;
}

int JackSetStampMode(MDport port, int mode)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    p->stampMode.store(mode);
    return 0;
}

int JackGetFd(MDport port)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (p->output)
        return mdFail(EINVAL);
    return p->fd;
}

const int kNoRoomNow = 1;   // SendOne: the port has no room for the event now

int NoRoomNow()
{
    errno = EAGAIN;
    return kNoRoomNow;
}

int SendOne(Port &p, const MDevent &event)
{
    const unsigned char *data = event.msg;
    int size = eventLengthOfStatus(event.msg[0]);
    if (event.sysexmsg) {
        data = event.sysexmsg;
        size = event.msglen;
        if (size <= 0)
            return mdFail(EINVAL);
    }
    uint32_t bufferLimit = p.client->maxEventSize.load(std::memory_order_relaxed);
    if (size > MAX_MESSAGE_BYTES || (bufferLimit > 0 && uint32_t(size) > bufferLimit))
        return mdFail(EMSGSIZE);
    OutRecord header{};
    header.due = p.stampMode.load() == 1 ? p.origin.load() + event.stamp : mdNow();
    header.size = uint32_t(size);
    std::lock_guard<std::mutex> hold(p.sendLock);
    if (p.closing.load())
        return mdFail(EBADF);
    // Every accepted event finds room in the heap: one left waiting in the
    // ring would hold back the events behind it, and leave after later ones
    // already in the heap. Without room the event stays with the caller.
    if (p.waiting.load(std::memory_order_relaxed) >= OUT_HEAP_EVENTS)
        return NoRoomNow();
    header.order = p.nextOrder;
    p.waiting.fetch_add(1, std::memory_order_relaxed);
    if (!RingWriteRecord(p.ring, &header, sizeof header, data, size_t(size))) {
        p.waiting.fetch_sub(1, std::memory_order_relaxed);
        return NoRoomNow();
    }
    p.nextOrder++;
    return 0;
}

int JackSend(MDport port, MDevent *events, int count)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (!p->output || !events || count < 1)
        return mdFail(EINVAL);
    int sent = 0;
    int r = 0;
    while (sent < count && (r = SendOne(*p, events[sent])) == 0)
        sent++;
    if (sent > 0 || r == kNoRoomNow)
        return sent;
    return -1;
}

// Closes 'from' to sends and has the callback carry what it holds to 'to',
// whose next sends come after it in sending order.
int JackCarryUndelivered(MDport fromHandle, MDport toHandle)
{
    Port *from = Usable(fromHandle);
    Port *to = from ? Usable(toHandle) : nullptr;
    if (!to)
        return -1;
    if (!from->output || !to->output || from == to || from->client != to->client)
        return mdFail(EINVAL);
    std::scoped_lock hold(from->sendLock, to->sendLock);
    to->nextOrder = std::max(to->nextOrder, from->nextOrder);
    from->closing.store(true, std::memory_order_release);
    from->carryTo.store(to, std::memory_order_release);
    return 0;
}

// Marks every event sent so far for dropping; once a cycle that was running
// has ended, none of them is written (a callback that does not run writes
// nothing, and discards them before it writes again).
int JackDropUndelivered(MDport port)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (!p->output)
        return mdFail(EINVAL);
    unsigned long long before;
    {
        std::lock_guard<std::mutex> hold(p->sendLock);
        before = p->nextOrder;
        p->dropBefore.store(before);
        // Nothing accepted is waiting: there is nothing to wait for.
        if (p->waiting.load(std::memory_order_relaxed) == 0)
            return 0;
    }
    // A cycle that starts from now on drops them before it writes anything:
    // only one already running may still write them, and it is waited for.
    Client &c = *p->client;
    unsigned long long started = c.cyclesStarted.load();
    WaitUntil(&c, [&] {
        return p->dropDone.load(std::memory_order_acquire) >= before ||
               c.cyclesFinished.load() >= started;
    });
    return 0;
}

// ---------------------------------------------------------------- receiving

bool IsRealTime(unsigned char byte) { return byte >= 0xF8; }
bool IsData(unsigned char byte) { return byte < 0x80; }

// Hands out bytes as a received sysex event, in a buffer of ours.
int DeliverSysex(MDevent &e, const unsigned char *bytes, size_t size)
{
    unsigned char *copy = static_cast<unsigned char *>(malloc(size));
    if (!copy)
        return mdFail(ENOMEM);
    memcpy(copy, bytes, size);
    gReceived.push_back(copy);
    e.msg[0] = 0xF0;
    e.sysexmsg = copy;
    e.msglen = int(size);
    return 1;
}

// Hands out a short message (at most three bytes).
int DeliverShort(MDevent &e, const unsigned char *bytes, size_t size)
{
    memcpy(e.msg, bytes, size);
    e.msglen = int(size);
    return 1;
}

int DeliverBytes(MDevent &e, const unsigned char *bytes, size_t size)
{
    return bytes[0] == 0xF0 ? DeliverSysex(e, bytes, size) : DeliverShort(e, bytes, size);
}

// True while the reader is inside a system-exclusive message: putting one
// together, or dropping the rest of one.
bool InSysex(const Port &p) { return !p.assembling.empty() || p.discarding || p.brokenDump; }

// An event the reader hands out as it is: one short message, or a whole
// system-exclusive message without a status byte inside, outside a sysex.
bool TakenWhole(const Port &p, const unsigned char *bytes, size_t size)
{
    unsigned char first = bytes[0];
    if (IsRealTime(first))
        return size == 1;
    if (InSysex(p) || IsData(first) || first == 0xF7)
        return false;
    size_t end = first == 0xF0 ? size - 1 : size;
    if (first == 0xF0 ? bytes[end] != 0xF7 : size != size_t(eventLengthOfStatus(first)))
        return false;
    return std::all_of(bytes + 1, bytes + end, IsData);
}

void AddEntry(Port &p, unsigned long long stamp, const unsigned char *bytes, size_t size)
{
    p.split.push_back({stamp, std::vector<unsigned char>(bytes, bytes + size)});
}

void EndAssembled(Port &p, unsigned long long stamp)
{
    AddEntry(p, stamp, p.assembling.data(), p.assembling.size());
    p.assembling.clear();
}

// Data bytes and F7 of a system-exclusive message, from `at` up to the next
// other status byte (which cuts the message short): added to the message,
// or dropped with the rest of a message too long or without its start. The
// index of the first byte not taken.
size_t ContinueSysex(Port &p, const unsigned char *bytes, size_t at, size_t size,
                     unsigned long long stamp)
{
    size_t run = at;
    while (run < size && IsData(bytes[run]))
        run++;
    bool ends = run < size && bytes[run] == 0xF7;
    size_t taken = run + (ends ? 1 : 0);
    if (!p.assembling.empty() && p.assembling.size() + (taken - at) > MAX_INPUT_MESSAGE_BYTES) {
        Warn("JACK input from \"%s\": a system-exclusive message longer than %zu bytes was "
             "dropped\n", p.peer.c_str(), MAX_INPUT_MESSAGE_BYTES);
        p.assembling.clear();
        p.discarding = true;
    }
    if (!p.assembling.empty()) {
        p.assembling.insert(p.assembling.end(), bytes + at, bytes + taken);
        if (ends)
            EndAssembled(p, stamp);
    }
    if (taken == run && run < size && !IsRealTime(bytes[run]) && !p.assembling.empty()) {
        Warn("JACK input from \"%s\": a system-exclusive message was cut short by status "
             "0x%02X after %zu bytes\n", p.peer.c_str(), bytes[run], p.assembling.size());
        EndAssembled(p, stamp);   // as far as it went
    }
    if (ends || (run < size && !IsRealTime(bytes[run]))) {
        p.discarding = false;
        p.brokenDump = false;
    }
    return taken;
}

// The rest of a system-exclusive message whose start was lost: told once,
// dropped up to its end.
size_t SkipBrokenDump(Port &p, const unsigned char *bytes, size_t at, size_t size,
                      unsigned long long stamp)
{
    Warn("JACK input from \"%s\": a system-exclusive message came without its start and is "
         "dropped\n", p.peer.c_str());
    p.brokenDump = true;
    return ContinueSysex(p, bytes, at, size, stamp);
}

// A short message of `status` whose data bytes begin at `at` (running
// status within the event included); the index after it. Real-time bytes
// between its bytes are entries of their own, before it. A message that
// lacks data bytes (the event ends, or another status comes) is dropped
// with a warning: zeros in their place would make another message.
size_t TakeShort(Port &p, unsigned char status, const unsigned char *bytes, size_t at, size_t size,
                 unsigned long long stamp)
{
    unsigned char message[3] = {status, 0, 0};
    const size_t length = size_t(eventLengthOfStatus(status));
    size_t taken = 1;
    for (; taken < length && at < size && (IsData(bytes[at]) || IsRealTime(bytes[at])); at++) {
        if (IsRealTime(bytes[at]))
            AddEntry(p, stamp, bytes + at, 1);
        else
            message[taken++] = bytes[at];
    }
    if (taken == length)
        AddEntry(p, stamp, message, length);
    else
        Warn("JACK input from \"%s\": a message of status 0x%02X came with %zu of its %zu data "
             "bytes and is dropped\n", p.peer.c_str(), status, taken - 1, length - 1);
    return at;
}

// Splits an event into entries: its short messages one by one, real-time
// bytes each on their own where they came (so one inside a message comes
// before it), pieces of a system-exclusive message put together. Running
// status holds within the event until a system message other than a
// real-time one.
void SplitEvent(Port &p, const unsigned char *bytes, size_t size, unsigned long long stamp)
{
    unsigned char running = 0;
    for (size_t i = 0; i < size;) {
        unsigned char byte = bytes[i];
        if (IsRealTime(byte)) {
            AddEntry(p, stamp, &byte, 1);
            i++;
        } else if (InSysex(p)) {
            i = ContinueSysex(p, bytes, i, size, stamp);
        } else if (byte == 0xF0) {
            running = 0;
            p.assembling.push_back(byte);
            i = ContinueSysex(p, bytes, i + 1, size, stamp);
        } else if (IsData(byte) && running) {
            i = TakeShort(p, running, bytes, i, size, stamp);
        } else if (IsData(byte) || byte == 0xF7) {
            running = 0;
            i = SkipBrokenDump(p, bytes, i, size, stamp);
        } else {
            running = byte < 0xF0 ? byte : 0;
            i = TakeShort(p, byte, bytes, i + 1, size, stamp);
        }
    }
}

// Hands out the first entry that split events left (each counted in the
// port's descriptor); 0 when there is none.
int DeliverSplit(Port &p, MDevent &e)
{
    if (p.split.empty())
        return 0;
    memset(&e, 0, sizeof e);
    e.stamp = p.split.front().stamp;
    const std::vector<unsigned char> &bytes = p.split.front().bytes;
    int r = DeliverBytes(e, bytes.data(), bytes.size());
    p.split.pop_front();
    return r;
}

// Events were dropped before this record: a message in pieces begun before
// them has lost some, and the rest of it is dropped too (the loss is told
// by ENOBUFS).
void DropCutByLoss(Port &p)
{
    p.discarding = p.discarding || !p.assembling.empty();
    p.assembling.clear();
}

// Takes the next counted record: 1 with an event in e, 0 when it went into
// a message in pieces (or was dropped), -1 on failure.
int TakeRecord(Port &p, MDevent &e)
{
    InRecord header;
    long size = RingPeekRecord(p.ring, header);
    if (size < 0)
        return mdFail(EIO);   // counted but missing: cannot happen
    // Short events, the usual ones, are read without an allocation.
    unsigned char small[16];
    std::vector<unsigned char> large;
    unsigned char *bytes = small;
    if (size_t(size) > sizeof small) {
        large.resize(size_t(size));
        bytes = large.data();
    }
    jack_ringbuffer_read_advance(p.ring, sizeof header);
    jack_ringbuffer_read(p.ring, reinterpret_cast<char *>(bytes), size_t(size));
    if (header.afterLoss)
        DropCutByLoss(p);
    if (TakenWhole(p, bytes, size_t(size))) {
        memset(&e, 0, sizeof e);
        e.stamp = header.stamp;
        return DeliverBytes(e, bytes, size_t(size));
    }
    // The record was counted once; its entries after the first are counted
    // now, so the descriptor stays readable while they wait.
    SplitEvent(p, bytes, size_t(size), header.stamp);
    uint64_t rest = p.split.size() > 1 ? p.split.size() - 1 : 0;
    if (rest > 0 && write(p.fd, &rest, sizeof rest) < 0)
        p.lost.store(true, std::memory_order_relaxed);
    return DeliverSplit(p, e);
}

// Takes records until one makes an event; 0 with EAGAIN when the records
// that waited went into a message still incomplete.
int JackReceive(MDport port, MDevent *events, int count)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (p->output || !events || count < 1)
        return mdFail(EINVAL);
    if (p->lost.exchange(false))
        return mdFail(ENOBUFS);   // events were dropped: the ring was full
    uint64_t one;
    if (read(p->fd, &one, sizeof one) != sizeof one)
        return -1;
    if (int r = DeliverSplit(*p, events[0]))
        return r;
    for (;;) {
        int r = TakeRecord(*p, events[0]);
        if (r != 0)
            return r;
        if (read(p->fd, &one, sizeof one) != sizeof one)
            return errno == EAGAIN ? 0 : -1;
    }
}

MDport JackPublishPort(const char *portName, int output)
{
    Client *c = WorkingClient();
    if (!c)
        return nullptr;
    if (!portName || !*portName)
        return mdFailNull<void>(EINVAL);
    if (c->prefix.size() + strlen(portName) >= size_t(jack_port_name_size()))
        return mdFailNull<void>(ENAMETOOLONG);
    return RegisterPort(*c, portName, output != 0);
}

const char *JackPortName(MDport port)
{
    Port *p = Usable(port);
    return p ? jack_port_name(p->jackPort) : nullptr;
}

int JackLinkPort(MDport port, const char *name)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (CheckPeer(*p->client, name, p->output) != 0)
        return -1;
    return ConnectWith(*p->client, *p, name);
}

int JackUnlinkPort(MDport port, const char *name)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (!name)
        return mdFail(EINVAL);
    if (!jack_port_connected_to(p->jackPort, name))
        return 0;
    const char *ours = jack_port_name(p->jackPort);
    Client &c = *p->client;
    int r = p->output ? jack_disconnect(c.jack, ours, name) : jack_disconnect(c.jack, name, ours);
    return r == 0 ? 0 : mdFail(Lost(c) ? EPIPE : EIO);
}

// Takes every counted record out of the ring unread, and forgets the rest of
// an event received in part and a message begun in pieces. The callback, the
// ring's only producer, goes on adding.
int JackFlushInput(MDport port)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    if (p->output)
        return mdFail(EINVAL);
    uint64_t one;
    // The entries of an event received in part are counted, with no record
    // left behind them in the ring.
    for (size_t n = p->split.size(); n > 0 && read(p->fd, &one, sizeof one) == sizeof one; n--) {
    }
    p->split.clear();
    while (read(p->fd, &one, sizeof one) == sizeof one) {
        InRecord header;
        long size = RingPeekRecord(p->ring, header);
        if (size < 0)
            return mdFail(EIO);   // counted but missing: cannot happen
        jack_ringbuffer_read_advance(p->ring, sizeof header + size_t(size));
    }
    p->lost.store(false);
    p->assembling.clear();
    p->discarding = false;
    p->brokenDump = false;
    return 0;
}

int JackGetChangeFd(void)
{
    int fd = ChangeFd();
    return fd >= 0 ? fd : -1;
}

int JackSetOrigin(MDport port, unsigned long long origin)
{
    Port *p = Usable(port);
    if (!p)
        return -1;
    p->origin.store(origin);
    return 0;
}

void JackReleaseReceived(void)
{
    for (unsigned char *bytes : gReceived)
        free(bytes);
    gReceived.clear();
}

// The largest message an output port takes: our own limit, or the server's
// buffer when that is smaller.
int JackLargestMessage(void)
{
    uint32_t buffer = gClient ? gClient->maxEventSize.load(std::memory_order_relaxed) : 0;
    if (buffer > 0 && buffer < uint32_t(MAX_MESSAGE_BYTES))
        return int(buffer);
    return MAX_MESSAGE_BYTES;
}

const char *JackLostServer(void)
{
    Client *c = gClient;
    if (!c || !Lost(*c))
        return nullptr;
    return c->serverReport.c_str();
}

} // namespace

extern const MDsystem mdJackSystem = {
    .name = "jack",
    .init = JackInit,
    .getName = JackGetName,
    .registerClient = JackRegister,
    .unRegister = JackUnRegister,
    .openInPort = JackOpenInPort,
    .openOutPort = JackOpenOutPort,
    .closePort = JackClosePort,
    .setStampMode = JackSetStampMode,
    .getFd = JackGetFd,
    .send = JackSend,
    .receive = JackReceive,
    .setOrigin = JackSetOrigin,
    .releaseReceived = JackReleaseReceived,
    .lookahead = JackLookahead,
    .closePorts = JackClosePorts,
    .getChangeFd = JackGetChangeFd,
    .dropUndelivered = JackDropUndelivered,
    .getDirection = JackGetDirection,
    .largestMessage = JackLargestMessage,
    .lostServer = JackLostServer,
    .publishPort = JackPublishPort,
    .portName = JackPortName,
    .linkPort = JackLinkPort,
    .unlinkPort = JackUnlinkPort,
    .flushInput = JackFlushInput,
    .carryUndelivered = JackCarryUndelivered,
};
