// Front-end state and checks shared between the front end's sources: every
// exported function lives in a src/ruxo*.cpp file and reaches the
// environment, the queue and the driver through their headers.
#ifndef RUXO_RUXO_INTERNAL_H
#define RUXO_RUXO_INTERNAL_H

#include "common.h"

// Window of the last read in gInputQueue (-2, -2 after a failed read).
extern int gInputQueueStart;
extern int gInputQueueNrOfMessages;

// True while the routing environment exists: from the first stage of
// ruxoOpen until ruxoClose (a failed open closes again). After the exit
// handler it still exists, with the queue and the driver down.
bool ruxoIsOpen(void);

// ruxoErr after "<self>: MIDI Environment not initialized".
int ruxoReportClosed(const char *self);

// ruxoNoErr while the library is open, else ruxoReportClosed(self).
int ruxoRefuseUnlessOpen(const char *self);

// ruxoErr after a message naming 'self' in a child forked from a process in
// which the library was open, until the child opens the library itself;
// else ruxoNoErr. The parent's ports, registration and scheduler are not
// the child's to use.
int ruxoRefuseInForkedChild(const char *self);

// ruxoRefuseUnlessOpen, then ruxoRefuseInForkedChild: for the functions
// that act through the parent's ports or scheduler.
int ruxoRefuseUnlessOpenHere(const char *self);

// The write lock: held by each write call for the whole call, and by
// ruxoOpen and ruxoClose. Two writers then never share the translators'
// cursors, and a close never frees what a write walks. A forked child gets
// it anew.
void ruxoLockWrites(void);
void ruxoUnlockWrites(void);

// Resolves the stream argument: 0 none, 1 stdout, 2 stderr, else itself.
FILE *ruxoResolveStream(FILE *stream);

#endif
