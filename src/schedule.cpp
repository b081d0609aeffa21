// The output queue and the scheduler thread.
//
// The queue is a min-heap of pointers to slots allocated at setup, ordered by
// due time (library microseconds, 64 bits) and then by a 64-bit insertion
// serial number, so equal times leave
// in the order they were inserted. Insertion copies the event into the first
// free slot once; from then on only pointers move.
//
// One mutex, gQueueLock, guards the heap and the command word; it passes
// priority on (the scheduler may run at a real-time priority, the writers
// share the lock with it). Every event due within the horizon (the lookahead
// of the MIDI system, at least SCHEDULER_HORIZON, and HANDOVER_MARGIN_US for
// a late wake-up) goes to the MIDI system while the lock is held, in queue
// order: a write queues its event and then hands over what has come within
// the horizon itself, so an event due soon never waits for the scheduler
// thread; the scheduler hands over what comes within the horizon as time
// passes, then waits on gWakeCond (timed, on CLOCK_MONOTONIC) until the
// earliest event is to be handed over: an insertion that stays the earliest
// event, every command and a change of the horizon or of the time line wake
// it at once. What the MIDI system has no room for stays queued, in order,
// for the scheduler to offer again. Commands are acknowledged through
// gDoneCond; a writer that finds the queue full waits on gSlotCond.
#include "schedule.h"
#include "setup_steps.h"
#include "driver.h"
#include "fixed_heap.h"
#include "logging.h"
#include "realtime.h"
#include "ruxo_internal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

// One slot: the queued copy, its due time in library microseconds and the
// serial number it received.
struct QueuedEvent {
    MIDIEvent event;
    uint64_t dueUs;
    uint64_t insertionSN;
};

// True when slot a leaves before slot b.
struct SlotOrder {
    bool operator()(const QueuedEvent *a, const QueuedEvent *b) const
    {
        return StampedBefore(a->dueUs, a->insertionSN, b->dueUs, b->insertionSN);
    }
};

static QueuedEvent *pEvents = nullptr;    // [gHeap.capacity]
// Pointers to the slots of pEvents: the queued ones form the heap, the free
// ones follow it.
static FixedHeap<QueuedEvent *, SlotOrder> gHeap;
static uint64_t gCurInsertionSN = 0;      // never reset

// Longest pause: bounds the sleep should a wake-up from another thread's
// notice arrive just before the scheduler starts waiting.
static const long long MAX_PAUSE_NS = 1000000000LL;
// Beyond the MIDI system's lookahead, how much earlier events are handed
// over: the scheduler may wake this late (the platform's sleeps overshoot by
// up to 15 ms on a loaded machine) without an event missing its moment.
static const unsigned long long HANDOVER_MARGIN_US = 50000ULL;
// Pause before the MIDI system is offered again an event it had no room for.
static const long long RETRY_PAUSE_NS = 1000000LL;
// While the queue is being emptied for good, the longest the MIDI system
// may take no event before the rest is given up.
static const unsigned long long STALL_LIMIT_NS = 1000000000ull;

enum { kNoCommand = 0, kQuit = 1, kFlush = 2 };

static pthread_mutex_t gQueueLock;
static pthread_cond_t gWakeCond;     // the scheduler's pause: commands, new earliest event
static pthread_cond_t gDoneCond;     // acknowledgements of commands
static pthread_cond_t gSlotCond;     // slots freed in a full queue
static pthread_t gSchedulerThread;

// Application thread only.
static bool gPrimitivesReady = false;
static bool gThreadStarted = false;       // created and not yet joined
static pid_t gSchedulerPid = 0;           // the process the scheduler runs in
// The priority the scheduler runs at (0: normal), once it has asked for one.
static std::atomic<int> gSchedulerPriority{0};
static std::atomic<bool> gSchedulerRaised{false};

