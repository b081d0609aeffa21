// The kernel's scheduling attributes of a thread (sched_getattr and
// sched_setattr), which the C library of older systems does not declare.
#ifndef RUXO_SCHED_ATTR_H
#define RUXO_SCHED_ATTR_H

#include <cstdint>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;             // SCHED_OTHER
    uint32_t priority;        // SCHED_FIFO, SCHED_RR
    uint64_t runtimeNs;       // SCHED_OTHER: the time slice asked for (Linux 6.12 on)
    uint64_t deadlineNs;
    uint64_t periodNs;
    uint32_t utilMin;
    uint32_t utilMax;
};

// Of thread `tid` (0: the calling thread); 0 or -1 with errno.
inline int schedGetAttr(pid_t tid, SchedAttr &attr)
{
    attr = SchedAttr{};
    return int(syscall(SYS_sched_getattr, tid, &attr, unsigned(sizeof attr), 0u));
}

inline int schedSetAttr(pid_t tid, SchedAttr &attr)
{
    attr.size = sizeof attr;
    return int(syscall(SYS_sched_setattr, tid, &attr, 0u));
}

#endif
