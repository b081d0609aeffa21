// The fault wrapper around the selected MIDI system's table. A faulted call
// fails at once and does nothing else, except a close, which still releases
// its ports (mdClosePort and mdClosePorts always do). A call that passes through uses up
// the skip of its fault only when it succeeds.
#include "fault.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Every call of the table but its name, in the order of MDsystem.
enum Call {
    kInit, kGetName, kRegister, kUnRegister, kOpenInPort, kOpenOutPort, kClosePort,
    kSetStampMode, kGetFd, kSend, kReceive, kSetOrigin, kReleaseReceived, kLookahead,
    kClosePorts, kGetChangeFd, kDropUndelivered, kGetDirection, kLargestMessage, kLostServer,
    kPublishPort, kPortName, kLinkPort, kUnlinkPort, kFlushInput, kCarryUndelivered, kCallCount
};
const char *const kCallNames[kCallCount] = {
    "mdInit", "mdGetName", "mdRegister", "mdUnRegister", "mdOpenInPort", "mdOpenOutPort",
    "mdClosePort", "mdSetStampMode", "mdGetFd", "mdSend", "mdReceive", "mdSetOrigin",
    "mdReleaseReceived", "mdLookahead", "mdClosePorts", "mdGetChangeFd", "mdDropUndelivered",
    "mdGetDirection", "mdLargestMessage", "mdLostServer", "mdPublishPort", "mdPortName",
    "mdLinkPort", "mdUnlinkPort", "mdFlushInput", "mdCarryUndelivered",
};

// A call added to MDsystem needs its entry here and its wrapper below.
static_assert(sizeof(MDsystem) == sizeof(const char *) + kCallCount * sizeof(void (*)(void)),
              "every call of MDsystem has a fault");

struct Fault {
    int skip = 0;          // successful calls still to let through
    int count = 0;         // failing calls to come; negative: every call
    long long result = 0;
    int error = 0;
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
Fault gFaults[kCallCount];                 // under gLock
std::atomic<bool> gArmed{false};

// Under gLock, after any change of a fault.
void UpdateArmed()
{
    bool armed = false;
    for (const Fault &f : gFaults)
        armed = armed || f.count != 0;
    gArmed.store(armed, std::memory_order_release);
}

// True when the call is to fail now; its errno is then set.
bool Faulted(Call call, long long *result)
{
    pthread_mutex_lock(&gLock);
    Fault &f = gFaults[call];
    bool fails = f.count != 0 && f.skip == 0;
    if (fails) {
        if (f.count > 0)
            f.count--;
        *result = f.result;
        UpdateArmed();
    }
    int error = f.error;
    pthread_mutex_unlock(&gLock);
    if (fails)
        errno = error;
    return fails;
}

// A call that passed through: a success uses up one call of the skip.
template <typename R> R Passed(Call call, R r, bool succeeded)
{
    if (!succeeded)
        return r;
    int saved = errno;
    pthread_mutex_lock(&gLock);
    Fault &f = gFaults[call];
    if (f.count != 0 && f.skip > 0)
        f.skip--;
    pthread_mutex_unlock(&gLock);
    errno = saved;
    return r;
}

// The two shapes of a wrapped call: an int result (success by 'ok') or a
// pointer result (success when not null).
template <typename F, typename... A>
int IntCall(Call call, bool (*ok)(int), F inner, A... args)
{
    long long result;
    if (Faulted(call, &result))
        return (int)result;
    int r = inner(args...);
    return Passed(call, r, ok(r));
}

template <typename T, typename F, typename... A> T *PointerCall(Call call, F inner, A... args)
{
    long long result;
    if (Faulted(call, &result))
        return nullptr;
    T *r = inner(args...);
    return Passed(call, r, r != nullptr);
}

// What a faulted mdLostServer names as the server that went away.
const char kFaultedServer[] = "MIDI server (fault injected)";

bool Zero(int r) { return r == 0; }
bool NotNegative(int r) { return r >= 0; }
bool Positive(int r) { return r > 0; }   // a send that accepted nothing has not succeeded

const MDsystem &Inner() { return mdSelectedSystem(); }

int FaultInit(void) { return IntCall(kInit, NotNegative, Inner().init); }
const char *FaultGetName(int index)
{
    return PointerCall<const char>(kGetName, Inner().getName, index);
}
MDhandle FaultRegister(const char *name)
{
    return PointerCall<void>(kRegister, Inner().registerClient, name);
}
int FaultUnRegister(MDhandle handle)
{
    return IntCall(kUnRegister, Zero, Inner().unRegister, handle);
}
MDport FaultOpenInPort(const char *name)
{
    return PointerCall<void>(kOpenInPort, Inner().openInPort, name);
}
MDport FaultOpenOutPort(const char *name)
{
    return PointerCall<void>(kOpenOutPort, Inner().openOutPort, name);
}

// A faulted close still releases the port; its result and errno are the
// fault's.
int FaultClosePort(MDport port)
{
    long long result;
    if (Faulted(kClosePort, &result)) {
        int error = errno;
        Inner().closePort(port);
        errno = error;
        return (int)result;
    }
    int r = Inner().closePort(port);
    return Passed(kClosePort, r, r == 0);
}

int FaultSetStampMode(MDport port, int mode)
{
    return IntCall(kSetStampMode, Zero, Inner().setStampMode, port, mode);
}
int FaultGetFd(MDport port) { return IntCall(kGetFd, NotNegative, Inner().getFd, port); }
int FaultSend(MDport port, MDevent *events, int count)
{
    return IntCall(kSend, Positive, Inner().send, port, events, count);
}
int FaultReceive(MDport port, MDevent *events, int count)
{
    return IntCall(kReceive, NotNegative, Inner().receive, port, events, count);
}
int FaultSetOrigin(MDport port, unsigned long long origin)
{
    return IntCall(kSetOrigin, Zero, Inner().setOrigin, port, origin);
}

// A faulted close of several ports still releases each; otherwise each port
// goes through the wrapped close, so that a close fault applies to the
// ports closed together too.
int FaultClosePorts(MDport *ports, int count)
{
    long long result;
    if (Faulted(kClosePorts, &result)) {
        int error = errno;
        Inner().closePorts(ports, count);
        errno = error;
        return (int)result;
    }
    int r = mdCloseEach(ports, count, FaultClosePort);
    return Passed(kClosePorts, r, r == 0);
}

// A faulted release keeps the buffers until the next release.
void FaultReleaseReceived(void)
{
    long long result;
    if (!Faulted(kReleaseReceived, &result))
        Inner().releaseReceived();
}

unsigned long long FaultLookahead(void)
{
    long long result;
    if (Faulted(kLookahead, &result))
        return (unsigned long long)result;
    return Passed(kLookahead, Inner().lookahead(), true);
}

int FaultGetChangeFd(void) { return IntCall(kGetChangeFd, NotNegative, Inner().getChangeFd); }
int FaultDropUndelivered(MDport port)
{
    return IntCall(kDropUndelivered, Zero, Inner().dropUndelivered, port);
}
int FaultGetDirection(int index)
{
    return IntCall(kGetDirection, Positive, Inner().getDirection, index);
}
int FaultLargestMessage(void)
{
    return IntCall(kLargestMessage, NotNegative, Inner().largestMessage);
}

// A faulted mdLostServer reports the server gone, whether the system has
// one or not; a call that finds the server present succeeds.
const char *FaultLostServer(void)
{
    long long result;
    if (Faulted(kLostServer, &result))
        return kFaultedServer;
    const MDsystem &inner = Inner();
    const char *lost = inner.lostServer ? inner.lostServer() : nullptr;
    return Passed(kLostServer, lost, lost == nullptr);
}

MDport FaultPublishPort(const char *portName, int output)
{
    return PointerCall<void>(kPublishPort, Inner().publishPort, portName, output);
}
const char *FaultPortName(MDport port)
{
    return PointerCall<const char>(kPortName, Inner().portName, port);
}
int FaultLinkPort(MDport port, const char *name)
{
    return IntCall(kLinkPort, Zero, Inner().linkPort, port, name);
}
int FaultUnlinkPort(MDport port, const char *name)
{
    return IntCall(kUnlinkPort, Zero, Inner().unlinkPort, port, name);
}
int FaultFlushInput(MDport port) { return IntCall(kFlushInput, Zero, Inner().flushInput, port); }
int FaultCarryUndelivered(MDport from, MDport to)
{
    return IntCall(kCarryUndelivered, Zero, Inner().carryUndelivered, from, to);
}

} // namespace

