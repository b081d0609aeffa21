// The output queue (a heap of slot pointers) and the scheduler thread.
#ifndef RUXO_SCHEDULE_H
#define RUXO_SCHEDULE_H

#include "common.h"
#include "ruxo_state.h"   // gControlSema and the two conditions

#include <cstdio>

// Handles of the queue lock (a pthread_mutex_t), of the condition that wakes
// the scheduler for commands and of the condition of their acknowledgements
// (pthread_cond_t); null while no queue is set up.
extern "C" {
extern RUXO_API void *gControlSema;
extern RUXO_API void *gCommandAvailableSema;
extern RUXO_API void *gCommandCompletedSema;
}

// Queues a copy of the event due at library microsecond dueUs (its time and
// microsecond fields agree), or sends it at once from the calling thread
// when it is due and nothing queued must leave before it. ruxoNoErr,
// ruxoQueueFull, or ruxoErr while the process exits.
int queueInsertEventAt(MIDIEvent *event, unsigned long long dueUs);
// The same, due at the event's time and microsecond, taken as the moment
// nearest to now that has them.
int queueInsertEvent(MIDIEvent *event);

// How far ahead of its due time, in microseconds, an event goes to the MIDI
// system (from the writer's thread, or the scheduler's): the system's
// lookahead and a margin for a late wake-up of the scheduler.
unsigned long long queueHandOverHorizonUs(void);

// The close has begun: a writer waiting for a slot lets go (queueWaitForSlot
// answers queueClosing), and queueRefusesWrites is true until the queue is
// set up anew, so that no write call begins. A write call under way goes
// on while the queue has room, so that a note's off is queued with its on.
const int queueClosing = 1;
void queueRefuseWrites(void);
bool queueRefusesWrites(void);

// Changes, atomically, the caller's count of queued copies of its sysex data
// by 'change': raised per copy written, lowered per copy sent or dropped.
// Nothing for a short message or a sysex record without a counter.
void queueCountSysexCopy(const MIDIEvent &event, int change);
void queuePrint(unsigned int from, unsigned int to, FILE *stream);
int queueSetup(unsigned int size);
void queueDelete(void);
void queueFlush(void);

// Runs fn(arg) while holding the queue lock, so that the scheduler never
// sends through a connection record that is being changed. Also safe while
// no queue is set up.
void queueWithLock(void (*fn)(void *), void *arg);

// Sends the queued note offs and stops the scheduler once, if the process
// exits without closing the library: true when it stopped it (the caller
// then closes the driver).
bool queueExitHandler(void);

// The SCHED_FIFO priority the scheduler thread runs at, 0 when it runs at
// normal priority, -1 when no scheduler runs in this process.
int queueSchedulerPriority(void);

// Number of slots of the queue that is set up (0 when none is).
unsigned int queueCapacity(void);

// Blocks until the queue has a free slot, or the process exits (the next
// insertion is then refused), or the library closes (queueClosing). ruxoErr, at once, when no scheduler runs
// that could free one.
int queueWaitForSlot(void);

// Hands the events on at once, in order, past the queue and ahead of what
// it holds, waiting while the MIDI system has no room, for at most a second
// in all. ruxoErr after a message for what could not be sent; ruxoErr
// without one when no scheduler runs in this process.
int queueSendAtOnce(MIDIEvent *events, unsigned int count);

// Test hooks: the serial number the next insertion receives, and the
// function the scheduler sends through (null: driverSendEvent).
unsigned long long queueNextInsertionSN(void);
// Test hook: the number of times the scheduler has woken from a pause.
unsigned long long queueSchedulerWakeups(void);
void queueSetSendHook(int (*send)(MIDIEvent *event));

#endif
