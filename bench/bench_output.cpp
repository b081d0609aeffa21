// Output path figures on the virtual MIDI system:
//   lag       a write of an event due now into an idle queue, to its delivery
//   accuracy  delivery against the due time for events written ahead
//   throughput writes through to delivery, with fan-out 1 and 4
//   sleep     this machine's own limit: how late an absolute sleep of a
//             thread at the delivery thread's policy and priority wakes,
//             measured alongside the accuracy, so under the same load
// Usage: bench_output [trials] [busy]   (default 500 lag and 2000 accuracy
// trials; busy: processes that spin on the processors of the benchmark
// while it runs, default 0). The priority the library's threads run at is
// printed first.
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {

const char *const kInterfaces[] = {"Virtual MIDI A", "Virtual MIDI B", "Bench C", "Bench D"};
const double kNsPerMs = 1e6;

// Opens the library with route r mapped to connections 0 to r, each on its
// own interface, loopback off; logical channel 0 feeds route 0.
bool OpenWithRoutes()
{
    ruxoClose();
    if (vmidiReset() != 0 || vmidiAddInterface(kInterfaces[2]) < 0 ||
        vmidiAddInterface(kInterfaces[3]) < 0)
        return false;
    if (ruxoOpen("bench", 4, 4, 4, 32, 1024) != ruxoNoErr)
        return false;
    for (unsigned short c = 0; c < 4; c++) {
        vmidiSetLoopback(kInterfaces[c], 0);
        if (ruxoConnect(c, kInterfaces[c], 2) != ruxoNoErr)
            return false;
        for (unsigned short route = c; route < 4; route++)
            ruxoAddRoutemapMapping(route, c);
    }
    return ruxoAddChanmapMapping(0, 0, 0) == ruxoNoErr;
}

// Waits for one delivered record on interface A. The poll sleeps between
// looks so as not to contend for the virtual system's lock; the figure is
// the record's own delivery time.
bool TakeOne(vmidiRecord &record)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (vmidiTakeSent(kInterfaces[0], &record, 1) == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
}

// The value below which the share q of `values` lies; 0 for none.
double Percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * values.size()))];
}

void Report(const char *what, const std::vector<double> &ms)
{
    if (ms.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::printf("%-44s n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", what, ms.size(),
                Percentile(ms, 0.50), Percentile(ms, 0.99), Percentile(ms, 1.0));
}

void MeasureLag(int trials)
{
    std::mt19937 random(1);
    std::vector<double> lag;
    for (int k = 0; k < trials; k++) {
        // Idle: the scheduler is in its long pause, at a random phase.
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + random() % 9000));
        unsigned long long written = vmidiNow();
        ruxoWriteMessage_3c(0, 0xF8, 0, 0, ruxoGetTime());
        vmidiRecord record;
        if (TakeOne(record))
            lag.push_back((record.delivered - written) / kNsPerMs);
    }
    Report("lag, due now into an idle queue", lag);
}

// Calls `visit` with the name and thread id of each of the library's threads.
template <typename Visit>
void ForEachLibraryThread(Visit visit)
{
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = tasks ? readdir(tasks) : nullptr) {
        std::string comm;
        std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> comm;
        if (comm.rfind("ruxo-", 0) == 0)
            visit(comm, pid_t(std::atoi(entry->d_name)));
    }
    if (tasks)
        closedir(tasks);
}

// The policy and priority of the library's thread named `name`; false when
// there is none.
bool PolicyOf(const std::string &name, int &policy, sched_param &param)
{
    bool found = false;
    ForEachLibraryThread([&](const std::string &comm, pid_t tid) {
        if (!found && comm == name) {
            policy = sched_getscheduler(tid);
            found = policy >= 0 && sched_getparam(tid, &param) == 0;
        }
    });
    return found;
}

