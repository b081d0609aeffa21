// The routing environment: capacities, mapping cells and the four maps, the
// interface table, the connection tables, translation, the input ring,
// connections, diagnostics and panic. An internal layer: the entry points
// in src/ruxo*.cpp check that the library is open and call in here. Where
// an operation serves one entry point, its messages name that entry point.
#ifndef RUXO_ENVIRONMENT_H
#define RUXO_ENVIRONMENT_H

#include "common.h"
#include "ruxo_state.h"   // MIDIEnv, gMIDIEnv, ruxoMapCell, gInputQueue

#include <cstdio>

// Search and insert key of the list primitives.
struct ruxoMapping {
    unsigned short index;
    unsigned short channel;   // looked at only under kChanmapKey
};

enum {
    kInvChanmapKey = 0,
    kChanmapKey = 1,
    kRoutemapKey = 2,
    kInvRoutemapKey = 3
};

enum { kInputQueueSize = 1024 };
static_assert(sizeof gInputQueue / sizeof gInputQueue[0] == kInputQueueSize,
              "the ring holds the entries that the public header declares");

// --- Cells and lists
ruxoMapCell *MFindIn(const ruxoMapping *key, ruxoMapCell *list, int keyKind);
ruxoMapCell **MFindOn(const ruxoMapping *key, ruxoMapCell **link, int keyKind);
ruxoMapCell **MPush(ruxoMapCell *cell, ruxoMapCell **list);
int MAdd(const ruxoMapping *key, ruxoMapCell **list, const int keyKind);
int MRemove(ruxoMapCell **link);
int MRemoveAll(ruxoMapCell **list);

// --- Allocation
int envInit(const unsigned short maxLChannels, const unsigned short maxRoutes,
            const unsigned short maxConnections, const unsigned int maxCells);
void envClear(void);
interface *envFindNamedInterface(const char *name, const int direction);
// The interface table's two arrays: n zeroed records and n null pointers
// (null when memory is short). envClear releases them with these.
interface *envNewInterfaces(int n);
interface **envNewInterfaceList(int n);
void envDeleteInterfaces(interface *records);
void envDeleteInterfaceList(interface **list);

// --- Map changes: one mapping in both its maps, or every mapping of a map
// pair. The results are those of the mapping API (ruxoAddChanmapMapping ...).
int EnsureMIDIEnvLimits(const char *self, unsigned short lChan, unsigned short route,
                        unsigned short chan, unsigned short conn);
int envAddChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);
int envAddRoutemapMapping(unsigned short route, unsigned short conn);
int envClearChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);
int envClearRoutemapMapping(unsigned short route, unsigned short conn);
void envClearChanmap(void);
void envClearRoutemap(void);

// --- Translation
int envRoute2Conn(const unsigned short route, unsigned short *conn, unsigned int flag);
int envConn2Route(const unsigned short conn, unsigned short *route, unsigned int flag);
int envLChan2ConnChan(const unsigned short lChan, unsigned short *conn, unsigned short *chan,
                      unsigned int flag);
int envConnChan2LChan(const unsigned short conn, const unsigned short chan,
                      unsigned short *lChan, unsigned int flag);
int envCheckTranslation(const int code);
// Forgets the running iteration of every translator; envInit and envClear
// call it so that no cursor outlives the cells it points at.
void envResetTranslation(void);

// --- Input ring
void envQueueInput(MIDIEvent &event, const int form, int *count, int *writeIndex);
// Reads what waits at every input port into the ring, translated: the
// window of the read in *start and *count (both -2 and ruxoErr after a
// failed receive, message printed, or once the server is gone). Past the
// ring's size only the newest entries remain, and the loss is reported.
int driverAcquireMessages(int *start, int *count, int form);

// --- Interfaces and connections
// Brings the interface table up to date with the system (ruxoUpdateSystemInfo),
// also without an environment; and attaches or detaches the interface of one
// connection (ruxoConnect).
int envUpdateSystemInfo(void);
int envConnect(unsigned short connection, const char *name, int direction);
// Detaches, closes and reopens one side of a connection (direction 1 input,
// 2 output) on the named interface (null: leaves it empty). Every failure
// leaves the side empty. The scheduler sends through output sides: a caller
// changing one while the scheduler runs holds the queue lock.
int driverConnect(const unsigned short conn, const char *name, const int direction);
// Closes the driver (driverClose's result), and forgets the driver's ports
// and registration in a forked child (driverForget); the connection slots
// that held published records are emptied, those records going with them.
int envCloseDriver(void);
void envForgetDriver(void);
// Gives one or both sides of a connection a port of the application's own
// (ruxoPublishConnection); a null or empty name removes it.
int envPublishConnection(unsigned short connection, int direction, const char *portName);
// Re-points the slots of one connection table (inputConnections or
// outputConnections) by name after a rebuild; the warning names that side.
void UpdateExistingConnections(interface **connections);
// ruxoNoErr when conn is below maxConnections; otherwise the range message
// "%s: Connection %d out of range.\n" with self, and ruxoIllegalValue.
int envEnsureConnection(const char *self, unsigned short conn);
// The result of ruxoConnect from the driver's results for its two sides
// (0 for a side not asked for).
int envCombineConnectResults(int rIn, int rOut);
// A write found a copy for output connection conn: when conn has no output
// interface, warns once (naming writer and connection) until the interface
// of that connection changes. envForgetOutputWarnings forgets every warning
// given (a new environment).
void envWarnIfOutputGoesNowhere(const char *writer, unsigned short conn);
void envForgetOutputWarnings(void);

// --- Panic: the panic controllers on every output connection at once.
void ConnectionPanic(short conn);
void envAllNotesOff(void);

// --- Diagnostics: ruxoGetEnvironmentInfo's answers, ruxoCheckEnvironment's
// check and ruxoPrintEnvironment's report on a stream (not null).
void PrintInterface(const interface *record, int indentation, FILE *stream);
int envGetInfo(ruxoEnvInfo *requests, unsigned int count);
int envCheck(void);
int envPrint(FILE *stream, int level);

#endif
