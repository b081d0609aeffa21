// Waiting for input: one epoll descriptor over the descriptors of the open
// input ports and the MIDI system's change notice. Every input port that
// driverConnect opens is added to it and removed before it closes, so the
// descriptor stays the same across connection changes.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <atomic>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

// -1 while the driver is closed. Atomic: another thread may wait on it.
static std::atomic<int> gInputEpoll{-1};

// epoll data of the change notice; input ports carry their descriptor.
static const uint64_t kChangeNotice = ~0ull;

static int WatchDescriptor(int epoll, int fd, uint64_t tag)
{
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

int driverOpenInputWait(void)
{
    if (gInputEpoll.load() >= 0)
        return ruxoNoErr;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return Error("driverOpen: epoll_create1: %s\n", DescribeOSError());
    int change = mdGetChangeFd();
    if (change < 0) {
        Error("mdGetChangeFd(3dm): %s\n", DescribeOSError());
        close(epoll);
        return ruxoErr;
    }
    if (WatchDescriptor(epoll, change, kChangeNotice) != 0) {
        Error("driverOpen: epoll_ctl: %s\n", DescribeOSError());
        close(epoll);
        return ruxoErr;
    }
    gInputEpoll.store(epoll);
    return ruxoNoErr;
}

void driverCloseInputWait(void)
{
    int epoll = gInputEpoll.exchange(-1);
    if (epoll >= 0)
        close(epoll);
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

int driverWaitForInput(int timeoutMs)
{
    static const char *self = "ruxoWaitForInput";
    int epoll = gInputEpoll.load();
    if (epoll < 0)
        return ruxoErr;
    // With room for more events than are ready, the answer names every
    // ready descriptor, so input is never hidden behind the change notice.
    const int kEvents = 16;
    epoll_event events[kEvents];
    bool lost = false;
    int ready = WaitWatchingServer(epoll, events, kEvents, timeoutMs, lost);
    if (lost)
        return ruxoErr;
    if (ready < 0) {
        if (errno == EINTR)
            return 0;
        return Error("%s: epoll_wait: %s\n", self, DescribeOSError());
    }
    bool changed = false;
    for (int i = 0; i < ready; i++) {
        if (events[i].data.u64 != kChangeNotice)
            return 1;
        changed = true;
    }
    if (changed && ready == kEvents)
        return 1;
    return changed ? ruxoEnvChanged : 0;
}
