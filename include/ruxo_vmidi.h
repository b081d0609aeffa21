/*
 * ruxo_vmidi.h -- control of the built-in virtual MIDI system.
 *
 * The virtual system is in-process and needs no server. It holds an ordered
 * list of named interfaces ("Virtual MIDI A" and "Virtual MIDI B" at load).
 * With loopback on, every event an interface's output delivers also arrives
 * on its input. Every delivery is recorded in the interface's capture log.
 * An event arriving on an interface's input reaches every input port open on
 * it; while none is open it waits for the next input port that opens. Closing
 * an input port discards what still waits there. A port, and an interface
 * while none is open, keeps the newest 65536 arrivals; when older ones were
 * dropped, the port's next receive fails once with ENOBUFS.
 * All functions may be called from any thread; on failure they set errno.
 */
#ifndef RUXO_VMIDI_H
#define RUXO_VMIDI_H

#include "ruxo.h"   /* RUXO_API */

#ifdef __cplusplus
extern "C" {
#endif

/* One delivered event of the capture log. */
typedef struct vmidiRecord {
    unsigned char bytes[3];          /* status, data 1, data 2; 0xF0 0 0 for sysex */
    int length;
    const unsigned char *sysex;      /* valid until taken again or vmidiReset */
    unsigned long long stamp;        /* due time: port origin + event stamp, in
                                        CLOCK_MONOTONIC nanoseconds */
    unsigned long long delivered;    /* time of delivery, CLOCK_MONOTONIC
                                        nanoseconds (as vmidiNow) */
} vmidiRecord;

/* Back to the state at load; -1 while any port is open. */
RUXO_API int vmidiReset(void);
/* As vmidiReset, but with no interface at all. */
RUXO_API int vmidiClear(void);
/* Appends an interface; its index, or -1 (empty, over 255 bytes, or present). */
RUXO_API int vmidiAddInterface(const char *name);
/* Removes an interface; its open ports fail with ENODEV from then on. */
RUXO_API int vmidiRemoveInterface(const char *name);
RUXO_API int vmidiSetLoopback(const char *name, int on);
/* Queues one incoming event arriving at stamp (CLOCK_MONOTONIC nanoseconds;
   0: now); bytes[0] 0xF0 makes it sysex. */
RUXO_API int vmidiInject(const char *name, const unsigned char *bytes, int length,
                         unsigned long long stamp);
/* Moves up to max delivered records, oldest first, out of the capture log. */
RUXO_API int vmidiTakeSent(const char *name, vmidiRecord *records, int max);
/* After skip successful calls, the next count calls of the md function
   named call (any md call of a MIDI system) return result and set
   errno to error; a faulted mdReleaseReceived releases nothing, a faulted
   mdLostServer reports the server gone. Faults apply to the selected MIDI
   system, whichever it is. */
RUXO_API int vmidiFail(const char *call, int skip, int count, long long result, int error);
/* The platform clock (CLOCK_MONOTONIC, nanoseconds). */
RUXO_API unsigned long long vmidiNow(void);

#ifdef __cplusplus
}
#endif

#endif /* RUXO_VMIDI_H */
