// tool_common.cpp -- helpers shared by the command-line tools (see tool_common.h).
#include "tool_common.h"

#include <ruxo.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>

#ifndef RUXO_TOOLS_VERSION
#define RUXO_TOOLS_VERSION "unknown"
#endif

volatile sig_atomic_t gToolStop = 0;

namespace {

const char *gSystem = "virtual";   // as chosen by toolUseSystem

void OnStopSignal(int)
{
    gToolStop = 1;
}

bool AddConnectionMaps(unsigned short connection)
{
    for (unsigned short chan = 0; chan < 16; chan++) {
        unsigned short lChan = static_cast<unsigned short>(connection * 16 + chan);
        if (ruxoAddChanmapMapping(lChan, connection, chan) != ruxoNoErr)
            return false;
    }
    return ruxoAddRoutemapMapping(connection, connection) == ruxoNoErr;
}

} // namespace

void toolCatchSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: a sleep returns when the signal comes
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool toolKnownSystem(const char *program, const char *system)
{
    if (strcmp(system, "virtual") == 0 || strcmp(system, "jack") == 0)
        return true;
    toolError(program, "unknown MIDI system '%s' (virtual or jack)", system);
    return false;
}

bool toolUseSystem(const char *program, const char *system)
{
    if (ruxoUseMIDISystem(system) != ruxoNoErr) {
        toolError(program, "the MIDI system '%s' is not available", system);
        return false;
    }
    gSystem = system;
    return true;
}

bool toolOpen(const char *program, unsigned short connections, unsigned int queueSize)
{
    int result = ruxoOpen(program, static_cast<unsigned short>(16 * connections), connections,
                          connections, 17u * connections, queueSize);
    if (result != ruxoNoErr) {
        toolError(program, "cannot open the library on the %s MIDI system: %s%s", gSystem,
                  ruxoGetErrorString(result),
                  strcmp(gSystem, "jack") == 0 ? " (is a JACK server running?)" : "");
        return false;
    }
    bool mapped = true;
    if (connections == 1) {
        mapped = ruxoStandardMaps() == ruxoNoErr;
    } else {
        for (unsigned short k = 0; k < connections && mapped; k++)
            mapped = AddConnectionMaps(k);
    }
    if (!mapped) {
        toolError(program, "cannot install the channel maps");
        ruxoClose();
        return false;
    }
    return true;
}

std::vector<ToolInterface> toolInterfaces(void)
{
    ruxoEnvInfo requests[2] = {{ruxoInfoNrOfInterfaces, 0, 0}, {ruxoInfoInterfaceList, 0, 0}};
    std::vector<ToolInterface> list;
    if (ruxoGetEnvironmentInfo(requests, 2) != ruxoNoErr || requests[0].result != ruxoNoErr ||
        requests[1].result != ruxoNoErr || requests[1].value == 0)
        return list;
    auto records = reinterpret_cast<const ruxoInterfaceRecord *const *>(requests[1].value);
    for (intptr_t i = 0; i < requests[0].value; i++) {
        const ruxoInterfaceRecord *record = records[i];
        list.push_back({std::string(record->name, strnlen(record->name, sizeof record->name)),
                        record->direction});
    }
    return list;
}

bool toolChooseInterface(const char *program, const char *wanted, int direction,
                         std::string &name)
{
    std::vector<ToolInterface> list = toolInterfaces();
    if (list.empty()) {
        toolError(program, "the MIDI system has no interfaces");
        return false;
    }
    for (const ToolInterface &entry : list) {
        bool fits = wanted ? entry.name == wanted : (entry.direction & direction) == direction;
        if (fits) {
            name = entry.name;
            return true;
        }
    }
    if (wanted)
        toolError(program, "no interface named \"%s\" (ruxo-list shows them)", wanted);
    else
        toolError(program, "no interface for %s", direction == 1 ? "input"
                                                  : direction == 2 ? "output"
                                                                   : "input and output");
    return false;
}

bool toolParseNumber(const char *text, double max, bool fraction, double &value)
{
    if (!text || !*text || *text == '-' || *text == '+' || isspace(static_cast<unsigned char>(*text)))
        return false;
    char *end = nullptr;
    errno = 0;
    double parsed = fraction ? strtod(text, &end) : static_cast<double>(strtoull(text, &end, 10));
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed > max)
        return false;
    value = parsed;
    return true;
}

void toolPrintVersion(const char *program)
{
    unsigned int version = ruxoVersion();
    printf("%s %s (libruxo %u.%u.%u)\n", program, RUXO_TOOLS_VERSION, version >> 24,
           (version >> 16) & 0xFF, (version >> 8) & 0xFF);
}

void toolError(const char *program, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    va_end(args);
}

bool toolNoOperands(const char *program, int argc, char **argv)
{
    if (optind >= argc)
        return true;
    toolError(program, "unexpected argument '%s'", argv[optind]);
    return false;
}

int toolUsageHint(const char *program)
{
    fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return 2;
}

void toolSleepMs(unsigned int ms)
{
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}
