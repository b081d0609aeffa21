// ruxo-play -- plays a Standard MIDI File through libruxo.
//
// The channels of all tracks go to the logical channels of the same number,
// which the standard maps send to route 0 and connection 0; connection 0 is
// attached to the chosen interface. Events are written a little ahead of
// their time and sent by the library's scheduler. On the virtual MIDI system
// the interface loops its output back to its input, and every message that
// arrives there is printed with its timing error (arrival minus due time).
#include "smf.h"
#include "tool_common.h"

#include <ruxo.h>

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace {

const char *const kProgram = "ruxo-play";

constexpr unsigned int QUEUE_SIZE = 4096;
constexpr unsigned int LEAD_IN_MS = 200;      // from the start of play to the first event
constexpr unsigned int AHEAD_MS = 250;        // how far ahead of its time an event is written
constexpr unsigned int TAIL_MS = 100;         // wait after the last event for late arrivals
constexpr unsigned int TICK_MS = 2;           // loop pause
constexpr unsigned int PROGRESS_MS = 100;     // progress line refresh
constexpr unsigned int SYSEX_DUMP_LINES = 4;
// Events written and not yet read back, at most: the library's input ring
// keeps 1024 entries of one read, so no more may be waiting at once.
constexpr size_t IN_FLIGHT_LIMIT = 1024;
// An event not back this long after it was due or written is not waited for:
// an interface that does not return what it plays must not stop the play.
constexpr int64_t ARRIVAL_WAIT_MS = 1000;

// One message to send, at ms (rounded) and micros (exact, from ticks and
// tempo) after the start of the file.
struct PlayEvent {
    uint32_t ms;
    uint64_t micros;
    unsigned char status;
    unsigned char data1;
    unsigned char data2;
    const unsigned char *sysex;   // F0 ... for system exclusive, else null
    uint32_t length;              // sysex bytes
};

struct Options {
    const char *system = toolDefaultSystem();
    const char *to = nullptr;
    const char *port = nullptr;   // a port of its own to play from, instead of --to
    int arrivals = -1;            // -1: on for the virtual system only
    const char *file = nullptr;
};

// The bytes of an escape event, split into messages one at a time as they
// are played: an escape may hold millions.
struct EscapeBytes {
    SmfMessageCursor messages;             // bytes null: no escape being split
    uint32_t ms = 0;
    uint64_t micros = 0;
};

// An event written while arrivals are shown, and the play position by which
// it should have come back.
struct SentEvent {
    PlayEvent event;
    int64_t backBy;
};

struct ArrivalStats {
    size_t arrived = 0;
    size_t good = 0;              // arrived as sent
    size_t mismatched = 0;
    long long errorSum = 0;
    int errorMin = 0;
    int errorMax = 0;
};

// The events are read from the file as they are played, not stored: a large
// file costs little more than its bytes.
struct Player {
    const SmfFile *file = nullptr;
    SmfCursor cursor;
    EscapeBytes escape;
    std::optional<PlayEvent> upcoming;   // read from the file, not yet written
    std::deque<SentEvent> inFlight;   // written, not yet arrived (with arrivals shown)
    size_t skipped = 0;           // escape bytes that are no complete message
    size_t total = 0;             // events to send
    size_t written = 0;           // events handed to the library, written or not
    size_t sent = 0;              // events written
    uint32_t start = 0;           // library time of the file's time 0
    uint64_t startUs = 0;         // the same in library microseconds
    uint32_t clock = 0;           // the library time last read
    int64_t position = 0;         // ms since the file's time 0 at that reading: a file
                                  // may last longer than library times can be compared
    uint32_t lengthMs = 0;
    bool arrivals = false;
    bool failed = false;          // a write or read failed: the MIDI system stopped working
    bool progress = false;
    uint32_t lastProgress = 0;
    ArrivalStats stats;
};

void PrintUsage(FILE *out)
{
    fprintf(out,
            "usage: %s [OPTION]... FILE.mid\n"
            "Play a Standard MIDI File (format 0 or 1) through libruxo.\n"
            "\n"
            "  -s, --system NAME     MIDI system: virtual or jack (default: the value of\n"
            "                        RUXO_MIDI_SYSTEM, else virtual)\n"
            "  -t, --to INTERFACE    interface to play to (default: the first one)\n"
            "  -p, --port NAME       instead of --to: play from a port of its own, NAME,\n"
            "                        that others wire to (a patchbay; no arrivals)\n"
            "  -a, --show-arrivals   print what arrives back at the interface, with its\n"
            "                        timing error (default on the virtual system, whose\n"
            "                        interfaces loop their output back to their input)\n"
            "  -n, --no-arrivals     do not print arrivals\n"
            "  -h, --help            show this help and exit\n"
            "  -V, --version         show the version and exit\n"
            "\n"
            "Channel n of every track plays on logical channel n (standard maps: route 0,\n"
            "connection 0). INTERFACE may be a part of a name that no other name holds.\n"
            "A progress line is shown on a terminal. Ctrl-C, SIGHUP, SIGTERM and SIGPIPE\n"
            "(its output closed) silence all notes and stop. Exit status: 0 played,\n"
            "1 error, 2 usage error, 128 + the signal's number when stopped by one (130\n"
            "for Ctrl-C).\n",
            kProgram);
}

// A published port plays to whoever is wired to it: nothing comes back to
// show as arrivals, and there is no interface to name.
bool CheckPort(Options &options)
{
    if (!options.port)
        return true;
    if (options.to || options.arrivals == 1) {
        toolError(kProgram, "--port does not go with %s", options.to ? "--to" : "--show-arrivals");
        return false;
    }
    options.arrivals = 0;
    return true;
}

// 0: go on; otherwise the exit status + 1 (help and version exit 0, errors 2).
int ParseOptions(int argc, char **argv, Options &options)
{
    static const struct option kLong[] = {
        {"system", required_argument, nullptr, 's'},
        {"to", required_argument, nullptr, 't'},
        {"port", required_argument, nullptr, 'p'},
        {"show-arrivals", no_argument, nullptr, 'a'},
        {"no-arrivals", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "s:t:p:anhV", kLong, nullptr)) != -1) {
        switch (c) {
        case 's':
            options.system = optarg;
            if (!toolKnownSystem(kProgram, optarg))
                return toolUsageHint(kProgram) + 1;
            break;
        case 't': options.to = optarg; break;
        case 'p':
            if (!toolPortOption(kProgram, optarg, options.port))
                return toolUsageHint(kProgram) + 1;
            break;
        case 'a': options.arrivals = 1; break;
        case 'n': options.arrivals = 0; break;
        case 'h': PrintUsage(stdout); return 1;
        case 'V': toolPrintVersion(kProgram); return 1;
        default: return toolUsageHint(kProgram) + 1;
        }
    }
    if (optind != argc - 1) {
        toolError(kProgram, optind == argc ? "no file given" : "only one file at a time");
        return toolUsageHint(kProgram) + 1;
    }
    options.file = argv[optind];
    return CheckPort(options) ? 0 : toolUsageHint(kProgram) + 1;
}

