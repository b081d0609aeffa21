// tool_common.h -- what the command-line tools share: choosing the MIDI
// system, opening the library with the standard maps, the interface list,
// signal handling, option values and the version text. Built only on the
// public header.
#ifndef RUXO_TOOLS_COMMON_H
#define RUXO_TOOLS_COMMON_H

#include <csignal>
#include <cstdio>
#include <functional>
#include <getopt.h>
#include <string>
#include <vector>

// The number of the signal that asked the tool to stop (SIGINT, SIGHUP,
// SIGTERM or SIGPIPE) once toolCatchSignals has been called; 0 until then.
extern volatile sig_atomic_t gToolStop;

struct ToolInterface {
    std::string name;
    int direction;   // 1 input, 2 output, 3 both
};

// Opens /dev/null on a standard stream (0, 1, 2) that is closed, the other
// way round (a write to it fails with EBADF as on the closed stream), so
// that its number is not handed to a descriptor opened later (the library's,
// a recording's), where what is printed would go. Called first in main.
void toolReserveStandardStreams(void);

// Writes out what was printed to the standard output stream; false after
// the message "standard output: REASON" when it could not be written (a
// closed stream, a full disk, a file-size limit). A reader gone while
// SIGPIPE is caught (gToolStop set) is no error.
bool toolFlushOutput(const char *program);

// Installs handlers for SIGINT (Ctrl-C), SIGHUP (the terminal closed),
// SIGTERM and SIGPIPE (the reader of its output gone, as after `| head`)
// that set gToolStop, so that each ends the tool as Ctrl-C does: no note
// is left sounding and a recording is saved.
// Interrupted sleeps return early, so loops notice the signal at once.
// SIGXFSZ is ignored: a write past a file-size limit fails as on a full disk.
void toolCatchSignals(void);

// The MIDI system when --system is not given: RUXO_MIDI_SYSTEM where it is
// set and not empty, else "virtual".
const char *toolDefaultSystem(void);

// Sends the library's diagnostics through the tool's terminal writer, which
// wipes the progress line, writes the diagnostic to the standard error
// stream and draws the line again. toolOpen calls it.
void toolTakeLibraryDiagnostics(void);

// Shows the formatted text as the progress line on the standard output
// stream (replacing the one shown), and wipes it again. Diagnostics of the
// library and toolError never run into it.
void toolShowProgress(const char *format, ...) __attribute__((format(printf, 1, 2)));
void toolClearProgress(void);

// An interface name as the tools show it: each control character (below
// 0x20, and 0x7F) as \xNN, the other bytes unchanged, so that a name from
// the MIDI system can neither drive the terminal nor break a line.
std::string toolShownName(const std::string &name);

// True when system names a MIDI system the tools know ("virtual" or "jack"),
// else false after a message.
bool toolKnownSystem(const char *program, const char *system);

// Selects the MIDI system; false after a message when it is not available.
bool toolUseSystem(const char *program, const char *system);

// Opens the library under the program's name with 16 logical channels per
// connection, one route per connection and the given output queue. Installs
// the standard maps when connections is 1, else logical channel 16k + c ->
// (route k, channel c) -> connection k. False after a message (the library's
// own message is on the standard error stream as well).
bool toolOpen(const char *program, unsigned short connections, unsigned int queueSize);

// The interfaces of the MIDI system, as the open library lists them.
std::vector<ToolInterface> toolInterfaces(void);

// The name of the interface to use: the one named wanted, else the one
// interface that serves direction (1 input, 2 output, 3 both) and whose name
// holds wanted (in any case), or when wanted is null the first interface that
// serves direction. False after a message, which names the candidates when
// wanted is part of several names.
bool toolChooseInterface(const char *program, const char *wanted, int direction,
                         std::string &name);

// Parses a whole decimal number from 0 to max (seconds may have a fraction
// when fraction is true). False when text is not such a number.
bool toolParseNumber(const char *text, double max, bool fraction, double &value);

// Prints "PROGRAM 1.3.0 (libruxo 1.3.0)" to the standard output stream.
void toolPrintVersion(const char *program);

// Prints "PROGRAM: " and the formatted message to the standard error stream.
void toolError(const char *program, const char *format, ...) __attribute__((format(printf, 2, 3)));

