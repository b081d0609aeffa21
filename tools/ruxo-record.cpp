// ruxo-record -- records what arrives at one or more interfaces into a
// Standard MIDI File.
//
// The k-th --from interface is attached for input to connection k (the same
// maps as ruxo-monitor). Time 0 of the file is the start of the recording;
// each message is placed at the tick of its time of arrival. Each message
// goes to the disk as it comes, into a new file beside the target that takes
// the target's place when the recording ends: at Ctrl-C, SIGHUP or SIGTERM,
// after --seconds or --count, or at once when the disk is full. A source
// that vanishes is recorded from again when it comes back.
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
// The slowest tempo whose microseconds per quarter fit in a file's 3-byte tempo.
constexpr double SLOWEST_BPM = 60000000.0 / 0xFFFFFF;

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
            "  -p, --port NAME       instead of --from: record at a port of its own, NAME,\n"
            "                        that others wire to (a patchbay)\n"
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
            "recorded whole; other system messages are kept as escape events. An\n"
            "INTERFACE may be given by a part of its name that no other name holds; one\n"
            "that vanishes is recorded from again when it comes back. Messages are\n"
            "written as they come, into FILE.mid.part-XXXXXX, which replaces FILE.mid\n"
            "at the end: a full disk or a file-size limit ends the recording at once,\n"
            "keeping what fit.\n"
            "Ctrl-C, SIGHUP, SIGTERM and SIGPIPE (its output closed) end it as its end.\n"
            "A progress line is shown on a terminal. Exit status: 0 recorded (also after\n"
            "a signal), 1 error, 2 usage error.\n",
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
        return toolParseOption(kProgram, "--tempo", arg, SLOWEST_BPM, 1000, true, options.bpm);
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

void WipeProgress(bool progress)
{
    if (progress)
        toolClearProgress();
}

// After a change of the interfaces: says which sources vanished and which
// are recorded from again.
void FollowSources(ToolSources &sources, bool progress)
{
    for (const ToolSourceChange &change : toolFollowSources(sources)) {
        if (!change.isSource || change.kind == ToolSourceChange::kAppeared)
            continue;
        WipeProgress(progress);
        std::string shown = toolShownName(change.name);
        const char *name = shown.c_str();
        if (change.kind == ToolSourceChange::kVanished)
            printf("interface \"%s\" vanished\n", name);
        else if (change.kind == ToolSourceChange::kBack)
            printf("recording from \"%s\" again\n", name);
        else
            toolError(kProgram, "cannot record from \"%s\" again", name);
    }
    fflush(stdout);
}

// What a recording works with.
struct Take {
    Recorder recorder;
    SmfStream file;
    ToolSources sources;
    bool progress = false;
};

// Reads what waits and writes it to the file; false after a failure (a
// file that stopped says why in its error).
bool TakeInput(Take &take, unsigned long long limit)
{
    int count = toolReadMessages(kProgram, "the recording goes on");
    if (count < 0)
        return false;
    recorderTake(take.recorder, count, limit);
    return recorderWrite(take.recorder, take.file);
}

// Records until a signal, the count or the time limit; false after a failure.
bool RecordUntilDone(const Options &options, Take &take)
{
    Recorder &recorder = take.recorder;
    unsigned long long limit = static_cast<unsigned long long>(options.count);
    long long duration = static_cast<long long>(options.seconds * 1000.0 + 0.5);
    while (!gToolStop && (limit == 0 || recorder.count < limit)) {
        long long elapsed =
            static_cast<long long>(ruxoGetTimeUs() - recorder.originUs) / 1000;
        long long left = options.seconds > 0 ? duration - elapsed : -1;
        if (options.seconds > 0 && left <= 0)
            break;
        bool changed = false;
        int waiting =
            toolWait(kProgram, toolWaitMs(left, take.progress ? PROGRESS_MS : -1), changed);
        if (waiting < 0)
            return false;
        if (changed)
            FollowSources(take.sources, take.progress);
        if (waiting == 1 && !TakeInput(take, limit))
            return false;
        ShowProgress(recorder, take.progress);
    }
    return true;
}

// As RecordUntilDone; the progress line is wiped however the recording ends,
// so that what is written next starts a line of its own. A full disk is
// reported then.
bool Record(const Options &options, Take &take)
{
    bool ok = RecordUntilDone(options, take);
    WipeProgress(take.progress);
    if (take.file.stopped)
        toolError(kProgram, "%s: the recording stops here, keeping what fit",
                  take.file.error.c_str());
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    toolReserveStandardStreams();
    Options options;
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;
    toolCatchSignals();   // from here on a signal ends the take as its end
    std::vector<std::string> names;
    if (!toolOpenListening(kProgram, options, names))
        return 1;
    size_t sources = names.size();
    int format = options.format < 0 ? (sources == 1 ? 0 : 1) : static_cast<int>(options.format);
    Take take;
    recorderStart(take.recorder, names, ruxoGetTimeUs(), static_cast<int>(options.division),
                  options.bpm);
    if (!recorderOpenFile(take.recorder, options.file, format, take.file)) {
        ruxoClose();
        toolError(kProgram, "%s", take.file.error.c_str());
        return 1;
    }
    for (size_t k = 0; k < sources; k++)
        printf("recording from \"%s\"%s\n", toolShownName(names[k]).c_str(),
               format == 1 ? (" into track " + std::to_string(k + 1)).c_str() : "");
    fflush(stdout);

    take.sources = toolSourcesOf(names);
    take.progress = isatty(STDOUT_FILENO);
    recorderSetOrigin(take.recorder, ruxoGetTimeUs());   // time 0: now that the file is there
    bool ok = Record(options, take);
    ruxoClose();

    if (!smfStreamFinish(take.file)) {
        toolError(kProgram, "%s", take.file.error.c_str());
        if (!take.file.partial.empty())
            return 1;
    }
    const Recorder &recorder = take.recorder;
    char length[32];
    FormatClock(length, sizeof length, recorder.lastTime - recorder.origin);
    unsigned tracks = take.file.tracksWritten;
    printf("%s: format %d, %u track%s, %llu message%s, last at %s\n", options.file, format,
           tracks, tracks == 1 ? "" : "s", recorder.count, recorder.count == 1 ? "" : "s", length);
    return ok && !take.file.stopped && take.file.error.empty() ? 0 : 1;
}