// Under gQueueLock.
static int gCommand = kNoCommand;
static int gEnding = 0;
static std::atomic<bool> gExiting{false};  // the process exits: writes are refused
static bool gRefusingWrites = false;      // the library closes: no write waits, none begins
static bool gFlushing = false;            // a flush waits until its note offs are handed over
static unsigned long long gStalledSince = 0;   // ns since the MIDI system refuses; 0: it takes
static unsigned long gAcknowledgements = 0;
static unsigned long long gWakeups = 0;

// Set by the timing notice, which takes no lock.
static std::atomic<bool> gTimingChanged{false};

static std::atomic<int (*)(MIDIEvent *)> gSend{driverSendEvent};

extern "C" {
void *gControlSema = nullptr;
void *gCommandAvailableSema = nullptr;
void *gCommandCompletedSema = nullptr;
}

// --- The heap

static void CopyEvent(const MIDIEvent &source, MIDIEvent &destination)
{
    destination.bytes = source.bytes;
    destination.ioinfo = source.ioinfo;
    destination.microsecond = source.microsecond;
    destination.time = source.time;
    destination.sysex = source.sysex;
    destination.length = source.length;
}

void queueCountSysexCopy(const MIDIEvent &event, int change)
{
    if (!event.sysex)
        return;
    if (int *counter = eventCounter(event))
        std::atomic_ref<int>(*counter).fetch_add(change);
}

static bool EndsNote(const MIDIEvent &event)
{
    unsigned char type = eventStatus(event) & 0xF0;
    return !event.sysex && (type == 0x80 || (type == 0x90 && eventData2(event) == 0));
}

// True when library microsecond a comes before b (signed distance).
static bool UsBefore(uint64_t a, uint64_t b) { return int64_t(a - b) < 0; }

static void HandOverDue(uint64_t nowUs, uint64_t horizonUs, bool everything);

int queueInsertEvent(MIDIEvent *event)
{
    return queueInsertEventAt(event, driverTimeUsOf(event->time) + event->microsecond);
}

int queueInsertEventAt(MIDIEvent *event, unsigned long long dueUs)
{
    if (!gPrimitivesReady)
        return ruxoQueueFull;
    pthread_mutex_lock(&gQueueLock);
    if (gExiting) {
        pthread_mutex_unlock(&gQueueLock);
        return ruxoErr;
    }
    if (HeapFull(gHeap)) {
        pthread_mutex_unlock(&gQueueLock);
        return ruxoQueueFull;
    }
    QueuedEvent *slot = HeapSpare(gHeap);
    CopyEvent(*event, slot->event);
    slot->dueUs = dueUs;
    slot->insertionSN = gCurInsertionSN++;
    bool earliest = HeapPush(gHeap, slot);
    HandOverDue(driverTimeNowUs(), queueHandOverHorizonUs(), false);
    // Still queued as the earliest event: due before the scheduler's next look.
    if (earliest && gHeap.count != 0 && HeapTop(gHeap) == slot)
        pthread_cond_signal(&gWakeCond);
    pthread_mutex_unlock(&gQueueLock);
    return ruxoNoErr;
}

