// The recorder of ruxo-record and its file writer: files written read back
// with the tools' reader as the same events, and the bundled tune played into
// the virtual loopback comes back as the same events at the times it arrived. Then
// ruxo-record itself, fed input from inside its process (record_feeder.cpp),
// on a terminal, a file and a pipe.
#include "recorder.h"
#include "smf.h"
#include "smf_events.h"
#include "smf_write.h"
#include "tool_run.h"

#include <ruxo.h>
#include <ruxo_vmidi.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes of an event as it would be sent: a short message, sysex F0 ...
// F7, or the raw bytes of an escape.
Bytes SentBytes(const SmfFile &file, const SmfEvent &event)
{
    if (event.kind == kSmfChannel) {
        Bytes bytes = {event.status, event.data1, event.data2};
        bytes.resize(size_t(smfMessageLength(event.status)));
        return bytes;
    }
    const unsigned char *data = smfEventData(file, event);
    return Bytes(data, data + event.length);
}

// Every event but the meta events, in file order.
std::vector<SmfEvent> Playable(const SmfFile &file)
{
    std::vector<SmfEvent> events;
    for (const SmfEvent &event : AllEvents(file))
        if (event.kind != kSmfMeta)
            events.push_back(event);
    return events;
}

SmfFile Parse(const Bytes &bytes)
{
    SmfFile file;
    std::string error;
    EXPECT_TRUE(smfParse(bytes.data(), bytes.size(), file, error)) << error;
    return file;
}

TEST(SmfWrite, WrittenEventsReadBackInBothFormats)
{
    // A note, a sysex, a song position, a clock (an escape in the file) and a
    // delta that needs three bytes.
    std::vector<SmfOutTrack> tracks(2);
    tracks[0].name = "first";
    tracks[0].events = {{0, {0x90, 60, 100}},
                        {10, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                        {100000, {0x80, 60, 64}}};
    tracks[1].name = "second";
    tracks[1].events = {{5, {0xF2, 0x10, 0x20}}, {10, {0xF8}}, {20, {0xC3, 7}}};
    struct Expected {
        uint64_t tick;
        unsigned short track;
        SmfKind kind;
        Bytes bytes;
    };
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        SmfFile file = Parse(smfEncode(format, 480, 500000, tracks));
        EXPECT_EQ(file.format, format);
        EXPECT_EQ(file.tracks, format == 0 ? 1 : 3);
        EXPECT_EQ(file.division, 480);
        unsigned short a = format == 0 ? 0 : 1, b = format == 0 ? 0 : 2;
        std::vector<Expected> expected = {
            {0, a, kSmfChannel, {0x90, 60, 100}},
            {5, b, kSmfEscape, {0xF2, 0x10, 0x20}},
            {10, a, kSmfSysex, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
            {10, b, kSmfEscape, {0xF8}},
            {20, b, kSmfChannel, {0xC3, 7}},
            {100000, a, kSmfChannel, {0x80, 60, 64}},
        };
        std::vector<SmfEvent> events = Playable(file);
        ASSERT_EQ(events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].tick, expected[i].tick);
            EXPECT_EQ(events[i].track, expected[i].track);
            EXPECT_EQ(events[i].kind, expected[i].kind);
            EXPECT_EQ(SentBytes(file, events[i]), expected[i].bytes);
        }
        // 120 bpm at 480 ticks per quarter: 100000 ticks are 104.16666 s.
        EXPECT_EQ(events.back().micros, 104166666u);
    }
}

TEST(SmfWrite, UnwritablePathIsReported)
{
    std::string error;
    EXPECT_FALSE(smfWrite("/nonexistent-dir/x.mid", {1, 2, 3}, error));
    EXPECT_EQ(error, "/nonexistent-dir/x.mid: cannot write: No such file or directory");
}

TEST(Recorder, TicksOfLibraryTimes)
{
    struct Case {
        uint32_t origin, time;
        int division;
        double bpm;
        uint64_t tick;
    } cases[] = {
        {1000, 1000, 480, 120, 0},        {1000, 999, 480, 120, 0},    // before the origin
        {1000, 2000, 480, 120, 960},      {0, 1, 480, 120, 1},         // 0.96 ticks
        {0, 1000, 96, 60, 96},            {0xFFFFFF00u, 0x100, 480, 120, 492},   // across the wrap
    };
    for (const Case &c : cases) {
        Recorder recorder;
        recorderStart(recorder, {"x"}, c.origin, c.division, c.bpm);
        EXPECT_EQ(recorderTick(recorder, c.time), c.tick) << c.origin << " " << c.time;
    }
}