uint32_t MicrosToMs(uint64_t micros)
{
    return static_cast<uint32_t>((micros + 500) / 1000);
}

// The message at message inside an escape's bytes.
PlayEvent EscapeMessage(const EscapeBytes &escape, const SmfMessage &message)
{
    const unsigned char *m = escape.messages.bytes + message.offset;
    if (m[0] == 0xF0)
        return {escape.ms, escape.micros, 0xF0, 0, 0, m, message.length};
    return {escape.ms, escape.micros, m[0],
            message.length > 1 ? m[1] : static_cast<unsigned char>(0),
            message.length > 2 ? m[2] : static_cast<unsigned char>(0), nullptr, 0};
}

// The next message to send, in file order: a channel message or sysex of the
// file, or the next complete message inside an escape event (meta events
// send none). False after the last. Escape bytes that are no complete
// message are added to skipped.
bool NextPlayEvent(const SmfFile &file, SmfCursor &cursor, EscapeBytes &escape,
                   PlayEvent &next, size_t &skipped)
{
    for (;;) {
        SmfMessage message;
        if (escape.messages.bytes && smfNextMessage(escape.messages, message, skipped)) {
            next = EscapeMessage(escape, message);
            return true;
        }
        escape = EscapeBytes{};
        SmfEvent event;
        if (!smfNext(file, cursor, event))
            return false;
        uint32_t ms = MicrosToMs(event.micros);
        const unsigned char *data = smfEventData(file, event);
        if (event.kind == kSmfChannel) {
            next = {ms, event.micros, event.status, event.data1, event.data2, nullptr, 0};
            return true;
        }
        if (event.kind == kSmfSysex) {
            next = {ms, event.micros, 0xF0, 0, 0, data, event.length};
            return true;
        }
        if (event.kind == kSmfEscape) {
            smfStartMessages(data, event.length, escape.messages);
            escape.ms = ms;
            escape.micros = event.micros;
        }
    }
}

