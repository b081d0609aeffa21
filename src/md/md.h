// The platform MIDI layer: the only MIDI interface the driver sees.
// One table of operations per MIDI system; md.cpp forwards to the selected one.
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
int mdClosePort(MDport port);                      // -1 on failure; the port is released anyway
int mdSetStampMode(MDport port, int mode);         // 1 (default): deliver at origin + stamp;
                                                   // 0: deliver at once; 0 or -1
int mdGetFd(MDport port);                          // readable exactly while an event waits; -1
int mdSend(MDport port, MDevent *events, int count);      // 1 when accepted
int mdReceive(MDport port, MDevent *events, int count);   // 1 when received, 0 when what
                                                          // waited was taken without making
                                                          // an event, -1 on failure
int mdSetOrigin(MDport port, unsigned long long origin);  // 0 or -1
void mdReleaseReceived(void);                      // frees sysex buffers handed out by receives
unsigned long long mdNow(void);                    // CLOCK_MONOTONIC, nanoseconds
int mdGetDirection(int index);                     // 1 input, 2 output, 3 both; -1
int mdLargestMessage(void);                        // bytes one event may hold; 0: no limit
const char *mdLostServer(void);                    // null while the system works, else the
                                                   // server that went away ("JACK server ...")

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
    int (*getDirection)(int index);
    int (*largestMessage)(void);
    const char *(*lostServer)(void);
};

extern const MDsystem mdVirtualSystem;     // virtual.cpp
#ifdef RUXO_HAVE_JACK
extern const MDsystem mdJackSystem;        // jack.cpp
#endif

// Selects the MIDI system by name; 0, or -1 when no system has that name.
int mdSelectSystem(const char *name);
// Name of the selected system.
const char *mdSystemName(void);

#endif
