// tool_common.cpp -- helpers shared by the command-line tools (see tool_common.h).
#include "tool_common.h"

#include <ruxo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <string>
#include <unistd.h>

#ifndef RUXO_TOOLS_VERSION
#define RUXO_TOOLS_VERSION "unknown"
#endif

volatile sig_atomic_t gToolStop = 0;

namespace {

const char *gSystem = "virtual";   // as chosen by toolUseSystem

// The progress line on the standard output stream, empty while none is
// shown. Diagnostics of the library's threads and of the tool wipe it, write
// their line to the standard error stream and draw it again, all under
// gTerminalLock, so that no line runs into it.
std::mutex gTerminalLock;
std::string gProgressLine;

void WipeProgress()
{
    if (!gProgressLine.empty()) {
        fputs("\r\033[K", stdout);
        fflush(stdout);
    }
}

void DrawProgress()
{
    if (!gProgressLine.empty()) {
        fputs(gProgressLine.c_str(), stdout);
        fflush(stdout);
    }
}

void WriteDiagnostic(const char *text)
{
    std::lock_guard<std::mutex> hold(gTerminalLock);
    WipeProgress();
    fputs(text, stderr);
    fflush(stderr);
    DrawProgress();
}

void LibraryDiagnostic(int, const char *text, void *) { WriteDiagnostic(text); }

void OnStopSignal(int signal)
{
    gToolStop = signal;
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
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
        sigaction(signal, &action, nullptr);
    // A write past a file-size limit fails with EFBIG, as one on a full disk
    // fails, instead of killing the tool with the take unsaved.
    signal(SIGXFSZ, SIG_IGN);
}

void toolReserveStandardStreams(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            (void)open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);   // takes number fd
}

bool toolFlushOutput(const char *program)
{
    // A write that failed before (while a long report filled the buffer)
    // leaves the error flag; errno still holds its reason.
    if ((fflush(stdout) != EOF && !ferror(stdout)) || gToolStop)
        return true;
    toolError(program, "standard output: %s", strerror(errno));
    return false;
}

const char *toolDefaultSystem(void)
{
    const char *system = getenv("RUXO_MIDI_SYSTEM");
    return system && *system ? system : "virtual";
}

void toolTakeLibraryDiagnostics(void)
{
    ruxoSetDiagnosticHandler(LibraryDiagnostic, nullptr);
}

void toolShowProgress(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(gTerminalLock);
    gProgressLine = text;
    fputs("\r\033[K", stdout);
    DrawProgress();
}

void toolClearProgress(void)
{
    std::lock_guard<std::mutex> hold(gTerminalLock);
    WipeProgress();
    gProgressLine.clear();
}

std::string toolShownName(const std::string &name)
{
    std::string shown;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

static bool IsKnownSystem(const char *system)
{
    return strcmp(system, "virtual") == 0 || strcmp(system, "jack") == 0;
}

bool toolKnownSystem(const char *program, const char *system)
{
    if (IsKnownSystem(system))
        return true;
    toolError(program, "unknown MIDI system '%s' (virtual or jack)", system);
    return false;
}

bool toolUseSystem(const char *program, const char *system)
{
    // --system was checked as it was parsed: an unknown name is the default's.
    if (!IsKnownSystem(system)) {
        toolError(program, "RUXO_MIDI_SYSTEM names an unknown MIDI system '%s' (virtual or jack)",
                  system);
        return false;
    }
    if (ruxoUseMIDISystem(system) != ruxoNoErr) {
        toolError(program, "the MIDI system '%s' is not available", system);
        return false;
    }
    gSystem = system;
    return true;
}

bool toolOpen(const char *program, unsigned short connections, unsigned int queueSize)
{
    toolTakeLibraryDiagnostics();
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

static bool Serves(const ToolInterface &entry, int direction)
{
    return (entry.direction & direction) == direction;
}

static bool HoldsIgnoringCase(const std::string &name, const char *part)
{
    auto same = [](char a, char b) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    };
    const char *end = part + strlen(part);
    return std::search(name.begin(), name.end(), part, end, same) != name.end();
}

// The interfaces that serve direction and whose names hold part.
static std::vector<std::string> NamesHolding(const std::vector<ToolInterface> &list,
                                             const char *part, int direction)
{
    std::vector<std::string> names;
    for (const ToolInterface &entry : list)
        if (Serves(entry, direction) && HoldsIgnoringCase(entry.name, part))
            names.push_back(entry.name);
    return names;
}

static std::string QuotedList(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "\"" : ", \"") + toolShownName(name) + "\"";
    return text;
}

static bool ChooseNamed(const char *program, const std::vector<ToolInterface> &list,
                        const char *wanted, int direction, std::string &name)
{
    for (const ToolInterface &entry : list) {
        if (entry.name == wanted) {
            name = entry.name;
            return true;
        }
    }
    std::vector<std::string> candidates = NamesHolding(list, wanted, direction);
    if (candidates.size() == 1) {
        name = candidates[0];
        return true;
    }
    if (candidates.empty())
        toolError(program, "no interface named \"%s\" (ruxo-list shows them)", wanted);
    else
        toolError(program, "\"%s\" is part of %zu interface names: %s (give more of the name)",
                  wanted, candidates.size(), QuotedList(candidates).c_str());
    return false;
}