// After getopt_long: true when no operands are left, else a message.
bool toolNoOperands(const char *program, int argc, char **argv);

// Prints "Try 'PROGRAM --help' for more information." to the standard error
// stream; returns 2, the exit status of a usage error.
int toolUsageHint(const char *program);

// Sleeps for ms milliseconds or until a signal arrives.
void toolSleepMs(unsigned int ms);

// Parses the value of an option as toolParseNumber does, from min to max;
// false after the message "invalid value 'TEXT' for OPTION".
bool toolParseOption(const char *program, const char *option, const char *text, double min,
                     double max, bool fraction, double &value);

// The options of the tools that listen to interfaces: -s/--system NAME,
// -f/--from INTERFACE (repeatable, at most 64, each once), -p/--port NAME
// (instead of --from: a port of the tool's own that others wire to),
// -c/--count N and -S/--seconds S (0: no limit), besides -h/--help and
// -V/--version.
struct ToolListenOptions {
    const char *system = toolDefaultSystem();
    std::vector<const char *> from;
    const char *port = nullptr;
    double count = 0;
    double seconds = 0;
};

// Parses those options and the tool's more (with their letters in
// moreLetters, as getopt takes them); other(c, optarg) takes each of more and
// answers whether its value was good; usage prints the help text. Result 0:
// go on with the operands at optind; otherwise the exit status + 1 (help and
// version 0, errors 2 after the usage hint).
int toolParseListenOptions(const char *program, int argc, char **argv, const char *moreLetters,
                           std::vector<struct option> more, ToolListenOptions &options,
                           const std::function<bool(int, const char *)> &other,
                           void (*usage)(FILE *));


// Opens the library (toolOpen, no output queue) with a connection for each
// --from interface (or for the first input interface when none is given)
// and attaches interface k to connection k for input; names receives them.
// With --port, connection 0 publishes an input port of that name instead
// and names receives its full name. False after a message, with the library
// closed.
bool toolOpenListening(const char *program, const ToolListenOptions &options,
                       std::vector<std::string> &names);

// Publishes a port of the tool's own named port on connection 0 for
// direction (1 input, 2 output); fullName receives the name others see.
// False after a message.
bool toolPublish(const char *program, const char *port, int direction, std::string &fullName);

// Takes the value of --port: false after a message when it is empty.
bool toolPortOption(const char *program, const char *arg, const char *&port);

// The sources of a listening tool: connection k listens to names[k] while
// attached[k]; known is the interface list as last seen.
struct ToolSources {
    std::vector<std::string> names;
    std::vector<bool> attached;
    std::vector<ToolInterface> known;
};

// What toolFollowSources found.
struct ToolSourceChange {
    enum Kind { kVanished, kAppeared, kBack, kBackFailed } kind;
    std::string name;
    size_t source;   // kBack, kBackFailed and a vanished source: its connection
    bool isSource;   // the interface is one of the sources
};

// Sources for the connections toolOpenListening attached, with the current list.
ToolSources toolSourcesOf(const std::vector<std::string> &names);

// After a change of the interfaces: the interfaces that vanished and
// appeared, in that order, then each source that came back and was attached
// again for input (or could not be).
std::vector<ToolSourceChange> toolFollowSources(ToolSources &sources);

// The interface that a message read from the tools' maps came from: logical
// channel 16k + c for a channel message, route k for a system message. Null
// when the address belongs to no source.
const std::string *toolSourceOf(const ToolSources &sources, unsigned short address,
                                unsigned char status);

// Waits up to ms (-1: no limit) for input, or until a signal arrives: 1 when
// input waits, 0 when not (yet), -1 after a message on failure. A change of
// the interfaces is taken in at once with ruxoUpdateSystemInfo and sets
// changed.
int toolWait(const char *program, int ms, bool &changed);

// ruxoReadMessages_3c, read once more at once when it fails: a read fails
// once when input was lost to a full buffer, and what comes after is read
// as before. Says so, ending with goingOn ("listening goes on"), and gives
// the second read's count; -1 when that fails too (after the existing
// failure message "reading input failed").
int toolReadMessages(const char *program, const char *goingOn);

// The milliseconds to wait for before the next of two moments due in
// untilA and untilB ms (negative: never), as toolWait takes them.
int toolWaitMs(long long untilA, long long untilB);

#endif // RUXO_TOOLS_COMMON_H
