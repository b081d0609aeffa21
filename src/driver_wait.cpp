// Waiting for input: one epoll descriptor over the descriptors of the open
// input ports, the MIDI system's change notice and the close notice. Every
// input port that driverConnect opens is added to it and removed before it
// closes, so the descriptor stays the same across connection changes.
//
// Other threads may wait while the application thread closes: the close
// makes the close notice readable, waits until every waiter has left, and
// only then closes the descriptor, so that no waiter sleeps on a closed
// (or reused) descriptor. A forked child forgets the parent's descriptor
// without a word to it: the epoll set is shared with the parent.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// -1 while the driver is closed. Atomic: another thread may read it.
static std::atomic<int> gInputEpoll{-1};

// The waiters and the close notice, under gWaitLock.
static pthread_mutex_t gWaitLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gWaitersLeft = PTHREAD_COND_INITIALIZER;
static int gWaiters = 0;
static int gCloseNotice = -1;   // eventfd: readable once the close has begun

// epoll data of the change notice and of the close notice; input ports
// carry their descriptor.
static const uint64_t kChangeNotice = ~0ull;
static const uint64_t kCloseNotice = ~0ull - 1;

static int WatchDescriptor(int epoll, int fd, uint64_t tag)
{
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// In a forked child: the descriptors are the parent's (the epoll set is
// shared), and the parent's waiters do not exist here. The child closes
// its copies and starts afresh.
static void ForgetParentsWait(void)
{
    pthread_mutex_init(&gWaitLock, nullptr);
    pthread_cond_init(&gWaitersLeft, nullptr);
    gWaiters = 0;
    int epoll = gInputEpoll.exchange(-1);
    if (epoll >= 0)
        close(epoll);
    if (gCloseNotice >= 0)
        close(gCloseNotice);
    gCloseNotice = -1;
}

// The epoll descriptor watching the change notice and the close notice,
// or -1 after a message.
static int NewInputEpoll(int closeNotice)
{
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        Error("driverOpen: epoll_create1: %s\n", DescribeOSError());
        return -1;
    }
    int change = mdGetChangeFd();
    if (change < 0) {
        Error("mdGetChangeFd(3dm): %s\n", DescribeOSError());
        close(epoll);
        return -1;
    }
    if (WatchDescriptor(epoll, change, kChangeNotice) != 0 ||
        WatchDescriptor(epoll, closeNotice, kCloseNotice) != 0) {
        Error("driverOpen: epoll_ctl: %s\n", DescribeOSError());
        close(epoll);
        return -1;
    }
    return epoll;
}

int driverOpenInputWait(void)
{
    static bool forksWatched = false;
    if (!forksWatched)
        forksWatched = pthread_atfork(nullptr, nullptr, ForgetParentsWait) == 0;
    if (gInputEpoll.load() >= 0)
        return ruxoNoErr;
    int closeNotice = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (closeNotice < 0)
        return Error("driverOpen: eventfd: %s\n", DescribeOSError());
    int epoll = NewInputEpoll(closeNotice);
    if (epoll < 0) {
        close(closeNotice);
        return ruxoErr;
    }
    pthread_mutex_lock(&gWaitLock);
    gCloseNotice = closeNotice;
    gInputEpoll.store(epoll);
    pthread_mutex_unlock(&gWaitLock);
    return ruxoNoErr;
}

void driverCloseInputWait(void)
{
    pthread_mutex_lock(&gWaitLock);
    int epoll = gInputEpoll.exchange(-1);
    if (epoll >= 0) {
        uint64_t one = 1;
        if (write(gCloseNotice, &one, sizeof one) != sizeof one)
            Warn("driverClose: the close notice could not be raised: %s\n", DescribeOSError());
        while (gWaiters > 0)
            pthread_cond_wait(&gWaitersLeft, &gWaitLock);
        close(epoll);
        close(gCloseNotice);
        gCloseNotice = -1;
    }
    pthread_mutex_unlock(&gWaitLock);
}