// One play of the bundled tune into the loopback of "Virtual MIDI A" as
// ruxo-play does it (each event at its millisecond, 200 ms after the start),
// recorded as ruxo-record does it.
struct RoundTrip {
    Bytes file;                      // the file the recorder wrote (format 0)
    std::vector<long long> lateness; // ns: each event's delivery after its due moment
};

void PlayAndRecord(const SmfFile &tune, const std::vector<SmfEvent> &sent, RoundTrip &trip)
{
    ASSERT_EQ(vmidiReset(), 0);
    ASSERT_EQ(ruxoOpen("record", 16, 1, 1, 17, 4096), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 3), ruxoNoErr);
    uint32_t start = ruxoGetTime() + 200;
    Recorder recorder;
    recorderStart(recorder, {"Virtual MIDI A"}, start, 480, 120);
    for (const SmfEvent &event : sent) {
        Bytes bytes = SentBytes(tune, event);
        uint32_t due = start + uint32_t((event.micros + 500) / 1000);
        int result = bytes[0] == 0xF0
                         ? ruxoWriteSysex(0, int(bytes.size()), smfEventData(tune, event), due,
                                          nullptr)
                         : ruxoWriteMessage_3c(bytes[0] & 0x0F, bytes[0], event.data1,
                                               event.data2, due);
        ASSERT_EQ(result, ruxoNoErr);
    }
    while (recorder.count < sent.size()) {
        int waiting = ruxoWaitForInput(10000);
        ASSERT_EQ(waiting, 1) << recorder.count << " of " << sent.size() << " arrived";
        recorderTake(recorder, ruxoReadMessages_3c(), 0);
    }
    ruxoClose();
    trip.file = recorderFile(recorder, 0);
    std::vector<vmidiRecord> delivered(sent.size() + 1);
    ASSERT_EQ(vmidiTakeSent("Virtual MIDI A", delivered.data(), int(delivered.size())),
              int(sent.size()));
    for (int i = 0; i < int(sent.size()); i++)
        trip.lateness.push_back((long long)(delivered[size_t(i)].delivered - delivered[size_t(i)].stamp));
}

// The tune, sysex included, comes back as the same events, each recorded
// within 1 ms of the moment it came in: not before its time in the tune, not
// after its delivery (on a loaded machine the library may deliver some
// milliseconds late; that is not the recorder's doing). A delivery as late
// as the scheduler's idle pause (100 ms) would be a fault of the library's.
TEST(Recorder, TunePlayedIntoTheLoopbackComesBackAtTheMomentsItArrived)
{
    SmfFile tune;
    std::string error;
    ASSERT_TRUE(smfRead(RUXO_TUNE_FILE, tune, error)) << error;
    std::vector<SmfEvent> sent = Playable(tune);
    ASSERT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [](const SmfEvent &e) { return e.kind == kSmfSysex; }));
    RoundTrip trip;
    PlayAndRecord(tune, sent, trip);
    if (HasFatalFailure())
        return;

    SmfFile back = Parse(trip.file);
    std::vector<SmfEvent> got = Playable(back);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, sent[i].kind);
        EXPECT_EQ(SentBytes(back, got[i]), SentBytes(tune, sent[i]));
        EXPECT_LT(trip.lateness[i], 100000000ll) << "delivered as late as the idle pause";
        double late = double(got[i].micros) - double(sent[i].micros);
        EXPECT_GE(late, -1000.0);
        EXPECT_LE(late, double(trip.lateness[i]) / 1000.0 + 1000.0);
    }
}

// --- ruxo-record as a program

enum class Output { Terminal, File, Pipe };

const char *OutputName(Output output)
{
    return output == Output::Terminal ? "terminal" : output == Output::File ? "file" : "pipe";
}

std::string TempPath(const std::string &name)
{
    return ToolTempPath("ruxo-record", name);
}

struct RecordRun {
    int status = -1;      // exit status; -1 when it did not exit by itself
    std::string output;   // its standard output (and error) stream, as it came
    std::string errors;   // its standard error stream when kept apart
};

// Where the tool writes (writeEnd, its stdout and stderr) and where its
// output is read as it comes (readEnd; -1 for a file, read at the end).
struct Channel {
    int writeEnd = -1;
    int readEnd = -1;
};

