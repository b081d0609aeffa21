/*
 * ruxo.h -- public interface of libruxo ("Ruxo 1.3.0").
 *
 * Channel-oriented MIDI input and output: logical channels are mapped onto
 * (route, MIDI channel) pairs, routes onto numbered connections, and each
 * connection onto an interface of the MIDI system for input and output.
 * Output is time-stamped and sent by a scheduler; input is polled, or
 * waited for with ruxoWaitForInput or a descriptor.
 *
 * All functions have C linkage. Functions that can fail return a result
 * code (ruxoNoErr, or one of the negative codes below).
 *
 * Conventions used throughout:
 * - Times are library times: unsigned 32-bit milliseconds since the origin
 *   of the library clock (0 at every successful ruxoOpen); they wrap after
 *   about 49.7 days. Times are compared by their distance across the wrap:
 *   a time up to 2^31 - 1 ms (24.8 days) behind now is past, one ahead of
 *   now is in the future. Times queued together must therefore lie within
 *   24.8 days of each other and of now.
 *   Time 0 is not "now": it is the moment at which the
 *   clock read 0 (the open, ruxoStartTimer or ruxoSetTime(0)). A write
 *   meant for now passes ruxoGetTime(); a time already past is sent at once.
 * - Channel messages (status 0x80-0xEF) are addressed to a logical channel;
 *   system messages (0xF0-0xFF) and system exclusive to a route.
 * - Every diagnostic, "Error: ..." or "Warning: ...", begins with the name
 *   of the function that issued it and ends with a line end (a few span
 *   more than one line). It goes to the standard error stream, written with
 *   one call and flushed at once so that diagnostics of different threads
 *   never run into each other, or to the handler of
 *   ruxoSetDiagnosticHandler.
 * - All calls are made from one application thread; the library's own
 *   scheduler thread only sends queued output. A second thread that writes
 *   or closes does no harm: writes are serialised, and ruxoClose lets a
 *   writer waiting for a queue slot go with ruxoErr and a message.
 * - No call is async-signal-safe: none may be made from a signal handler
 *   (ruxoHush there can deadlock). To silence from a signal, set a flag of
 *   type volatile sig_atomic_t in the handler and call ruxoHush from the
 *   main loop when it is set.
 */
#ifndef RUXO_H
#define RUXO_H

#include <stdint.h>
#include <stdio.h>

/* Marks the declarations that the shared library exports; everything else
   in the library is hidden. */
#if defined(__GNUC__)
#define RUXO_API __attribute__((visibility("default")))
#else
#define RUXO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. ruxoGetFirst and ruxoGetNext are translation flags.
   ruxoGetErrorString gives each code's name as its text. */
enum {
    ruxoNoErr = 0,
    ruxoErr = -1,
    ruxoUndefined = -2,
    ruxoOutOfMemory = -3,
    ruxoOutOfBounds = -100,
    ruxoUndefinedKey = -101,
    ruxoUndefinedFlag = -102,
    ruxoNullHandle = -103,
    ruxoIllegalValue = -104,
    ruxoMoreMappings = -105,
    ruxoNoMoreMappings = -106,
    ruxoNoMappings = -107,
    ruxoEnvChanged = -110,
    ruxoNoInterfaces = -111,
    ruxoNoSuchInterface = -112,
    ruxoUnknownSelector = -113,
    ruxoQueueFull = -200,
    ruxoGetFirst = 100,
    ruxoGetNext = 101
};

/* Selectors of ruxoGetEnvironmentInfo. 0-6 answer integers (capacities and
   counts of the open library). 7-13 answer pointers into the live
   environment: 7 an array of ruxoInfoNrOfInterfaces pointers to interface
   records, each beginning with a ruxoInterfaceRecord, valid until the next
   interface-table rebuild (ruxoUpdateSystemInfo,
   ruxoCheckEnvironment, ruxoPrintEnvironment) or ruxoClose; 8 and 9 arrays of
   maxConnections pointers to the records connected for input and output
   (null where none); 10-13 the list heads of the four maps. 14 answers
   the real-time (SCHED_FIFO) priority that the scheduler thread runs at, 0
   when the process may not raise it and it runs at normal priority (-1 in
   a forked child, where no scheduler of the library runs). 15 and 16
   arrays of maxConnections pointers to the records of the published input
   and output sides (ruxoPublishConnection; null where that side is not
   published), each naming the port's full name, valid until that side
   changes or ruxoClose. A published side's record is also the one that
   selectors 8 and 9 show for it. */