bool toolChooseInterface(const char *program, const char *wanted, int direction,
                         std::string &name)
{
    std::vector<ToolInterface> list = toolInterfaces();
    if (list.empty()) {
        toolError(program, "the MIDI system has no interfaces");
        return false;
    }
    if (wanted)
        return ChooseNamed(program, list, wanted, direction, name);
    for (const ToolInterface &entry : list) {
        if (Serves(entry, direction)) {
            name = entry.name;
            return true;
        }
    }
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
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string message(length > 0 ? size_t(length) : 0, '\0');
    vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);
    va_end(args);
    WriteDiagnostic((std::string(program) + ": " + message + "\n").c_str());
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

bool toolOpenListening(const char *program, const ToolListenOptions &options,
                       std::vector<std::string> &names)
{
    size_t sources = options.from.empty() ? 1 : options.from.size();
    if (!toolUseSystem(program, options.system) ||
        !toolOpen(program, static_cast<unsigned short>(sources), 0))
        return false;
    names.assign(sources, std::string());
    if (options.port) {
        if (toolPublish(program, options.port, 1, names[0]))
            return true;
        ruxoClose();
        return false;
    }
    for (size_t k = 0; k < sources; k++) {
        if (!toolChooseInterface(program, options.from.empty() ? nullptr : options.from[k], 1,
                                 names[k])) {
            ruxoClose();
            return false;
        }
    }
    for (size_t k = 0; k < sources; k++) {
        int result = ruxoConnect(static_cast<unsigned short>(k), names[k].c_str(), 1);
        if (result != ruxoNoErr) {
            toolError(program, "cannot listen to \"%s\": %s",
                      toolShownName(names[k]).c_str(),
                      ruxoGetErrorString(result));
            ruxoClose();
            return false;
        }
    }
    return true;
}

bool toolPublish(const char *program, const char *port, int direction, std::string &fullName)
{
    int result = ruxoPublishConnection(0, direction, port);
    if (result != ruxoNoErr) {
        toolError(program, "cannot publish port \"%s\": %s", port, ruxoGetErrorString(result));
        return false;
    }
    // The table takes in a port that the MIDI system lists (the virtual one).
    (void)ruxoUpdateSystemInfo();
    ruxoEnvInfo request = {direction == 1 ? ruxoInfoPublishedInputs : ruxoInfoPublishedOutputs, 0,
                           0};
    ruxoGetEnvironmentInfo(&request, 1);
    fullName = reinterpret_cast<const ruxoInterfaceRecord *const *>(request.value)[0]->name;
    return true;
}

bool toolPortOption(const char *program, const char *arg, const char *&port)
{
    if (!*arg) {
        toolError(program, "invalid value '' for --port");
        return false;
    }
    port = arg;
    return true;
}

static bool Listed(const std::vector<ToolInterface> &list, const std::string &name)
{
    for (const ToolInterface &entry : list)
        if (entry.name == name)
            return true;
    return false;
}

// True when connection k listens at a port of the tool's own (--port).
static bool PublishedInput(size_t k)
{
    ruxoEnvInfo request = {ruxoInfoPublishedInputs, 0, 0};
    if (ruxoGetEnvironmentInfo(&request, 1) != ruxoNoErr)
        return false;
    return reinterpret_cast<const ruxoInterfaceRecord *const *>(request.value)[k] != nullptr;
}

ToolSources toolSourcesOf(const std::vector<std::string> &names)
{
    return ToolSources{names, std::vector<bool>(names.size(), true), toolInterfaces()};
}

// The connection that listens to name, or the number of sources when none.
static size_t SourceIndex(const ToolSources &sources, const std::string &name)
{
    size_t k = 0;
    while (k < sources.names.size() && sources.names[k] != name)
        k++;
    return k;
}

static void AddChange(std::vector<ToolSourceChange> &changes, const ToolSources &sources,
                      ToolSourceChange::Kind kind, const std::string &name)
{
    size_t k = SourceIndex(sources, name);
    changes.push_back({kind, name, k, k < sources.names.size()});
}

std::vector<ToolSourceChange> toolFollowSources(ToolSources &sources)
{
    std::vector<ToolSourceChange> changes;
    std::vector<ToolInterface> now = toolInterfaces();
    for (const ToolInterface &entry : sources.known)
        if (!Listed(now, entry.name))
            AddChange(changes, sources, ToolSourceChange::kVanished, entry.name);
    for (const ToolInterface &entry : now)
        if (!Listed(sources.known, entry.name))
            AddChange(changes, sources, ToolSourceChange::kAppeared, entry.name);
    for (size_t k = 0; k < sources.names.size(); k++) {
        const std::string &name = sources.names[k];
        if (PublishedInput(k))
            continue;   // the tool's own port: it stays, and others wire to it
        if (!Listed(now, name)) {
            sources.attached[k] = false;
        } else if (!sources.attached[k]) {
            sources.attached[k] =
                ruxoConnect(static_cast<unsigned short>(k), name.c_str(), 1) == ruxoNoErr;
            AddChange(changes, sources,
                      sources.attached[k] ? ToolSourceChange::kBack : ToolSourceChange::kBackFailed,
                      name);
        }
    }
    sources.known = now;
    return changes;
}

