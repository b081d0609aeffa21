// The platform MIDI layer: the only MIDI interface the driver sees.
// One table of operations per MIDI system; md.cpp forwards to the selected one.
//
// Adding a MIDI system
//
// Files: src/md/<name>.cpp holds the system (pieces it grows into go beside
// it as <name>_*.cpp/.h) and defines its table,
//     extern const MDsystem md<Name>System = { .name = "<name>", .init = ..., };
// src/md/CMakeLists.txt builds it with one line,
//     ruxo_md_system(<name> SOURCES <name>.cpp [PACKAGE <pkg-config module>]);
// md.cpp declares the table (weak and hidden when the build may leave the
// system out) and gives it one row in kSystems; tests/test_md_contract.cpp
// runs the md behaviours against it once it has a row in that suite's list
// of systems (a rig that plays into its inputs and records its outputs).
//
// The table: named entries in the order of MDsystem, every entry set (a
// missing one is a -Wmissing-field-initializers warning); lostServer is
// null for a system without a server. The fault wrapper (fault.cpp) wraps
// every entry, so that every md call can be made to fail in the tests: a
// call added to MDsystem needs its name and its wrapper there too.
//
// Rules a system keeps:
// - Threads: any call may come from any thread. mdSend runs on the
//   scheduler thread while the application thread lists interfaces and
//   opens, closes and reads other ports. A system's own threads call
//   mdLookaheadChanged holding no lock of theirs.
// - Blocking: no call waits on a peer or the server without a bound.
//   mdSend never waits for room (0 with EAGAIN), mdReceive never waits for
//   an event (-1 with EAGAIN when none waits; poll the descriptor of
//   mdGetFd). Only closing waits: for what the port accepted to leave
//   (mdClosePorts waits once for all of its ports).
// - errno: every failure sets errno to a value DescribeOSError names, and
//   returns -1 or null as listed below; EINVAL for a null or wrong-kind
//   argument, EAGAIN for "not now", ENOBUFS for input lost to a full buffer,
//   EMSGSIZE for a message above mdLargestMessage.
// - Stamps: an output stamp counts nanoseconds from its port's origin
//   (modulo 2^64); in stamp mode 1 the event leaves at origin + stamp on the
//   platform clock (mdNow, CLOCK_MONOTONIC, the same for every system), at
//   once when that is past or in stamp mode 0. Events of one port leave in
//   stamp order, equal stamps in sending order. An input stamp is the
//   absolute platform time of arrival.
// - Data: a short message takes its length from its status byte; mdSend
//   copies sysex before it returns; received sysex stays valid until
//   mdReleaseReceived, whatever happens to its port. mdClosePort releases
//   the port also when it fails, and first delivers at once what the port
//   accepted: a note off sent just before a close is never lost.
#ifndef RUXO_MD_H
#define RUXO_MD_H

#include <cerrno>
#include <cstdint>

// The event record passed to mdSend and filled by mdReceive.
struct MDevent {
    unsigned char msg[4];          // status, data 1, data 2 (0xF0 0 0 for sysex); msg[3] unused
    unsigned char *sysexmsg;       // system-exclusive data, or null for a short message
    unsigned long long stamp;      // nanoseconds: on output relative to the port's origin,
                                   // on input absolute platform time of arrival
    int msglen;                    // sysex: number of data bytes; short messages: by status
};

typedef void *MDport;              // a port of the selected MIDI system
typedef void *MDhandle;            // a registration

// Results as the driver relies on them (errno set on every failure).
int mdInit(void);                                  // number of interfaces, -1 on failure
const char *mdGetName(int index);                  // name or null
MDhandle mdRegister(const char *name);             // handle or null
int mdUnRegister(MDhandle handle);                 // -1 on failure
MDport mdOpenInPort(const char *name);             // port or null
MDport mdOpenOutPort(const char *name);            // port or null
// -1 on failure; the port is released anyway. An output port first delivers
// what it accepted, each event at its stamp while that comes within
// CLOSE_DUE_WAIT_NS, the rest at once.
int mdClosePort(MDport port);
int mdSetStampMode(MDport port, int mode);         // 1 (default): deliver at origin + stamp;
                                                   // 0: deliver at once; 0 or -1
int mdGetFd(MDport port);                          // readable exactly while an event waits; -1
// The number of events accepted; 0 with errno EAGAIN when the port has no
// room now (the caller keeps the event and sends it again later); -1 (or 0
// with another errno) when the events can never pass: port gone, message
// too large.
int mdSend(MDport port, MDevent *events, int count);
int mdReceive(MDport port, MDevent *events, int count);   // 1 when received, 0 when what
                                                          // waited was taken without making
                                                          // an event, -1 on failure
int mdSetOrigin(MDport port, unsigned long long origin);  // 0 or -1
void mdReleaseReceived(void);                      // frees sysex buffers handed out by receives
// Drops every event the output port accepted and has not delivered, except
// note offs (0x8n, and 0x9n of velocity 0), which still leave at their
// stamps. Once it returns, nothing dropped reaches the output. 0 or -1.
int mdDropUndelivered(MDport port);
// Hands what output port 'from' accepted and has not delivered to output
// port 'to' of the same registration, which delivers it at its due moments
// and in its order, ahead of anything sent to 'to' later with the same stamp;
// 'from' takes no more events and closes without waiting for them. Does not
// wait. 0 or -1.
int mdCarryUndelivered(MDport from, MDport to);
unsigned long long mdNow(void);                    // CLOCK_MONOTONIC, nanoseconds
int mdGetChangeFd(void);                           // readable from a change of the interface
                                                   // set until the next mdInit; -1

