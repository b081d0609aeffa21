// The built-in virtual MIDI system: in-process interfaces with loopback, a
// capture log per interface, delivery at the due moment by a thread of its
// own and input injection.
//
// One lock guards all state (it passes priority on: the delivery thread may
// run at a real-time priority, and the application shares the lock with it);
// the delivery thread sleeps on a condition
// variable with absolute waits on CLOCK_MONOTONIC until the earliest pending
// event falls due. An event whose due time has passed is delivered inside
// mdSend itself.
#include "md.h"
#include "fault.h"
#include "ruxo_vmidi.h"
#include "common.h"
#include "logging.h"
#include "realtime.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const size_t CAPTURE_LIMIT = 65536;   // newest records kept per capture log
const size_t INPUT_LIMIT = 65536;     // newest arrivals kept per input queue
const size_t kMaxNameLength = 255;
const unsigned long long kNsPerSecond = 1000000000ull;

typedef std::unique_ptr<unsigned char[]> Bytes;

Bytes CopyBytes(const unsigned char *data, int length)
{
    Bytes copy(new unsigned char[length > 0 ? length : 1]);
    if (length > 0)
        memcpy(copy.get(), data, (size_t)length);
    return copy;
}

// One message on its way: the message bytes and, for sysex, its own data.
struct Message {
    unsigned char msg[3];
    int length;        // sysex: number of data bytes; short: from the status byte
    Bytes sysex;       // null for a short message
};

Message ShortMessage(const unsigned char *bytes)
{
    Message m;
    m.length = eventLengthOfStatus(bytes[0]);
    for (int i = 0; i < 3; i++)
        m.msg[i] = i < m.length ? bytes[i] : 0;
    return m;
}

Message SysexMessage(const unsigned char *data, int length)
{
    Message m;
    m.msg[0] = 0xF0;
    m.msg[1] = 0;
    m.msg[2] = 0;
    m.length = length;
    m.sysex = CopyBytes(data, length);
    return m;
}

Message CopyMessage(const Message &from)
{
    Message m;
    memcpy(m.msg, from.msg, sizeof m.msg);
    m.length = from.length;
    if (from.sysex)
        m.sysex = CopyBytes(from.sysex.get(), from.length);
    return m;
}

// A short message needs a status byte; 0xF0 only opens sysex.
bool IsShortStatus(unsigned char status) { return status >= 0x80 && status != 0xF0; }

struct Arrival {
    Message message;
    unsigned long long stamp;   // platform time of arrival
};

struct Capture {
    vmidiRecord record;
    Bytes sysex;
};

struct Port;

struct Interface {
    std::string name;
    bool loopback = true;
    bool removed = false;
    std::deque<Capture> log;
    std::vector<Bytes> taken;       // sysex of the records the last take handed out
    std::deque<Arrival> backlog;    // arrivals while no input port is open
    bool backlogLost = false;       // the backlog was full: its oldest went
    std::vector<Port *> inputs;     // open input ports, in opening order
    Port *owner = nullptr;          // the published port this interface belongs to
};

struct Port {
    Interface *iface;
    bool output;
    int mode = 1;                   // 1: deliver at origin + stamp; 0: at once
    unsigned long long origin = 0;
    int fd = -1;                    // input: eventfd (semaphore), one count per arrival
    std::deque<Arrival> queue;
    bool lost = false;              // input: the queue was full; the next receive tells
    std::vector<Interface *> links; // published: the other interfaces it is linked with
};

struct Pending {
    unsigned long long due;         // origin + stamp, modulo 2^64
    unsigned long long seq;         // sending order
    Port *port;
    Message message;
};

// Due times are compared by their signed distance, so the order holds
// across the wrap of the 64-bit clock.
bool DueBefore(unsigned long long a, unsigned long long b) { return (long long)(a - b) < 0; }

struct EarlierDue {
    bool operator()(const Pending &a, const Pending &b) const
    {
        if (a.due != b.due)
            return DueBefore(a.due, b.due);
        return a.seq < b.seq;
    }
};

struct Registration {
    std::string name;
};