static unsigned long long MonotonicNs(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

// Frees the slot of the earliest event. Holds gQueueLock, the queue holds one.
static void RemoveEarliestEvent(void)
{
    queueCountSysexCopy(HeapTop(gHeap)->event, -1);
    HeapPop(gHeap);
}

// How far back a due time is handed over as it is: the driver stamps an
// event from its millisecond time, which tells apart only times within 2^31
// ms of now, and one further back would be read as ahead of now.
static const uint64_t kFarthestPastUs = (1ull << 30) * kUsPerMs;

// A due time further behind now than kFarthestPastUs goes to the MIDI system
// as that far behind: past all the same, and the stamps keep the order of
// the queue.
static void StampPastWithinReach(QueuedEvent *slot, uint64_t nowUs)
{
    const uint64_t farthest = nowUs - kFarthestPastUs;
    if (UsBefore(slot->dueUs, farthest))
        driverSetEventTime(slot->event, farthest);
}

// Hands the earliest event on and frees its slot; false, with the event
// left where it is, when the MIDI system has no room for it now.
static bool SendEarliestEvent(uint64_t nowUs)
{
    StampPastWithinReach(HeapTop(gHeap), nowUs);
    if (gSend.load()(&HeapTop(gHeap)->event) == driverNoRoom) {
        if (gStalledSince == 0)
            gStalledSince = MonotonicNs();
        return false;
    }
    gStalledSince = 0;
    RemoveEarliestEvent();
    return true;
}

// Keeps only the note offs, restamped now + their heap position (counted
// from 1, 1 ms apart, on the current millisecond), for the scheduler to hand
// over at once; everything else is dropped. The ports then drop what they
// hold of anything but note offs.
static void MidiQueueFlushEvents(void)
{
    uint64_t now = driverTimeUsOf(driverTimeNow());
    uint64_t position = 0;
    HeapKeepOnly(gHeap, [&](QueuedEvent *slot) {
        position++;
        if (!EndsNote(slot->event)) {
            queueCountSysexCopy(slot->event, -1);
            return false;
        }
        slot->dueUs = now + position * kUsPerMs;
        driverSetEventTime(slot->event, slot->dueUs);
        return true;
    });
    driverDropUndelivered();
    pthread_cond_broadcast(&gSlotCond);
}

static void PrintSlot(FILE *out, const QueuedEvent *slot)
{
    const MIDIEvent &event = slot->event;
    std::fprintf(out, "  0x%" PRIxPTR "   %10lu: ", reinterpret_cast<uintptr_t>(slot),
                 (unsigned long)event.time);
    if (event.sysex) {
        std::fprintf(out, "Sysex, %7d Bytes, RefCount: ", event.length);
        if (int *counter = eventCounter(event))
            std::fprintf(out, "%3d\n", std::atomic_ref<int>(*counter).load());
        else
            std::fprintf(out, "n/a\n");
        return;
    }
    std::fprintf(out, " %X %X %X\n", eventStatus(event), eventData1(event), eventData2(event));
}

void queuePrint(unsigned int from, unsigned int to, FILE *stream)
{
    FILE *out = ruxoResolveStream(stream);
    if (!out)
        return;
    std::fprintf(out, "Queue Elements %d through %d: \n", (int)from, (int)to);
    if (to < from)
        return;
    if (from < 1 || to > gHeap.capacity) {
        Error("queuePrint: positions %u through %u lie outside the queue's 1 through %u\n", from,
              to, gHeap.capacity);
        return;
    }
    pthread_mutex_lock(&gQueueLock);
    for (unsigned int i = from; i <= to; i++)
        PrintSlot(out, gHeap.items[i - 1]);   // positions count from 1
    pthread_mutex_unlock(&gQueueLock);
}

// --- Storage

static void ReleaseQueue(void)
{
    setupRelease(gHeap.items);
    setupRelease(pEvents);
    pEvents = nullptr;
    gHeap = {};
}

// Writes into every page, so that no write and no pass of the scheduler
// takes a first-touch page fault later.
static void TouchPages(void *memory, size_t bytes)
{
    volatile unsigned char *bytesOf = static_cast<volatile unsigned char *>(memory);
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < bytes; i += page)
        bytesOf[i] = 0;
}

static int AllocateQueue(unsigned int size)
{
    pEvents = static_cast<QueuedEvent *>(
        gSetupSteps.allocate(kQueueSlotsBlock, size, sizeof(QueuedEvent)));
    if (!pEvents)
        return ruxoOutOfMemory;
    TouchPages(pEvents, size_t(size) * sizeof(QueuedEvent));
    QueuedEvent **slots = static_cast<QueuedEvent **>(
        gSetupSteps.allocate(kQueueHeapBlock, size, sizeof(QueuedEvent *)));
    if (!slots) {
        ReleaseQueue();
        return ruxoOutOfMemory;
    }
    for (size_t i = 0; i < size; i++)
        slots[i] = &pEvents[i];
    gHeap = {slots, size, 0};
    return ruxoNoErr;
}

