// Front-end state shared between the front end's sources.
#ifndef RUXO_RUXO_INTERNAL_H
#define RUXO_RUXO_INTERNAL_H

#include "common.h"

// Window of the last read in gInputQueue (-2, -2 after a failed read);
// exported with the ring.
extern RUXO_API int gInputQueueStart;
extern RUXO_API int gInputQueueNrOfMessages;

// True while ruxoOpen has completed every stage.
int ruxoIsOpen(void);

// ruxoErr after a message naming 'self' in a child forked from a process in
// which the library was open, until the child opens the library itself;
// else ruxoNoErr. The parent's ports, registration and scheduler are not
// the child's to use.
int ruxoRefuseInForkedChild(const char *self);

// Resolves the stream argument: 0 none, 1 stdout, 2 stderr, else itself.
FILE *ruxoResolveStream(FILE *stream);

#endif
