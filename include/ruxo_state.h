/*
 * ruxo_state.h -- the data objects that libruxo exports beside the message
 * tables and the client name of ruxo.h: the routing environment, the input
 * ring and the handles of the scheduler's lock and conditions, with their
 * layouts.
 *
 * They are exported so that a debugger or an inspection tool can look at
 * the library's state; an application needs none of them (ruxo.h reaches
 * everything through functions). Read them only from the thread that
 * makes the library's calls, between calls, and never write them. Their
 * layouts are part of the library's binary interface: they change only
 * with its major version.
 */
#ifndef RUXO_STATE_H
#define RUXO_STATE_H

#include "ruxo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One cell of a map list or of the free list: a route, logical channel or
   connection (by map), the MIDI channel in Chanmap cells (else 0), and the
   next cell of the same list. */
typedef struct ruxoMapCell {
    unsigned short index;
    unsigned short channel;
    struct ruxoMapCell *next;
} ruxoMapCell;

/* An interface record of the library; it begins with a ruxoInterfaceRecord,
   the rest is the library's own. */
struct interface;

/* The routing environment: all zero while the library is closed; inited is
   1 from the first stage of ruxoOpen to ruxoClose. The arrays are allocated
   at open with the capacities given (maxCells = 2 x maxMappings). */
typedef struct MIDIEnv {
    int inited;
    ruxoMapCell **chanmap;                 /* [maxLChannels] */
    ruxoMapCell **invChanmap;              /* [maxRoutes * 16], route * 16 + channel */
    ruxoMapCell **routemap;                /* [maxRoutes] */
    ruxoMapCell **invRoutemap;             /* [maxConnections] */
    ruxoMapCell *freeCells;
    ruxoMapCell *cellPool;                 /* [maxCells] */
    short nrOfInterfaces;
    struct interface *interfaces;          /* [nrOfInterfaces] */
    struct interface **interfaceList;      /* [nrOfInterfaces] */
    struct interface **inputConnections;   /* [maxConnections], null where none */
    struct interface **outputConnections;  /* [maxConnections], null where none */
    short maxLChannels;
    short maxRoutes;
    short maxConnections;
    short maxCells;
    int queueSize;
} MIDIEnv;

extern RUXO_API MIDIEnv gMIDIEnv;

/* The input ring: the newest 1024 entries that reads stored. */
extern RUXO_API MIDIEvent gInputQueue[1024];

/* Handles of the output queue's lock (a pthread_mutex_t), of the condition
   that wakes the scheduler for commands and of the condition of their
   acknowledgements (pthread_cond_t); null while no queue is set up. A
   thread holding the lock stops the scheduler. */
extern RUXO_API void *gControlSema;
extern RUXO_API void *gCommandAvailableSema;
extern RUXO_API void *gCommandCompletedSema;

#ifdef __cplusplus
}
#endif

#endif /* RUXO_STATE_H */
