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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

std::string TempPath(const std::string &name)
{
    return ToolTempPath("ruxo-record", name);
}

// A message for track at tick, as the recorder hands it to the file.
struct TrackEvent {
    size_t track;
    uint64_t tick;
    Bytes bytes;
};

// Writes the events into path as a file of the format with the tracks'
// names; the number that fit.
size_t StreamFile(const std::string &path, int format, const std::vector<std::string> &names,
                  const std::vector<TrackEvent> &events)
{
    SmfStream stream;
    EXPECT_TRUE(smfStreamOpen(stream, path.c_str(), format, 480, 500000, names)) << stream.error;
    size_t fit = 0;
    for (const TrackEvent &event : events)
        if (smfStreamAppend(stream, event.track, event.tick, event.bytes))
            fit++;
    EXPECT_TRUE(smfStreamFinish(stream)) << stream.error;
    return fit;
}

Bytes FileBytes(const std::string &path)
{
    std::string text = ReadText(path);
    return Bytes(text.begin(), text.end());
}

// Note on, sysex, a song position, a clock (an escape in the file), a delta
// that needs three bytes and one earlier than the last (written at the last).
TEST(SmfWrite, WrittenEventsReadBackInBothFormats)
{
    const Bytes note = {0x90, 60, 100}, sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                position = {0xF2, 0x10, 0x20}, clock = {0xF8}, program = {0xC3, 7},
                off = {0x80, 60, 64};
    struct Expected {
        uint64_t tick;
        unsigned short track;
        SmfKind kind;
        Bytes bytes;
    };
    struct Case {
        int format;
        std::vector<std::string> names;
        std::vector<TrackEvent> events;
        int tracks;
        std::vector<Expected> expected;
    } cases[] = {
        {0, {"first"},
         {{0, 0, note}, {0, 5, position}, {0, 10, sysex}, {0, 10, clock}, {0, 20, program},
          {0, 100000, off}, {0, 99999, note}},
         1,
         {{0, 0, kSmfChannel, note}, {5, 0, kSmfEscape, position}, {10, 0, kSmfSysex, sysex},
          {10, 0, kSmfEscape, clock}, {20, 0, kSmfChannel, program},
          {100000, 0, kSmfChannel, off}, {100000, 0, kSmfChannel, note}}},
        {1, {"first", "second", "third"},
         {{0, 0, note}, {1, 5, position}, {0, 10, sysex}, {1, 10, clock}, {1, 20, program},
          {0, 100000, off}},
         4,
         {{0, 1, kSmfChannel, note}, {5, 2, kSmfEscape, position}, {10, 1, kSmfSysex, sysex},
          {10, 2, kSmfEscape, clock}, {20, 2, kSmfChannel, program},
          {100000, 1, kSmfChannel, off}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        std::string path = TempPath("written.mid");
        EXPECT_EQ(StreamFile(path, c.format, c.names, c.events), c.events.size());
        SmfFile file = Parse(FileBytes(path));
        unlink(path.c_str());
        EXPECT_EQ(file.format, c.format);
        EXPECT_EQ(file.tracks, c.tracks);
        EXPECT_EQ(file.division, 480);
        std::vector<SmfEvent> events = Playable(file);
        ASSERT_EQ(events.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].tick, c.expected[i].tick);
            EXPECT_EQ(events[i].track, c.expected[i].track);
            EXPECT_EQ(events[i].kind, c.expected[i].kind);
            EXPECT_EQ(SentBytes(file, events[i]), c.expected[i].bytes);
        }
        // 120 bpm at 480 ticks per quarter: 100000 ticks are 104.16666 s.
        EXPECT_EQ(events.back().micros, 104166666u);
    }
}

// A delta time holds at most 0x0FFFFFFF ticks: a longer pause (77 hours at
// 480 ticks a quarter and 120 bpm, 8 minutes at the largest division and
// tempo) keeps its length, here twice over.
TEST(SmfWrite, PauseBeyondTheLongestDeltaTimeKeepsItsLength)
{
    const uint64_t kLater = 2 * 0x0FFFFFFFull + 5;
    const std::string path = TempPath("pause.mid");
    EXPECT_EQ(StreamFile(path, 0, {"first"}, {{0, 7, {0x90, 60, 100}}, {0, kLater, {0x80, 60, 0}}}),
              2u);
    SmfFile file = Parse(FileBytes(path));
    unlink(path.c_str());
    std::vector<SmfEvent> events = Playable(file);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].tick, 7u);
    EXPECT_EQ(events[1].tick, kLater);
}