Channel OpenTerminal()
{
    Channel channel;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return channel;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    int slave = grantpt(master) == 0 && unlockpt(master) == 0
                    ? open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)
                    : -1;
    if (slave < 0) {
        close(master);
        return channel;
    }
    // Raw: the bytes the tool writes arrive as they are ("\n" stays "\n").
    termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    channel.writeEnd = slave;
    channel.readEnd = master;
    return channel;
}

Channel OpenChannel(Output output, const std::string &file)
{
    if (output == Output::Terminal)
        return OpenTerminal();
    Channel channel;
    if (output == Output::File) {
        channel.writeEnd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return channel;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
        channel.readEnd = ends[0];
        channel.writeEnd = ends[1];
    }
    return channel;
}

// Reads fd until its writers are gone (a terminal's end gives EIO then), at
// most 60 s.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (int polls = 0; polls < 600; polls++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
        if (n > 0)
            text.append(buffer, size_t(n));
    }
    return text;
}

// Runs ruxo-record-fed with the arguments and the feed in RUXO_FEED, its
// standard output on output, its standard error stream there as well or,
// with errorsApart, in a file of its own.
RecordRun RunRecord(Output output, const std::string &feed, const std::vector<std::string> &arguments,
                    bool errorsApart = false)
{
    RecordRun run;
    const std::string file = TempPath("output.txt"), errors = TempPath("errors.txt");
    Channel channel = OpenChannel(output, file);
    EXPECT_GE(channel.writeEnd, 0) << OutputName(output);
    if (channel.writeEnd < 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, channel.writeEnd, 1);
    if (errorsApart)
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    else
        posix_spawn_file_actions_adddup2(&actions, channel.writeEnd, 2);
    std::vector<std::string> argv{RUXO_RECORD_FED};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args = SpawnList(argv);
    std::vector<std::string> environment{"RUXO_FEED=" + feed};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "RUXO_FEED=", 10) != 0)
            environment.push_back(*e);
    std::vector<char *> env = SpawnList(environment);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, RUXO_RECORD_FED, &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(channel.writeEnd);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return run;
    if (channel.readEnd >= 0) {
        run.output = ReadToEnd(channel.readEnd);
        close(channel.readEnd);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        // Still there after its output ended (or after 60 s): it hangs.
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(100000);
        if (kill(pid, SIGKILL) == 0)
            waitpid(pid, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (output == Output::File) {
        run.output = ReadText(file);
        unlink(file.c_str());
    }
    if (errorsApart) {
        run.errors = ReadText(errors);
        unlink(errors.c_str());
    }
    return run;
}

// The tool records well before this many ms from the start of its process,
// on a loaded machine and under the sanitizers too.
const int kRecording = 600;

// A feed item ms after kRecording: INTERFACE:HEX, SIGINT or FAIL:CALL.
std::string At(int ms, const std::string &item)
{
    return std::to_string(kRecording + ms) + ":" + item + ";";
}

// A message at "Virtual MIDI A" or "B", ms after kRecording.
std::string AtA(int ms, const std::string &hex)
{
    return At(ms, "Virtual MIDI A:" + hex);
}

std::string AtB(int ms, const std::string &hex)
{
    return At(ms, "Virtual MIDI B:" + hex);
}

SmfFile ReadRecorded(const std::string &path)
{
    SmfFile file;
    std::string error;
    EXPECT_TRUE(smfRead(path.c_str(), file, error)) << error;
    unlink(path.c_str());
    return file;
}

// The lines of ruxo-record's output, as regular expressions.
std::string Opening(const std::string &interface)
{
    return "recording from \"" + interface + "\"\n";
}

std::string Closing(const std::string &path, const std::string &what)
{
    return path + ": " + what + ", last at 0:00\\.[0-9]{3}\n";
}

// Back to the start of the line and wiping it.
const std::string kWipe = "\r\x1b\\[K";

// Progress lines ending with "messages: last", each in place of the one before.
std::string Progress(char last)
{
    std::string line = kWipe + "recording 0:00\\.[0-9]{3}  messages: ";
    return "(" + line + "[0-9])*" + line + last;
}

// The progress line: shown and renewed on a terminal only, and wiped before
// the closing line, so that nothing of it is left before the prompt.
TEST(RecordTool, ShowsProgressOnATerminalOnlyAndWipesItAtTheEnd)
{
    const std::string feed = AtA(0, "903c64") + AtA(150, "803c40") + AtA(300, "903e64");
    for (Output output : {Output::Terminal, Output::File, Output::Pipe}) {
        SCOPED_TRACE(OutputName(output));
        std::string path = TempPath("progress.mid");
        RecordRun run = RunRecord(output, feed, {"--count", "3", path});
        EXPECT_EQ(run.status, 0) << run.output;
        std::string opening = Opening("Virtual MIDI A");
        std::string closing = Closing(path, "format 0, 1 track, 3 messages");
        if (output == Output::Terminal) {
            // Renewed while nothing comes (0 messages) and as messages come.
            std::string shown = opening + Progress('0') + Progress('3') + kWipe + closing;
            EXPECT_TRUE(std::regex_match(run.output, std::regex(shown))) << run.output;
        } else {
            EXPECT_TRUE(std::regex_match(run.output, std::regex(opening + closing))) << run.output;
        }
        EXPECT_EQ(Playable(ReadRecorded(path)).size(), 3u);
    }
}

// A failure while recording ends the progress line before anything else is
// written, keeps what was recorded and exits with 1.
TEST(RecordTool, FailureWhileRecordingWipesTheProgressAndKeepsTheFile)
{
    std::string path = TempPath("failed.mid");
    RecordRun run = RunRecord(Output::Terminal,
                              AtA(0, "903c64") + At(100, "FAIL:mdReceive") + AtA(150, "803c40"),
                              {"--seconds", "5", path}, true);
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    EXPECT_TRUE(std::regex_match(run.output,
                                 std::regex(Opening("Virtual MIDI A") + Progress('1') + kWipe +
                                            Closing(path, "format 0, 1 track, 1 message"))))
        << run.output;
    EXPECT_NE(run.errors.find("ruxo-record: reading input failed\n"), std::string::npos)
        << run.errors;
    std::vector<SmfEvent> events = Playable(ReadRecorded(path));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, 0x90);
}