const std::string *toolSourceOf(const ToolSources &sources, unsigned short address,
                                unsigned char status)
{
    size_t k = status < 0xF0 ? address / 16u : address;
    return k < sources.names.size() ? &sources.names[k] : nullptr;
}

int toolWait(const char *program, int ms, bool &changed)
{
    changed = false;
    for (;;) {
        int result = ruxoWaitForInput(ms);
        if (result == 1 || result == 0)
            return result;
        if (result != ruxoEnvChanged) {
            toolError(program, "waiting for input failed: %s", ruxoGetErrorString(result));
            return -1;
        }
        int update = ruxoUpdateSystemInfo();
        if (update != ruxoNoErr && update != ruxoEnvChanged && update != ruxoNoInterfaces) {
            toolError(program, "cannot read the interfaces: %s", ruxoGetErrorString(update));
            return -1;
        }
        changed = true;
        ms = 0;   // the change is reported now; input may wait as well
    }
}

int toolReadMessages(const char *program, const char *goingOn)
{
    int count = ruxoReadMessages_3c();
    if (count >= 0)
        return count;
    count = ruxoReadMessages_3c();
    if (count < 0) {
        toolError(program, "reading input failed");
        return -1;
    }
    toolError(program, "reading input failed: what that read held is lost; %s", goingOn);
    return count;
}

int toolWaitMs(long long untilA, long long untilB)
{
    long long wait = -1;
    for (long long until : {untilA, untilB})
        if (until >= 0 && (wait < 0 || until < wait))
            wait = until;
    return wait > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wait);
}

bool toolParseOption(const char *program, const char *option, const char *text, double min,
                     double max, bool fraction, double &value)
{
    if (toolParseNumber(text, max, fraction, value) && value >= min)
        return true;
    toolError(program, "invalid value '%s' for %s", text, option);
    return false;
}

static std::vector<struct option> ListenLongOptions(std::vector<struct option> more)
{
    std::vector<struct option> table = {
        {"system", required_argument, nullptr, 's'},
        {"from", required_argument, nullptr, 'f'},
        {"port", required_argument, nullptr, 'p'},
        {"count", required_argument, nullptr, 'c'},
        {"seconds", required_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    table.insert(table.end(), more.begin(), more.end());
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

static bool AddSource(const char *program, std::vector<const char *> &from, const char *name)
{
    const size_t kMaxSources = 64;
    for (const char *known : from) {
        if (strcmp(known, name) == 0) {
            toolError(program, "interface \"%s\" given twice", name);
            return false;
        }
    }
    if (from.size() == kMaxSources) {
        toolError(program, "at most %zu interfaces", kMaxSources);
        return false;
    }
    from.push_back(name);
    return true;
}

// 1 taken, 0 after a message about its value, -1 when c is none of them.
static int ListenOption(const char *program, int c, const char *arg, ToolListenOptions &options)
{
    switch (c) {
    case 's':
        options.system = arg;
        return toolKnownSystem(program, arg);
    case 'f': return AddSource(program, options.from, arg);
    case 'p': return toolPortOption(program, arg, options.port);
    case 'c': return toolParseOption(program, "--count", arg, 0, 1e12, false, options.count);
    case 'S': return toolParseOption(program, "--seconds", arg, 0, 4e6, true, options.seconds);
    default: return -1;
    }
}

int toolParseListenOptions(const char *program, int argc, char **argv, const char *moreLetters,
                           std::vector<struct option> more, ToolListenOptions &options,
                           const std::function<bool(int, const char *)> &other,
                           void (*usage)(FILE *))
{
    std::vector<struct option> table = ListenLongOptions(std::move(more));
    std::string letters = std::string("s:f:p:c:S:hV") + moreLetters;
    bool ok = true;
    int c;
    while (ok && (c = getopt_long(argc, argv, letters.c_str(), table.data(), nullptr)) != -1) {
        int listen = ListenOption(program, c, optarg, options);
        if (listen >= 0)
            ok = listen == 1;
        else if (c == 'h')
            return usage(stdout), 1;
        else if (c == 'V')
            return toolPrintVersion(program), 1;
        else
            ok = c != '?' && c != ':' && other(c, optarg);
    }
    if (ok && options.port && !options.from.empty()) {
        toolError(program, "--port and --from do not go together");
        ok = false;
    }
    return ok ? 0 : toolUsageHint(program) + 1;
}
