// tool_common.h -- what the command-line tools share: choosing the MIDI
// system, opening the library with the standard maps, the interface list,
// signal handling, option values and the version text. Built only on the
// public header.
#ifndef RUXO_TOOLS_COMMON_H
#define RUXO_TOOLS_COMMON_H

#include <csignal>
#include <string>
#include <vector>

// Set by SIGINT and SIGTERM once toolCatchSignals has been called.
extern volatile sig_atomic_t gToolStop;

struct ToolInterface {
    std::string name;
    int direction;   // 1 input, 2 output, 3 both
};

// Installs handlers for SIGINT and SIGTERM that set gToolStop. Interrupted
// sleeps return early, so loops notice the signal at once.
void toolCatchSignals(void);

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

// The name of the interface to use: wanted, which must exist, or when wanted
// is null the first interface that serves direction (1 input, 2 output, 3
// both). False after a message.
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

#endif // RUXO_TOOLS_COMMON_H