struct State {
    pthread_mutex_t lock;
    pthread_cond_t wake;                          // on CLOCK_MONOTONIC
    std::vector<Interface *> list;                // the interfaces, in order
    std::vector<std::unique_ptr<Interface>> all;  // every interface since the last reset
    std::set<Port *> ports;
    std::vector<std::unique_ptr<Registration>> registrations;
    std::set<Pending, EarlierDue> pending;
    unsigned long long nextSeq = 0;
    std::vector<Bytes> handedOut;                 // received sysex, until mdReleaseReceived
    int changeFd = -1;                            // eventfd: readable after a change of list
};

// Holds the lock for one scope; errno set inside survives the unlock.
struct Guard {
    pthread_mutex_t &mutex;
    explicit Guard(pthread_mutex_t &m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Guard()
    {
        int saved = errno;
        pthread_mutex_unlock(&mutex);
        errno = saved;
    }
};

void *DeliveryThread(void *state);
Interface *AddInterface(State &s, const char *name);

void InitWake(State &s)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s.wake, &attr);
    pthread_condattr_destroy(&attr);
}

void StartDeliveryThread(State &s)
{
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, DeliveryThread, &s);
    if (error == 0)
        pthread_detach(thread);
    else
        Warn("virtual MIDI: no delivery thread: %s\n", strerror(error));
}

// A new eventfd in place of *fd, counting 'count'; the old one is closed.
void RenewEventFd(int &fd, unsigned long long count, int flags)
{
    if (fd >= 0)
        close(fd);
    fd = eventfd(0, flags | EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0 && count > 0 && write(fd, &count, sizeof count) != (ssize_t)sizeof count)
        Warn("virtual MIDI: eventfd write failed: %s\n", strerror(errno));
}

// The child's copy of the state is its own, but its descriptors are the
// parent's: each is replaced by one of the child's, counting what the copy
// holds, so that nothing the child delivers or reads reaches the parent.
void OwnDescriptorsInChild(State &s)
{
    // Looked at, not read: the parent's notice stays as it is.
    pollfd notice = {s.changeFd, POLLIN, 0};
    bool changed = s.changeFd >= 0 && poll(&notice, 1, 0) == 1;
    RenewEventFd(s.changeFd, changed ? 1 : 0, 0);
    for (Port *port : s.ports)
        if (!port->output)
            RenewEventFd(port->fd, port->queue.size(), EFD_SEMAPHORE);
}

// A fork keeps the state consistent: the lock is held across it, and the
// child, which has no delivery thread, starts one of its own.
State *gForkState = nullptr;
void LockForFork() { pthread_mutex_lock(&gForkState->lock); }
void UnlockAfterFork() { pthread_mutex_unlock(&gForkState->lock); }
void RestartInChild()
{
    // A lock that passes priority on records its holder, which in the child
    // is a thread of another id: it is made anew, free.
    realtimeInitMutex(&gForkState->lock);
    InitWake(*gForkState);      // the parent's waiter does not exist here
    OwnDescriptorsInChild(*gForkState);
    StartDeliveryThread(*gForkState);
}

State *NewState()
{
    State *s = new State;
    realtimeInitMutex(&s->lock);
    InitWake(*s);
    s->changeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->changeFd < 0)
        Warn("virtual MIDI: no change notice: %s\n", strerror(errno));
    AddInterface(*s, "Virtual MIDI A");
    AddInterface(*s, "Virtual MIDI B");
    gForkState = s;
    pthread_atfork(LockForFork, UnlockAfterFork, RestartInChild);
    StartDeliveryThread(*s);
    return s;
}

// The state lives for the whole process: the delivery thread never ends.
State &S()
{
    static State *state = NewState();
    return *state;
}

Interface *FindInterface(State &s, const char *name)
{
    if (!name)
        return nullptr;
    for (Interface *in : s.list)
        if (in->name == name)
            return in;
    return nullptr;
}

// The interface list changed: the change notice turns readable.
void RaiseChange(State &s)
{
    unsigned long long one = 1;
    if (s.changeFd >= 0 && write(s.changeFd, &one, sizeof one) != (ssize_t)sizeof one)
        Warn("virtual MIDI: change notice write failed: %s\n", strerror(errno));
}

// The list is being read: the notice is quiet until the next change.
void ClearChange(State &s)
{
    unsigned long long n;
    if (s.changeFd >= 0 && read(s.changeFd, &n, sizeof n) < 0 && errno != EAGAIN)
        Warn("virtual MIDI: change notice read failed: %s\n", strerror(errno));
}

