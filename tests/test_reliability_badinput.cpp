// Bad input: a seeded random storm of every exported call with random and
// out-of-range arguments (capacities, logical channels, routes, channels,
// connections, indices, flags, directions, selectors, levels, streams, null
// pointers where the interface allows them), mixed with interfaces that
// appear and vanish, incoming MIDI and injected faults. The process must
// survive it, the maps must stay paired throughout, and afterwards the
// library must work as new. Library time crosses its wrap; forked children
// use the library and exit while a thread of theirs writes. The sanitizer
// build checks memory on the way (without the forks).
#include "environment.h"
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kSteps = 300000;
const char *const kNames[] = {"Virtual MIDI A", "Virtual MIDI B", "Storm C", "", nullptr,
                              "no such interface"};
const char *const kFaultCalls[] = {"mdInit",        "mdGetName",      "mdRegister",
                                   "mdUnRegister",  "mdOpenInPort",   "mdOpenOutPort",
                                   "mdClosePort",   "mdSetStampMode", "mdGetFd",
                                   "mdSend",        "mdReceive",      "mdSetOrigin"};

// The standard error stream goes to /dev/null while the storm runs.
class SilencedStderr {
public:
    SilencedStderr()
    {
        fflush(stderr);
        saved = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~SilencedStderr()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }

private:
    int saved;
};

size_t ListLength(const ruxoMapCell *cell)
{
    size_t n = 0;
    for (; cell; cell = cell->next)
        n++;
    return n;
}

size_t CellsIn(ruxoMapCell *const *lists, size_t count)
{
    size_t n = 0;
    for (size_t k = 0; lists && k < count; k++)
        n += ListLength(lists[k]);
    return n;
}

// Every cell in exactly one list, forward and inverse maps of equal size,
// and the count the library reports: true when all hold.
bool CellsAccountedFor()
{
    if (!gMIDIEnv.inited)
        return true;
    const size_t lChannels = gMIDIEnv.maxLChannels, routes = gMIDIEnv.maxRoutes,
                 conns = gMIDIEnv.maxConnections;
    size_t chan = CellsIn(gMIDIEnv.chanmap, lChannels);
    size_t invChan = CellsIn(gMIDIEnv.invChanmap, routes * 16);
    size_t route = CellsIn(gMIDIEnv.routemap, routes);
    size_t invRoute = CellsIn(gMIDIEnv.invRoutemap, conns);
    size_t free = ListLength(gMIDIEnv.freeCells);
    ruxoEnvInfo inUse = {ruxoInfoCellsInUse, 0, 0};
    if (ruxoGetEnvironmentInfo(&inUse, 1) != ruxoNoErr)
        return false;
    return chan == invChan && route == invRoute &&
           chan + invChan + route + invRoute + free == (size_t)gMIDIEnv.maxCells &&
           (size_t)inUse.value == chan + invChan + route + invRoute;
}

class Storm {
public:
    explicit Storm(unsigned int seed) : rng(seed) {}
    ~Storm() { fclose(null); }
    Storm(const Storm &) = delete;
    Storm &operator=(const Storm &) = delete;