// --- Lock and conditions

// 0 or the error number of the creation that failed; nothing stays created
// after a failure.
static int InitPrimitives(void)
{
    int r = realtimeInitMutex(&gQueueLock);
    if (r != 0)
        return r;
    pthread_cond_t *conditions[] = {&gWakeCond, &gDoneCond, &gSlotCond};
    int created = 0;
    pthread_condattr_t monotonic;
    r = pthread_condattr_init(&monotonic);
    if (r == 0) {
        r = pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
        while (r == 0 && created < 3) {
            r = pthread_cond_init(conditions[created], &monotonic);
            if (r == 0)
                created++;
        }
        pthread_condattr_destroy(&monotonic);
    }
    if (r != 0) {
        while (created > 0)
            pthread_cond_destroy(conditions[--created]);
        pthread_mutex_destroy(&gQueueLock);
    }
    return r;
}

static int CreatePrimitives(const char *self)
{
    int r = gSetupSteps.create(kQueueLock, InitPrimitives);
    if (r != 0) {
        errno = r;
        return Error("%s: could not create the queue lock and its conditions: %s\n", self,
                     DescribeOSError());
    }
    gControlSema = &gQueueLock;
    gCommandAvailableSema = &gWakeCond;
    gCommandCompletedSema = &gDoneCond;
    gPrimitivesReady = true;
    return ruxoNoErr;
}

static void ForgetPrimitives(void)
{
    gPrimitivesReady = false;
    gControlSema = gCommandAvailableSema = gCommandCompletedSema = nullptr;
}

static void DestroyPrimitives(void)
{
    ForgetPrimitives();
    pthread_cond_destroy(&gSlotCond);
    pthread_cond_destroy(&gDoneCond);
    pthread_cond_destroy(&gWakeCond);
    pthread_mutex_destroy(&gQueueLock);
}

// --- The scheduler

// Nanoseconds from now until the earliest event is to be handed over (its
// time less the horizon), at most MAX_PAUSE_NS; 0 when that moment has come,
// judged as HandOverDue judges it. The distance is taken in microseconds,
// where a time however far ahead keeps its sign, and only a pause within
// the bound goes into nanoseconds; now is rounded down, so no pause ends
// before the moment.
static long long UntilHandOver(unsigned long long horizonUs)
{
    if (gHeap.count == 0)
        return MAX_PAUSE_NS;
    if (gStalledSince != 0)   // the earliest event waits for room
        return RETRY_PAUSE_NS;
    const uint64_t limit = driverTimeNowUs() + horizonUs;
    const uint64_t dueUs = HeapTop(gHeap)->dueUs;
    if (!UsBefore(limit, dueUs))
        return 0;
    const uint64_t aheadUs = dueUs - limit;   // 1 to 2^63
    if (aheadUs >= uint64_t(MAX_PAUSE_NS) / kNsPerUs)
        return MAX_PAUSE_NS;
    return (long long)(aheadUs * kNsPerUs);
}

// Sleeps until the earliest event is to be handed over, releasing the lock;
// a command, a new earliest event or a timing notice ends it early.
static void PauseUntilHandOver(unsigned long long horizonUs)
{
    if (gCommand != kNoCommand || gTimingChanged.exchange(false))
        return;
    long long ns = UntilHandOver(horizonUs);
    if (ns <= 0)
        return;
    unsigned long long until = MonotonicNs() + (unsigned long long)ns;
    timespec deadline;
    deadline.tv_sec = time_t(until / 1000000000ull);
    deadline.tv_nsec = long(until % 1000000000ull);
    pthread_cond_timedwait(&gWakeCond, &gQueueLock, &deadline);
    gWakeups++;
}

// The horizon or the time line has changed: the scheduler looks again. Runs
// on any thread, possibly one the MIDI system holds, so it takes no lock.
// Set as the timing notice only while the scheduler runs.
static void WakeScheduler(void)
{
    gTimingChanged.store(true);
    pthread_cond_signal(&gWakeCond);
}

