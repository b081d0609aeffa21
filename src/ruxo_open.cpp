// Open and close: the four stages and their flags, the choice of the MIDI
// system, the checks that refuse a call on a closed library or in a forked
// child, and the lock that keeps writes apart from each other and from
// open and close.
//
// Each stage sets its flag once it is up; closing takes down exactly the
// stages whose flags are set, in the reverse order, so the library is either
// completely open or completely closed whenever a call returns.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "ruxo_internal.h"
#include "schedule.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

static int gEnvInited = 0;
static int gDriverIsOpen = 0;
static int gQueueSetUp = 0;
// A forked child holds the parent's open library. Atomic: a waiter on
// another thread asks.
static std::atomic<bool> gOpenedByParent{false};
// Held by each write call from its check to its last copy, and by open
// and close: the translators' cursors are shared, and a close frees what
// a write walks.
static pthread_mutex_t gWriteLock = PTHREAD_MUTEX_INITIALIZER;
static bool gSystemChosen = false;   // by ruxoUseMIDISystem, which then outranks RUXO_MIDI_SYSTEM

static const unsigned int kMaxCapacity = 32767;   // the environment keeps capacities in shorts

// The environment is the first stage up and the last one down.
bool ruxoIsOpen(void) { return gMIDIEnv.inited != 0; }

int ruxoReportClosed(const char *self)
{
    return Error("%s: MIDI Environment not initialized\n", self);
}

int ruxoRefuseUnlessOpen(const char *self)
{
    return ruxoIsOpen() ? ruxoNoErr : ruxoReportClosed(self);
}

// At process exit without ruxoClose: the queued note offs go out and the
// driver closes, so no note hangs.
static void RuxoExitHandler(void)
{
    if (!gQueueSetUp)
        return;
    if (queueExitHandler())
        (void)envCloseDriver();
    gQueueSetUp = 0;
    gDriverIsOpen = 0;
}

// In a forked child: the library open here is the parent's. Its ports are
// forgotten at once, so that nothing the child calls reaches them. A
// writer of the parent may have held the write lock: it is made anew.
static void ForgetParentsLibrary(void)
{
    pthread_mutex_init(&gWriteLock, nullptr);
    if (gEnvInited || gDriverIsOpen || gQueueSetUp)
        gOpenedByParent = true;
    if (gDriverIsOpen)
        envForgetDriver();
}

void ruxoLockWrites(void)
{
    static const bool forksWatched =
        pthread_atfork(nullptr, nullptr, ForgetParentsLibrary) == 0;
    (void)forksWatched;
    pthread_mutex_lock(&gWriteLock);
}

void ruxoUnlockWrites(void) { pthread_mutex_unlock(&gWriteLock); }

int ruxoRefuseInForkedChild(const char *self)
{
    if (!gOpenedByParent)
        return ruxoNoErr;
    return Error("%s: the library was opened by the parent process; call ruxoOpen in this "
                 "process first\n", self);
}

int ruxoRefuseUnlessOpenHere(const char *self)
{
    if (ruxoRefuseUnlessOpen(self) != ruxoNoErr)
        return ruxoErr;
    return ruxoRefuseInForkedChild(self);
}

static void RegisterExitHandlerOnce(void)
{
    static bool registered = false;
    if (!registered)
        registered = std::atexit(RuxoExitHandler) == 0;
}

static void CopyClientName(const char *name)
{
    std::strncpy(ruxoClientName, name ? name : "Ruxo", sizeof ruxoClientName - 1);
    ruxoClientName[sizeof ruxoClientName - 1] = '\0';
}

// ruxoIllegalValue with one message for the first capacity out of range.
static int CheckCapacities(unsigned short maxLChannels, unsigned short maxRoutes,
                           unsigned short maxConnections, unsigned int maxMappings)
{
    static const char *self = "ruxoOpen";
    const struct {
        const char *name;
        unsigned int value;
    } capacities[] = {{"maxLChannels", maxLChannels},
                      {"maxRoutes", maxRoutes},
                      {"maxConnections", maxConnections}};
    for (const auto &capacity : capacities) {
        if (capacity.value == 0 || capacity.value > kMaxCapacity) {
            Error("%s: %s of %u is out of range (1 to %u)\n", self, capacity.name,
                  capacity.value, kMaxCapacity);
            return ruxoIllegalValue;
        }
    }
    unsigned long long cells = 2ULL * maxMappings;
    if (cells > kMaxCapacity) {
        Error("%s: maxMappings of %u needs %llu cells, more than %u\n", self, maxMappings, cells,
              kMaxCapacity);
        return ruxoIllegalValue;
    }
    return ruxoNoErr;
}

