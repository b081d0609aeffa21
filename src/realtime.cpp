// Real-time scheduling for the library's threads.
#include "realtime.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>

// Takes the wanted priority from the environment, raises the calling thread to it, and initialises
// mutexes that lend priority to their holder. A result of 0 here passes through
// realtimeRaiseThisThread as "stay at normal priority".
int realtimePriority(void)
{
    const char *text = std::getenv("RUXO_RT_PRIORITY");
    if (!text || !*text)
        return REALTIME_DEFAULT_PRIORITY;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value must be cleared first. "12x" stops at x
    // and gives the default, as does -1.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0)
        return REALTIME_DEFAULT_PRIORITY;
    // Compared as long before the cast, so a huge value cannot wrap: with a maximum of 99, 150
    // gives 99.
    int highest = sched_get_priority_max(SCHED_FIFO);
    return value > highest ? highest : int(value);
}

int realtimeRaiseThisThread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
    int priority = realtimePriority();
    if (priority <= 0)
        return 0;
    sched_param param = {};
    param.sched_priority = priority;
    // Refused without the right to it: the thread keeps its normal priority.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? priority : 0;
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