// Counts the events to send, with a message for escape bytes that are not
// complete MIDI messages.
size_t CountPlayEvents(const SmfFile &file, const char *path)
{
    SmfCursor cursor;
    smfStart(file, cursor);
    EscapeBytes escape;
    PlayEvent event;
    size_t count = 0, skipped = 0;
    while (NextPlayEvent(file, cursor, escape, event, skipped))
        count++;
    if (skipped)
        fprintf(stderr, "%s: %s: %zu bytes of escape events are not complete MIDI messages "
                "and are not sent\n", kProgram, path, skipped);
    return count;
}

// The next event to write, read from the file when needed; null at the end.
const PlayEvent *UpcomingEvent(Player &player)
{
    PlayEvent next;
    if (!player.upcoming &&
        NextPlayEvent(*player.file, player.cursor, player.escape, next, player.skipped))
        player.upcoming = next;
    return player.upcoming ? &*player.upcoming : nullptr;
}

int WriteEvent(const PlayEvent &event, uint64_t timeUs)
{
    if (event.sysex)
        return ruxoWriteSysexUs(0, static_cast<int>(event.length), event.sysex, timeUs, nullptr);
    unsigned short address = event.status < 0xF0 ? (event.status & 0x0F) : 0;
    return ruxoWriteMessageUs_3c(address, event.status, event.data1, event.data2, timeUs);
}

// Signed difference a - b of two library times.
int32_t TimeDiff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

void ClearProgress(Player &player)
{
    if (player.progress)
        toolClearProgress();
}

void FormatClock(char *text, size_t size, uint32_t ms)
{
    snprintf(text, size, "%u:%02u.%03u", ms / 60000, ms / 1000 % 60, ms % 1000);
}

void ShowProgress(Player &player, uint32_t now, bool force)
{
    if (!player.progress || (!force && TimeDiff(now, player.lastProgress) < int32_t(PROGRESS_MS)))
        return;
    player.lastProgress = now;
    int64_t position = std::clamp<int64_t>(player.position, 0, player.lengthMs);
    char at[32], length[32];
    FormatClock(at, sizeof at, static_cast<uint32_t>(position));
    FormatClock(length, sizeof length, player.lengthMs);
    toolShowProgress("%s / %s  events sent: %zu of %zu", at, length, player.sent, player.total);
}

bool SameMessage(const PlayEvent &sent, unsigned char status, unsigned char data1,
                 unsigned char data2, const void *sysex, int length)
{
    if (sent.sysex)
        return status == 0xF0 && sysex && static_cast<uint32_t>(length) == sent.length &&
               memcmp(sysex, sent.sysex, sent.length) == 0;
    int count = smfMessageLength(sent.status);
    return status == sent.status && (count < 2 || data1 == sent.data1) &&
           (count < 3 || data2 == sent.data2);
}