enum {
    ruxoInfoMaxLChannels = 0,
    ruxoInfoMaxRoutes = 1,
    ruxoInfoMaxConnections = 2,
    ruxoInfoMaxCells = 3,
    ruxoInfoCellsInUse = 4,
    ruxoInfoQueueSize = 5,
    ruxoInfoNrOfInterfaces = 6,
    ruxoInfoInterfaceList = 7,
    ruxoInfoInputConnections = 8,
    ruxoInfoOutputConnections = 9,
    ruxoInfoChanmap = 10,
    ruxoInfoInvChanmap = 11,
    ruxoInfoRoutemap = 12,
    ruxoInfoInvRoutemap = 13,
    ruxoInfoSchedulerPriority = 14,
    ruxoInfoPublishedInputs = 15,
    ruxoInfoPublishedOutputs = 16
};

/* Room for an interface name, NUL included: the longest full port name
   ("client:port") a JACK server hands out. */
enum { ruxoInterfaceNameSize = 513 };

/* The public head of an interface record (selector ruxoInfoInterfaceList):
   the whole name, NUL-terminated, and the direction the interface serves
   (1 input: MIDI comes from it, 2 output: MIDI goes to it, 3 both). */
typedef struct ruxoInterfaceRecord {
    char name[ruxoInterfaceNameSize];
    int direction;
} ruxoInterfaceRecord;

/* One request of ruxoGetEnvironmentInfo: the caller sets selector; the
   library sets value (an integer or a pointer, by selector) and result
   (ruxoNoErr, or ruxoUnknownSelector with value left unchanged). */
typedef struct ruxoEnvInfo {
    int selector;
    intptr_t value;
    int result;
} ruxoEnvInfo;

/* Message names and lengths (in bytes, status included): the channel tables
   are indexed by (status >> 4) - 8 for status 0x80-0xEF ("Note Off" ...
   "Pitch Bend"), the system tables by status & 0x0F for status 0xF0-0xFF
   ("system exclusive" ... "system reset"). Read only. */
extern RUXO_API const char *const gChannelMessageTypes[7];
extern RUXO_API const int gChannelMessageLengths[7];
extern RUXO_API const char *const gSystemMessageTypes[16];
extern RUXO_API const int gSystemMessageLengths[16];

/* Client name under which the library registers with the MIDI system (at
   most 31 characters, NUL-terminated). "Ruxo" at load; ruxoOpen stores its
   name argument here and, once registered, the name the MIDI system gave
   (JACK: "twin-01" when a client "twin" exists), cut to 31 characters. The
   name stays after ruxoClose. */
extern RUXO_API char ruxoClientName[32];

/* Diagnostics */

/* Levels of a diagnostic. */
enum {
    ruxoDiagnosticError = 0,
    ruxoDiagnosticWarning = 1
};

/* Receives one diagnostic: level (ruxoDiagnosticError or
   ruxoDiagnosticWarning), its text exactly as the standard error stream
   would get it ("Error: " or "Warning: ", the message, and the line end
   "\n" at its end; NUL-terminated, valid only during the call) and the
   user argument given with the handler. It is called on whichever thread issues the
   diagnostic: the application's threads (during any call, and in the exit
   handler when the process ends without ruxoClose) and the library's own
   threads (the scheduler, which reports failed sends, and the virtual MIDI
   system's delivery thread); never by two threads at once. It must not
   call any function of this library (the call may deadlock) and should
   return soon: the scheduler may be waiting to report as well. */
typedef void (*ruxoDiagnosticHandler)(int level, const char *text, void *user);

/* Sends every diagnostic from now on to handler with user (null handler:
   back to the standard error stream, the default), also before ruxoOpen
   and after ruxoClose. Safe while another thread issues a diagnostic: once
   it returns, the previous handler is not called again. Not from within a
   handler. */
RUXO_API void ruxoSetDiagnosticHandler(ruxoDiagnosticHandler handler, void *user);

/* Texts and version */

