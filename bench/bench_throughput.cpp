// Throughput and cost of the output path on the virtual MIDI system:
// messages written due now, fanned out to 1, 4 and 16 connections, until
// every copy has been delivered. Reports copies per second, CPU time per copy
// (getrusage, all threads of the process) and heap allocations per write and
// per copy in steady state (malloc and friends are counted in this program).
//
//   bench_throughput [writes]
//
// Two paths: "library" ends at the scheduler's send (a counting hook in
// place of the driver), so it measures the library alone; "virtual" goes on
// through the driver and the virtual MIDI system into its capture logs.
#include "ruxo.h"
#include "ruxo_vmidi.h"
#include "schedule.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<unsigned long long> gAllocations{0};
}

// Every allocation of the process, the library's included, passes here.
extern "C" {
void *malloc(size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12;
}
void *aligned_alloc(size_t alignment, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {

const unsigned int kQueueSize = 8192;
std::atomic<unsigned long long> gHookSent{0};

int CountingSend(MIDIEvent *) { return gHookSent.fetch_add(1), ruxoNoErr; }

double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

std::string Name(int c) { return "Sink " + std::to_string(c); }

// Copies delivered so far: taken out of the capture logs, or counted by the hook.
struct Drain {
    bool throughVirtual;
    int fanOut;
    std::vector<vmidiRecord> chunk = std::vector<vmidiRecord>(4096);
    unsigned long long taken = 0;

    unsigned long long Delivered()
    {
        if (!throughVirtual)
            return gHookSent.load();
        for (int c = 0; c < fanOut; c++)
            for (int n; (n = vmidiTakeSent(Name(c).c_str(), chunk.data(), (int)chunk.size())) > 0;)
                taken += (unsigned long long)n;
        return taken;
    }
};

bool Open(int fanOut)
{
    ruxoClose();
    vmidiClear();
    for (int c = 0; c < fanOut; c++) {
        vmidiAddInterface(Name(c).c_str());
        vmidiSetLoopback(Name(c).c_str(), 0);
    }
    if (ruxoOpen("throughput", 1, 1, (unsigned short)fanOut, 64, kQueueSize) != ruxoNoErr ||
        ruxoAddChanmapMapping(0, 0, 0) != ruxoNoErr)
        return false;
    for (int c = 0; c < fanOut; c++)
        if (ruxoAddRoutemapMapping(0, (unsigned short)c) != ruxoNoErr ||
            ruxoConnect((unsigned short)c, Name(c).c_str(), 2) != ruxoNoErr)
            return false;
    return true;
}

// Writes 'writes' messages due now, draining as it goes, and waits until
// every copy has been delivered.
void Pump(Drain &drain, unsigned long long base, int writes)
{
    const unsigned long long target = base + (unsigned long long)writes * drain.fanOut;
    for (int k = 0; k < writes; k++) {
        ruxoWriteMessage_3c(0, 0xB0, 7, (unsigned char)(k & 0x7F), ruxoGetTime());
        if ((k & 1023) == 0)
            drain.Delivered();
    }
    while (drain.Delivered() < target)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void Run(bool throughVirtual, int fanOut, int writes)
{
    if (!Open(fanOut)) {
        std::printf("open failed\n");
        return;
    }
    gHookSent = 0;
    queueSetSendHook(throughVirtual ? nullptr : CountingSend);
    Drain drain{throughVirtual, fanOut};
    Pump(drain, 0, writes / 10);   // warm up: the virtual system's lists and logs grow

    unsigned long long base = drain.Delivered();
    unsigned long long allocations = gAllocations.load();
    double cpu = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    Pump(drain, base, writes);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = CpuSeconds() - cpu;
    allocations = gAllocations.load() - allocations;
    double copies = (double)writes * fanOut;
    std::printf("%-8s fan-out %2d  writes %7d  copies/s %10.0f  CPU ns/copy %7.0f  "
                "allocations/write %7.3f  allocations/copy %6.3f\n",
                throughVirtual ? "virtual" : "library", fanOut, writes, copies / seconds,
                cpu * 1e9 / copies, allocations / (double)writes, allocations / copies);
    queueSetSendHook(nullptr);
    ruxoClose();
}

} // namespace

int main(int argc, char **argv)
{
    int writes = argc > 1 ? std::atoi(argv[1]) : 200000;
    if (writes < 10) {
        std::fprintf(stderr, "usage: bench_throughput [writes]\n");
        return 1;
    }
    for (bool throughVirtual : {false, true})
        for (int fanOut : {1, 4, 16})
            Run(throughVirtual, fanOut, throughVirtual ? writes / fanOut * 4 : writes);
    vmidiReset();
    return 0;
}