// The new file takes the target's place only at the end: till then the
// earlier file is there as it was, and the new one a whole file of what was
// written so far. A target that cannot be written is found out at the start.
TEST(SmfWrite, EarlierFileStaysUntilTheEnd)
{
    std::string path = TempPath("earlier.mid");
    FILE *earlier = fopen(path.c_str(), "wb");
    ASSERT_NE(earlier, nullptr);
    fputs("an earlier take", earlier);
    fclose(earlier);
    SmfStream stream;
    ASSERT_TRUE(smfStreamOpen(stream, path.c_str(), 0, 480, 500000, {"x"})) << stream.error;
    ASSERT_TRUE(smfStreamAppend(stream, 0, 10, {0x90, 60, 100}));
    EXPECT_EQ(ReadText(path), "an earlier take");
    EXPECT_EQ(Playable(Parse(FileBytes(stream.partial))).size(), 1u);
    std::string partial = stream.partial;
    ASSERT_TRUE(smfStreamFinish(stream)) << stream.error;
    EXPECT_NE(access(partial.c_str(), F_OK), 0);
    EXPECT_EQ(Playable(Parse(FileBytes(path))).size(), 1u);
    unlink(path.c_str());

    EXPECT_FALSE(smfStreamOpen(stream, "/nonexistent-dir/x.mid", 0, 480, 500000, {"x"}));
    EXPECT_EQ(stream.error, "/nonexistent-dir/x.mid: cannot write: No such file or directory");
}

// Where the file may grow no more (a file size limit here, a full disk in
// RecordTool), the message that does not fit is refused whole, with the
// reason, and the file keeps every message before it, whole: End of Track
// and the length come right. Runs in a child, whose limit does not touch the
// test's own files.
TEST(SmfWrite, FileThatCannotGrowKeepsWhatFit)
{
    Bytes sysex(300, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    std::string path = TempPath("limited.mid");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {8000, 8000};
        setrlimit(RLIMIT_FSIZE, &limit);
        SmfStream stream;
        if (!smfStreamOpen(stream, path.c_str(), 0, 480, 500000, {"a"}))
            _exit(10);
        int fit = 0;
        while (fit < 100 && smfStreamAppend(stream, 0, uint64_t(fit),
                                            fit % 3 ? sysex : Bytes{0x90, 60, 1}))
            fit++;
        bool reason = stream.error == path + ": cannot write: File too large";
        bool refused = !smfStreamAppend(stream, 0, 200, {0x80, 60, 0});
        bool finished = smfStreamFinish(stream);
        _exit(!reason || !refused ? 11 : !finished ? 12 : fit == 100 ? 13 : fit);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int fit = WEXITSTATUS(status);
    ASSERT_GT(fit, 13) << "10: no start, 11: no reason, 12: not finished, 13: all fit";
    SmfFile file = Parse(FileBytes(path));
    unlink(path.c_str());
    std::vector<SmfEvent> events = Playable(file);
    ASSERT_EQ(events.size(), size_t(fit));
    EXPECT_EQ(events.back().kind, fit % 3 == 1 ? kSmfChannel : kSmfSysex);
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
        recorderStart(recorder, {"x"}, c.origin * 1000ull, c.division, c.bpm);
        EXPECT_EQ(recorderTick(recorder, c.time), c.tick) << c.origin << " " << c.time;
    }
}