/* The text of a result code: its own name, such as "ruxoNoMappings". For a
   value that is not a code: "Unknown result code: %d\n" in a static buffer
   that the next such call overwrites. Never null. */
RUXO_API const char *ruxoGetErrorString(int code);

/* The version word of the library: major number in bits 24-31, minor in
   bits 16-23 (0x01030000 for 1.3.0). */
RUXO_API unsigned int ruxoVersion(void);

/* Lifecycle */

/* Opens the library, first closing whatever was open: registers with the
   selected MIDI system under name (null stands for "Ruxo"; at most 31
   characters are kept in ruxoClientName), restarts the library clock at 0,
   reads the system's interface table and starts the scheduler thread.
   maxLChannels: logical channels 0 .. maxLChannels-1; maxRoutes: routes;
   maxConnections: connections (each 1 to 32767); maxMappings: mappings that
   can exist at once (2 x maxMappings at most 32767; the standard maps need
   17); queueSize: events the output queue holds (0 for input only, writes
   then fail). Maps and connections start empty.
   Unless ruxoUseMIDISystem has chosen the system, the environment variable
   RUXO_MIDI_SYSTEM ("virtual" or "jack"), when set and not empty, selects
   it first.
   Result: ruxoNoErr (also when the system has no interfaces);
   ruxoIllegalValue for a capacity out of range; ruxoErr after a message
   naming it for a RUXO_MIDI_SYSTEM that names no system of this library;
   ruxoOutOfMemory, ruxoErr or another code when a stage fails, after a
   message. After a failure the library is closed. */
RUXO_API int  ruxoOpen(const char *name, unsigned short maxLChannels, unsigned short maxRoutes,
                       unsigned short maxConnections, unsigned int maxMappings, unsigned int queueSize);

/* Closes the library: the scheduler ends once every queued event has been
   sent, all ports are closed, the registration is withdrawn and maps,
   connections and queue are released. Harmless when already closed. The
   clock keeps running. Past the wait for events still due, it takes at
   most 3 s whatever the MIDI system does: events it takes nothing of for a
   second are dropped, and a JACK server that does not answer is given up,
   each with a message. In a forked child it closes the library the parent
   opened without touching the parent's ports. */
RUXO_API void ruxoClose(void);

/* Output. A write resolves its address through the maps and queues one copy
   per destination connection, due at time (library ms; a time already past
   is sent at once). The scheduler sends each copy when it is due; while
   the MIDI system has no room, copies wait in the queue, in order, and
   leave at their times (or at once, if late) when it has. A copy that the
   MIDI system can never take (port gone, message too large) is dropped
   with a message. A write into a full queue waits until a slot frees; once
   the process exits, writes are refused with a message. Results: ruxoNoErr when every
   copy is queued, else ruxoErr after a message (no mapping for the address,
   address out of range, library closed, queue without slots, bytes that are
   not valid MIDI); copies queued before a failing step stay queued. A copy
   for a connection without an output interface is accepted and not sent;
   the first such write after each change of that connection's interface
   warns, naming the connection. */

/* The microsecond writes below (...Us) take a time in library microseconds
   (ruxoGetTimeUs): 64 bits on the same time line as the millisecond writes,
   without wrap. The queue keeps the microsecond to the MIDI system (JACK
   places the event at the frame of it). Results and messages are those of
   the millisecond twin. */

/* One short message in the 3c form. ioinfo: the logical channel for a
   channel message (the low four bits of status are replaced by the MIDI
   channel of each mapping), the route for a system message (status 0xF0 and
   up). data1, data2: the data bytes, as many as the status needs, each
   below 0x80; status 0xF0 and 0xF7 are refused (sysex goes through
   ruxoWriteSysex). */
RUXO_API int  ruxoWriteMessage_3c(unsigned short ioinfo, unsigned char status, unsigned char data1,
                                  unsigned char data2, unsigned int time);

/* One short message in the el form. word: channel message: logical channel
   in bits 18-31, type (status >> 4) in 14-17, data 1 in 7-13, data 2 in
   0-6; system message: route in bits 22-31, status & 0x0F in 18-21, 0xF in
   14-17, data as above. */
RUXO_API int  ruxoWriteMessage_el(unsigned int word, unsigned int time);