// Selects the MIDI system that RUXO_MIDI_SYSTEM names, unless the
// application chose one or the variable is unset or empty. ruxoErr after a
// message naming the variable and its value when no system of that name is
// built in. A registration that outlived a close keeps its system.
static int UseSystemOfEnvironment(void)
{
    const char *name = std::getenv("RUXO_MIDI_SYSTEM");
    if (gSystemChosen || !name || !*name || driverIsRegistered())
        return ruxoNoErr;
    return driverSelectSystem("ruxoOpen: RUXO_MIDI_SYSTEM", name);
}

// Runs the four stages; the first failure's result, with the stages set up
// so far left for ruxoClose.
static int OpenStages(unsigned short maxLChannels, unsigned short maxRoutes,
                      unsigned short maxConnections, unsigned int maxMappings,
                      unsigned int queueSize)
{
    int r = envInit(maxLChannels, maxRoutes, maxConnections, 2 * maxMappings);
    if (r != ruxoNoErr)
        return r;
    gEnvInited = 1;
    r = driverOpen();
    if (r != ruxoNoErr)
        return r;
    gDriverIsOpen = 1;
    r = envUpdateSystemInfo();
    if (r != ruxoNoErr && r != ruxoEnvChanged && r != ruxoNoInterfaces)
        return r;
    r = queueSetup(queueSize);
    if (r == ruxoOutOfMemory)
        Error("ruxoOpen: no memory for an output queue of %u events\n", queueSize);
    if (r != ruxoNoErr)
        return r;
    gQueueSetUp = 1;
    gMIDIEnv.queueSize = int(queueSize);
    return ruxoNoErr;
}

// Takes down the stages whose flags are set, in the reverse order. Holds
// the write lock.
static void CloseStages(void)
{
    // Once the MIDI system's server is gone nothing queued can leave: the
    // queue is emptied at once instead of waiting for the due times.
    if (gQueueSetUp && gDriverIsOpen && driverCheckServer() != ruxoNoErr)
        queueFlush();
    if (gQueueSetUp)
        queueDelete();
    gMIDIEnv.queueSize = 0;
    gQueueSetUp = 0;
    // A forked child leaves the parent's ports and registration alone.
    if (gDriverIsOpen && gOpenedByParent)
        envForgetDriver();
    else if (gDriverIsOpen)
        envCloseDriver();
    gDriverIsOpen = 0;
    gOpenedByParent = false;
    if (gEnvInited)
        envClear();
    gEnvInited = 0;
}

extern "C" {

int ruxoOpen(const char *name, unsigned short maxLChannels, unsigned short maxRoutes,
             unsigned short maxConnections, unsigned int maxMappings, unsigned int queueSize)
{
    ruxoClose();
    ruxoLockWrites();
    CopyClientName(name);
    int r = CheckCapacities(maxLChannels, maxRoutes, maxConnections, maxMappings);
    if (r == ruxoNoErr)
        r = UseSystemOfEnvironment();
    if (r == ruxoNoErr)
        r = OpenStages(maxLChannels, maxRoutes, maxConnections, maxMappings, queueSize);
    if (r != ruxoNoErr)
        CloseStages();
    ruxoUnlockWrites();
    // Registered after the first open has run, so that the exit handler runs
    // before the destructors of anything the open brought into being.
    RegisterExitHandlerOnce();
    return r;
}

void ruxoClose(void)
{
    // A writer that waits for a slot lets go first, with an error; so does
    // every write from here until the close is done.
    queueRefuseWrites();
    ruxoLockWrites();
    CloseStages();
    ruxoUnlockWrites();
}

int ruxoUseMIDISystem(const char *name)
{
    static const char *self = "ruxoUseMIDISystem";
    // A registration belongs to the system that made it.
    if (ruxoIsOpen() || driverIsRegistered())
        return Error("%s: the library is open; close it before choosing the MIDI system\n", self);
    if (!name)
        return Error("%s: no MIDI system name given\n", self);
    int r = driverSelectSystem(self, name);
    if (r == ruxoNoErr)
        gSystemChosen = true;
    return r;
}

}