    void Step()
    {
        // Weights per thousand steps: sessions last a few hundred steps, long
        // enough to build maps and connections that carry messages.
        static const std::vector<std::pair<int, std::function<void(Storm &)>>> kOps = {
            {4, [](Storm &s) { s.Open(); }},
            {2, [](Storm &) { ruxoFlushOutput(); ruxoClose(); }},
            {20, [](Storm &s) { s.UsableSession(); }},
            {250, [](Storm &s) { s.WriteMessage(); }},
            {70, [](Storm &s) { s.WriteNote(); }},
            {50, [](Storm &s) { s.WriteSysex(); }},
            {10, [](Storm &) { ruxoFlushOutput(); }},
            {110, [](Storm &s) { s.Read(); }},
            {8, [](Storm &) { ruxoFlushInput(); }},
            {150, [](Storm &s) { s.Mapping(); }},
            {8, [](Storm &s) { s.ClearMaps(); }},
            {10, [](Storm &s) { s.Check(ruxoStandardMaps()); }},
            {15, [](Storm &s) { s.Check(ruxoUpdateSystemInfo()); }},
            {60, [](Storm &s) { s.Connect(); }},
            {8, [](Storm &s) { s.Check(ruxoCheckEnvironment()); }},
            {25, [](Storm &s) { s.EnvironmentInfo(); }},
            {3, [](Storm &s) { s.PrintEnvironment(); }},
            {8, [](Storm &s) { s.Panic(); }},
            {25, [](Storm &s) { s.MoveTime(); }},
            {40, [](Storm &s) { s.Print(); }},
            {20, [](Storm &s) { s.Texts(); }},
            {50, [](Storm &s) { s.Inject(); }},
            {6, [](Storm &s) { s.Interfaces(); }},
            {8, [](Storm &s) { s.Fault(); }},
            {1, [](Storm &s) { s.Fork(); }},
        };
        static const int kTotal = [] {
            int total = 0;
            for (const auto &op : kOps)
                total += op.first;
            return total;
        }();
        int pick = (int)Below((unsigned int)kTotal);
        for (const auto &op : kOps) {
            if (pick < op.first) {
                op.second(*this);
                return;
            }
            pick -= op.first;
        }
    }

private:
    unsigned int Below(unsigned int n) { return n ? rng() % n : 0; }
    bool OneIn(unsigned int n) { return Below(n) == 0; }

    // Mostly small numbers around the capacities, sometimes anything.
    unsigned short Number()
    {
        switch (Below(8)) {
        case 0:
            return (unsigned short)rng();
        case 1:
            return (unsigned short)(32760 + Below(16));
        default:
            return (unsigned short)Below(24);
        }
    }

    unsigned short Capacity()
    {
        static const unsigned short kOdd[] = {0, 32767, 32768, 65535};
        return OneIn(12) ? kOdd[Below(4)] : (unsigned short)(1 + Below(20));
    }

    unsigned char Byte() { return (unsigned char)rng(); }

    // Due times stay near now (up to 30 ms past, across the wrap too) so
    // that no close waits long for the queue.
    unsigned int Due() { return ruxoGetTime() + Below(60) - 30; }

    const char *Name() { return kNames[Below(sizeof kNames / sizeof *kNames)]; }

    void Open()
    {
        ruxoFlushOutput();
        static const unsigned int kMappings[] = {0, 1, 17, 64, 16383, 16384, 0xFFFFFFFFu};
        static const unsigned int kQueues[] = {0, 1, 3, 16, 256};
        const char *name = OneIn(4) ? nullptr : "storm client with a name longer than 31";
        Check(ruxoOpen(name, Capacity(), Capacity(), Capacity(), kMappings[Below(7)],
                       kQueues[Below(5)]));
    }

    // An el word: half of them with an address of Number(), as channel or
    // system message, the rest any 32 bits.
    unsigned int Word()
    {
        if (OneIn(2))
            return (unsigned int)rng();
        unsigned int low = (unsigned int)rng() & 0x3FFF;
        if (OneIn(4))
            return (unsigned int)(Number() & 0x3FF) << 22 | Below(16) << 18 | 0xFu << 14 | low;
        return (unsigned int)Number() << 18 | (8 + Below(7)) << 14 | low;
    }

    // Standard maps on a connection of A or B in both directions: a path
    // on which written messages come back as input through the loopback.
    void UsableSession()
    {
        Check(ruxoStandardMaps());
        Check(ruxoConnect(0, kNames[Below(2)], 3));
    }

    void WriteMessage()
    {
        if (OneIn(2))
            Check(ruxoWriteMessage_3c(Number(), Byte(), Byte(), Byte(), Due()));
        else
            Check(ruxoWriteMessage_el(Word(), Due()));
    }