/* ruxoWriteMessage_3c and ruxoWriteMessage_el, due at timeUs. */
RUXO_API int  ruxoWriteMessageUs_3c(unsigned short ioinfo, unsigned char status,
                                    unsigned char data1, unsigned char data2,
                                    unsigned long long timeUs);
RUXO_API int  ruxoWriteMessageUs_el(unsigned int word, unsigned long long timeUs);

/* One system-exclusive message to a route. data: length bytes, F0 ... F7
   (sent unchanged); they stay the caller's and must stay unchanged until
   sent. counter: null, or an int that the library raises by one for every
   copy it queues and lowers by one for every copy sent or flushed, so the
   data may be reused once it is back at its value before the write.
   ruxoErr also for null data, a length below 2, or data that do not begin
   with F0 and end with F7. */
RUXO_API int  ruxoWriteSysex(unsigned short route, int length, const void *data, unsigned int time,
                             int *counter);

/* ruxoWriteSysex, due at timeUs. */
RUXO_API int  ruxoWriteSysexUs(unsigned short route, int length, const void *data,
                               unsigned long long timeUs, int *counter);

/* A note: note on (0x90, key, velocity) at time and note off (0x80, key,
   offVelocity) at time + duration, to logical channel lChan. The note off
   is due duration ms after the note on whatever the duration (its
   millisecond time is time + duration modulo 2^32), so it never leaves
   first. The note off is not written when the note on fails; key or a
   velocity of 0x80 or more refuses the whole note. */
RUXO_API int  ruxoWriteNote_3c(unsigned short lChan, unsigned char key, unsigned char velocity,
                               unsigned char offVelocity, unsigned int duration, unsigned int time);

/* ruxoWriteNote_3c with the note on at timeUs and the note off durationUs
   later. A durationUs of 2^63 or more, which would wrap the note off
   around to before the note on, refuses the whole note (ruxoErr after a
   message). */
RUXO_API int  ruxoWriteNoteUs_3c(unsigned short lChan, unsigned char key, unsigned char velocity,
                                 unsigned char offVelocity, unsigned long long durationUs,
                                 unsigned long long timeUs);

/* The same with the note on as an el word; the note off is that word with
   the type turned into 0x8 and the velocity replaced by offVelocity. */
RUXO_API int  ruxoWriteNote_el(unsigned int word, unsigned char offVelocity, unsigned int duration,
                               unsigned int time);

/* Empties the output queue: queued note offs (and note ons of velocity 0)
   are handed to the MIDI system at once, due 1 ms apart in the order of
   their positions in the queue, starting 1 ms from now; everything else is
   dropped, and so is what the MIDI system was handed ahead of time and has
   not delivered, note offs excepted. Returns once the note offs are handed
   over (while the MIDI system has no room it waits, at most a second after
   it last took one). Error message when the library is closed. */
RUXO_API void ruxoFlushOutput(void);

/* Input. A read collects, without waiting, everything that has arrived at
   the connected input ports, translates each message back through the
   inverse maps (one entry per logical channel or route it maps to) and
   keeps the entries in a ring of 1024. The entries of the last read are
   then fetched by position, 0 being the oldest; fetching consumes nothing. */

/* Reads in the 3c form (fetch with ruxoInputMessage_3c). Result: the number
   of messages of this read (0 to 1024; past 1024 only the newest remain, and
   a warning gives the number lost), or ruxoErr after a message when a
   receive failed (no position is valid then). A port that stays readable
   while its receives deliver nothing is left after 8 such receives in a row,
   with a warning, and read again at the next read. */
RUXO_API int  ruxoReadMessages_3c(void);

/* The same in the el form (fetch with ruxoInputMessage_el). The word holds
   logical channels 0-16383 and routes 0-1023: an entry for a larger number
   is not stored (a warning names the number), so no entry ever carries
   another channel's or route's address. */
RUXO_API int  ruxoReadMessages_el(void);

/* Message index of the last read, in the 3c form. Out: ioinfo (logical
   channel for a channel message, route for a system message), status (its
   low four bits the MIDI channel it arrived on), data1, data2, time (library
   ms of arrival). Result: ruxoNoErr, or ruxoOutOfBounds (index not below the
   count of the last read; nothing written). */
RUXO_API int  ruxoInputMessage_3c(unsigned int index, unsigned short *ioinfo, unsigned char *status,
                                  unsigned char *data1, unsigned char *data2, unsigned int *time);