static void Acknowledge(void)
{
    gAcknowledgements++;
    pthread_cond_broadcast(&gDoneCond);
}

static void TakeCommand(void)
{
    int command = gCommand;
    gCommand = kNoCommand;
    if (command == kFlush) {
        MidiQueueFlushEvents();
        gFlushing = true;   // acknowledged once the note offs are handed over
    } else if (command == kQuit) {
        gEnding = 1;
    }
}

static bool StalledTooLong(void)
{
    return gStalledSince != 0 && MonotonicNs() - gStalledSince >= STALL_LIMIT_NS;
}

// A flush ends when its note offs are handed over, or when the MIDI system
// has taken nothing for too long (what is left stays queued).
static void EndFlushWhenHandedOver(void)
{
    if (!gFlushing || (gHeap.count != 0 && !StalledTooLong()))
        return;
    gFlushing = false;
    Acknowledge();
}

// Gives up the rest of the queue when it is being emptied for good and the
// MIDI system has taken nothing for too long.
static void GiveUpWhenStalled(void)
{
    if (!gEnding || !StalledTooLong())
        return;
    Error("queueDelete: the MIDI system took no event for %llu ms; %u queued events are "
          "dropped\n", STALL_LIMIT_NS / 1000000, (unsigned)gHeap.count);
    while (gHeap.count != 0)
        RemoveEarliestEvent();
    gStalledSince = 0;
}

// Hands over, in queue order, every event due within the horizon from
// library microsecond nowUs (with 'everything', every event), in one run
// under the lock, up to the first the MIDI system has no room for. A writer
// waits for a slot only while the queue is full.
static void HandOverDue(uint64_t nowUs, uint64_t horizonUs, bool everything)
{
    const uint64_t limit = nowUs + horizonUs;
    const bool wasFull = HeapFull(gHeap);
    while (gHeap.count != 0 && (everything || !UsBefore(limit, HeapTop(gHeap)->dueUs)) &&
           SendEarliestEvent(nowUs)) {
    }
    if (wasFull && !HeapFull(gHeap))
        pthread_cond_broadcast(&gSlotCond);
}

// How far ahead of its due time an event goes to the MIDI system: its
// lookahead and a margin for a late wake-up of the scheduler.
unsigned long long queueHandOverHorizonUs(void)
{
    return driverHorizonUs() + HANDOVER_MARGIN_US;
}

// The scheduler's pass: what is due within the horizon; during a flush and
// while the process exits, everything.
static void DispatchDueEvents(unsigned long long horizonUs)
{
    HandOverDue(driverTimeNowUs(), horizonUs, gExiting || gFlushing);
    GiveUpWhenStalled();
}

static void *MidiQueueProcess(void *)
{
    gSchedulerPriority.store(realtimeRaiseThisThread("ruxo-scheduler"));
    gSchedulerRaised.store(true, std::memory_order_release);
    pthread_mutex_lock(&gQueueLock);
    for (;;) {
        TakeCommand();
        unsigned long long horizonUs = queueHandOverHorizonUs();
        if (gHeap.count != 0)
            DispatchDueEvents(horizonUs);
        EndFlushWhenHandedOver();
        if (gHeap.count == 0 && gEnding)
            break;
        PauseUntilHandOver(horizonUs);
    }
    gEnding = 0;
    Acknowledge();   // the quit
    pthread_mutex_unlock(&gQueueLock);
    return nullptr;
}

// Starts the scheduler with every signal blocked, so that the application's
// handlers never run on it (they may call into the library).
static int CreateSchedulerThread(void)
{
    return pthread_create(&gSchedulerThread, nullptr, MidiQueueProcess, nullptr);
}