const MDsystem mdFaultSystem = {
    .name = "fault",
    .init = FaultInit,
    .getName = FaultGetName,
    .registerClient = FaultRegister,
    .unRegister = FaultUnRegister,
    .openInPort = FaultOpenInPort,
    .openOutPort = FaultOpenOutPort,
    .closePort = FaultClosePort,
    .setStampMode = FaultSetStampMode,
    .getFd = FaultGetFd,
    .send = FaultSend,
    .receive = FaultReceive,
    .setOrigin = FaultSetOrigin,
    .releaseReceived = FaultReleaseReceived,
    .lookahead = FaultLookahead,
    .closePorts = FaultClosePorts,
    .getChangeFd = FaultGetChangeFd,
    .dropUndelivered = FaultDropUndelivered,
    .getDirection = FaultGetDirection,
    .largestMessage = FaultLargestMessage,
    .lostServer = FaultLostServer,
    .publishPort = FaultPublishPort,
    .portName = FaultPortName,
    .linkPort = FaultLinkPort,
    .unlinkPort = FaultUnlinkPort,
    .flushInput = FaultFlushInput,
    .carryUndelivered = FaultCarryUndelivered,
};

int mdFaultArm(const char *call, int skip, int count, long long result, int error)
{
    if (skip < 0 || !call)
        return mdFail(EINVAL);
    for (int i = 0; i < kCallCount; i++) {
        if (strcmp(call, kCallNames[i]) != 0)
            continue;
        pthread_mutex_lock(&gLock);
        gFaults[i] = Fault{skip, count, result, error};
        UpdateArmed();
        pthread_mutex_unlock(&gLock);
        return 0;
    }
    return mdFail(EINVAL);
}

void mdFaultClear(void)
{
    pthread_mutex_lock(&gLock);
    for (Fault &f : gFaults)
        f = Fault();
    UpdateArmed();
    pthread_mutex_unlock(&gLock);
}

bool mdFaultArmed(void) { return gArmed.load(std::memory_order_acquire); }
