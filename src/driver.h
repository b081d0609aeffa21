// The port driver, the time base and input acquisition: the only part of the
// library that talks to the platform MIDI layer (src/md). It owns the ports
// and knows nothing of the environment above it: what it needs from there
// comes as parameters, and what it receives goes back as results.
#ifndef RUXO_DRIVER_H
#define RUXO_DRIVER_H

#include "common.h"

int driverOpen(void);
// Closes every port of the port table and the published records with them
// (a caller holding slots that point at those records empties them first),
// and the registration.
int driverClose(void);
// Forgets the ports, the published records and the registration without a
// word to the MIDI system: in a forked child they belong to the parent.
void driverForget(void);
int driverNrOfInterfaces(void);
int driverGetInterfaceInfo(const int index, char **name, int *direction);

// The port table (driver_ports.cpp): per connection and direction the open
// port, an input port's descriptor and the name of what it was opened on.
// The environment sizes it with its connection tables (envInit, envClear);
// sizing forgets every port without closing it, and false tells that memory
// was short (the table is then empty). Connection numbers outside the table
// have no port.
bool driverSizePorts(int connections);
int driverPortCount(void);
// The open port of one side (MDport; null: none), the descriptor of an
// input side's port (-1: none) and the name its port was opened on (null:
// no port).
void *driverPortOf(unsigned short conn, bool input);
int driverInputFd(unsigned short conn);
const char *driverPortName(unsigned short conn, bool input);
// Puts a port into an empty side, and takes it out again (the side is then
// empty; its port, or null). The port's descriptor stays watched.
void driverSetPort(unsigned short conn, bool input, void *port, int fd, const char *name);
void *driverTakePort(unsigned short conn, bool input);

// The steps of connecting one side (driverConnect, in the environment), so
// that only the quick ones need the queue lock: detaching and attaching
// change the port table; closing and opening talk to the MIDI system, which
// may wait for it. The scheduler sends through output sides: a caller
// changing one while the scheduler runs holds the queue lock.
struct DriverSide {
    interface *record;   // what the connection slot is to hold
    void *port;          // MDport
    int fd;              // input only
};
// Empties one side of connection conn in the port table; its open port, or
// null.
void *driverDetach(unsigned short conn, bool input);
// Closes a detached port (null: nothing); a warning when the system fails.
void driverCloseDetached(void *port);
// Opens a port on the named interface, ready to attach; known tells whether
// the interface table has that name. ruxoNoErr, or the error (printed) with
// nothing left open.
int driverOpenSide(const char *name, bool input, bool known, DriverSide *side);
// Puts the port of side into the port table, under the name of side.record.
void driverAttach(unsigned short conn, bool input, const DriverSide &side);
// Hands what a detached output port holds undelivered to the output port
// that replaces it, which sends it at its due moments; the detached port then
// closes without waiting for them. Nothing when either is null; a warning
// when the system fails (the detached port then delivers it as it closes).
void driverCarryUndelivered(void *from, void *to);
// Discards what waits at every open input port; the ports stay open and
// keep their links. ruxoNoErr, or ruxoErr after a message for each port
// that failed (the others are flushed all the same).
int driverFlushInput(void);

