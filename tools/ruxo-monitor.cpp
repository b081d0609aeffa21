// ruxo-monitor -- prints every MIDI message that arrives at one or more
// interfaces, one line each, system-exclusive data as a dump.
//
// The k-th --from interface is attached for input to connection k; its MIDI
// channel c arrives on logical channel 16k + c, its system messages on route k.
#include "tool_common.h"

#include <ruxo.h>

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const kProgram = "ruxo-monitor";

constexpr unsigned int POLL_MS = 1;
constexpr size_t MAX_INTERFACES = 64;

struct Options {
    const char *system = "virtual";
    std::vector<const char *> from;
    double count = 0;             // 0: no limit
    double seconds = 0;           // 0: no limit
    double sysexLines = 0;        // 0: the whole dump
};

void PrintUsage(FILE *out)
{
    fprintf(out,
            "usage: %s [OPTION]...\n"
            "Print every MIDI message that arrives, until Ctrl-C.\n"
            "\n"
            "  -s, --system NAME     MIDI system: virtual (default) or jack\n"
            "  -f, --from INTERFACE  interface to listen to (repeatable; default: the first)\n"
            "  -c, --count N         stop after N messages (0: no limit)\n"
            "  -S, --seconds S       stop after S seconds (0: no limit)\n"
            "  -l, --sysex-lines N   show at most N lines of each sysex dump (0: all)\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Each line shows the message type, its address (logical channel 16k + MIDI\n"
            "channel for the k-th interface, route k for system messages), its data and\n"
            "its time of arrival in ms. Exit status: 0 done, 1 error, 2 usage error.\n",
            kProgram);
}

bool ParseLimit(const char *option, const char *text, double max, bool fraction, double &value)
{
    if (toolParseNumber(text, max, fraction, value))
        return true;
    toolError(kProgram, "invalid value '%s' for %s", text, option);
    return false;
}

bool AddSource(Options &options, const char *name)
{
    for (const char *known : options.from) {
        if (strcmp(known, name) == 0) {
            toolError(kProgram, "interface \"%s\" given twice", name);
            return false;
        }
    }
    if (options.from.size() == MAX_INTERFACES) {
        toolError(kProgram, "at most %zu interfaces", MAX_INTERFACES);
        return false;
    }
    options.from.push_back(name);
    return true;
}

// 0: go on; otherwise the exit status + 1.
int ParseOptions(int argc, char **argv, Options &options)
{
    static const struct option kLong[] = {
        {"system", required_argument, nullptr, 's'},
        {"from", required_argument, nullptr, 'f'},
        {"count", required_argument, nullptr, 'c'},
        {"seconds", required_argument, nullptr, 'S'},
        {"sysex-lines", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool ok = true;
    int c;
    while (ok && (c = getopt_long(argc, argv, "s:f:c:S:l:hV", kLong, nullptr)) != -1) {
        switch (c) {
        case 's':
            options.system = optarg;
            ok = toolKnownSystem(kProgram, optarg);
            break;
        case 'f': ok = AddSource(options, optarg); break;
        case 'c': ok = ParseLimit("--count", optarg, 1e12, false, options.count); break;
        case 'S': ok = ParseLimit("--seconds", optarg, 4e6, true, options.seconds); break;
        case 'l': ok = ParseLimit("--sysex-lines", optarg, 1e9, false, options.sysexLines); break;
        case 'h': PrintUsage(stdout); return 1;
        case 'V': toolPrintVersion(kProgram); return 1;
        default: ok = false; break;
        }
    }
    if (ok && toolNoOperands(kProgram, argc, argv))
        return 0;
    return toolUsageHint(kProgram) + 1;
}

bool ConnectSources(const std::vector<std::string> &names)
{
    for (size_t k = 0; k < names.size(); k++) {
        int result = ruxoConnect(static_cast<unsigned short>(k), names[k].c_str(), 1);
        if (result != ruxoNoErr) {
            toolError(kProgram, "cannot listen to \"%s\": %s", names[k].c_str(),
                      ruxoGetErrorString(result));
            return false;
        }
        printf("listening to \"%s\": logical channels %zu-%zu, route %zu\n", names[k].c_str(),
               16 * k, 16 * k + 15, k);
    }
    fflush(stdout);
    return true;
}

void PrintArrival(unsigned int index, unsigned int sysexLines)
{
    unsigned short address;
    unsigned char status, data1, data2;
    unsigned int time;
    if (ruxoInputMessage_3c(index, &address, &status, &data1, &data2, &time) != ruxoNoErr)
        return;
    ruxoPrintMessage_3c(reinterpret_cast<FILE *>(1), nullptr, address, status, data1, data2, time);
    void *data = nullptr;
    int length = 0;
    if (status == 0xF0 && ruxoInputSysex(index, &data, &length) == ruxoNoErr && data)
        ruxoPrintSysexData(reinterpret_cast<FILE *>(1), nullptr, sysexLines, data,
                           static_cast<unsigned int>(length));
}

// Prints until a signal, the count or the time limit; the number printed.
// failed is set when a read fails (the MIDI system stopped working).
unsigned long long Monitor(const Options &options, bool &failed)
{
    unsigned long long printed = 0;
    failed = false;
    unsigned long long limit = static_cast<unsigned long long>(options.count);
    unsigned int start = ruxoGetTime();
    unsigned long long duration = static_cast<unsigned long long>(options.seconds * 1000.0 + 0.5);
    while (!gToolStop) {
        int count = ruxoReadMessages_3c();
        if (count < 0) {
            failed = true;
            break;
        }
        for (int i = 0; i < count && (limit == 0 || printed < limit); i++, printed++)
            PrintArrival(static_cast<unsigned int>(i),
                         static_cast<unsigned int>(options.sysexLines));
        if (count > 0)
            fflush(stdout);
        if (limit && printed >= limit)
            break;
        if (options.seconds > 0 && ruxoGetTime() - start >= duration)
            break;
        toolSleepMs(POLL_MS);
    }
    return printed;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;
    size_t sources = options.from.empty() ? 1 : options.from.size();
    if (!toolUseSystem(kProgram, options.system) ||
        !toolOpen(kProgram, static_cast<unsigned short>(sources), 0))
        return 1;

    std::vector<std::string> names(sources);
    bool ok = true;
    for (size_t k = 0; k < sources && ok; k++)
        ok = toolChooseInterface(kProgram, options.from.empty() ? nullptr : options.from[k], 1,
                                 names[k]);
    if (!ok || !ConnectSources(names)) {
        ruxoClose();
        return 1;
    }
    toolCatchSignals();
    bool failed = false;
    unsigned long long printed = Monitor(options, failed);
    ruxoClose();
    fflush(stdout);
    if (failed) {
        toolError(kProgram, "the MIDI system stopped working after %llu message%s", printed,
                  printed == 1 ? "" : "s");
        return 1;
    }
    fprintf(stderr, "%s: %llu message%s\n", kProgram, printed, printed == 1 ? "" : "s");
    return 0;
}
