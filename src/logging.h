// Diagnostics of every layer: Error and Warn format one line and hand it to
// the application's diagnostic handler, or write it to the standard error
// stream while none is set. The bottom of the library: it includes nothing
// of the other layers, and every layer may call it from any thread.
#ifndef RUXO_LOGGING_H
#define RUXO_LOGGING_H

#include "ruxo.h"

// "Error: " / "Warning: " and the formatted message, ending with a line end
// (added where the message has none). Error returns ruxoErr, Warn returns
// ruxoNoErr.
int Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
int Warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sets the handler that receives every line from now on (null: the standard
// error stream). Waits for a line being handed over, so that once it returns
// the previous handler is never called again.
void logSetHandler(ruxoDiagnosticHandler handler, void *user);

#endif
