// ruxo-record -- records what arrives at one or more interfaces into a
// Standard MIDI File.
//
// The k-th --from interface is attached for input to connection k (the same
// maps as ruxo-monitor). Time 0 of the file is the start of the recording;
// each message is placed at the tick of its time of arrival. The file is
// written when the recording ends: at Ctrl-C, after --seconds or --count.
#include "recorder.h"
#include "tool_common.h"

#include <ruxo.h>

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kProgram = "ruxo-record";

constexpr unsigned int PROGRESS_MS = 100;   // progress line refresh

struct Options : ToolListenOptions {
    double format = -1;           // -1: 0 for one interface, 1 for several
    double division = 480;
    double bpm = 120;
    const char *file = nullptr;
};

void PrintUsage(FILE *out)
{
    fprintf(out,
            "usage: %s [OPTION]... FILE.mid\n"
            "Record what arrives at MIDI interfaces into a Standard MIDI File, until Ctrl-C.\n"
            "\n"
            "  -s, --system NAME     MIDI system: virtual or jack (default: the value of\n"
            "                        RUXO_MIDI_SYSTEM, else virtual)\n"
            "  -f, --from INTERFACE  interface to record from (repeatable; default: the first)\n"
            "  -F, --format N        0: one track; 1: a track per interface\n"
            "                        (default: 0 for one interface, 1 for several)\n"
            "  -d, --division N      ticks per quarter note (default 480)\n"
            "  -t, --tempo BPM       tempo written to the file (default 120)\n"
            "  -c, --count N         stop after N messages (0: no limit)\n"
            "  -S, --seconds S       stop after S seconds (0: no limit)\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Time 0 of the file is the start of the recording. System exclusive is\n"
            "recorded whole; other system messages are kept as escape events. A progress\n"
            "line is shown on a terminal. Exit status: 0 recorded (also after Ctrl-C),\n"
            "1 error, 2 usage error.\n",
            kProgram);
}

bool CheckOperands(int argc, char **argv, Options &options)
{
    if (optind != argc - 1) {
        toolError(kProgram, optind == argc ? "no file given" : "only one file at a time");
        return false;
    }
    options.file = argv[optind];
    if (options.format == 0 && options.from.size() > 1) {
        toolError(kProgram, "format 0 has one track: record one interface, or use --format 1");
        return false;
    }
    return true;
}

// 0: go on; otherwise the exit status + 1.
int ParseOptions(int argc, char **argv, Options &options)
{
    auto more = [&options](int c, const char *arg) {
        if (c == 'F')
            return toolParseOption(kProgram, "--format", arg, 0, 1, false, options.format);
        if (c == 'd')
            return toolParseOption(kProgram, "--division", arg, 1, 32767, false, options.division);
        return toolParseOption(kProgram, "--tempo", arg, 1, 1000, true, options.bpm);
    };
    int status = toolParseListenOptions(kProgram, argc, argv, "F:d:t:",
                                        {{"format", required_argument, nullptr, 'F'},
                                         {"division", required_argument, nullptr, 'd'},
                                         {"tempo", required_argument, nullptr, 't'}},
                                        options, more, PrintUsage);
    if (status != 0)
        return status;
    return CheckOperands(argc, argv, options) ? 0 : toolUsageHint(kProgram) + 1;
}

void FormatClock(char *text, size_t size, uint32_t ms)
{
    snprintf(text, size, "%u:%02u.%03u", ms / 60000, ms / 1000 % 60, ms % 1000);
}

void ShowProgress(const Recorder &recorder, bool progress)
{
    if (!progress)
        return;
    char at[32];
    FormatClock(at, sizeof at, ruxoGetTime() - recorder.origin);
    toolShowProgress("recording %s  messages: %llu", at, recorder.count);
}

// Records until a signal, the count or the time limit; false after a failure.
bool RecordUntilDone(const Options &options, Recorder &recorder, bool progress)
{
    unsigned long long limit = static_cast<unsigned long long>(options.count);
    long long duration = static_cast<long long>(options.seconds * 1000.0 + 0.5);
    while (!gToolStop && (limit == 0 || recorder.count < limit)) {
        long long elapsed = static_cast<int32_t>(ruxoGetTime() - recorder.origin);
        long long left = options.seconds > 0 ? duration - elapsed : -1;
        if (options.seconds > 0 && left <= 0)
            break;
        bool changed = false;
        int waiting = toolWait(kProgram, toolWaitMs(left, progress ? PROGRESS_MS : -1), changed);
        if (waiting < 0)
            return false;
        if (waiting == 1) {
            int count = ruxoReadMessages_3c();
            if (count < 0) {
                toolError(kProgram, "reading input failed");
                return false;
            }
            recorderTake(recorder, count, limit);
        }
        ShowProgress(recorder, progress);
    }
    return true;
}

// As RecordUntilDone; the progress line is wiped however the recording ends,
// so that what is written next starts a line of its own.
bool Record(const Options &options, Recorder &recorder, bool progress)
{
    bool ok = RecordUntilDone(options, recorder, progress);
    if (progress)
        toolClearProgress();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;
    // A file that cannot be written is found out before anything is recorded;
    // one that is there keeps its bytes until the recording replaces them.
    std::string error;
    bool created = false;
    if (!smfCheckWritable(options.file, created, error)) {
        toolError(kProgram, "%s", error.c_str());
        return 1;
    }
    std::vector<std::string> names;
    if (!toolOpenListening(kProgram, options, names)) {
        if (created)
            unlink(options.file);
        return 1;
    }
    size_t sources = names.size();
    int format = options.format < 0 ? (sources == 1 ? 0 : 1) : static_cast<int>(options.format);
    for (size_t k = 0; k < sources; k++)
        printf("recording from \"%s\"%s\n", names[k].c_str(),
               format == 1 ? (" into track " + std::to_string(k + 1)).c_str() : "");
    fflush(stdout);

    toolCatchSignals();
    Recorder recorder;
    recorderStart(recorder, names, ruxoGetTime(), static_cast<int>(options.division),
                  options.bpm);
    bool ok = Record(options, recorder, isatty(STDOUT_FILENO));
    ruxoClose();

    if (!smfWrite(options.file, recorderFile(recorder, format), error)) {
        toolError(kProgram, "%s", error.c_str());
        return 1;
    }
    char length[32];
    FormatClock(length, sizeof length, recorder.lastTime - recorder.origin);
    size_t tracks = format == 0 ? 1 : sources + 1;
    printf("%s: format %d, %zu track%s, %llu message%s, last at %s\n", options.file, format,
           tracks, tracks == 1 ? "" : "s", recorder.count, recorder.count == 1 ? "" : "s", length);
    return ok ? 0 : 1;
}
