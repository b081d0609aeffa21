// Real-time priority of the library's threads: raised when the process may,
// at the priority RUXO_RT_PRIORITY asks for, off with 0, and a silent
// fallback to normal priority where the system refuses it. Each case runs in
// a child process of its own, so that its limits, user and environment are
// set before the library starts any thread.
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace {

const int kSkip = 77;

// Policy and priority of each thread of this process, by thread name.
struct ThreadScheduling {
    int policy;
    int priority;
};

std::map<std::string, ThreadScheduling> SchedulingByThreadName()
{
    std::map<std::string, ThreadScheduling> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return threads;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        pid_t tid = pid_t(std::atoi(entry->d_name));
        std::string name;
        std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> name;
        sched_param param = {};
        sched_getparam(tid, &param);
        threads[name] = {sched_getscheduler(tid), param.sched_priority};
    }
    closedir(tasks);
    return threads;
}

// Opens the library, plays one event through "Virtual MIDI A" and checks
// that both library threads run with `policy` at `priority`, and that the
// query of the scheduler's priority, asked at once after the open, says so;
// 0 when all holds, else 1 with the reason on stderr.
int PlayAndExpect(int policy, int priority)
{
    if (ruxoOpen("realtime", 16, 1, 1, 17, 64) != ruxoNoErr) {
        std::fprintf(stderr, "ruxoOpen failed\n");
        return 1;
    }
    ruxoEnvInfo asked = {ruxoInfoSchedulerPriority, -2, -2};
    if (ruxoGetEnvironmentInfo(&asked, 1) != ruxoNoErr || asked.result != ruxoNoErr ||
        asked.value != priority) {
        std::fprintf(stderr, "the query answers priority %ld (result %d), expected %d\n",
                     long(asked.value), asked.result, priority);
        ruxoClose();
        return 1;
    }
    ruxoStandardMaps();
    vmidiSetLoopback("Virtual MIDI A", 0);
    if (ruxoConnect(0, "Virtual MIDI A", 2) != ruxoNoErr ||
        ruxoWriteMessage_3c(0, 0x90, 60, 100, ruxoGetTime() + 5) != ruxoNoErr) {
        std::fprintf(stderr, "connect or write failed\n");
        return 1;
    }
    vmidiRecord record;
    int taken = 0;
    for (int k = 0; k < 200 && taken == 0; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        taken = vmidiTakeSent("Virtual MIDI A", &record, 1);
    }
    int failures = 0;
    if (taken != 1) {
        std::fprintf(stderr, "the event was not delivered\n");
        failures++;
    }
    std::map<std::string, ThreadScheduling> threads = SchedulingByThreadName();
    for (const char *name : {"ruxo-scheduler", "ruxo-vmidi"}) {
        auto found = threads.find(name);
        if (found == threads.end()) {
            std::fprintf(stderr, "no thread %s\n", name);
            failures++;
        } else if (found->second.policy != policy || found->second.priority != priority) {
            std::fprintf(stderr, "%s: policy %d priority %d, expected %d and %d\n", name,
                         found->second.policy, found->second.priority, policy, priority);
            failures++;
        }
    }
    ruxoClose();
    return failures == 0 ? 0 : 1;
}

// True when this process may run a thread under SCHED_FIFO at `priority`.
bool RealtimeAllowed(int priority)
{
    sched_param param = {};
    param.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        return false;
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
    return true;
}

// Runs body in a child process; its exit status.
int InChild(const std::function<int()> &body)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void ExpectChildPassed(int status)
{
    if (status == kSkip)
        GTEST_SKIP() << "not possible on this machine";
    EXPECT_EQ(status, 0) << "see the child's messages above";
}

TEST(Realtime, RaisedToTheChosenPriorityWhenAllowed)
{
    ExpectChildPassed(InChild([] {
        if (!RealtimeAllowed(3))
            return kSkip;
        setenv("RUXO_RT_PRIORITY", "3", 1);
        return PlayAndExpect(SCHED_FIFO, 3);
    }));
}

TEST(Realtime, ZeroKeepsNormalPriorityEvenWhenAllowed)
{
    ExpectChildPassed(InChild([] {
        setenv("RUXO_RT_PRIORITY", "0", 1);
        return PlayAndExpect(SCHED_OTHER, 0);
    }));
}

TEST(Realtime, RefusedPriorityFallsBackSilentlyAndPlays)
{
    // No RLIMIT_RTPRIO and, for root, an ordinary user without CAP_SYS_NICE.
    ExpectChildPassed(InChild([] {
        unsetenv("RUXO_RT_PRIORITY");
        rlimit none = {0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
            return kSkip;
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return kSkip;
        if (RealtimeAllowed(1))
            return kSkip;
        testing::internal::CaptureStderr();
        int result = PlayAndExpect(SCHED_OTHER, 0);
        std::string messages = testing::internal::GetCapturedStderr();
        std::fputs(messages.c_str(), stderr);
        return result == 0 && messages.empty() ? 0 : 1;
    }));
}

} // namespace