// Published connections (driver_publish.cpp). A published side's record is
// the driver's: it holds the port's full name, its direction (1 or 2) and
// the port, and lives until driverReleasePublished or the close.
bool driverIsPublished(const interface *record);
// Opens a port of our own named portName for one side, ready to attach;
// ruxoNoErr, or ruxoErr after a message with nothing left open.
int driverOpenPublished(const char *portName, bool input, DriverSide *side);
// The name the application gave the published record's port; null for a
// record that is not published.
const char *driverPublishedPortName(const interface *record);
// The interface a published record is to be linked with (null: none), and
// whether the link is made.
const char *driverPublishedLink(const interface *record, bool *made);
// Links a published record with the named interface, removing the link it
// made before (null: only that); ruxoNoErr, or ruxoErr after a message.
int driverLinkPublished(interface *record, const char *name);
// After a look at the system, whose count interfaces are given: links whose
// interface came back are made again, those whose interface went are
// reported once.
void driverRelinkPublished(bool tableChanged, interface *interfaces, int count);
// Frees a published record that left its slot, its port closed.
void driverReleasePublished(interface *record);
// Keeps the table of published records by connection in step with a slot
// that now holds record (null: emptied).
void driverNotePublished(unsigned short conn, bool input, interface *record);
// Forgets every published record (their ports are closed or not ours).
void driverForgetPublished(void);
// The published records by connection (maxConnections entries, null where
// that side is not published), for the environment's queries.
interface **driverPublishedConnections(bool input);
// ruxoNoErr when the MIDI system took the event (or it has nowhere to go),
// driverNoRoom when the system has no room for it now (the caller keeps it
// and tries again), ruxoErr after a message when it can never pass.
const int driverNoRoom = 1;
int driverSendEvent(MIDIEvent *event);
// Makes every output port drop what it holds and has not delivered, note
// offs excepted.
void driverDropUndelivered(void);
// Begins a read of input: the sysex buffers of the previous read are
// released. ruxoNoErr, or ruxoErr once the server is gone.
int driverBeginReceive(void);
// The next message waiting at the input port of connection conn, with its
// connection and library time: 1 with event set, 0 when nothing (more) is
// to be read there now or the side has no port, ruxoErr after a message. A
// port that stays readable while its receives deliver nothing is left after
// a few of them in a row (with a warning); what waits there comes later.
int driverReceive(unsigned short conn, MIDIEvent *event);
// The server (driver_server.cpp): ruxoNoErr while the MIDI system works;
// ruxoErr once its server went away, after a report of the loss the first
// time after driverForgetServerLoss (a new registration).
int driverCheckServer(void);
void driverForgetServerLoss(void);
// The most bytes one message may hold on the MIDI system; 0 for no limit.
int driverLargestMessage(void);
// Name of the MIDI system in use.
const char *driverSystemName(void);
// True while the driver holds a registration with the MIDI system.
bool driverIsRegistered(void);
// Makes the named MIDI system the one the next open uses: ruxoNoErr, or
// ruxoErr after a message naming 'self' for a system this build leaves out
// and for a name no system has.
int driverSelectSystem(const char *self, const char *name);

// Waiting for input (driver_wait.cpp): the epoll descriptor over the open
// input ports, the MIDI system's change notice and the close notice, from
// driverOpen to driverClose. driverCloseInputWait wakes every waiter and
// returns once they have all left. A forked child forgets the parent's
// descriptor at the fork.
int driverOpenInputWait(void);
void driverCloseInputWait(void);
int driverWatchInput(int fd);
void driverUnwatchInput(int fd);
// The descriptor, or -1 while the driver is closed.
int driverInputDescriptor(void);
// 1 input waits, 0 timeout or interrupted, ruxoEnvChanged, ruxoErr after a
// message (also for a close before or during the wait). Any thread.
int driverWaitForInput(int timeoutMs);

// Nanoseconds in one millisecond and in one microsecond of library time,
// microseconds in one millisecond.
const unsigned long long kNsPerMs = 1000000ULL;
const unsigned long long kNsPerUs = 1000ULL;
const unsigned long long kUsPerMs = 1000ULL;

// Platform time of library time 0, in nanoseconds.
unsigned long long driverOrigin(void);
// Library time in microseconds (64 bits, no wrap; a moment before the origin
// wraps below 0) of a platform time, and of now.
unsigned long long driverLibraryTimeUs(unsigned long long platformNs);
unsigned long long driverTimeNowUs(void);
// Library time in milliseconds (32 bits, wrapping) of a platform time, and
// of now: the microsecond time's millisecond.
unsigned int driverLibraryTime(unsigned long long platformNs);
unsigned int driverTimeNow(void);
// Microsecond time of the start of millisecond 'time': the moment nearest
// to now that has that library time.
unsigned long long driverTimeUsOf(unsigned int time);
// Stamp of library time 'time' and 'microsecond' past it on the ports'
// time line (ns after the origin), resolved as driverTimeUsOf.
unsigned long long driverStampOf(unsigned int time, unsigned short microsecond);
// Sets the event's millisecond time and the microsecond past it.
void driverSetEventTime(MIDIEvent &event, unsigned long long timeUs);
// Makes now library time ms: every open port takes the new origin, then the
// time line moves and the timing notice runs. A caller while the scheduler
// runs holds the queue lock. ruxoNoErr, or ruxoErr with a message when ports
// refused the origin.
int driverSetTime(unsigned int ms);

// Microseconds before its due time that the scheduler hands an event to the
// MIDI system: the system's lookahead, at least SCHEDULER_HORIZON ms.
unsigned long long driverHorizonUs(void);
// Sets the function called when the horizon or the time line changes (null:
// none). It may run on any thread, also one of the MIDI system's, and must
// neither block nor take a lock.
void driverSetTimingNotice(void (*notice)(void));

#endif