Interface *AddInterface(State &s, const char *name)
{
    s.all.push_back(std::make_unique<Interface>());
    Interface *in = s.all.back().get();
    in->name = name;
    s.list.push_back(in);
    return in;
}

// The open port behind a handle; null with errno set when it is unknown or
// its interface has been removed.
Port *UsablePort(State &s, MDport handle)
{
    Port *port = static_cast<Port *>(handle);
    if (!port || !s.ports.count(port))
        return mdFailNull<Port>(EINVAL);
    if (port->iface->removed)
        return mdFailNull<Port>(ENODEV);
    return port;
}

// The open input port behind a handle; null with errno set as UsablePort,
// or EINVAL for an output port.
Port *UsableInputPort(State &s, MDport handle)
{
    Port *port = UsablePort(s, handle);
    if (port && port->output)
        return mdFailNull<Port>(EINVAL);
    return port;
}

void SignalArrivals(Port *port, unsigned long long n)
{
    if (n > 0 && write(port->fd, &n, sizeof n) != (ssize_t)sizeof n)
        Warn("virtual MIDI: eventfd write failed: %s\n", strerror(errno));
}

void TakeOneArrival(Port *port)
{
    unsigned long long n;
    if (read(port->fd, &n, sizeof n) != (ssize_t)sizeof n)
        Warn("virtual MIDI: eventfd read failed: %s\n", strerror(errno));
}

// A full queue loses its oldest arrival, and *lost tells of it.
void QueueArrival(std::deque<Arrival> &queue, Arrival &&arrival, Port *port, bool *lost)
{
    if (queue.size() >= INPUT_LIMIT) {
        queue.pop_front();      // the count stays: one leaves, one comes
        *lost = true;
    } else if (port) {
        SignalArrivals(port, 1);
    }
    queue.push_back(std::move(arrival));
}

// An event reaches an interface's input side: every open input port gets
// it; with none open it waits for the next port to open.
void Arrive(Interface &in, Message &&message, unsigned long long stamp)
{
    if (in.inputs.empty()) {
        QueueArrival(in.backlog, Arrival{std::move(message), stamp}, nullptr, &in.backlogLost);
        return;
    }
    for (size_t i = 0; i + 1 < in.inputs.size(); i++) {
        Port *port = in.inputs[i];
        QueueArrival(port->queue, Arrival{CopyMessage(message), stamp}, port, &port->lost);
    }
    Port *last = in.inputs.back();
    QueueArrival(last->queue, Arrival{std::move(message), stamp}, last, &last->lost);
}

// One delivery at one interface: its capture log and, with loopback, its
// input side.
void DeliverAt(Interface &in, const Pending &p)
{
    Capture c;
    memcpy(c.record.bytes, p.message.msg, sizeof c.record.bytes);
    c.record.length = p.message.length;
    c.record.stamp = p.due;
    c.record.delivered = mdNow();
    if (in.loopback)
        Arrive(in, CopyMessage(p.message), c.record.delivered);
    if (p.message.sysex)
        c.sysex = CopyBytes(p.message.sysex.get(), p.message.length);
    c.record.sysex = c.sysex.get();
    in.log.push_back(std::move(c));
    if (in.log.size() > CAPTURE_LIMIT)
        in.log.pop_front();
}

// A published port delivers at its own interface and at those it is linked
// with.
void Deliver(Pending &&p)
{
    DeliverAt(*p.port->iface, p);
    for (Interface *linked : p.port->links)
        if (!linked->removed)
            DeliverAt(*linked, p);
}

void DeliverDue(State &s)
{
    while (!s.pending.empty() && !DueBefore(mdNow(), s.pending.begin()->due))
        Deliver(std::move(s.pending.extract(s.pending.begin()).value()));
}

// Every event a port accepted and has not delivered goes now, in order.
void DeliverPortNow(State &s, Port *port)
{
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        auto next = std::next(it);
        if (it->port == port)
            Deliver(std::move(s.pending.extract(it).value()));
        it = next;
    }
}