// The scheduler hands each event over at least this many milliseconds before
// it falls due; a MIDI system that needs its events earlier says so through
// mdLookahead.
const unsigned int SCHEDULER_HORIZON = 10;

// The longest a close of output ports waits for the due moments of what they
// accepted (at most the lookahead and the scheduler's margin ahead, unless
// the time line moved back) before it delivers the rest at once.
const unsigned long long CLOSE_DUE_WAIT_NS = 1000000000ull;

// Nanoseconds before its due moment that the selected system needs an event
// to deliver it on time (never less than SCHEDULER_HORIZON).
unsigned long long mdLookahead(void);
// Sets the function the systems call, from any thread and without holding a
// lock of theirs, when their lookahead has changed (null: none). It must not
// block.
void mdSetLookaheadNotice(void (*notice)(void));
// Called by a system whose lookahead has changed.
void mdLookaheadChanged(void);
// Closes several ports at once (as mdClosePort each, with one wait for the
// system where closing waits); the number of ports that reported a failure,
// errno set by the last of them.
int mdClosePorts(MDport *ports, int count);
// mdClosePorts for a system that closes one port at a time with 'close'.
int mdCloseEach(MDport *ports, int count, int (*close)(MDport port));
int mdGetDirection(int index);                     // 1 input, 2 output, 3 both; -1
int mdLargestMessage(void);                        // bytes one event may hold; 0: no limit
const char *mdLostServer(void);                    // null while the system works, else the
                                                   // server that went away ("JACK server ...")
bool mdHasServer(void);                            // the selected system depends on a server
                                                   // that can go away

// What a system tells of a registration beyond mdRegister's result: the
// name its server gave the client where that differs from the name asked
// for, and the reason of a failure that errno does not name ("the JACK
// server \"studio\" is not running"). mdRegister clears both before it
// calls the system; they hold until the next mdRegister. Application thread.
void mdSetRegisteredName(const char *name);
const char *mdRegisteredName(void);                // "": the name asked for
void mdSetFailureReason(const char *reason);
const char *mdFailureReason(void);                 // "": none given

// Published ports: ports of our own that others link to, without a peer.
// mdPublishPort gives a port named portName (the system forms the full name
// others see, as mdPortName gives it: "client:portName"); it is read,
// written, flushed and closed like any port. null with errno EEXIST when
// the name is taken, EINVAL for an empty name.
MDport mdPublishPort(const char *portName, int output);
const char *mdPortName(MDport port);               // full name; valid while the port is open
// Adds a link between a published port and the named interface (0 also when
// it is there already), or removes the link made by mdLinkPort (0 also when
// there is none). Links that others made are never touched. 0 or -1 (ENODEV:
// no such interface, EINVAL: it does not serve the port's direction).
int mdLinkPort(MDport port, const char *name);
int mdUnlinkPort(MDport port, const char *name);
// Discards every event waiting at an input port; the port stays open and
// keeps its links. 0 or -1.
int mdFlushInput(MDport port);

// Failure results for the systems: errno set, then -1 or null.
inline int mdFail(int error)
{
    errno = error;
    return -1;
}
template <typename T> inline T *mdFailNull(int error)
{
    errno = error;
    return nullptr;
}

// One MIDI system.
struct MDsystem {
    const char *name;
    int (*init)(void);
    const char *(*getName)(int index);
    MDhandle (*registerClient)(const char *name);
    int (*unRegister)(MDhandle handle);
    MDport (*openInPort)(const char *name);
    MDport (*openOutPort)(const char *name);
    int (*closePort)(MDport port);
    int (*setStampMode)(MDport port, int mode);
    int (*getFd)(MDport port);
    int (*send)(MDport port, MDevent *events, int count);
    int (*receive)(MDport port, MDevent *events, int count);
    int (*setOrigin)(MDport port, unsigned long long origin);
    void (*releaseReceived)(void);
    unsigned long long (*lookahead)(void);
    int (*closePorts)(MDport *ports, int count);
    int (*getChangeFd)(void);
    int (*dropUndelivered)(MDport port);
    int (*getDirection)(int index);
    int (*largestMessage)(void);
    const char *(*lostServer)(void);   // null for a system without a server
    MDport (*publishPort)(const char *portName, int output);
    const char *(*portName)(MDport port);
    int (*linkPort)(MDport port, const char *name);
    int (*unlinkPort)(MDport port, const char *name);
    int (*flushInput)(MDport port);
    int (*carryUndelivered)(MDport from, MDport to);
};

// True for a short message that ends a note: what a drop of undelivered
// events keeps.
inline bool mdEndsNote(const unsigned char *msg, bool sysex)
{
    unsigned char type = msg[0] & 0xF0;
    return !sysex && (type == 0x80 || (type == 0x90 && msg[2] == 0));
}


// Selects the MIDI system by name; 0, or -1 with errno ENOTSUP for a system
// this build leaves out, ENOENT for a name no system has, EINVAL for null.
int mdSelectSystem(const char *name);
// Name of the selected system.
const char *mdSystemName(void);

#endif
