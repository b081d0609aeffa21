// ruxo-list -- lists the interfaces of a MIDI system and prints the library's
// environment report for the standard maps that ruxo-play and ruxo-monitor use.
#include "tool_common.h"

#include <ruxo.h>

#include <getopt.h>

#include <cstdio>
#include <vector>

namespace {

// Prints the interfaces of the chosen MIDI system and then the library's environment report, or
// the bare names alone. Options are parsed before the system is selected and opened, so a usage
// error or a request for help ends the run without opening it. The list is fetched only after
// toolOpen has succeeded, and ruxoClose follows once the output is flushed.
const char *const kProgram = "ruxo-list";

constexpr unsigned int QUEUE_SIZE = 1024;

struct Options {
    const char *system = toolDefaultSystem();
    double level = 1;
    bool namesOnly = false;
};

void PrintUsage(FILE *out)
{
    fprintf(out,
            "usage: %s [OPTION]...\n"
            "List the MIDI interfaces of a MIDI system and print the environment report.\n"
            "\n"
            "  -s, --system NAME     MIDI system: virtual or jack (default: the value of\n"
            "                        RUXO_MIDI_SYSTEM, else virtual)\n"
            "  -l, --level N         detail of the report: 0, 1 (default) or 2\n"
            "  -n, --names           print only the interface names, one per line\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Exit status: 0 listed, 1 error, 2 usage error.\n",
            kProgram);
}

// 0: go on; otherwise the exit status + 1.
int ParseOptions(int argc, char **argv, Options &options)
{
    // Each long option returns its short letter, so both spellings reach the same case below;
    // getopt_long needs the zeroed last entry to find the end.
    static const struct option kLong[] = {
        {"system", required_argument, nullptr, 's'},
        {"level", required_argument, nullptr, 'l'},
        {"names", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool ok = true;
    int c;
    // ok is tested before the next option is fetched, so the first bad one ends the parse. Help
    // and version return at once, leaving later options unchecked: "-h -x" still exits with 0.
    while (ok && (c = getopt_long(argc, argv, "s:l:nhV", kLong, nullptr)) != -1) {
        switch (c) {
        case 's':
            // Keeps the pointer without copying; it points into argv, which outlives options.
            options.system = optarg;
            ok = toolKnownSystem(kProgram, optarg);
            break;
        case 'l':
            ok = toolParseNumber(optarg, 2, false, options.level);
            if (!ok)
                toolError(kProgram, "invalid level '%s' (0, 1 or 2)", optarg);
            break;
        case 'n': options.namesOnly = true; break;
        case 'h': PrintUsage(stdout); return 1;
        case 'V': toolPrintVersion(kProgram); return 1;
        default: ok = false; break;
        }
    }
    if (ok && toolNoOperands(kProgram, argc, argv))
        return 0;
    return toolUsageHint(kProgram) + 1;
}

const char *DirectionText(int direction)
{
    switch (direction) {
    case 1: return "input";
    case 2: return "output";
    case 3: return "input and output";
    default: return "no direction";
    }
}

void PrintInterfaces(const Options &options)
{
    std::vector<ToolInterface> list = toolInterfaces();
    // Returns before the headings and the report, so a script reads one name per line, and nothing
    // from here when there are no interfaces.
    if (options.namesOnly) {
        for (const ToolInterface &entry : list)
            printf("%s\n", toolShownName(entry.name).c_str());
        return;
    }
    printf("MIDI system: %s\n", options.system);
    printf("Interfaces: %zu\n", list.size());
    for (size_t i = 0; i < list.size(); i++)
        printf("%3zu: \"%s\" (%s)\n", i, toolShownName(list[i].name).c_str(),
               DirectionText(list[i].direction));
    printf("\nEnvironment with the standard maps:\n");
    // The report call gets the number 1, not stdout itself, so text still buffered here could
    // otherwise come out after the report.
    fflush(stdout);
    ruxoPrintEnvironment(reinterpret_cast<FILE *>(1), static_cast<int>(options.level));
}

} // namespace

int main(int argc, char **argv)
{
    toolReserveStandardStreams();
    Options options;
    // Undoes the + 1 of ParseOptions: help gives 1 and exits with 0, while 0 goes on.
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;
    if (!toolUseSystem(kProgram, options.system) || !toolOpen(kProgram, 1, QUEUE_SIZE))
        return 1;
    PrintInterfaces(options);
    // The result is kept so that ruxoClose runs even when the output could not be written.
    bool written = toolFlushOutput(kProgram);
    ruxoClose();
    return written ? 0 : 1;
}
