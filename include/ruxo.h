/*
 * ruxo.h -- public interface of libruxo ("Ruxo 1.3.0").
 *
 * Channel-oriented MIDI input and output: logical channels are mapped onto
 * (route, MIDI channel) pairs, routes onto numbered connections, and each
 * connection onto an interface of the MIDI system for input and output.
 * Output is time-stamped and sent by a scheduler; input is polled.
 *
 * All functions have C linkage. Functions that can fail return a result
 * code (ruxoNoErr, or one of the negative codes below).
 */
#ifndef RUXO_H
#define RUXO_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. ruxoGetFirst and ruxoGetNext are translation flags. */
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

/* Selectors of ruxoGetEnvironmentInfo. */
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
    ruxoInfoInvRoutemap = 13
};

/* One request of ruxoGetEnvironmentInfo: value holds an integer or a pointer. */
typedef struct ruxoEnvInfo {
    int selector;
    intptr_t value;
    int result;
} ruxoEnvInfo;

/* Message names and lengths: channel tables by (status >> 4) - 8,
   system tables by status & 0x0F. */
extern const char *const gChannelMessageTypes[7];
extern const int gChannelMessageLengths[7];
extern const char *const gSystemMessageTypes[16];
extern const int gSystemMessageLengths[16];

/* Client name under which the library registers (at most 31 characters). */
extern char ruxoClientName[32];

/* Texts and version */
const char *ruxoGetErrorString(int code);
unsigned int ruxoVersion(void);

/* Lifecycle */
int  ruxoOpen(const char *name, unsigned short maxLChannels, unsigned short maxRoutes,
              unsigned short maxConnections, unsigned int maxMappings, unsigned int queueSize);
void ruxoClose(void);

/* Output */
int  ruxoWriteMessage_3c(unsigned short ioinfo, unsigned char status, unsigned char data1,
                         unsigned char data2, unsigned int time);
int  ruxoWriteMessage_el(unsigned int word, unsigned int time);
int  ruxoWriteSysex(unsigned short route, int length, const void *data, unsigned int time,
                    int *counter);
int  ruxoWriteNote_3c(unsigned short lChan, unsigned char key, unsigned char velocity,
                      unsigned char offVelocity, unsigned int duration, unsigned int time);
int  ruxoWriteNote_el(unsigned int word, unsigned char offVelocity, unsigned int duration,
                      unsigned int time);
void ruxoFlushOutput(void);

/* Input */
int  ruxoReadMessages_3c(void);
int  ruxoReadMessages_el(void);
int  ruxoInputMessage_3c(unsigned int index, unsigned short *ioinfo, unsigned char *status,
                         unsigned char *data1, unsigned char *data2, unsigned int *time);
int  ruxoInputMessage_el(unsigned int index, unsigned int *word, unsigned int *time);
int  ruxoInputSysex(unsigned int index, void **data, int *length);
void ruxoFlushInput(void);

/* Printing. stream: (FILE *)0 none, (FILE *)1 stdout, (FILE *)2 stderr. */
int  ruxoPrintMessage_3c(FILE *stream, char *buffer, unsigned short ioinfo, unsigned char status,
                         unsigned char data1, unsigned char data2, unsigned int time);
int  ruxoPrintMessage_el(FILE *stream, char *buffer, unsigned int word, unsigned int time);
void ruxoPrintSysexData(FILE *stream, char *buffer, unsigned int maxLines, const void *data,
                        unsigned int length);

/* Mappings */
int  ruxoAddChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);
int  ruxoAddRoutemapMapping(unsigned short route, unsigned short conn);
int  ruxoClearChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan);
int  ruxoClearRoutemapMapping(unsigned short route, unsigned short conn);
void ruxoClearChanmap(void);
void ruxoClearRoutemap(void);
int  ruxoStandardMaps(void);

/* Interfaces and connections. direction: 1 input, 2 output, 3 both. */
int  ruxoUpdateSystemInfo(void);
int  ruxoConnect(unsigned short connection, const char *name, int direction);

/* Diagnostics */
int  ruxoCheckEnvironment(void);
int  ruxoGetEnvironmentInfo(ruxoEnvInfo *requests, unsigned int count);
int  ruxoPrintEnvironment(FILE *stream, int level);

/* Panic */
void ruxoAllNotesOff(void);
void ruxoHush(void);

/* Time, in milliseconds */
unsigned int ruxoGetTime(void);
int  ruxoSetTime(unsigned int ms);
int  ruxoStartTimer(void);
int  ruxoStopTimer(void);

/* Text of the last operating-system error */
const char *DescribeOSError(void);

/* MIDI system under the library: "virtual" (default) or "jack". Only while closed. */
int  ruxoUseMIDISystem(const char *name);

#ifdef __cplusplus
}

/* The record in which every message travels inside the library.
   bytes: a short message (status in bits 24-31, data 1 in 16-23, data 2 in
   8-15), an el word, or for system exclusive on output the address of the
   caller's counter. It is pointer-wide so that it can hold that address. */
struct MIDIEvent {
    uintptr_t bytes;
    unsigned short ioinfo;
    unsigned int time;
    void *sysex;
    int length;
};

int PrintMIDIEvent(MIDIEvent &event, FILE *stream);
#endif

#endif /* RUXO_H */
