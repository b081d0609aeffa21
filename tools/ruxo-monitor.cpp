// ruxo-monitor -- prints every MIDI message that arrives at one or more
// interfaces, one line each, system-exclusive data as a dump.
//
// The k-th --from interface is attached for input to connection k; its MIDI
// channel c arrives on logical channel 16k + c, its system messages on route k.
// The monitor sleeps in ruxoWaitForInput until input or a change of the
// interfaces comes; it prints interfaces as they appear and vanish, and
// attaches an interface it listened to again when it comes back.
#include "tool_common.h"

#include <ruxo.h>

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kProgram = "ruxo-monitor";


struct Options : ToolListenOptions {
    double sysexLines = 0;        // 0: the whole dump
};

void PrintUsage(FILE *out)
{
    fprintf(out,
            "usage: %s [OPTION]...\n"
            "Print every MIDI message that arrives, until Ctrl-C.\n"
            "\n"
            "  -s, --system NAME     MIDI system: virtual or jack (default: the value of\n"
            "                        RUXO_MIDI_SYSTEM, else virtual)\n"
            "  -f, --from INTERFACE  interface to listen to (repeatable; default: the first)\n"
            "  -p, --port NAME       instead of --from: listen at a port of its own, NAME,\n"
            "                        that others wire to (a patchbay)\n"
            "  -c, --count N         stop after N messages (0: no limit)\n"
            "  -S, --seconds S       stop after S seconds (0: no limit)\n"
            "  -l, --sysex-lines N   show at most N lines of each sysex dump (0: all)\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Each line shows the message type, its address (logical channel 16k + MIDI\n"
            "channel for the k-th interface, route k for system messages), its data, its\n"
            "time of arrival in ms and the interface it came from. An INTERFACE may be\n"
            "given by a part of its name that no other name holds. Interfaces that\n"
            "appear or vanish meanwhile are shown; one listened to is attached again\n"
            "when it comes back. Ctrl-C, SIGHUP, SIGTERM and SIGPIPE (its output closed)\n"
            "end it.\n"
            "Exit status: 0 done, 1 error, 2 usage error.\n",
            kProgram);
}



// 0: go on; otherwise the exit status + 1.
int ParseOptions(int argc, char **argv, Options &options)
{
    auto more = [&options](int, const char *arg) {
        return toolParseOption(kProgram, "--sysex-lines", arg, 0, 1e9, false, options.sysexLines);
    };
    int status = toolParseListenOptions(kProgram, argc, argv, "l:",
                                        {{"sysex-lines", required_argument, nullptr, 'l'}},
                                        options, more, PrintUsage);
    if (status != 0)
        return status;
    return toolNoOperands(kProgram, argc, argv) ? 0 : toolUsageHint(kProgram) + 1;
}

void PrintListening(const std::string &name, size_t k, const char *again)
{
    printf("listening to \"%s\"%s: logical channels %zu-%zu, route %zu\n",
           toolShownName(name).c_str(), again,
           16 * k, 16 * k + 15, k);
}

// After a change: prints what appeared and vanished, and which sources
// were attached again.
void FollowChange(ToolSources &sources)
{
    for (const ToolSourceChange &change : toolFollowSources(sources)) {
        std::string shown = toolShownName(change.name);
        const char *name = shown.c_str();
        switch (change.kind) {
        case ToolSourceChange::kVanished: printf("interface \"%s\" vanished\n", name); break;
        case ToolSourceChange::kAppeared: printf("interface \"%s\" appeared\n", name); break;
        case ToolSourceChange::kBack: PrintListening(change.name, change.source, " again"); break;
        case ToolSourceChange::kBackFailed:
            toolError(kProgram, "cannot listen to \"%s\" again", name);
            break;
        }
    }
}

// One line per message, the interface it came from at its end.
void PrintArrival(const ToolSources &sources, unsigned int index, unsigned int sysexLines)
{
    unsigned short address;
    unsigned char status, data1, data2;
    unsigned int time;
    if (ruxoInputMessage_3c(index, &address, &status, &data1, &data2, &time) != ruxoNoErr)
        return;
    char line[96];
    ruxoPrintMessage_3c(nullptr, line, address, status, data1, data2, time);
    line[strcspn(line, "\n")] = '\0';
    const std::string *source = toolSourceOf(sources, address, status);
    printf("%s  from \"%s\"\n", line, source ? toolShownName(*source).c_str() : "?");
    void *data = nullptr;
    int length = 0;
    if (status == 0xF0 && ruxoInputSysex(index, &data, &length) == ruxoNoErr && data)
        ruxoPrintSysexData(reinterpret_cast<FILE *>(1), nullptr, sysexLines, data,
                           static_cast<unsigned int>(length));
}

// Writes out what was printed (toolFlushOutput). A reader gone is SIGPIPE,
// which stops the monitor as Ctrl-C does, not an error.
bool FlushOutput()
{
    return toolFlushOutput(kProgram);
}

enum class Ending { kStopped, kMidiSystemFailed, kOutputFailed };

// Prints until a signal, the count or the time limit, counting in printed;
// kMidiSystemFailed when waiting or reading failed, kOutputFailed when what
// it printed could not be written.
Ending Monitor(const Options &options, ToolSources &sources, unsigned long long &printed)
{
    printed = 0;
    unsigned long long limit = static_cast<unsigned long long>(options.count);
    unsigned int start = ruxoGetTime();
    long long duration = static_cast<long long>(options.seconds * 1000.0 + 0.5);
    while (!gToolStop) {
        long long left = options.seconds > 0 ? duration - (ruxoGetTime() - start) : -1;
        if (options.seconds > 0 && left <= 0)
            break;
        bool changed = false;
        int waiting = toolWait(kProgram, toolWaitMs(left, -1), changed);
        if (waiting < 0)
            return Ending::kMidiSystemFailed;
        if (changed) {
            FollowChange(sources);
            if (!FlushOutput())
                return Ending::kOutputFailed;
        }
        if (waiting == 0)
            continue;
        int count = toolReadMessages(kProgram, "listening goes on");
        if (count < 0)
            return Ending::kMidiSystemFailed;
        for (int i = 0; i < count && (limit == 0 || printed < limit); i++, printed++)
            PrintArrival(sources, static_cast<unsigned int>(i),
                         static_cast<unsigned int>(options.sysexLines));
        if (!FlushOutput())
            return Ending::kOutputFailed;
        if (limit && printed >= limit)
            break;
    }
    return Ending::kStopped;
}

} // namespace

int main(int argc, char **argv)
{
    toolReserveStandardStreams();
    Options options;
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;
    std::vector<std::string> names;
    if (!toolOpenListening(kProgram, options, names))
        return 1;
    for (size_t k = 0; k < names.size(); k++)
        PrintListening(names[k], k, "");
    if (!FlushOutput()) {
        ruxoClose();
        return 1;
    }
    toolCatchSignals();
    ToolSources sources = toolSourcesOf(names);
    unsigned long long printed = 0;
    Ending ending = Monitor(options, sources, printed);
    ruxoClose();
    if (ending == Ending::kOutputFailed || !FlushOutput())
        return 1;
    if (ending == Ending::kMidiSystemFailed) {
        toolError(kProgram, "the MIDI system stopped working after %llu message%s", printed,
                  printed == 1 ? "" : "s");
        return 1;
    }
    fprintf(stderr, "%s: %llu message%s\n", kProgram, printed, printed == 1 ? "" : "s");
    return 0;
}