/* Message index of the last read, in the el form (layout as for
   ruxoWriteMessage_el). Out: word, time. Result as ruxoInputMessage_3c. */
RUXO_API int  ruxoInputMessage_el(unsigned int index, unsigned int *word, unsigned int *time);

/* The arrival of message index of the last read (after either read), in
   library microseconds (as ruxoGetTimeUs); its millisecond is the time the
   fetches above give. Out: timeUs. Result as ruxoInputMessage_3c. */
RUXO_API int  ruxoInputTimeUs(unsigned int index, unsigned long long *timeUs);

/* The data of a system-exclusive message of the last read (after either
   read). Out: data (the received bytes, F0 ... F7, owned by the library and
   valid until the next read) and length. Result: ruxoNoErr; ruxoOutOfBounds
   for a bad index (nothing written); ruxoErr with a warning, null data and
   length 0 when the message is not system exclusive. */
RUXO_API int  ruxoInputSysex(unsigned int index, void **data, int *length);

/* Discards what waits at every connected input port. The entries of the
   last read stay. Error message when the library is closed. */
RUXO_API void ruxoFlushInput(void);

/* Waiting for input instead of polling. Both look at the same thing: input
   waiting at any connected input port, or a change of the MIDI system's
   interfaces since the last ruxoUpdateSystemInfo. A read that empties the
   ports, and ruxoUpdateSystemInfo for a change, make it quiet again. */

/* A descriptor that is readable while input waits at any connected input
   port, or the interfaces of the MIDI system have changed since the last
   ruxoUpdateSystemInfo. Valid from ruxoOpen to ruxoClose, across connection
   changes; for poll/epoll/select loops (wait for readability only, never
   read it). Result: the descriptor, or ruxoErr after a message when the
   library is closed or, in a forked child, was opened by the parent. */
RUXO_API int  ruxoGetInputDescriptor(void);

/* Waits up to timeoutMs (-1: without limit, 0: just look) for the same.
   Result: 1 when input waits (read it with ruxoReadMessages_3c or _el), 0 on
   timeout (or when a signal interrupted the wait), ruxoEnvChanged when the
   interfaces changed (call ruxoUpdateSystemInfo), ruxoErr after a message
   when the library is closed (a close on another thread wakes every
   waiter) or, in a forked child, was opened by the parent,
   ruxoIllegalValue for a timeoutMs below -1. Input is reported before a
   change. May be called from another thread than the one that reads, and
   while that thread changes connections or closes. */
RUXO_API int  ruxoWaitForInput(int timeoutMs);

/* Printing. stream: (FILE *)0 none, (FILE *)1 stdout, (FILE *)2 stderr,
   any other value the stream itself. buffer: null, or a character array
   that receives the same text (without the dump's indent) and is not
   bounded by the library: 47 bytes hold a message line. */

/* One line for a short message in the 3c form: the type name right-aligned
   in 16 columns, ": ", the address and the data bytes the status needs in
   3 columns each, the time right-aligned in 12 columns, a newline, as in
   "         Note On:   5  60 100         1000\n". Status bytes below 0x80
   print as "<data>". Result: the character count of the buffer's text when
   a buffer is given, else that of the stream's, 0 when neither. */
RUXO_API int  ruxoPrintMessage_3c(FILE *stream, char *buffer, unsigned short ioinfo, unsigned char status,
                                  unsigned char data1, unsigned char data2, unsigned int time);

/* The same for a word in the el form (the logical channel or route taken
   from the word). */
RUXO_API int  ruxoPrintMessage_el(FILE *stream, char *buffer, unsigned int word, unsigned int time);

/* A dump of length bytes at data: 16 bytes a line, offset column, hex pairs
   in groups of two, printable characters; lines to a stream begin with
   "        | ". maxLines: 0 for no limit, else at most maxLines lines, the
   last saying "[... (N Bytes remaining)]" when the data does not fit (N
   unsigned). A buffer needs 68 bytes for each line of data plus 45 for the
   closing line and the terminator. */
RUXO_API void ruxoPrintSysexData(FILE *stream, char *buffer, unsigned int maxLines, const void *data,
                                 unsigned int length);