// Arrivals in microseconds keep their place between the milliseconds: at 480
// ppq and 133 bpm a tick lasts 939.85 us, which whole milliseconds misplace.
TEST(Recorder, TicksOfMicrosecondArrivals)
{
    struct Case {
        uint32_t origin;
        unsigned long long timeUs;
        uint64_t tick;
    } cases[] = {
        {1000, 1000000, 0},     {1000, 999999, 0},              // at and before the origin
        {1000, 1000470, 1},     {1000, 1000469, 0},             // half a tick: 469.9 us
        {1000, 1000940, 1}, {0, 1880, 2},
        {0xFFFFFFFFu, 0xFFFFFFFFull * 1000 + 1880, 2},   // across the millisecond wrap
        {1000, 1000000 + 30ull * 86400 * 1000000, 2757888000},   // 30 days on: past 2^31 ms
    };
    for (const Case &c : cases) {
        Recorder recorder;
        recorderStart(recorder, {"x"}, c.origin * 1000ull, 480, 133);
        EXPECT_EQ(recorderTickUs(recorder, c.timeUs), c.tick) << c.origin << " " << c.timeUs;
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
    const unsigned long long startUs = (ruxoGetTimeUs() / 1000 + 200) * 1000;
    Recorder recorder;
    recorderStart(recorder, {"Virtual MIDI A"}, startUs, 480, 120);
    for (const SmfEvent &event : sent) {
        Bytes bytes = SentBytes(tune, event);
        unsigned long long due = startUs + event.micros;
        int result = bytes[0] == 0xF0
                         ? ruxoWriteSysexUs(0, int(bytes.size()), smfEventData(tune, event), due,
                                            nullptr)
                         : ruxoWriteMessageUs_3c(bytes[0] & 0x0F, bytes[0], event.data1,
                                                 event.data2, due);
        ASSERT_EQ(result, ruxoNoErr);
    }
    while (recorder.taken.size() < sent.size()) {
        int waiting = ruxoWaitForInput(10000);
        ASSERT_EQ(waiting, 1) << recorder.taken.size() << " of " << sent.size() << " arrived";
        recorderTake(recorder, ruxoReadMessages_3c(), 0);
    }
    ruxoClose();
    std::string path = TempPath("trip.mid");
    SmfStream stream;
    ASSERT_TRUE(recorderOpenFile(recorder, path.c_str(), 0, stream)) << stream.error;
    ASSERT_TRUE(recorderWrite(recorder, stream)) << stream.error;
    ASSERT_TRUE(smfStreamFinish(stream)) << stream.error;
    trip.file = FileBytes(path);
    unlink(path.c_str());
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
// with errorsApart, in a file of its own; through the command in front when
// one is given (which runs its last arguments).
RecordRun RunRecord(Output output, const std::string &feed, const std::vector<std::string> &arguments,
                    bool errorsApart = false, const std::vector<std::string> &front = {})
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
    std::vector<std::string> argv = front;
    argv.push_back(RUXO_RECORD_FED);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args = SpawnList(argv);
    std::vector<std::string> environment{"RUXO_FEED=" + feed};
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "RUXO_FEED=", 10) != 0)
            environment.push_back(*e);
    std::vector<char *> env = SpawnList(environment);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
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

// A read that fails once (input lost to a full buffer) is told, and the
// recording goes on: what comes after it is kept.
TEST(RecordTool, AReadThatFailsOnceIsToldAndTheRecordingGoesOn)
{
    std::string path = TempPath("lost.mid");
    RecordRun run = RunRecord(Output::Pipe,
                              AtA(0, "903c64") + At(100, "FAILONCE:mdReceive") +
                                  AtA(150, "803c40") + AtA(300, "903e64"),
                              {"--count", "3", "--seconds", "5", path}, true);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.errors.find("ruxo-record: reading input failed: what that read held is lost; "
                              "the recording goes on\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(Playable(ReadRecorded(path)).size(), 3u) << run.output << run.errors;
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

// The exit status of ruxo-play playing the file into the loopback, where
// every event must come back as sent for 0.
int PlayStatus(const std::string &path)
{
    std::vector<std::string> argv{RUXO_PLAY, path};
    std::vector<char *> args = SpawnList(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = 0;
    bool ran = posix_spawn(&pid, RUXO_PLAY, &actions, nullptr, args.data(), environ) == 0 &&
               waitpid(pid, &status, 0) == pid;
    posix_spawn_file_actions_destroy(&actions);
    return ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ctrl-C, SIGHUP (the terminal closed), SIGTERM and SIGPIPE (its output
// closed) end the recording as its end: the file holds what came and plays,
// exit 0, also when no progress line keeps the tool waking.
TEST(RecordTool, SignalsWriteWhatCameAndExitWithZero)
{
    struct Case {
        const char *signal;
        Output output;
    } cases[] = {{"SIGINT", Output::File}, {"SIGINT", Output::Terminal},
                 {"SIGHUP", Output::Terminal}, {"SIGTERM", Output::Pipe},
                 {"SIGPIPE", Output::Pipe}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.signal) + " " + OutputName(c.output));
        const std::string feed = AtA(0, "903c64") + AtA(150, "803c40") + At(400, c.signal);
        std::string path = TempPath("interrupted.mid");
        RecordRun run = RunRecord(c.output, feed, {path});
        EXPECT_EQ(run.status, 0) << run.output;
        std::string closing = Closing(path, "format 0, 1 track, 2 messages");
        EXPECT_TRUE(std::regex_search(run.output, std::regex(closing + "$"))) << run.output;
        EXPECT_EQ(PlayStatus(path), 0);
        std::vector<SmfEvent> events = Playable(ReadRecorded(path));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].status, 0x80);
    }
}

// A source that vanishes is recorded from again when it comes back.
TEST(RecordTool, SourceThatComesBackIsRecordedAgain)
{
    const std::string feed = AtA(0, "903c64") + At(100, "REMOVE:Virtual MIDI A") +
                             At(300, "ADD:Virtual MIDI A") + AtA(600, "803c40");
    std::string path = TempPath("back.mid");
    RecordRun run = RunRecord(Output::Pipe, feed, {"--count", "2", "--seconds", "10", path}, true);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("\ninterface \"Virtual MIDI A\" vanished\n"
                              "recording from \"Virtual MIDI A\" again\n"),
              std::string::npos)
        << run.output;
    std::vector<SmfEvent> events = Playable(ReadRecorded(path));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].status, 0x80);
}

