// Costs as the work grows, on the virtual MIDI system (loopback off):
//   write       ns per ruxoWriteMessage_3c while the queue holds n events due
//               an hour or more ahead: "random", a random due time in the
//               same range (an insertion climbs a few levels of the heap);
//               "earliest", each due before all queued but one (it climbs to
//               just below the root, the logarithmic worst case, without
//               becoming the earliest event, which would wake the scheduler)
//   flush       ruxoFlushOutput of a queue holding n such events (control
//               changes: nothing is sent)
//   memory      resident set per queue slot after ruxoOpen (the slots are
//               touched at open) and per queued event after filling
//   open, close ruxoOpen + ruxoClose with nothing connected
//   wake-ups    the scheduler thread's voluntary context switches during 2 s
//               with one event due in a minute
// Usage: bench_cost [largest]    (default 1000000: sizes 1k, 10k, 100k, 1M)
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned int kHourMs = 3600000;

double NsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

// Resident set of the process in bytes.
long long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

bool Open(unsigned int queueSize)
{
    ruxoClose();
    if (ruxoOpen("cost", 16, 1, 1, 17, queueSize) != ruxoNoErr)
        return false;
    ruxoStandardMaps();
    vmidiSetLoopback("Virtual MIDI A", 0);
    return ruxoConnect(0, "Virtual MIDI A", 2) == ruxoNoErr;
}

// Fills the queue with n control changes due an hour or more ahead.
void Fill(unsigned int n, std::mt19937 &random)
{
    unsigned int later = ruxoGetTime() + kHourMs;
    for (unsigned int k = 0; k < n; k++)
        ruxoWriteMessage_3c(0, 0xB0, 7, 64, later + random() % kHourMs);
}

void WriteAndFlush(unsigned int n)
{
    const unsigned int kMeasured = 10000;
    std::mt19937 random(n);
    long long before = ResidentBytes();
    if (!Open(n + kMeasured)) {
        std::printf("n=%u: ruxoOpen failed\n", n);
        return;
    }
    long long opened = ResidentBytes();
    ruxoWriteMessage_3c(0, 0xB0, 7, 64, ruxoGetTime() + kHourMs / 2);   // stays the root
    Fill(n - 1, random);
    long long filled = ResidentBytes();
    unsigned int later = ruxoGetTime() + kHourMs;
    auto start = std::chrono::steady_clock::now();
    for (unsigned int k = 0; k < kMeasured / 2; k++)
        ruxoWriteMessage_3c(0, 0xB0, 7, 64, later + random() % kHourMs);
    double perWrite = NsSince(start) / (kMeasured / 2);
    start = std::chrono::steady_clock::now();
    for (unsigned int k = 0; k < kMeasured / 2; k++)
        ruxoWriteMessage_3c(0, 0xB0, 7, 64, later - 1 - k);
    double perEarliest = NsSince(start) / (kMeasured / 2);
    start = std::chrono::steady_clock::now();
    ruxoFlushOutput();
    double flushNs = NsSince(start);
    ruxoClose();
    std::printf("queued %8u: ns per write random %6.1f, earliest %6.1f; flush %9.3f ms "
                "(%.2f ns per event); RSS %+.1f bytes per slot at open, %+.1f per event queued\n",
                n, perWrite, perEarliest, flushNs / 1e6, flushNs / (n + kMeasured),
                double(opened - before) / (n + kMeasured), double(filled - opened) / n);
}

void OpenClose(int rounds)
{
    std::vector<double> ms;
    for (int k = 0; k < rounds; k++) {
        auto start = std::chrono::steady_clock::now();
        if (ruxoOpen("cost", 16, 4, 4, 64, 4096) != ruxoNoErr) {
            std::printf("open, close: ruxoOpen failed\n");
            return;
        }
        ruxoClose();
        ms.push_back(NsSince(start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("ruxoOpen + ruxoClose (virtual, queue 4096): p50 %.3f ms, max %.3f ms\n",
                ms[ms.size() / 2], ms.back());
}

// Voluntary context switches of the thread named `name`, or -1.
long long VoluntarySwitches(const char *name)
{
    DIR *tasks = opendir("/proc/self/task");
    long long switches = -1;
    while (dirent *entry = tasks ? readdir(tasks) : nullptr) {
        std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::ifstream(dir + "/comm") >> comm;
        if (comm != name)
            continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = std::atoll(line.c_str() + 24);
    }
    if (tasks)
        closedir(tasks);
    return switches;
}

void WakeUps()
{
    if (!Open(64))
        return;
    ruxoWriteMessage_3c(0, 0xB0, 7, 64, ruxoGetTime() + 60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long long before = VoluntarySwitches("ruxo-scheduler");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long long after = VoluntarySwitches("ruxo-scheduler");
    std::printf("scheduler wake-ups in 2 s with one event due in 60 s: %lld\n", after - before);
    ruxoFlushOutput();
    ruxoClose();
}

} // namespace

int main(int argc, char **argv)
{
    unsigned int largest = argc > 1 ? unsigned(std::atol(argv[1])) : 1000000;
    for (unsigned int n = 1000; n <= largest; n *= 10)
        WriteAndFlush(n);
    OpenClose(50);
    WakeUps();
    return 0;
}