/* Mappings. Both relations are many-to-many; each mapping is stored with
   its inverse (used for input) and costs two of the 2 x maxMappings cells.
   Results: ruxoNoErr; ruxoErr when the library is closed; ruxoIllegalValue
   with a message when a number is out of range (lChan < maxLChannels,
   route < maxRoutes, chan 0-15, conn < maxConnections); ruxoOutOfMemory
   when no cells are left (nothing changed). */

/* Logical channel lChan feeds MIDI channel chan of route route. Adding a
   mapping that exists succeeds and changes nothing. */
RUXO_API int  ruxoAddChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);

/* Route route feeds connection conn. */
RUXO_API int  ruxoAddRoutemapMapping(unsigned short route, unsigned short conn);

/* Removes one channel mapping; ruxoNullHandle with a warning when there is
   no such mapping. */
RUXO_API int  ruxoClearChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);

/* Removes one route mapping; ruxoNullHandle with a warning when there is
   no such mapping. */
RUXO_API int  ruxoClearRoutemapMapping(unsigned short route, unsigned short conn);

/* Removes every channel mapping (error message when closed). */
RUXO_API void ruxoClearChanmap(void);

/* Removes every route mapping (error message when closed). */
RUXO_API void ruxoClearRoutemap(void);

/* Replaces all mappings by the standard ones: logical channel n to (route 0,
   MIDI channel n) for n = 0-15, route 0 to connection 0. Needs 16 logical
   channels and 17 mappings. Result: ruxoNoErr, or ruxoErr after a message,
   with all maps then empty. */
RUXO_API int  ruxoStandardMaps(void);

/* Interfaces and connections. direction: 1 input, 2 output, 3 both. */

/* Reads the MIDI system's interfaces again. Connections whose interface
   vanished are emptied with a warning; the others keep their ports.
   Result: ruxoNoErr (nothing changed), ruxoEnvChanged (table rebuilt),
   ruxoNoInterfaces (nothing changed, no interfaces), ruxoErr or
   ruxoOutOfMemory after a message (table unchanged). When the last
   interface goes, the call that finds it gone answers ruxoEnvChanged (the
   table is rebuilt empty, its connections emptied) and every later call
   ruxoNoInterfaces until an interface appears. */
RUXO_API int  ruxoUpdateSystemInfo(void);

/* Attaches the interface named name to connection (below maxConnections)
   for the given direction, opening its ports; whatever that side held
   before is closed first. A null or empty name detaches. One interface
   serves at most one connection per direction. Result: ruxoNoErr;
   ruxoErr (closed library, interface already attached elsewhere, a port
   that cannot be opened), ruxoUndefinedFlag (bad direction),
   ruxoIllegalValue (connection out of range), ruxoNoSuchInterface (no
   interface of that name and direction; nothing changed), each after a
   message. */
RUXO_API int  ruxoConnect(unsigned short connection, const char *name, int direction);

/* Gives connection (below maxConnections) a port of the application's own
   for the given direction (1 input, 2 output, 3 both), named portName
   (JACK: "<client>:<portName>"; with direction 3 two ports, portName_in and
   portName_out). The port exists without any peer; others link to it (a
   patchbay), and its input is read and its output written like any
   connection's. ruxoConnect on a published side adds a link with the named
   interface (null: removes that link) without replacing the port; when the
   interface goes the port stays, and the link is made again by the first
   look at the system (ruxoUpdateSystemInfo, ruxoCheckEnvironment,
   ruxoPrintEnvironment) after an interface of that name returns. Links that
   others made are never removed by the library. Publishing a side that is
   attached to an interface replaces its port and links the new one with
   that interface; publishing it again under another name replaces the
   port. A null or empty portName removes the published ports of the
   direction and leaves those sides empty. On the virtual system a
   published port is an interface of the system's list named
   "<client>:<portName>". Result: ruxoNoErr; ruxoErr (closed library, a port
   that cannot be published: name taken, full name longer than
   ruxoInterfaceNameSize - 1), ruxoUndefinedFlag (bad direction),
   ruxoIllegalValue (connection out of range), each after a message. */
RUXO_API int  ruxoPublishConnection(unsigned short connection, int direction,
                                    const char *portName);

/* Diagnostics */