    void WriteNote()
    {
        unsigned int duration = Below(50);
        if (OneIn(2))
            Check(ruxoWriteNote_3c(Number(), Byte(), Byte(), Byte(), duration, Due()));
        else
            Check(ruxoWriteNote_el(Word(), Byte(), duration, Due()));
    }

    // Each buffer is written again only when no copy of it is queued.
    void WriteSysex()
    {
        int k = (int)Below(4);
        if (std::atomic_ref<int>(counters[k]).load() != 0)
            return;
        int length = OneIn(10) ? -(int)Below(5) - 1 : (int)Below(sizeof sysex[k] + 1);
        for (int i = 0; i < length; i++)
            sysex[k][i] = Byte();
        const void *data = OneIn(10) ? nullptr : sysex[k];
        Check(ruxoWriteSysex(Number(), length, data, Due(), OneIn(3) ? nullptr : &counters[k]));
    }

    void Read()
    {
        int n = OneIn(2) ? ruxoReadMessages_3c() : ruxoReadMessages_el();
        Check(n);
        unsigned int last = n > 0 ? (unsigned int)n : 0;
        for (int k = 0; k < 4; k++) {
            unsigned int index = OneIn(3) ? (unsigned int)rng() : Below(last + 2);
            unsigned short ioinfo;
            unsigned char status, d1, d2;
            unsigned int word, time;
            void *data;
            int length;
            Check(ruxoInputMessage_3c(index, &ioinfo, &status, &d1, &d2, &time));
            Check(ruxoInputMessage_el(index, &word, &time));
            int r = ruxoInputSysex(index, &data, &length);
            Check(r);
            if (r == ruxoNoErr && data && length > 0)
                touched += static_cast<const unsigned char *>(data)[length - 1];
        }
    }

    void Mapping()
    {
        unsigned short a = Number(), b = Number(), c = OneIn(4) ? Number() : Below(17);
        switch (Below(4)) {
        case 0:
            Check(ruxoAddChanmapMapping(a, b, c));
            break;
        case 1:
            Check(ruxoAddRoutemapMapping(a, b));
            break;
        case 2:
            Check(ruxoClearChanmapMapping(a, b, c));
            break;
        default:
            Check(ruxoClearRoutemapMapping(a, b));
        }
    }

    void ClearMaps()
    {
        if (OneIn(2))
            ruxoClearChanmap();
        else
            ruxoClearRoutemap();
    }

    void Connect() { ruxoConnect(Number(), Name(), (int)Below(7) - 1); }

    void EnvironmentInfo()
    {
        ruxoEnvInfo requests[4];
        unsigned int count = Below(5);
        for (unsigned int k = 0; k < count; k++)
            requests[k] = {(int)Below(20) - 3, 0, 0};
        Check(ruxoGetEnvironmentInfo(count ? requests : nullptr, count));
    }

    void PrintEnvironment()
    {
        FILE *streams[] = {nullptr, (FILE *)2, null};
        Check(ruxoPrintEnvironment(streams[Below(3)], (int)Below(9) - 3));
    }

    // Now and then with a note already handed to the MIDI system.
    void Panic()
    {
        if (OneIn(2))
            ruxoWriteNote_3c(Number(), Byte(), Byte(), Byte(), Below(50), ruxoGetTime() + Below(9));
        if (OneIn(2))
            ruxoAllNotesOff();
        else
            ruxoHush();
    }

    // Library time moves a little back or forward, or to just before its
    // wrap.
    void MoveTime()
    {
        switch (Below(5)) {
        case 4:
            ruxoFlushOutput();   // what is queued could be due only much later
            Check(ruxoSetTime(0xFFFFFFFFu - Below(200)));
            break;
        case 0:
            Check(ruxoSetTime(ruxoGetTime() > 100 ? ruxoGetTime() - Below(100) : 0));
            break;
        case 1:
            Check(ruxoSetTime(ruxoGetTime() + Below(100000)));
            break;
        case 2:
            ruxoFlushOutput();   // what is queued would be due only much later
            Check(ruxoStartTimer());
            break;
        default:
            Check(ruxoStopTimer());
        }
    }

