// The tools' terminal: diagnostics of the library and of the tool wipe the
// progress line, take a line of their own and draw the progress line again.
#include "tool_common.h"

#include <ruxo.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Sends the standard output and error streams into one file for the
// duration of the action; what reached it, in order.
std::string Terminal(void (*action)())
{
    fflush(stdout);
    fflush(stderr);
    FILE *file = tmpfile();
    int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    action();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;)
        text += char(c);
    fclose(file);
    return text;
}

const std::string kWipe = "\r\033[K";

TEST(ToolTerminal, DiagnosticsTakeALineOfTheirOwnAndTheProgressLineComesBack)
{
    std::string text = Terminal([] {
        toolTakeLibraryDiagnostics();
        toolShowProgress("0:01.000  messages: %d", 3);
        ruxoFlushOutput();   // the library is closed: an error message
        toolError("ruxo-test", "a message of the tool");
        toolClearProgress();
        ruxoFlushOutput();   // no progress line to wipe or draw
        ruxoSetDiagnosticHandler(nullptr, nullptr);
    });
    const std::string progress = "0:01.000  messages: 3";
    const std::string library = "Error: ruxoFlushOutput: MIDI Environment not initialized\n";
    EXPECT_EQ(text, kWipe + progress + kWipe + library + progress + kWipe +
                        "ruxo-test: a message of the tool\n" + progress + kWipe + library);
}

} // namespace