// The latest due moment of what an output port accepted and has not
// delivered; false when nothing of it waits.
bool LastDueOf(const State &s, const Port *port, unsigned long long &last)
{
    bool found = false;
    for (const Pending &p : s.pending) {
        if (p.port == port) {
            last = p.due;   // in due order: the last one found is the latest
            found = true;
        }
    }
    return found;
}

// Sleeps, with the lock let go, until the due moments of what the output port
// accepted have passed, at most CLOSE_DUE_WAIT_NS; the delivery thread
// delivers them meanwhile. Holds s.lock.
void WaitForDueMoments(State &s, const Port *port)
{
    unsigned long long last = 0;
    if (!LastDueOf(s, port, last))
        return;
    unsigned long long now = mdNow();
    unsigned long long until = DueBefore(now + CLOSE_DUE_WAIT_NS, last) ? now + CLOSE_DUE_WAIT_NS : last;
    if (!DueBefore(now, until))
        return;
    timespec at;
    at.tv_sec = (time_t)(until / kNsPerSecond);
    at.tv_nsec = (long)(until % kNsPerSecond);
    pthread_mutex_unlock(&s.lock);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    pthread_mutex_lock(&s.lock);
}

void DropPending(State &s, Interface *in)
{
    for (auto it = s.pending.begin(); it != s.pending.end();)
        it = it->port->iface == in ? s.pending.erase(it) : std::next(it);
}

void *DeliveryThread(void *state)
{
    State &s = *static_cast<State *>(state);
    // Timed waits of this thread end as close to the due time as the kernel can.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    realtimeRaiseThisThread("ruxo-vmidi");
    Guard guard(s.lock);
    for (;;) {
        DeliverDue(s);
        if (s.pending.empty()) {
            pthread_cond_wait(&s.wake, &s.lock);
            continue;
        }
        unsigned long long due = s.pending.begin()->due;
        timespec until;
        until.tv_sec = (time_t)(due / kNsPerSecond);
        until.tv_nsec = (long)(due % kNsPerSecond);
        pthread_cond_timedwait(&s.wake, &s.lock, &until);
    }
    return nullptr;
}

bool ValidOutgoing(const MDevent &e)
{
    return e.sysexmsg ? e.msglen >= 0 : IsShortStatus(e.msg[0]);
}

// --- The md operations.

int VirtualInit(void)
{
    State &s = S();
    Guard guard(s.lock);
    ClearChange(s);
    return (int)s.list.size();
}

const char *VirtualGetName(int index)
{
    State &s = S();
    Guard guard(s.lock);
    if (index < 0 || (size_t)index >= s.list.size())
        return mdFailNull<const char>(ENOENT);
    return s.list[(size_t)index]->name.c_str();
}

// Every virtual interface has an input side and an output side.
int VirtualGetDirection(int index)
{
    State &s = S();
    Guard guard(s.lock);
    if (index < 0 || (size_t)index >= s.list.size())
        return mdFail(ENOENT);
    return 3;
}

// Messages of any length pass; nothing is there to go away.
int VirtualLargestMessage(void) { return 0; }

MDhandle VirtualRegister(const char *name)
{
    State &s = S();
    Guard guard(s.lock);
    if (!name)
        return mdFailNull<void>(EINVAL);
    s.registrations.push_back(std::make_unique<Registration>());
    s.registrations.back()->name = name;
    return s.registrations.back().get();
}

int VirtualUnRegister(MDhandle handle)
{
    State &s = S();
    Guard guard(s.lock);
    for (auto it = s.registrations.begin(); it != s.registrations.end(); ++it) {
        if (it->get() == handle) {
            s.registrations.erase(it);
            return 0;
        }
    }
    return mdFail(EINVAL);
}

// An input port starts to take what arrives at an interface, with what
// waited there for the next port.
void Listen(Interface &in, Port *port)
{
    port->queue.insert(port->queue.end(), std::make_move_iterator(in.backlog.begin()),
                       std::make_move_iterator(in.backlog.end()));
    SignalArrivals(port, in.backlog.size());
    in.backlog.clear();
    port->lost = port->lost || in.backlogLost;
    in.backlogLost = false;
    in.inputs.push_back(port);
}

void StopListening(Interface &in, Port *port)
{
    auto it = std::find(in.inputs.begin(), in.inputs.end(), port);
    if (it != in.inputs.end())
        in.inputs.erase(it);
}