// Ctrl-C ends the recording as its end: the file holds what came, exit 0,
// also when no progress line keeps the tool waking.
TEST(RecordTool, CtrlCWritesWhatCameAndExitsWithZero)
{
    const std::string feed = AtA(0, "903c64") + AtA(150, "803c40") + At(400, "SIGINT");
    for (Output output : {Output::File, Output::Terminal}) {
        SCOPED_TRACE(OutputName(output));
        std::string path = TempPath("interrupted.mid");
        RecordRun run = RunRecord(output, feed, {path});
        EXPECT_EQ(run.status, 0) << run.output;
        std::string closing = Closing(path, "format 0, 1 track, 2 messages");
        EXPECT_TRUE(std::regex_search(run.output, std::regex(closing + "$"))) << run.output;
        std::vector<SmfEvent> events = Playable(ReadRecorded(path));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].status, 0x80);
    }
}

// What goes into which track: format 0 holds everything in its one track,
// format 1 a track per interface, named after it, behind the tempo track.
// System exclusive comes whole; a clock is kept as an escape.
TEST(RecordTool, EachInterfaceGoesToItsTrackSysexIncluded)
{
    const std::string sysex = "f07e7f0901f7";
    const std::string feed =
        AtA(0, "903c64") + AtB(50, sysex) + AtB(100, "c005") + AtA(150, "f8");
    struct Expected {
        unsigned short track;
        Bytes bytes;
    };
    const Expected a1 = {1, {0x90, 60, 100}}, b2 = {2, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
                   b2c = {2, {0xC0, 5}}, a1c = {1, {0xF8}};
    struct Case {
        std::vector<std::string> arguments;   // the file's path follows
        int format, tracks;
        std::vector<std::string> names;       // of the tracks, in order
        std::vector<Expected> events;
    } cases[] = {
        {{"-f", "Virtual MIDI A", "-f", "Virtual MIDI B", "--count", "4"}, 1, 3,
         {"Virtual MIDI A", "Virtual MIDI B"}, {a1, b2, b2c, a1c}},
        {{"-f", "Virtual MIDI B", "--count", "2"}, 0, 1, {"Virtual MIDI B"},
         {{0, b2.bytes}, {0, b2c.bytes}}},
        {{"--format", "1", "--count", "2"}, 1, 2, {"Virtual MIDI A"}, {a1, a1c}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        std::string path = TempPath("tracks.mid");
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(path);
        RecordRun run = RunRecord(Output::Pipe, feed, arguments);
        EXPECT_EQ(run.status, 0) << run.output;
        SmfFile file = ReadRecorded(path);
        EXPECT_EQ(file.format, c.format);
        EXPECT_EQ(file.tracks, c.tracks);
        std::vector<std::string> names;
        for (const SmfEvent &event : AllEvents(file))
            if (event.kind == kSmfMeta && event.status == 0x03)
                names.emplace_back(reinterpret_cast<const char *>(smfEventData(file, event)),
                                   event.length);
        EXPECT_EQ(names, c.names);
        std::vector<SmfEvent> events = Playable(file);
        ASSERT_EQ(events.size(), c.events.size());
        for (size_t i = 0; i < events.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].track, c.events[i].track);
            EXPECT_EQ(SentBytes(file, events[i]), c.events[i].bytes);
        }
    }
}

