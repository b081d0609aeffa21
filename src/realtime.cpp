// Real-time scheduling for the library's threads.
#include "realtime.h"
#include "sched_attr.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>

int realtimePriority(void)
{
    const char *text = std::getenv("RUXO_RT_PRIORITY");
    if (!text || !*text)
        return REALTIME_DEFAULT_PRIORITY;
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0)
        return REALTIME_DEFAULT_PRIORITY;
    int highest = sched_get_priority_max(SCHED_FIFO);
    return value > highest ? highest : int(value);
}

// At normal priority a thread that asks for a short time slice runs as soon
// as it wakes instead of after the slice of whatever runs (the fair
// scheduler of Linux 6.12 on); older kernels take the request and ignore it.
static void AskForShortSlice(void)
{
    SchedAttr attr;
    if (schedGetAttr(0, attr) != 0 || attr.policy != SCHED_OTHER)
        return;
    attr.flags = 0;
    attr.runtimeNs = NORMAL_PRIORITY_SLICE_NS;
    schedSetAttr(0, attr);
}

int realtimeRaiseThisThread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
    int priority = realtimePriority();
    sched_param param = {};
    param.sched_priority = priority;
    // Refused without the right to it: the thread keeps its normal priority.
    if (priority > 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return priority;
    AskForShortSlice();
    return 0;
}

int realtimeInitMutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attr;
    int r = pthread_mutexattr_init(&attr);
    if (r != 0)
        return r;
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0)
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
    r = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return r;
}