// Under the lock.
MDport OpenPortOn(State &s, Interface *in, bool output)
{
    auto port = std::make_unique<Port>();
    port->iface = in;
    port->output = output;
    if (!output) {
        port->fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (port->fd < 0)
            return nullptr;
        Listen(*in, port.get());
    }
    s.ports.insert(port.get());
    return port.release();
}

MDport OpenPort(const char *name, bool output)
{
    State &s = S();
    Guard guard(s.lock);
    if (!name)
        return mdFailNull<void>(EINVAL);
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFailNull<void>(ENOENT);
    return OpenPortOn(s, in, output);
}

// Takes an interface out of the list: what it held waits no more.
void Withdraw(State &s, Interface *in)
{
    s.list.erase(std::find(s.list.begin(), s.list.end(), in));
    in->removed = true;
    DropPending(s, in);
    in->backlog.clear();
    in->backlogLost = false;
    in->log.clear();
    RaiseChange(s);
}

MDport VirtualOpenInPort(const char *name) { return OpenPort(name, false); }
MDport VirtualOpenOutPort(const char *name) { return OpenPort(name, true); }

int VirtualClosePort(MDport handle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = static_cast<Port *>(handle);
    if (!port || !s.ports.count(port))
        return mdFail(EINVAL);
    if (port->output) {
        WaitForDueMoments(s, port);
        if (!s.ports.count(port))   // closed by another thread meanwhile
            return mdFail(EINVAL);
        DeliverPortNow(s, port);
    } else {
        StopListening(*port->iface, port);
        for (Interface *linked : port->links)
            StopListening(*linked, port);
        close(port->fd);
    }
    s.ports.erase(port);
    bool removed = port->iface->removed;
    // A published port's interface goes with it.
    if (port->iface->owner == port && !removed)
        Withdraw(s, port->iface);
    delete port;
    if (removed)
        return mdFail(ENODEV);
    return 0;
}

int VirtualSetStampMode(MDport handle, int mode)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    if (!port)
        return -1;
    if (mode != 0 && mode != 1)
        return mdFail(EINVAL);
    port->mode = mode;
    return 0;
}

int VirtualGetFd(MDport handle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsableInputPort(s, handle);
    return port ? port->fd : -1;
}

int VirtualSend(MDport handle, MDevent *events, int count)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    if (!port)
        return -1;
    if (!port->output || !events || count < 1)
        return mdFail(EINVAL);
    for (int i = 0; i < count; i++)
        if (!ValidOutgoing(events[i]))
            return mdFail(EINVAL);
    unsigned long long now = mdNow();
    unsigned long long firstSeq = s.nextSeq;
    for (int i = 0; i < count; i++) {
        const MDevent &e = events[i];
        Pending p;
        p.due = port->mode == 1 ? port->origin + e.stamp : now;
        p.seq = s.nextSeq++;
        p.port = port;
        p.message = e.sysexmsg ? SysexMessage(e.sysexmsg, e.msglen) : ShortMessage(e.msg);
        s.pending.insert(std::move(p));
    }
    DeliverDue(s);
    // The delivery thread sleeps until the earliest due time; wake it only
    // when that has moved.
    if (!s.pending.empty() && s.pending.begin()->seq >= firstSeq)
        pthread_cond_signal(&s.wake);
    return count;
}

int VirtualReceive(MDport handle, MDevent *events, int count)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    if (!port)
        return -1;
    if (port->output || !events || count < 1)
        return mdFail(EINVAL);
    if (port->lost) {
        port->lost = false;
        return mdFail(ENOBUFS);   // arrivals were dropped: the queue was full
    }
    if (port->queue.empty())
        return mdFail(EAGAIN);
    int n = 0;
    for (; n < count && !port->queue.empty(); n++) {
        Arrival &a = port->queue.front();
        MDevent &e = events[n];
        memcpy(e.msg, a.message.msg, 3);
        e.msg[3] = 0;
        e.msglen = a.message.length;
        e.stamp = a.stamp;
        e.sysexmsg = a.message.sysex.get();
        if (a.message.sysex)
            s.handedOut.push_back(std::move(a.message.sysex));
        port->queue.pop_front();
        TakeOneArrival(port);
    }
    return n;
}