static int StartScheduler(const char *self)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    gSchedulerRaised.store(false);
    int r = gSetupSteps.create(kSchedulerThread, CreateSchedulerThread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (r != 0) {
        errno = r;
        return Error("%s: could not start the scheduler thread: %s\n", self, DescribeOSError());
    }
    gThreadStarted = true;
    gSchedulerPid = getpid();
    driverSetTimingNotice(WakeScheduler);
    return ruxoNoErr;
}

// False in a child forked from the process that started the scheduler: the
// child has no scheduler thread, and waiting for one would never end.
static bool SchedulerRunsHere(void) { return gThreadStarted && gSchedulerPid == getpid(); }

int queueSchedulerPriority(void)
{
    if (!SchedulerRunsHere())
        return -1;
    // The thread asks for its priority first thing; a second is plenty.
    const timespec pause = {0, 100000};
    for (int i = 0; i < 10000 && !gSchedulerRaised.load(std::memory_order_acquire); i++)
        nanosleep(&pause, nullptr);
    return gSchedulerPriority.load();
}

// --- Fork
//
// The queue lock is held across a fork, so that the child's copy of the heap
// is never caught half changed. In the child the lock belongs to a thread of
// the parent and no scheduler runs: it gets fresh primitives, which guard
// its copy until the library is opened there again.
static bool gLockedForFork = false;

static void LockForFork(void)
{
    if (!SchedulerRunsHere())
        return;
    pthread_mutex_lock(&gQueueLock);
    gLockedForFork = true;
}

static void UnlockInParent(void)
{
    if (!gLockedForFork)
        return;
    gLockedForFork = false;
    pthread_mutex_unlock(&gQueueLock);
}

static void RenewInChild(void)
{
    if (!gLockedForFork)
        return;
    gLockedForFork = false;
    if (InitPrimitives() != 0)
        ForgetPrimitives();
}

static void TakeLockAcrossForks(void)
{
    static bool registered = false;
    if (!registered)
        registered = pthread_atfork(LockForFork, UnlockInParent, RenewInChild) == 0;
}

// Gives one command and waits for its acknowledgement.
static void SendMidiQueueCommand(int command)
{
    pthread_mutex_lock(&gQueueLock);
    unsigned long before = gAcknowledgements;
    gCommand = command;
    pthread_cond_signal(&gWakeCond);
    while (gAcknowledgements == before)
        pthread_cond_wait(&gDoneCond, &gQueueLock);
    pthread_mutex_unlock(&gQueueLock);
}

int queueSetup(unsigned int size)
{
    static const char *self = "queueSetup";
    if (gThreadStarted || gPrimitivesReady)
        queueDelete();
    if (AllocateQueue(size) != ruxoNoErr)
        return ruxoOutOfMemory;
    gRefusingWrites = false;
    if (CreatePrimitives(self) != ruxoNoErr) {
        ReleaseQueue();
        return ruxoErr;
    }
    if (StartScheduler(self) != ruxoNoErr) {
        DestroyPrimitives();
        ReleaseQueue();
        return ruxoErr;
    }
    TakeLockAcrossForks();
    return ruxoNoErr;
}

void queueDelete(void)
{
    if (SchedulerRunsHere()) {
        SendMidiQueueCommand(kQuit);   // acknowledged once the queue has drained
        pthread_join(gSchedulerThread, nullptr);
        driverSetTimingNotice(nullptr);
        DestroyPrimitives();
    } else {
        // In a forked child the lock may be held by a thread it does not
        // have: it is forgotten, not destroyed.
        ForgetPrimitives();
    }
    gThreadStarted = false;
    ReleaseQueue();
}

// From now on writes are refused, because the process exits or the library
// closes, and a writer waiting for a slot is let go.
static void RefuseWrites(bool exiting)
{
    pthread_mutex_lock(&gQueueLock);
    if (exiting)
        gExiting = true;
    else
        gRefusingWrites = true;
    pthread_cond_broadcast(&gSlotCond);
    pthread_mutex_unlock(&gQueueLock);
}

void queueRefuseWrites(void)
{
    if (SchedulerRunsHere())
        RefuseWrites(false);
}