/* Checks that every mapping has its inverse, that every route used by the
   channel maps has a connection, and (after ruxoUpdateSystemInfo) that every
   connected interface still exists, and that every connection in the
   Routemap has an output interface; warns for each kind of problem. Result:
   the number of problems found, 0 when all is well. */
RUXO_API int  ruxoCheckEnvironment(void);

/* Answers count requests (see the ruxoInfo... selectors). Result: ruxoNoErr,
   also when some requests had unknown selectors (their result says so, with
   a warning); ruxoErr without a message when the library is closed. */
RUXO_API int  ruxoGetEnvironmentInfo(ruxoEnvInfo *requests, unsigned int count);

/* Writes a report to stream: capacities, cells in use, queue size, the
   consistency check, the maps (level 1: channel and route maps; level 2:
   their inverses too), the system's interfaces and the connections. level
   below 0 or above 2 is taken as 0 or 2 with a warning. A null stream
   writes nothing. Result: ruxoNoErr. */
RUXO_API int  ruxoPrintEnvironment(FILE *stream, int level);

/* Panic */

/* Sends, at once, Reset All Controllers, All Notes Off and All Sound Off on
   all 16 MIDI channels of every connection with an output interface (48
   messages each), past the queue: a full queue or one without slots holds
   none back. They may leave before note offs still queued or handed over.
   Error message when the library is closed. */
RUXO_API void ruxoAllNotesOff(void);

/* Silences everything: ruxoFlushOutput, ruxoFlushInput, then
   ruxoAllNotesOff. Once it returns, nothing but note offs and the panic
   reaches any output (the panic may come first). Error message when the
   library is closed. Not for a signal handler (see the conventions). */
RUXO_API void ruxoHush(void);

/* Time, in milliseconds */

/* The current library time. Works open or closed. */
RUXO_API unsigned int ruxoGetTime(void);

/* Makes the current moment library time ms and passes the new origin to
   every open port; queued events keep their times. Result: ruxoNoErr, or
   ruxoErr after a message when a port refused the origin (the new time is
   in force all the same). */
RUXO_API int  ruxoSetTime(unsigned int ms);

/* Restarts library time at 0: ruxoSetTime(0), so the open ports take the
   new origin and queued events keep their times. Result: ruxoNoErr, also
   when a port refused the origin (that is reported with a message). */
RUXO_API int  ruxoStartTimer(void);

/* Does nothing: the clock cannot be stopped. Result: ruxoNoErr. */
RUXO_API int  ruxoStopTimer(void);

/* The current library time in microseconds: 64 bits, no wrap, on the time
   line of ruxoGetTime (ruxoGetTime() is its millisecond, modulo 2^32);
   ruxoSetTime and ruxoStartTimer move both. Works open or closed. */
RUXO_API unsigned long long ruxoGetTimeUs(void);

/* Text of the last operating-system error (errno), such as "No such device". */
RUXO_API const char *DescribeOSError(void);

/* Chooses the MIDI system under the library: "virtual" (the default,
   in-process, see ruxo_vmidi.h) or "jack" (when built with JACK). Allowed
   only while the library is closed; the choice lasts until the next call,
   and from the first successful call on RUXO_MIDI_SYSTEM is not looked at.
   Result: ruxoNoErr, or ruxoErr after a message (library open, unknown or
   absent system). */
RUXO_API int  ruxoUseMIDISystem(const char *name);

/* The record in which every message travels inside the library.
   bytes: a short message (status in bits 24-31, data 1 in 16-23, data 2 in
   8-15), an el word, or for system exclusive on output the address of the
   caller's counter. It is pointer-wide so that it can hold that address.
   microsecond fills what was padding: the record's size and the offsets of
   the other fields are those of earlier releases. */
typedef struct MIDIEvent {
    uintptr_t bytes;
    unsigned short ioinfo;
    unsigned short microsecond;   /* microseconds past the millisecond time (0-999) */
    unsigned int time;
    void *sysex;
    int length;
} MIDIEvent;

#ifdef __cplusplus
}

/* Debugging: writes one line describing the record to stream, with the
   format "bytes[]: 0x%08X  ioinfo: %d  time: %d  sysex: %p  length: %d\n".
   Result: that of fprintf. */
RUXO_API int PrintMIDIEvent(MIDIEvent &event, FILE *stream);
#endif

#endif /* RUXO_H */