int driverWatchInput(int fd)
{
    int epoll = gInputEpoll.load();
    if (epoll < 0)
        return ruxoNoErr;
    if (WatchDescriptor(epoll, fd, uint64_t(fd)) != 0)
        return Error("driverConnect: epoll_ctl: %s\n", DescribeOSError());
    return ruxoNoErr;
}

void driverUnwatchInput(int fd)
{
    int epoll = gInputEpoll.load();
    if (epoll >= 0)
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
}

int driverInputDescriptor(void) { return gInputEpoll.load(); }

// epoll_wait in slices of at most LOSS_CHECK_MS, so that a server whose
// cycles stopped without a word is noticed during a long wait (lost set,
// the loss reported once); else what epoll_wait answered. A system without
// a server waits in one piece, so an idle waiter does not wake.
static const int LOSS_CHECK_MS = 200;

static int WaitWatchingServer(int epoll, epoll_event *events, int count, int timeoutMs,
                              bool &lost)
{
    lost = false;
    if (!mdHasServer())
        return epoll_wait(epoll, events, count, timeoutMs);
    for (;;) {
        lost = driverCheckServer() != ruxoNoErr;
        if (lost)
            return 0;
        bool last = timeoutMs >= 0 && timeoutMs <= LOSS_CHECK_MS;
        int slice = last ? timeoutMs : LOSS_CHECK_MS;
        int ready = epoll_wait(epoll, events, count, slice);
        if (ready != 0 || last)
            return ready;
        if (timeoutMs > 0)
            timeoutMs -= slice;
    }
}

// The epoll descriptor, with the caller counted among the waiters; -1
// once the close has begun.
static int EnterWait(void)
{
    pthread_mutex_lock(&gWaitLock);
    int epoll = gInputEpoll.load();
    if (epoll >= 0)
        gWaiters++;
    pthread_mutex_unlock(&gWaitLock);
    return epoll;
}

static void LeaveWait(void)
{
    pthread_mutex_lock(&gWaitLock);
    if (--gWaiters == 0)
        pthread_cond_broadcast(&gWaitersLeft);
    pthread_mutex_unlock(&gWaitLock);
}

// What the ready events tell: 1 input waits (also when the answer may hide
// input behind the notices), ruxoEnvChanged, 0 nothing, or kClosing.
static const int kClosing = 2;

static int ReadyResult(const epoll_event *events, int ready, int room)
{
    bool changed = false;
    bool closing = false;
    bool input = false;
    for (int i = 0; i < ready; i++) {
        changed |= events[i].data.u64 == kChangeNotice;
        closing |= events[i].data.u64 == kCloseNotice;
        input |= events[i].data.u64 != kChangeNotice && events[i].data.u64 != kCloseNotice;
    }
    if (closing)
        return kClosing;
    if (input || (changed && ready == room))
        return 1;
    return changed ? ruxoEnvChanged : 0;
}

int driverWaitForInput(int timeoutMs)
{
    static const char *self = "ruxoWaitForInput";
    int epoll = EnterWait();
    if (epoll < 0)
        return Error("%s: the library was closed while waiting for input\n", self);
    // With room for more events than are ready, the answer names every
    // ready descriptor, so input is never hidden behind the notices.
    const int kEvents = 16;
    epoll_event events[kEvents];
    bool lost = false;
    int ready = WaitWatchingServer(epoll, events, kEvents, timeoutMs, lost);
    int error = errno;
    LeaveWait();
    if (lost)
        return ruxoErr;
    if (ready < 0) {
        if (error == EINTR)
            return 0;
        errno = error;
        return Error("%s: epoll_wait: %s\n", self, DescribeOSError());
    }
    int result = ReadyResult(events, ready, kEvents);
    if (result == kClosing)
        return Error("%s: the library was closed while waiting for input\n", self);
    return result;
}