void ShowArrival(Player &player, unsigned int index)
{
    unsigned short address;
    unsigned char status, data1, data2;
    unsigned int time;
    if (ruxoInputMessage_3c(index, &address, &status, &data1, &data2, &time) != ruxoNoErr)
        return;
    void *sysex = nullptr;
    int length = 0;
    if (status == 0xF0)
        ruxoInputSysex(index, &sysex, &length);

    ArrivalStats &stats = player.stats;
    stats.arrived++;
    bool expected = !player.inFlight.empty();
    PlayEvent sent = expected ? player.inFlight.front().event : PlayEvent{};
    if (expected)
        player.inFlight.pop_front();
    bool same = expected && SameMessage(sent, status, data1, data2, sysex, length);
    int error = expected ? TimeDiff(time, player.start + sent.ms) : 0;
    if (same) {
        stats.errorMin = stats.good == 0 ? error : std::min(stats.errorMin, error);
        stats.errorMax = stats.good == 0 ? error : std::max(stats.errorMax, error);
        stats.errorSum += error;
        stats.good++;
    } else {
        stats.mismatched++;
    }

    char line[64];
    ruxoPrintMessage_3c(nullptr, line, address, status, data1, data2, time);
    line[strcspn(line, "\n")] = '\0';
    ClearProgress(player);
    if (same)
        printf("%s %+5d ms\n", line, error);
    else
        printf("%s   (not what was sent)\n", line);
    if (sysex)
        ruxoPrintSysexData(reinterpret_cast<FILE *>(1), nullptr, SYSEX_DUMP_LINES, sysex,
                           static_cast<unsigned int>(length));
}

// Shows what arrived; a read without input connected still tells whether
// the MIDI system works.
void CollectArrivals(Player &player)
{
    int count = ruxoReadMessages_3c();
    if (count < 0)
        player.failed = true;
    if (!player.arrivals)
        return;
    for (int i = 0; i < count; i++)
        ShowArrival(player, static_cast<unsigned int>(i));
    if (count > 0)
        fflush(stdout);
}

// True while as many events are on their way back as one read can keep.
bool InputRingFull(const Player &player)
{
    return player.arrivals && player.inFlight.size() >= IN_FLIGHT_LIMIT &&
           player.position - player.inFlight.front().backBy < ARRIVAL_WAIT_MS;
}

// Writes the events due within AHEAD_MS; while arrivals are shown, no more
// than the input ring holds are on their way back at once.
void WriteDueEvents(Player &player)
{
    while (const PlayEvent *event = UpcomingEvent(player)) {
        if (int64_t(event->ms) - player.position > int64_t(AHEAD_MS) || InputRingFull(player))
            break;
        if (WriteEvent(*event, player.startUs + event->micros) == ruxoNoErr) {
            player.sent++;
            if (player.arrivals)
                player.inFlight.push_back({*event, std::max<int64_t>(event->ms, player.position)});
        } else if (ruxoReadMessages_3c() < 0) {
            player.failed = true;   // nothing more can be written
        }
        player.written++;
        player.upcoming.reset();
        if (player.failed)
            return;
    }
}

// Reads the library clock and moves the play position on by the time passed.
uint32_t AdvanceClock(Player &player)
{
    uint32_t now = ruxoGetTime();
    player.position += TimeDiff(now, player.clock);
    player.clock = now;
    return now;
}

// Plays until the end, a signal or a failure of the MIDI system; true when
// it ran to the end.
bool Play(Player &player)
{
    const uint64_t nowUs = ruxoGetTimeUs();
    player.clock = static_cast<uint32_t>(nowUs / 1000);
    player.start = player.clock + LEAD_IN_MS;
    player.startUs = (nowUs / 1000 + LEAD_IN_MS) * 1000;
    player.position = -int64_t(LEAD_IN_MS);
    const int64_t end = int64_t(player.lengthMs) + TAIL_MS;
    for (;;) {
        if (gToolStop)
            return false;
        uint32_t now = AdvanceClock(player);
        WriteDueEvents(player);
        CollectArrivals(player);
        if (player.failed)
            return false;
        ShowProgress(player, now, false);
        bool allWritten = player.written == player.total;
        bool allArrived = !player.arrivals || player.stats.arrived >= player.sent;
        if (allWritten && player.position >= end &&
            (allArrived || player.position >= end + 10 * TAIL_MS))
            break;
        toolSleepMs(TICK_MS);
    }
    ShowProgress(player, ruxoGetTime(), true);
    ClearProgress(player);
    return true;
}

