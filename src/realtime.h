// Real-time scheduling for the library's own threads, and locks that pass
// priority on to whoever holds them.
#ifndef RUXO_REALTIME_H
#define RUXO_REALTIME_H

#include <pthread.h>

// The SCHED_FIFO priority the library's threads ask for: RUXO_RT_PRIORITY
// when set (0 turns real-time scheduling off, larger values are cut to the
// system's maximum), else REALTIME_DEFAULT_PRIORITY.
int realtimePriority(void);

// The priority asked for when RUXO_RT_PRIORITY is unset or not a number:
// the lowest real-time one, below the process threads of a JACK server.
const int REALTIME_DEFAULT_PRIORITY = 1;

// Names the calling thread and raises it to SCHED_FIFO at realtimePriority()
// when the process may (RLIMIT_RTPRIO, CAP_SYS_NICE, root); otherwise it
// stays at normal priority, silently. The priority it runs at, 0 for normal.
int realtimeRaiseThisThread(const char *name);

// Initialises a mutex with priority inheritance, so that a thread holding it
// runs at the priority of the highest waiter; a plain mutex where the
// system has no such protocol. 0 or an error number.
int realtimeInitMutex(pthread_mutex_t *mutex);

#endif