int VirtualSetOrigin(MDport handle, unsigned long long origin)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    if (!port)
        return -1;
    port->origin = origin;
    return 0;
}

void VirtualReleaseReceived(void)
{
    State &s = S();
    Guard guard(s.lock);
    s.handedOut.clear();
}

unsigned long long VirtualLookahead(void) { return SCHEDULER_HORIZON * 1000000ull; }

int VirtualClosePorts(MDport *ports, int count) { return mdCloseEach(ports, count, VirtualClosePort); }

int VirtualGetChangeFd(void)
{
    State &s = S();
    Guard guard(s.lock);
    return s.changeFd >= 0 ? s.changeFd : mdFail(EMFILE);
}

int VirtualDropUndelivered(MDport handle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    if (!port)
        return -1;
    if (!port->output)
        return mdFail(EINVAL);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        bool keep = it->port != port || mdEndsNote(it->message.msg, bool(it->message.sysex));
        it = keep ? std::next(it) : s.pending.erase(it);
    }
    return 0;
}

// A published port is a port on an interface of its own, named after the
// latest registration: "client:portName".
MDport VirtualPublishPort(const char *portName, int output)
{
    State &s = S();
    Guard guard(s.lock);
    if (!portName || !*portName)
        return mdFailNull<void>(EINVAL);
    if (s.registrations.empty())
        return mdFailNull<void>(ENOTCONN);
    std::string name = s.registrations.back()->name + ":" + portName;
    if (name.size() > kMaxNameLength)
        return mdFailNull<void>(ENAMETOOLONG);
    if (FindInterface(s, name.c_str()))
        return mdFailNull<void>(EEXIST);
    Interface *in = AddInterface(s, name.c_str());
    Port *port = static_cast<Port *>(OpenPortOn(s, in, output != 0));
    if (!port) {
        Withdraw(s, in);
        return nullptr;
    }
    in->owner = port;
    RaiseChange(s);
    return port;
}

const char *VirtualPortName(MDport handle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsablePort(s, handle);
    return port ? port->iface->name.c_str() : nullptr;
}

// The published port behind a handle, or null with errno set.
Port *PublishedPort(State &s, MDport handle)
{
    Port *port = UsablePort(s, handle);
    if (port && port->iface->owner != port)
        return mdFailNull<Port>(EINVAL);
    return port;
}

// Links that lead to removed interfaces are forgotten.
void ForgetRemovedLinks(Port *port)
{
    std::vector<Interface *> &links = port->links;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const Interface *in) { return in->removed; }),
                links.end());
}

int VirtualLinkPort(MDport handle, const char *name)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = PublishedPort(s, handle);
    if (!port)
        return -1;
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFail(ENODEV);
    if (in == port->iface)
        return mdFail(EINVAL);
    ForgetRemovedLinks(port);
    if (std::find(port->links.begin(), port->links.end(), in) != port->links.end())
        return 0;
    port->links.push_back(in);
    if (!port->output)
        Listen(*in, port);
    return 0;
}

int VirtualUnlinkPort(MDport handle, const char *name)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = PublishedPort(s, handle);
    if (!port)
        return -1;
    ForgetRemovedLinks(port);
    Interface *in = FindInterface(s, name);
    auto it = std::find(port->links.begin(), port->links.end(), in);
    if (!in || it == port->links.end())
        return 0;
    port->links.erase(it);
    if (!port->output)
        StopListening(*in, port);
    return 0;
}

int VirtualFlushInput(MDport handle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *port = UsableInputPort(s, handle);
    if (!port)
        return -1;
    for (; !port->queue.empty(); port->queue.pop_front())
        TakeOneArrival(port);
    port->lost = false;
    return 0;
}

int VirtualCarryUndelivered(MDport fromHandle, MDport toHandle)
{
    State &s = S();
    Guard guard(s.lock);
    Port *from = UsablePort(s, fromHandle);
    Port *to = from ? UsablePort(s, toHandle) : nullptr;
    if (!to)
        return -1;
    if (!from->output || !to->output || from == to)
        return mdFail(EINVAL);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        auto next = std::next(it);
        if (it->port == from) {
            auto carried = s.pending.extract(it);
            carried.value().port = to;   // the order (due moment, sending order) stays
            s.pending.insert(std::move(carried));
        }
        it = next;
    }
    return 0;
}