    void Print()
    {
        FILE *streams[] = {nullptr, (FILE *)2, null};
        FILE *stream = streams[Below(3)];
        char *buffer = OneIn(2) ? text : nullptr;
        switch (Below(3)) {
        case 0:
            Check(ruxoPrintMessage_3c(stream, buffer, Number(), Byte(), Byte(), Byte(),
                                      (unsigned int)rng()));
            break;
        case 1:
            Check(ruxoPrintMessage_el(stream, buffer, Word(), (unsigned int)rng()));
            break;
        default:
            ruxoPrintSysexData(stream, buffer, Below(6), sysex[0], Below(sizeof sysex[0] + 1));
        }
    }

    void Texts()
    {
        touched += ruxoGetErrorString((int)rng() % 400 - 250)[0];
        touched += ruxoVersion();
        errno = (int)Below(1400);
        touched += DescribeOSError()[0];
        const char *systems[] = {"virtual", "no such system", nullptr};
        // A choice of another system is refused while open and harmless
        // while closed: every system but the virtual one is left out.
        Check(ruxoUseMIDISystem(systems[Below(3)]));
    }

    void Inject()
    {
        unsigned char bytes[8] = {Byte(), Byte(), Byte(), Byte(), 0xF7, 0, 0, 0};
        if (OneIn(4))
            bytes[0] = 0xF0;
        else if (OneIn(2))
            bytes[0] |= 0x80;
        const char *name = kNames[Below(3)];
        // Now and then more than one read can hold.
        for (int n = OneIn(100) ? 1100 : 1; n > 0; n--)
            vmidiInject(name, bytes, (int)Below(9), 0);
    }

    void Interfaces()
    {
        if (OneIn(2))
            vmidiAddInterface(kNames[Below(3)]);
        else
            vmidiRemoveInterface(kNames[Below(3)]);
    }

