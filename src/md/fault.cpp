// The fault wrapper around the selected MIDI system's table. A faulted call
// fails at once and does nothing else, except a close, which still releases
// its port (mdClosePort always does). A call that passes through uses up
// the skip of its fault only when it succeeds.
#include "fault.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

enum Call {
    kInit, kGetName, kRegister, kUnRegister, kOpenInPort, kOpenOutPort, kClosePort,
    kSetStampMode, kGetFd, kSend, kReceive, kSetOrigin, kPublishPort, kLinkPort, kUnlinkPort,
    kFlushInput, kCallCount
};
const char *const kCallNames[kCallCount] = {
    "mdInit", "mdGetName", "mdRegister", "mdUnRegister", "mdOpenInPort", "mdOpenOutPort",
    "mdClosePort", "mdSetStampMode", "mdGetFd", "mdSend", "mdReceive", "mdSetOrigin",
    "mdPublishPort", "mdLinkPort", "mdUnlinkPort", "mdFlushInput",
};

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

// Each port goes through the wrapped close, so that a close fault applies
// to the ports closed together too.
int FaultClosePorts(MDport *ports, int count) { return mdCloseEach(ports, count, FaultClosePort); }

void FaultReleaseReceived(void) { Inner().releaseReceived(); }
unsigned long long FaultLookahead(void) { return Inner().lookahead(); }
int FaultGetChangeFd(void) { return Inner().getChangeFd(); }
int FaultDropUndelivered(MDport port) { return Inner().dropUndelivered(port); }
int FaultCarryUndelivered(MDport from, MDport to) { return Inner().carryUndelivered(from, to); }
int FaultGetDirection(int index) { return Inner().getDirection(index); }
int FaultLargestMessage(void) { return Inner().largestMessage(); }
const char *FaultLostServer(void)
{
    const MDsystem &inner = Inner();
    return inner.lostServer ? inner.lostServer() : nullptr;
}

MDport FaultPublishPort(const char *portName, int output)
{
    return PointerCall<void>(kPublishPort, Inner().publishPort, portName, output);
}
const char *FaultPortName(MDport port) { return Inner().portName(port); }
int FaultLinkPort(MDport port, const char *name)
{
    return IntCall(kLinkPort, Zero, Inner().linkPort, port, name);
}
int FaultUnlinkPort(MDport port, const char *name)
{
    return IntCall(kUnlinkPort, Zero, Inner().unlinkPort, port, name);
}
int FaultFlushInput(MDport port) { return IntCall(kFlushInput, Zero, Inner().flushInput, port); }

} // namespace

const MDsystem mdFaultSystem = {
    "fault",
    FaultInit,
    FaultGetName,
    FaultRegister,
    FaultUnRegister,
    FaultOpenInPort,
    FaultOpenOutPort,
    FaultClosePort,
    FaultSetStampMode,
    FaultGetFd,
    FaultSend,
    FaultReceive,
    FaultSetOrigin,
    FaultReleaseReceived,
    FaultLookahead,
    FaultClosePorts,
    FaultGetChangeFd,
    FaultDropUndelivered,
    FaultGetDirection,
    FaultLargestMessage,
    FaultLostServer,
    FaultPublishPort,
    FaultPortName,
    FaultLinkPort,
    FaultUnlinkPort,
    FaultFlushInput,
    FaultCarryUndelivered,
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
