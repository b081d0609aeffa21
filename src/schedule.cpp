// The output queue and the scheduler thread.
#include "schedule.h"

extern "C" {
void *gControlSema = nullptr;
void *gCommandAvailableSema = nullptr;
void *gCommandCompletedSema = nullptr;
}

int queueInsertEvent(MIDIEvent *) { return ruxoQueueFull; }
void queuePrint(unsigned int, unsigned int, FILE *) {}
int queueSetup(unsigned int) { return ruxoOutOfMemory; }
void queueDelete(void) {}
void queueFlush(void) {}
void queueWithLock(void (*fn)(void *), void *arg) { fn(arg); }
void queueExitHandler(void) {}
void queueFailSetup(int) {}
