// Forwards the md functions to the selected MIDI system, through the fault
// wrapper while a fault is armed, and keeps the platform clock, which is the
// same for every system.
#include "md.h"
#include "fault.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

// The table of each system, defined in the system's own file. A system
// that needs a library is a weak reference, hidden so that no other object
// can supply it: when this build leaves the system out
// (src/md/CMakeLists.txt) it has no table, and the reference is null.
extern const MDsystem mdVirtualSystem;   // virtual.cpp
extern const MDsystem mdJackSystem [[gnu::weak, gnu::visibility("hidden")]];   // jack.cpp

namespace {

// Every system the library knows, by the name that selects it.
struct NamedSystem {
    const char *name;
    const MDsystem *system;
};

const NamedSystem kSystems[] = {
    {"virtual", &mdVirtualSystem},
    {"jack", &mdJackSystem},
};

std::atomic<const MDsystem *> gSystem{&mdVirtualSystem};
std::atomic<void (*)(void)> gLookaheadNotice{nullptr};
std::string gRegisteredName;
std::string gFailureReason;

// The table the md functions call.
const MDsystem &Selected() { return mdFaultArmed() ? mdFaultSystem : mdSelectedSystem(); }

} // namespace

const MDsystem &mdSelectedSystem(void) { return *gSystem.load(std::memory_order_acquire); }

int mdSelectSystem(const char *name)
{
    if (!name)
        return mdFail(EINVAL);
    for (const NamedSystem &known : kSystems) {
        if (strcmp(known.name, name) != 0)
            continue;
        const MDsystem *system = known.system;
        if (!system)
            return mdFail(ENOTSUP);
        const MDsystem *previous = gSystem.exchange(system, std::memory_order_acq_rel);
        // Buffers handed out by the system left behind are released with it.
        if (previous != system)
            previous->releaseReceived();
        return 0;
    }
    return mdFail(ENOENT);
}

const char *mdSystemName(void) { return mdSelectedSystem().name; }

int mdInit(void) { return Selected().init(); }
const char *mdGetName(int index) { return Selected().getName(index); }
MDhandle mdRegister(const char *name)
{
    gRegisteredName.clear();
    gFailureReason.clear();
    return Selected().registerClient(name);
}
void mdSetRegisteredName(const char *name) { gRegisteredName = name; }
const char *mdRegisteredName(void) { return gRegisteredName.c_str(); }
void mdSetFailureReason(const char *reason) { gFailureReason = reason; }
const char *mdFailureReason(void) { return gFailureReason.c_str(); }
int mdUnRegister(MDhandle handle) { return Selected().unRegister(handle); }
MDport mdOpenInPort(const char *name) { return Selected().openInPort(name); }
MDport mdOpenOutPort(const char *name) { return Selected().openOutPort(name); }
int mdClosePort(MDport port) { return Selected().closePort(port); }
int mdSetStampMode(MDport port, int mode) { return Selected().setStampMode(port, mode); }
int mdGetFd(MDport port) { return Selected().getFd(port); }
int mdSend(MDport port, MDevent *events, int count) { return Selected().send(port, events, count); }
int mdReceive(MDport port, MDevent *events, int count)
{
    return Selected().receive(port, events, count);
}
int mdSetOrigin(MDport port, unsigned long long origin)
{
    return Selected().setOrigin(port, origin);
}
void mdReleaseReceived(void) { Selected().releaseReceived(); }
int mdGetChangeFd(void) { return Selected().getChangeFd(); }

unsigned long long mdLookahead(void)
{
    unsigned long long floor = SCHEDULER_HORIZON * 1000000ull;
    unsigned long long needed = Selected().lookahead();
    return needed > floor ? needed : floor;
}

void mdSetLookaheadNotice(void (*notice)(void)) { gLookaheadNotice.store(notice); }

void mdLookaheadChanged(void)
{
    if (void (*notice)(void) = gLookaheadNotice.load())
        notice();
}

int mdClosePorts(MDport *ports, int count) { return Selected().closePorts(ports, count); }

int mdCloseEach(MDport *ports, int count, int (*close)(MDport port))
{
    if (!ports || count < 0)
        return mdFail(EINVAL);
    int failures = 0;
    int error = 0;
    for (int i = 0; i < count; i++) {
        if (close(ports[i]) == -1) {
            failures++;
            error = errno;
        }
    }
    if (failures > 0)
        errno = error;
    return failures;
}
int mdDropUndelivered(MDport port) { return Selected().dropUndelivered(port); }
int mdCarryUndelivered(MDport from, MDport to) { return Selected().carryUndelivered(from, to); }
int mdGetDirection(int index) { return Selected().getDirection(index); }
int mdLargestMessage(void) { return Selected().largestMessage(); }
const char *mdLostServer(void)
{
    const MDsystem &system = Selected();
    return system.lostServer ? system.lostServer() : nullptr;
}

MDport mdPublishPort(const char *portName, int output)
{
    return Selected().publishPort(portName, output);
}
const char *mdPortName(MDport port) { return Selected().portName(port); }
int mdLinkPort(MDport port, const char *name) { return Selected().linkPort(port, name); }
int mdUnlinkPort(MDport port, const char *name) { return Selected().unlinkPort(port, name); }
int mdFlushInput(MDport port) { return Selected().flushInput(port); }

bool mdHasServer(void) { return mdSelectedSystem().lostServer != nullptr; }

unsigned long long mdNow(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}