// --- ruxo-record on a small disk of its own: a tmpfs in a mount namespace

// Runs "sh -c SCRIPT sh DISK OUT RECORD ARGS..." in a mount namespace of its
// own with a tmpfs of kilobytes KiB mounted on DISK. The script prepares the
// disk, runs the rest of its arguments and copies what is on the disk to OUT
// (gone with the namespace otherwise).
const char *const kOnSmallDisk =
    "disk=$1 out=$2 kilobytes=$3; shift 3\n"
    "mount -t tmpfs -o size=${kilobytes}k tmpfs \"$disk\" || exit 77\n"
    "if [ -f \"$out/earlier.mid\" ]; then cp \"$out/earlier.mid\" \"$disk/take.mid\"\n"
    "  cat /dev/zero > \"$disk/filler\" 2>/dev/null; fi\n"
    "\"$@\"; status=$?\n"
    "rm -f \"$disk/filler\" \"$out/earlier.mid\"; cp -a \"$disk/.\" \"$out/\"; exit $status\n";

struct SmallDisk {
    std::string disk, out;
    std::string skipped;   // why the disk cannot be made here, empty when it can

    SmallDisk()
    {
        disk = TempPath("disk");
        out = TempPath("out");
        mkdir(disk.c_str(), 0755);
        mkdir(out.c_str(), 0755);
        std::string probe = "unshare --mount -- sh -c 'mount -t tmpfs -o size=16k tmpfs " + disk +
                            "' >/dev/null 2>&1";
        if (system(probe.c_str()) != 0)
            skipped = "no mount namespace with a tmpfs of its own here (needs root and unshare)";
    }
    ~SmallDisk()
    {
        std::string clean = "rm -rf '" + disk + "' '" + out + "'";
        (void)system(clean.c_str());
    }
    std::vector<std::string> Front(int kilobytes) const
    {
        return {"unshare", "--mount", "--", "sh", "-c", kOnSmallDisk, "sh", disk, out,
                std::to_string(kilobytes)};
    }
    // The files that the disk held at the end.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        if (DIR *dir = opendir(out.c_str())) {
            while (dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// 400 sysex of 256 bytes (100 KiB) from A and from B in turn; were there
// room for them all, a recording of 20 s would go on to its end.
std::string LargeSysexFeed()
{
    const std::string sysex = "f0" + std::string(508, '1') + "f7*50";
    std::string feed;
    for (int ms = 0; ms < 320; ms += 40)
        feed += AtA(ms, sysex) + AtB(ms + 20, sysex);
    return feed;
}

// A disk that fills while recording ends the recording at once with a
// message; the file keeps every message that fit, whole, and plays. In
// format 1 the second track, spooled apart, fits too: room for it was kept.
TEST(RecordTool, FullDiskEndsTheRecordingAtOnceKeepingWhatFit)
{
    SmallDisk small;
    if (!small.skipped.empty())
        GTEST_SKIP() << small.skipped;
    const std::string feed = LargeSysexFeed();   // for a disk of 64 KiB
    struct Case {
        std::vector<std::string> arguments;
        int tracks;
    } cases[] = {
        {{"-f", "Virtual MIDI A"}, 1},
        {{"-f", "Virtual MIDI A", "-f", "Virtual MIDI B"}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tracks);
        std::vector<std::string> arguments = c.arguments;
        for (const std::string &more : {std::string("--seconds"), std::string("20"),
                                        small.disk + "/take.mid"})
            arguments.push_back(more);
        RecordRun run = RunRecord(Output::Pipe, feed, arguments, false, small.Front(64));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("ruxo-record: " + small.disk +
                                  "/take.mid: cannot write: No space left on device: the "
                                  "recording stops here, keeping what fit\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(small.Files(), std::vector<std::string>{"take.mid"});
        std::string path = small.out + "/take.mid";
        std::smatch kept;
        ASSERT_TRUE(std::regex_search(run.output, kept, std::regex(" ([0-9]+) messages, last at")))
            << run.output;
        EXPECT_EQ(PlayStatus(path), 0);
        SmfFile file = ReadRecorded(path);
        EXPECT_EQ(file.tracks, c.tracks);
        std::vector<SmfEvent> events = Playable(file);
        EXPECT_EQ(std::to_string(events.size()), kept[1].str());
        EXPECT_GT(events.size(), 100u);
        for (const SmfEvent &event : events)
            EXPECT_EQ(event.length, 256u);
        if (c.tracks == 3) {
            EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                    [](const SmfEvent &e) { return e.track == 2; }));
        }
    }
}

// A file-size limit (`ulimit -f`) ends the recording as a full disk does,
// with the reason, keeping what fit: it does not kill the recorder.
TEST(RecordTool, FileSizeLimitEndsTheRecordingAsAFullDiskDoes)
{
    const std::string path = TempPath("limited-take.mid");
    // 64 blocks: 32 or 64 KiB, as the shell counts them.
    RecordRun run = RunRecord(Output::Pipe, LargeSysexFeed(),
                              {"-f", "Virtual MIDI A", "--seconds", "20", path}, false,
                              {"sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("ruxo-record: " + path +
                              ": cannot write: File too large: the recording stops here, "
                              "keeping what fit\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(PlayStatus(path), 0);
    EXPECT_GT(Playable(ReadRecorded(path)).size(), 50u);
    unlink(path.c_str());
}

// A take that cannot be written at all, on a disk already full, leaves the
// earlier file as it was, and nothing else.
TEST(RecordTool, EarlierFileSurvivesATakeThatCannotBeWritten)
{
    SmallDisk small;
    if (!small.skipped.empty())
        GTEST_SKIP() << small.skipped;
    FILE *earlier = fopen((small.out + "/earlier.mid").c_str(), "wb");
    ASSERT_NE(earlier, nullptr);
    fputs("an earlier take", earlier);
    fclose(earlier);
    RecordRun run = RunRecord(Output::Pipe, AtA(0, "903c64"),
                              {"--seconds", "5", small.disk + "/take.mid"}, false, small.Front(64));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("ruxo-record: " + small.disk +
                              "/take.mid: cannot write: No space left on device\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(small.Files(), std::vector<std::string>{"take.mid"});
    EXPECT_EQ(ReadText(small.out + "/take.mid"), "an earlier take");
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

// Messages are kept as they came: MTC quarter frames with their data byte;
// a sysex that arrived without its end, with the messages after it staying
// messages of their own (as a file's sysex event without F7 it would take
// the escape after it, the clock, for its rest).
TEST(RecordTool, SystemMessagesAreKeptWhole)
{
    struct Case {
        const char *name;
        std::string feed;
        std::vector<Bytes> events;
    } cases[] = {
        {"quarter frames", AtA(0, "f123") + AtA(50, "f145") + AtA(100, "f8"),
         {{0xF1, 0x23}, {0xF1, 0x45}, {0xF8}}},
        {"sysex without its end", AtA(0, "f07e7f") + AtA(50, "f8") + AtA(100, "903c64"),
         {{0xF0, 0x7E, 0x7F}, {0xF8}, {0x90, 60, 100}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("whole.mid");
        RecordRun run = RunRecord(Output::Pipe, c.feed, {"--count", "3", path});
        EXPECT_EQ(run.status, 0) << run.output;
        SmfFile file = ReadRecorded(path);
        std::vector<Bytes> events;
        for (const SmfEvent &event : Playable(file))
            events.push_back(SentBytes(file, event));
        EXPECT_EQ(events, c.events);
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
        {{"--tempo", "3.6"}, 480, 16666667, 11.52},   // nearly the slowest a file holds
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
        // Each arrival rounds to its nearest tick, after the feed's own
        // sleep: a tick either way.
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