// Prints the closing line; returns the exit status.
int Summarize(const Player &player)
{
    printf("%zu events sent", player.sent);
    if (!player.arrivals) {
        printf("\n");
        return player.sent == player.total ? 0 : 1;
    }
    const ArrivalStats &stats = player.stats;
    size_t good = stats.good;
    printf(", %zu arrived as sent", good);
    if (good > 0)
        printf(", timing error min %+d ms, mean %+.1f ms, max %+d ms", stats.errorMin,
               static_cast<double>(stats.errorSum) / static_cast<double>(good), stats.errorMax);
    printf("\n");
    if (player.sent != player.total)
        toolError(kProgram, "%zu of %zu events could not be written",
                  player.total - player.sent, player.total);
    if (good != player.sent || stats.arrived != player.sent) {
        toolError(kProgram, "%zu events sent, %zu arrived, %zu of them not as sent",
                  player.sent, stats.arrived, stats.mismatched);
        return 1;
    }
    return player.sent == player.total ? 0 : 1;
}

void DescribeFile(const Options &options, const SmfFile &file, const Player &player,
                  const std::string &interface)
{
    char length[32];
    FormatClock(length, sizeof length, player.lengthMs);
    printf("%s: format %d, %d track%s, %zu events to send, length %s\n", options.file,
           file.format, file.tracks, file.tracks == 1 ? "" : "s", player.total, length);
    printf("playing to \"%s\" (%s MIDI system)%s\n", toolShownName(interface).c_str(),
           options.system,
           player.arrivals ? "; arrivals at its input, time in ms, then arrival minus due time:"
                           : "");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    toolReserveStandardStreams();
    Options options;
    if (int status = ParseOptions(argc, argv, options))
        return status - 1;

    SmfFile file;
    std::string error;
    if (!smfRead(options.file, file, error)) {
        toolError(kProgram, "%s", error.c_str());
        return 1;
    }
    Player player;
    player.file = &file;
    player.total = CountPlayEvents(file, options.file);
    smfStart(file, player.cursor);
    player.lengthMs = MicrosToMs(file.lengthMicros);
    player.arrivals = options.arrivals < 0 ? strcmp(options.system, "virtual") == 0
                                           : options.arrivals == 1;
    player.progress = isatty(STDOUT_FILENO);

    if (!toolUseSystem(kProgram, options.system) || !toolOpen(kProgram, 1, QUEUE_SIZE))
        return 1;
    int direction = player.arrivals ? 3 : 2;
    std::string interface;
    if (options.port && !toolPublish(kProgram, options.port, 2, interface)) {
        ruxoClose();
        return 1;
    }
    if (!options.port && !toolChooseInterface(kProgram, options.to, direction, interface)) {
        ruxoClose();
        return 1;
    }
    int result = options.port ? ruxoNoErr : ruxoConnect(0, interface.c_str(), direction);
    if (result != ruxoNoErr) {
        toolError(kProgram, "cannot connect to \"%s\": %s", toolShownName(interface).c_str(),
                  ruxoGetErrorString(result));
        ruxoClose();
        return 1;
    }
    toolCatchSignals();
    DescribeFile(options, file, player, interface);

    if (!Play(player)) {
        // Stopped by a signal (notes silenced first) or by the MIDI system.
        if (!player.failed)
            ruxoHush();
        ruxoClose();
        ClearProgress(player);
        fflush(stdout);
        if (player.failed)
            toolError(kProgram, "the MIDI system stopped working after %zu of %zu events were sent",
                      player.sent, player.total);
        else
            toolError(kProgram, "interrupted after %zu of %zu events; all notes silenced",
                      player.sent, player.total);
        return player.failed ? 1 : 128 + gToolStop;
    }
    CollectArrivals(player);
    ruxoClose();
    return Summarize(player);
}