// Empties the system; with defaults, the two interfaces of the start.
int ResetState(bool defaults)
{
    State &s = S();
    Guard guard(s.lock);
    if (!s.ports.empty())
        return mdFail(EBUSY);
    s.pending.clear();
    s.list.clear();
    s.all.clear();
    mdFaultClear();
    if (defaults) {
        AddInterface(s, "Virtual MIDI A");
        AddInterface(s, "Virtual MIDI B");
    }
    RaiseChange(s);
    return 0;
}

} // namespace

extern const MDsystem mdVirtualSystem = {
    .name = "virtual",
    .init = VirtualInit,
    .getName = VirtualGetName,
    .registerClient = VirtualRegister,
    .unRegister = VirtualUnRegister,
    .openInPort = VirtualOpenInPort,
    .openOutPort = VirtualOpenOutPort,
    .closePort = VirtualClosePort,
    .setStampMode = VirtualSetStampMode,
    .getFd = VirtualGetFd,
    .send = VirtualSend,
    .receive = VirtualReceive,
    .setOrigin = VirtualSetOrigin,
    .releaseReceived = VirtualReleaseReceived,
    .lookahead = VirtualLookahead,
    .closePorts = VirtualClosePorts,
    .getChangeFd = VirtualGetChangeFd,
    .dropUndelivered = VirtualDropUndelivered,
    .getDirection = VirtualGetDirection,
    .largestMessage = VirtualLargestMessage,
    .lostServer = nullptr,   // in-process: no server to lose
    .publishPort = VirtualPublishPort,
    .portName = VirtualPortName,
    .linkPort = VirtualLinkPort,
    .unlinkPort = VirtualUnlinkPort,
    .flushInput = VirtualFlushInput,
    .carryUndelivered = VirtualCarryUndelivered,
};

extern "C" {

int vmidiReset(void) { return ResetState(true); }
int vmidiClear(void) { return ResetState(false); }

int vmidiAddInterface(const char *name)
{
    State &s = S();
    Guard guard(s.lock);
    if (!name || !*name || strlen(name) > kMaxNameLength)
        return mdFail(EINVAL);
    if (FindInterface(s, name))
        return mdFail(EEXIST);
    AddInterface(s, name);
    RaiseChange(s);
    return (int)s.list.size() - 1;
}

int vmidiRemoveInterface(const char *name)
{
    State &s = S();
    Guard guard(s.lock);
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFail(ENOENT);
    Withdraw(s, in);
    return 0;
}

int vmidiSetLoopback(const char *name, int on)
{
    State &s = S();
    Guard guard(s.lock);
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFail(ENOENT);
    in->loopback = on != 0;
    return 0;
}

int vmidiInject(const char *name, const unsigned char *bytes, int length,
                unsigned long long stamp)
{
    State &s = S();
    Guard guard(s.lock);
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFail(ENOENT);
    if (!bytes || length < 1)
        return mdFail(EINVAL);
    bool sysex = bytes[0] == 0xF0;
    if (!sysex && (!IsShortStatus(bytes[0]) || length < eventLengthOfStatus(bytes[0])))
        return mdFail(EINVAL);
    Arrive(*in, sysex ? SysexMessage(bytes, length) : ShortMessage(bytes),
           stamp ? stamp : mdNow());
    return 0;
}

int vmidiTakeSent(const char *name, vmidiRecord *records, int max)
{
    State &s = S();
    Guard guard(s.lock);
    Interface *in = FindInterface(s, name);
    if (!in)
        return mdFail(ENOENT);
    if (max < 0 || (max > 0 && !records))
        return mdFail(EINVAL);
    in->taken.clear();
    int n = 0;
    for (; n < max && !in->log.empty(); n++) {
        Capture &c = in->log.front();
        records[n] = c.record;
        if (c.sysex)
            in->taken.push_back(std::move(c.sysex));
        in->log.pop_front();
    }
    return n;
}

int vmidiFail(const char *call, int skip, int count, long long result, int error)
{
    return mdFaultArm(call, skip, count, result, error);
}

unsigned long long vmidiNow(void) { return mdNow(); }

}
