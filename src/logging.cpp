// Diagnostics: one formatted line per message, handed to the application's
// handler or written to the standard error stream.
#include "logging.h"
#include "realtime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace {

// The handler and its argument change together under gHandlerLock, which is
// also held while a line is handed over: a line goes to the pair in force
// when it was issued, and a new pair never meets a line half delivered. The
// lock passes priority on, since the scheduler may wait for it.
pthread_mutex_t gHandlerLock;
ruxoDiagnosticHandler gHandler = nullptr;
void *gHandlerUser = nullptr;

// A fork while another thread hands over a line leaves the child a lock of
// its own that nobody holds.
void LockForFork() { pthread_mutex_lock(&gHandlerLock); }
void UnlockAfterFork() { pthread_mutex_unlock(&gHandlerLock); }
void RenewInChild() { realtimeInitMutex(&gHandlerLock); }

void LockHandler()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        realtimeInitMutex(&gHandlerLock);
        pthread_atfork(LockForFork, UnlockAfterFork, RenewInChild);
    });
    pthread_mutex_lock(&gHandlerLock);
}

// Writes prefix and formatted message into buffer (size bytes, terminated).
// Returns the length of the whole text, as vsnprintf: size or more when it
// did not fit; -1 when the format fails.
int FormatLine(char *buffer, std::size_t size, const char *prefix, const char *format,
               va_list arguments)
{
    const std::size_t prefixLength = strlen(prefix);
    memcpy(buffer, prefix, prefixLength);
    int messageLength = vsnprintf(buffer + prefixLength, size - prefixLength, format, arguments);
    return messageLength < 0 ? -1 : int(prefixLength) + messageLength;
}

// Hands a formatted line of length bytes, with a line end where the message
// has none, to the handler, or writes it to the standard error stream in
// one call and flushes it. The buffer has room for that line end.
void DeliverLine(int level, char *line, int length)
{
    if (line[length - 1] != '\n')
        line[length++] = '\n';
    line[length] = '\0';
    LockHandler();
    if (gHandler) {
        gHandler(level, line, gHandlerUser);
    } else {
        fwrite(line, 1, std::size_t(length), stderr);
        fflush(stderr);
    }
    pthread_mutex_unlock(&gHandlerLock);
}

// One diagnostic as one line, so that the lines of the application and of
// the library's threads never run into each other. A message too long for
// the line buffer is formatted again on the heap.
void LogMessage(int level, const char *format, va_list arguments)
{
    const char *prefix = level == ruxoDiagnosticError ? "Error: " : "Warning: ";
    char line[1024];
    va_list again;
    va_copy(again, arguments);
    // Room is kept for the line end and the terminator.
    int length = FormatLine(line, sizeof line - 1, prefix, format, arguments);
    if (length >= 0 && length < int(sizeof line) - 2) {
        DeliverLine(level, line, length);
    } else if (length >= 0) {
        std::vector<char> longLine(std::size_t(length) + 2);
        FormatLine(longLine.data(), std::size_t(length) + 1, prefix, format, again);
        DeliverLine(level, longLine.data(), length);
    }
    va_end(again);
}

} // namespace

int Error(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessage(ruxoDiagnosticError, format, arguments);
    va_end(arguments);
    return ruxoErr;
}

int Warn(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogMessage(ruxoDiagnosticWarning, format, arguments);
    va_end(arguments);
    return ruxoNoErr;
}

void logSetHandler(ruxoDiagnosticHandler handler, void *user)
{
    LockHandler();
    gHandler = handler;
    gHandlerUser = user;
    pthread_mutex_unlock(&gHandlerLock);
}