// The tick grid: 480 ticks per quarter at 120 bpm unless told, and the tempo
// written is the one the ticks were counted at. Two notes 400 ms apart.
TEST(RecordTool, TicksAreCountedAtTheDivisionAndTempoWritten)
{
    const std::string feed = AtA(0, "903c64") + AtA(400, "803c40");
    struct Case {
        std::vector<std::string> arguments;
        int division;
        uint32_t tempo;         // microseconds per quarter in the file
        double ticksApart;      // 400 ms on that grid
    } cases[] = {
        {{}, 480, 500000, 384},
        {{"--division", "96", "--tempo", "60"}, 96, 1000000, 38.4},
        {{"-d", "1000", "-t", "150"}, 1000, 400000, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.division);
        std::string path = TempPath("grid.mid");
        std::vector<std::string> arguments = c.arguments;
        for (const char *more : {"--count", "2"})
            arguments.push_back(more);
        arguments.push_back(path);
        RecordRun run = RunRecord(Output::Pipe, feed, arguments);
        EXPECT_EQ(run.status, 0) << run.output;
        SmfFile file = ReadRecorded(path);
        EXPECT_EQ(file.division, c.division);
        std::vector<uint32_t> tempos;
        for (const SmfEvent &event : AllEvents(file)) {
            if (event.kind == kSmfMeta && event.status == 0x51 && event.length == 3) {
                const unsigned char *d = smfEventData(file, event);
                tempos.push_back(uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2]);
            }
        }
        EXPECT_EQ(tempos, std::vector<uint32_t>{c.tempo});
        std::vector<SmfEvent> events = Playable(file);
        ASSERT_EQ(events.size(), 2u);
        // Library times are whole milliseconds: a tick either way.
        EXPECT_NEAR(double(events[1].tick - events[0].tick), c.ticksApart, 1.5);
        double tickMicros = double(c.tempo) / c.division;
        EXPECT_NEAR(double(events[1].micros - events[0].micros), 400000.0, tickMicros + 1000.0);
    }
}

// --count N keeps the first N messages, also of more that come in one read:
// played at the start of the process, they wait for the tool's port and
// arrive together when it opens.
TEST(RecordTool, CountKeepsTheFirstMessagesOfMoreThatComeTogether)
{
    std::string path = TempPath("count.mid");
    const std::string feed =
        "0:Virtual MIDI A:903c64;0:Virtual MIDI A:903e64;0:Virtual MIDI A:904064;"
        "0:Virtual MIDI A:904164";
    RecordRun run = RunRecord(Output::Pipe, feed, {"--count", "3", path});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(path + ": format 0, 1 track, 3 messages"), std::string::npos)
        << run.output;
    std::vector<SmfEvent> events = Playable(ReadRecorded(path));
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); i++)
        EXPECT_EQ(events[i].data1, std::vector<int>({60, 62, 64})[i]) << i;
}

// A recording that cannot begin leaves the file as it was: one that is
// there keeps its bytes, none is made where there was none.
TEST(RecordTool, RecordingThatCannotBeginLeavesTheFileAsItWas)
{
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "file there" : "no file");
        std::string path = TempPath("earlier.mid");
        if (there) {
            FILE *file = fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            fputs("an earlier take", file);
            fclose(file);
        }
        RecordRun run = RunRecord(Output::Pipe, "", {"--from", "Nowhere", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("ruxo-record: no interface named \"Nowhere\""), std::string::npos)
            << run.output;
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, there);
        if (there) {
            EXPECT_EQ(ReadText(path), "an earlier take");
        }
        unlink(path.c_str());
    }
}

} // namespace