bool queueRefusesWrites(void)
{
    if (!gPrimitivesReady)
        return false;
    pthread_mutex_lock(&gQueueLock);
    bool refusing = gRefusingWrites;
    pthread_mutex_unlock(&gQueueLock);
    return refusing;
}

void queueFlush(void)
{
    if (SchedulerRunsHere())
        SendMidiQueueCommand(kFlush);
}

void queueWithLock(void (*fn)(void *), void *arg)
{
    if (!gPrimitivesReady) {
        fn(arg);
        return;
    }
    pthread_mutex_lock(&gQueueLock);
    fn(arg);
    pthread_mutex_unlock(&gQueueLock);
}

// Other threads may go on writing while the process exits: from now on
// their writes are refused, and a writer waiting for a slot is let go. The
// storage and the lock stay, for those threads, until the process is gone.
bool queueExitHandler(void)
{
    if (!SchedulerRunsHere())
        return false;
    RefuseWrites(true);
    SendMidiQueueCommand(kFlush);
    SendMidiQueueCommand(kQuit);
    pthread_join(gSchedulerThread, nullptr);
    gThreadStarted = false;
    return true;
}

unsigned int queueCapacity(void) { return gHeap.capacity; }

int queueWaitForSlot(void)
{
    if (gExiting)   // the insertion that follows is refused
        return ruxoNoErr;
    if (!SchedulerRunsHere() || gHeap.capacity == 0)
        return ruxoErr;
    pthread_mutex_lock(&gQueueLock);
    while (HeapFull(gHeap) && !gExiting && !gRefusingWrites)
        pthread_cond_wait(&gSlotCond, &gQueueLock);
    bool closing = gRefusingWrites;
    pthread_mutex_unlock(&gQueueLock);
    return closing ? queueClosing : ruxoNoErr;
}

// Hands one event on past the queue; on "no room now" the lock is let go
// for a millisecond, so that the scheduler's sends and the MIDI system move
// on, until the bound has passed.
static bool SendPastTheQueue(MIDIEvent &event, unsigned long long giveUpAt)
{
    for (;;) {
        if (gSend.load()(&event) != driverNoRoom)
            return true;
        if (MonotonicNs() >= giveUpAt)
            return false;
        pthread_mutex_unlock(&gQueueLock);
        timespec pause = {0, RETRY_PAUSE_NS};
        nanosleep(&pause, nullptr);
        pthread_mutex_lock(&gQueueLock);
    }
}

int queueSendAtOnce(MIDIEvent *events, unsigned int count)
{
    if (!SchedulerRunsHere())
        return ruxoErr;
    const unsigned long long giveUpAt = MonotonicNs() + STALL_LIMIT_NS;
    unsigned int sent = 0;
    pthread_mutex_lock(&gQueueLock);
    while (sent < count && SendPastTheQueue(events[sent], giveUpAt))
        sent++;
    pthread_mutex_unlock(&gQueueLock);
    if (sent < count)
        return Error("queueSendAtOnce: the MIDI system took no event for %llu ms; %u of %u "
                     "messages are dropped\n", STALL_LIMIT_NS / 1000000, count - sent, count);
    return ruxoNoErr;
}

unsigned long long queueSchedulerWakeups(void)
{
    if (!gPrimitivesReady)
        return 0;
    pthread_mutex_lock(&gQueueLock);
    unsigned long long wakeups = gWakeups;
    pthread_mutex_unlock(&gQueueLock);
    return wakeups;
}

unsigned long long queueNextInsertionSN(void)
{
    if (!gPrimitivesReady)
        return gCurInsertionSN;
    pthread_mutex_lock(&gQueueLock);
    unsigned long long sn = gCurInsertionSN;
    pthread_mutex_unlock(&gQueueLock);
    return sn;
}

void queueSetSendHook(int (*send)(MIDIEvent *event)) { gSend.store(send ? send : driverSendEvent); }