// The machine's own limit for the delivery thread: a thread of the same
// policy and priority and a timer slack of 1 ns, as the library's threads
// have, sleeps to absolute moments 0.5 to 3.5 ms ahead until `running` is
// false. It runs alongside the accuracy measure, so that both meet the same
// load at the same moments.
std::vector<double> SleepLimitWhile(const std::atomic<bool> &running, int policy, sched_param param)
{
    std::vector<double> late;
    pthread_setschedparam(pthread_self(), policy, &param);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::mt19937 random(3);
    while (running) {
        unsigned long long due = vmidiNow() + 500000ull + random() % 3000000ull;
        timespec at = {time_t(due / 1000000000ull), long(due % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        late.push_back(double(vmidiNow() - due) / kNsPerMs);
    }
    return late;
}

// Delivery against the due time of events written 20-220 ms ahead, and the
// machine's own sleep limit measured meanwhile; the ratio of their p99s.
void MeasureAccuracy(int trials)
{
    int policy = SCHED_OTHER;
    sched_param param = {};
    if (!PolicyOf("ruxo-vmidi", policy, param))
        std::printf("sleep: no ruxo-vmidi thread found; at normal priority\n");
    std::atomic<bool> running{true};
    std::vector<double> late;
    std::thread sleeper([&] { late = SleepLimitWhile(running, policy, param); });
    std::mt19937 random(2);
    std::vector<double> error;
    const int batch = 100;
    for (int done = 0; done < trials; done += batch) {
        unsigned int now = ruxoGetTime();
        for (int k = 0; k < batch; k++)
            ruxoWriteMessage_3c(0, 0xF8, 0, 0, now + 20 + random() % 200);
        // Collected after the last is due, so that nothing contends meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        vmidiRecord records[batch];
        int n = vmidiTakeSent(kInterfaces[0], records, batch);
        for (int k = 0; k < n; k++)
            error.push_back(((long long)(records[k].delivered - records[k].stamp)) / kNsPerMs);
    }
    running = false;
    sleeper.join();
    Report("delivery - due time, written 20-220 ms ahead", error);
    Report("sleep, absolute, meanwhile, same priority", late);
    std::printf("delivery p99 / sleep p99: %.2f\n", Percentile(error, 0.99) / Percentile(late, 0.99));
}

// Writes events due now as fast as the queue takes them; a second thread
// drains the capture logs. Copies delivered per second, end to end.
void MeasureThroughput(unsigned short route, int fanOut, int writes)
{
    std::atomic<long> delivered{0};
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        vmidiRecord records[512];
        while (draining) {
            long got = 0;
            for (int c = 0; c < fanOut; c++)
                got += vmidiTakeSent(kInterfaces[c], records, 512);
            delivered += got;
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < writes; k++)
        ruxoWriteMessage_3c(route, 0xF8, 0, 0, ruxoGetTime());
    double writeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered < long(writes) * fanOut && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    draining = false;
    drain.join();
    std::printf("throughput, fan-out %d: %d writes in %.3f s (%.0f writes/s); %ld copies "
                "delivered in %.3f s (%.0f copies/s)\n",
                fanOut, writes, writeSeconds, writes / writeSeconds, delivered.load(), seconds,
                delivered / seconds);
}

// Processes that spin until killed, on the processors this one may use.
std::vector<pid_t> StartBusy(int n)
{
    std::vector<pid_t> busy;
    for (int k = 0; k < n; k++) {
        pid_t child = fork();
        if (child == 0) {
            volatile unsigned long long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (child > 0)
            busy.push_back(child);
    }
    return busy;
}

void StopBusy(const std::vector<pid_t> &busy)
{
    for (pid_t child : busy)
        kill(child, SIGKILL);
    for (pid_t child : busy)
        waitpid(child, nullptr, 0);
}

// The policy and priority of the library's threads, by name.
void ReportPriorities()
{
    ForEachLibraryThread([](const std::string &comm, pid_t tid) {
        sched_param param = {};
        sched_getparam(tid, &param);
        std::printf("%s: %s, priority %d\n", comm.c_str(),
                    sched_getscheduler(tid) == SCHED_FIFO ? "SCHED_FIFO" : "normal",
                    param.sched_priority);
    });
}

} // namespace

int main(int argc, char **argv)
{
    int trials = argc > 1 ? std::atoi(argv[1]) : 500;
    int busyCount = argc > 2 ? std::atoi(argv[2]) : 0;
    std::vector<pid_t> busy = StartBusy(busyCount);
    if (trials <= 0 || !OpenWithRoutes()) {
        std::fprintf(stderr, "bench_output: could not open the library\n");
        StopBusy(busy);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the threads have named themselves
    ReportPriorities();
    std::printf("busy processes: %d\n", busyCount);
    MeasureLag(trials);
    MeasureAccuracy(trials * 4);
    MeasureThroughput(0, 1, 200000);   // route 0 feeds connection 0
    MeasureThroughput(3, 4, 200000);   // route 3 feeds connections 0 to 3
    ruxoClose();
    StopBusy(busy);
    return 0;
}