    // A child uses the library: the parent's is refused to it; one of its
    // own works, and the child exits with a thread of its own still writing.
    // The parent waits a bounded time for it.
    void Fork()
    {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        unsigned int seed = (unsigned int)rng();
        pid_t child = fork();
        if (child == 0)
            ChildStorm(seed);
        if (child < 0)
            return;
        int status = 0;
        pid_t done = 0;
        for (int k = 0; k < 1000 && done == 0; k++) {   // up to 10 s
            done = waitpid(child, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failedChildren++;
            lastChildStatus = status;
        }
#endif
    }

    [[noreturn]] static void ChildStorm(unsigned int seed)
    {
        if (ruxoWriteMessage_3c(0, 0x90, 60, 100, ruxoGetTime()) == ruxoNoErr)
            std::_Exit(3);   // the parent's library is not the child's
        // The child's copy of the virtual system: no faults, interface A present.
        for (const char *call : kFaultCalls)
            vmidiFail(call, 0, 0, 0, 0);
        vmidiAddInterface("Virtual MIDI A");
        if (ruxoOpen("storm child", 16, 1, 1, 17, 1 + seed % 64) != ruxoNoErr ||
            ruxoStandardMaps() != ruxoNoErr || ruxoConnect(0, "Virtual MIDI A", 2) != ruxoNoErr)
            std::_Exit(4);
        std::thread([seed] {
            for (unsigned int k = seed;; k++)
                if (ruxoWriteNote_3c(k % 16, k & 0x7F, 100, 0, 1 + k % 500, ruxoGetTime() + k % 50) !=
                    ruxoNoErr)
                    return;
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(seed % 20));
        std::exit(0);
    }

    void Fault()
    {
        const char *call = kFaultCalls[Below(sizeof kFaultCalls / sizeof *kFaultCalls)];
        vmidiFail(call, (int)Below(3), 1, OneIn(2) ? -1 : 0, (int)(1 + Below(40)));
    }

public:
    // A result must be a count (0 or more) or one of the library's codes.
    void Check(int result)
    {
        static const int kCodes[] = {ruxoErr,           ruxoUndefined,      ruxoOutOfMemory,
                                     ruxoOutOfBounds,   ruxoUndefinedKey,   ruxoUndefinedFlag,
                                     ruxoNullHandle,    ruxoIllegalValue,   ruxoMoreMappings,
                                     ruxoNoMoreMappings, ruxoNoMappings,    ruxoEnvChanged,
                                     ruxoNoInterfaces,  ruxoNoSuchInterface, ruxoUnknownSelector,
                                     ruxoQueueFull};
        if (result >= 0)
            return;
        for (int code : kCodes)
            if (result == code)
                return;
        unknownResults++;
    }

    FILE *null = fopen("/dev/null", "w");
    int unknownResults = 0;
    int failedChildren = 0;
    int lastChildStatus = 0;
    unsigned long long touched = 0;
    int counters[4] = {0, 0, 0, 0};

private:
    std::mt19937 rng;
    unsigned char sysex[4][96];
    char text[4096];
};

void ClearFaults()
{
    for (const char *call : kFaultCalls)
        vmidiFail(call, 0, 0, 0, 0);
}

TEST(BadInput, RandomStormLeavesTheLibraryWorking)
{
    ruxoClose();
    ASSERT_EQ(vmidiReset(), 0);
    Storm storm(20261220);
    int brokenAt = -1;
    int openSteps = 0;
    {
        SilencedStderr silence;
        for (int step = 0; step < kSteps && brokenAt < 0; step++) {
            storm.Step();
            openSteps += gMIDIEnv.inited ? 1 : 0;
            if (step % 64 == 0 && !CellsAccountedFor())
                brokenAt = step;
        }
        ClearFaults();
        ruxoFlushOutput();
        ruxoClose();
    }
    EXPECT_EQ(brokenAt, -1) << "mapping cells lost or unpaired";
    EXPECT_EQ(storm.unknownResults, 0) << "results that are neither counts nor codes";
    EXPECT_EQ(storm.failedChildren, 0) << "forked children that hung or failed, the last with status " << storm.lastChildStatus;
    std::printf("%d of %d steps with the library open\n", openSteps, kSteps);
    EXPECT_EQ(ruxoCheckEnvironment(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int counter : storm.counters)
        while (std::atomic_ref<int>(counter).load() != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int &counter : storm.counters)
        EXPECT_EQ(std::atomic_ref<int>(counter).load(), 0);
    EXPECT_EQ(vmidiReset(), 0);   // every port closed

    // Afterwards the library works as new.
    ASSERT_EQ(ruxoOpen("after the storm", 16, 1, 1, 17, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 3), ruxoNoErr);
    EXPECT_EQ(ruxoCheckEnvironment(), 0);
    ASSERT_EQ(ruxoWriteMessage_3c(5, 0x90, 60, 100, ruxoGetTime()), ruxoNoErr);
    int read = 0;
    while (read == 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        read = ruxoReadMessages_3c();
    }
    ASSERT_EQ(read, 1);
    unsigned short ioinfo;
    unsigned char status, d1, d2;
    unsigned int time;
    ASSERT_EQ(ruxoInputMessage_3c(0, &ioinfo, &status, &d1, &d2, &time), ruxoNoErr);
    EXPECT_EQ(ioinfo, 5);
    EXPECT_EQ(status, 0x95);
    EXPECT_EQ(d1, 60);
    ruxoClose();
    EXPECT_EQ(vmidiReset(), 0);
}

} // namespace
