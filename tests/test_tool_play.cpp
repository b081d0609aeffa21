// ruxo-play on files that test its limits: more arrivals than the library's
// input ring holds between two reads, and a file of the largest size the
// reader accepts, whose peak memory is measured.
#include "smf_builder.h"
#include "tool_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace smfbuild;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory makes the resident set no measure, and they
// play 22 million events in minutes: a smaller file checks the play there.
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

std::string TempPath(const std::string &name)
{
    return ToolTempPath("ruxo-play", name);
}

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
}

struct PlayRun {
    int status = -1;            // exit status, or -1 when it did not exit
    std::string out;
    std::string err;
    long peakKilobytes = 0;     // the child's peak resident set
};

// Runs ruxo-play with the arguments to its end. With `closedOutput` its
// standard output is a pipe nobody reads (a `| head` that has ended), and
// SIGPIPE has its default action.
PlayRun Play(const std::vector<std::string> &arguments, bool closedOutput = false)
{
    PlayRun run;
    const std::string out = TempPath("out.txt"), err = TempPath("err.txt");
    int pipeEnds[2] = {-1, -1};
    if (closedOutput && pipe(pipeEnds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (closedOutput) {
        close(pipeEnds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv{RUXO_PLAY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args = SpawnList(argv);
    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (closedOutput)
        close(pipeEnds[1]);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.peakKilobytes = usage.ru_maxrss;
    run.out = ReadText(out);
    run.err = ReadText(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
}

// Variable-length number of a delta time.
Bytes VarLen(unsigned value)
{
    Bytes out{static_cast<unsigned char>(value & 0x7F)};
    while (value >>= 7)
        out.insert(out.begin(), static_cast<unsigned char>(0x80 | (value & 0x7F)));
    return out;
}

// Notes at one moment, far more than the input ring's 1024 entries, all
// looped back by the virtual interface: every one must be counted as it
// arrives, and the tool must not report a loss that did not happen.
TEST(ToolPlay, ArrivalsBeyondTheInputRingAreAllCounted)
{
    const int notes = 3000;
    Bytes body;
    for (int i = 0; i < notes; i++)
        Append(body, {0x00, static_cast<unsigned char>(0x90 | (i % 16)),
                      static_cast<unsigned char>(i % 128), 100});
    for (int i = 0; i < notes; i++) {
        Append(body, VarLen(i == 0 ? 96 : 0));
        Append(body, {static_cast<unsigned char>(0x80 | (i % 16)),
                      static_cast<unsigned char>(i % 128), 0});
    }
    Append(body, kEnd);
    const std::string path = TempPath("chord.mid");
    WriteBytes(path, Single(body));

    PlayRun run = Play({path});
    unlink(path.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\n6000 events sent, 6000 arrived as sent"), std::string::npos)
        << run.out.substr(run.out.size() > 400 ? run.out.size() - 400 : 0);
    EXPECT_EQ(run.out.find("not what was sent"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

// Output into a pipe whose reader has gone (`ruxo-play tune | head -1`)
// stops the play as a signal to stop does: every note it started is
// silenced, and it ends with 128 + SIGPIPE instead of being killed.
TEST(ToolPlay, AClosedOutputPipeStopsThePlayWithEveryNoteSilenced)
{
    Bytes body{0x00, 0x90, 60, 100};
    Append(body, VarLen(96 * 8));   // four seconds at the default tempo
    Append(body, {0x80, 60, 0});
    Append(body, kEnd);
    const std::string path = TempPath("long.mid");
    WriteBytes(path, Single(body));

    PlayRun run = Play({path}, true);
    unlink(path.c_str());
    EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("interrupted after"));
    EXPECT_THAT(run.err, testing::HasSubstr("all notes silenced"));
}

// Quarter frames (escape events) go out with their data byte and come back
// as sent; the arrival lines show it.
TEST(ToolPlay, QuarterFramesAreSentWhole)
{
    Bytes body;
    Append(body, {0x00, 0xF7, 0x02, 0xF1, 0x23});
    Append(body, {0x0A, 0xF7, 0x02, 0xF1, 0x45});
    Append(body, kEnd);
    const std::string path = TempPath("mtc.mid");
    WriteBytes(path, Single(body));
    PlayRun run = Play({path});
    unlink(path.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, testing::ContainsRegex("\nmtc quarter frame: +0 +35 +[0-9]+ +[-+][0-9]+ ms\n"));
    EXPECT_THAT(run.out, testing::ContainsRegex("\nmtc quarter frame: +0 +69 +[0-9]+ +[-+][0-9]+ ms\n"));
    EXPECT_THAT(run.out, testing::HasSubstr("\n2 events sent, 2 arrived as sent"));
    EXPECT_EQ(run.err, "");
}

// A sysex that the file never ends with F7 is refused by the library; the
// rest plays and the tool says what could not be written.
TEST(ToolPlay, UnendedSysexIsNotSentAndTheRestPlays)
{
    Bytes body;
    Append(body, {0x00, 0xF0, 0x03, 0x7E, 0x01, 0x02});
    Append(body, {0x0A, 0x90, 60, 100});
    Append(body, {0x0A, 0x80, 60, 0});
    Append(body, kEnd);
    const std::string path = TempPath("unended.mid");
    WriteBytes(path, Single(body));
    PlayRun run = Play({path});
    unlink(path.c_str());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("\n2 events sent, 2 arrived as sent"));
    EXPECT_THAT(run.err, testing::HasSubstr(
        "Error: ruxoWriteSysexUs: system-exclusive data end with 0x02, not 0xF7\n"));
    EXPECT_THAT(run.err, testing::HasSubstr("ruxo-play: 1 of 3 events could not be written\n"));
}

// Plays the large file at path (of size bytes), which sends events, and
// removes it: all are sent, and the tool's peak resident set stays below
// four times the file's size (not judged under a sanitizer).
void ExpectPlayedCompactly(const std::string &path, size_t size, size_t events)
{
    PlayRun run = Play({"--no-arrivals", path});
    unlink(path.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("\n" + std::to_string(events) + " events sent\n"));
    testing::Test::RecordProperty("peak_rss_kb", std::to_string(run.peakKilobytes));
    if (kSanitized)
        GTEST_SKIP() << "peak resident set under a sanitizer: " << run.peakKilobytes << " kB";
    EXPECT_LT(run.peakKilobytes * 1024, 4 * long(size)) << "peak " << run.peakKilobytes << " kB";
}

// The largest file the reader takes, all running-status note events: the
// tool plays it through in less than four times its size. The file is
// written piece by piece: the child's peak resident set counts the memory of
// this process before the tool started.
TEST(ToolPlay, LargestRunningStatusFileStaysCompact)
{
    const size_t kSize = (kSanitized ? 4u : 64u) * 1024 * 1024;
    Bytes header = Header(0, 1, 96);
    const size_t trackBody = kSize - header.size() - 8;
    Append(header, {'M', 'T', 'r', 'k'});
    Append(header, BE(static_cast<unsigned>(trackBody), 4));
    const Bytes first{0x00, 0x90, 60, 100};
    Append(header, first);
    // After the events, a text event of 0 to 2 bytes fills the track exactly.
    const size_t events = (trackBody - first.size() - kEnd.size() - 4) / 3;
    const size_t text = trackBody - first.size() - 3 * events - kEnd.size() - 4;

    const std::string path = TempPath("large.mid");
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(header.data(), 1, header.size(), out);
    const unsigned char pair[6] = {0x00, 61, 0, 0x00, 60, 100};   // note off, note on
    for (size_t i = 0; i < events / 2; i++)
        fwrite(pair, 1, sizeof pair, out);
    if (events % 2)
        fwrite(pair, 1, 3, out);
    Bytes tail{0x00, 0xFF, 0x01, static_cast<unsigned char>(text)};
    tail.resize(tail.size() + text, 'x');
    Append(tail, kEnd);
    fwrite(tail.data(), 1, tail.size(), out);
    ASSERT_EQ(ftell(out), long(kSize));
    ASSERT_EQ(fclose(out), 0);

    ExpectPlayedCompactly(path, kSize, events + 1);
}

// One escape event of realtime bytes fills a file: each byte is a message
// of its own, split off as it is played, so the tool stays within four
// times the file's size as it is for notes.
TEST(ToolPlay, LargeEscapeEventStaysCompact)
{
    const size_t kSize = (kSanitized ? 1u : 16u) * 1024 * 1024;
    Bytes start = Header(0, 1, 96);
    const size_t trackBody = kSize - start.size() - 8;
    const size_t lengthBytes = VarLen(static_cast<unsigned>(trackBody)).size();
    const size_t escapeLength = trackBody - 2 - lengthBytes - kEnd.size();
    const Bytes length = VarLen(static_cast<unsigned>(escapeLength));
    ASSERT_EQ(length.size(), lengthBytes);
    Append(start, {'M', 'T', 'r', 'k'});
    Append(start, BE(static_cast<unsigned>(trackBody), 4));
    Append(start, {0x00, 0xF7});
    Append(start, length);

    const std::string path = TempPath("escape.mid");
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(start.data(), 1, start.size(), out);
    const Bytes clocks(65536, 0xF8);
    for (size_t left = escapeLength; left > 0; left -= std::min(left, clocks.size()))
        fwrite(clocks.data(), 1, std::min(left, clocks.size()), out);
    fwrite(kEnd.data(), 1, kEnd.size(), out);
    ASSERT_EQ(ftell(out), long(kSize));
    ASSERT_EQ(fclose(out), 0);

    ExpectPlayedCompactly(path, kSize, escapeLength);
}

} // namespace
