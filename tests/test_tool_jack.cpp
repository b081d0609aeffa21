// The tools on a JACK server: ruxo-play is heard by jack_midi_dump exactly as
// the file says, with the file's timing, and ruxo-monitor prints what a JACK
// client plays to it.
#include "jack_support.h"
#include "smf.h"
#include "smf_events.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;

struct Expected {
    uint64_t micros;
    Bytes bytes;
};

// What the tune should sound like: its channel messages and sysex in order.
std::vector<Expected> ExpectedTune()
{
    SmfFile file;
    std::string error;
    EXPECT_TRUE(smfRead(RUXO_TUNE_FILE, file, error)) << error;
    std::vector<Expected> expected;
    for (const SmfEvent &event : AllEvents(file)) {
        if (event.kind == kSmfChannel) {
            Bytes bytes{event.status, event.data1};
            if ((event.status & 0xE0) != 0xC0)
                bytes.push_back(event.data2);
            expected.push_back({event.micros, bytes});
        } else if (event.kind == kSmfSysex) {
            const unsigned char *data = smfEventData(file, event);
            expected.push_back({event.micros, Bytes(data, data + event.length)});
        }
    }
    return expected;
}

// Runs a tool to its end (at most 30 s); its exit status and merged output.
// `playing` (if given) receives the moment its output first showed "playing
// to" (CLOCK_MONOTONIC ns).
int RunTool(const std::vector<std::string> &argv, std::string &output, long long *playing = nullptr)
{
    Child child = Spawn(argv, TempPath("tool"));
    EXPECT_GT(child.pid, 0) << argv[0];
    int status = -1;
    bool exited = false;
    bool finished = WaitFor([&] {
        if (playing && *playing == 0 && ReadFile(child.output).find("playing to") != std::string::npos)
            *playing = MonotonicNs();
        exited = waitpid(child.pid, &status, WNOHANG) == child.pid;
        return exited;
    }, 30);
    if (!finished) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    output = ReadFile(child.output);
    unlink(child.output.c_str());
    EXPECT_TRUE(finished) << argv[0] << " did not end:\n" << output;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class JackTools : public JackLibrary {};

TEST_F(JackTools, PlayIsHeardAsSentByJackMidiDump)
{
    // Its timing is judged on a run that no xrun or late cycle disturbed
    // while the tune played; what happens while the clients start up does no
    // harm.
    std::vector<Expected> expected = ExpectedTune();
    std::vector<FrameEvent> heard;
    std::string text;
    bool undisturbed = MeasureUntilUndisturbedFrom(*peer, [&] {
        std::string name = UniqueName("tooldump");
        Child &dump = StartClient({"jack_midi_dump", "-a", name}, name + ":input");
        std::string output;
        long long playing = 0;
        int status = RunTool({RUXO_PLAY, "--system", "jack", "--to", name + ":input",
                              RUXO_TUNE_FILE}, output, &playing);
        EXPECT_EQ(status, 0) << output;
        EXPECT_THAT(output, HasSubstr("playing to \"" + name + ":input\" (jack MIDI system)\n"));
        EXPECT_THAT(output, HasSubstr("\n40 events sent\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Stop(dump, SIGINT);
        text = ReadFile(dump.output);
        heard = ParseMidiDump(text);
        EXPECT_NE(playing, 0) << output;
        return playing;
    });

    ASSERT_EQ(heard.size(), expected.size()) << text;
    for (size_t i = 0; i < heard.size(); i++)
        EXPECT_TRUE(ArrivedAsSent(heard[i].bytes, expected[i].bytes)) << "event " << i << "\n" << text;

    // Frames measure time only while the dummy driver's clock kept its rate.
    SKIP_TIMING_UNLESS(undisturbed);
    if (!NominalRate(*peer))
        return;
    double framesPerMicro = jack_get_sample_rate(peer->client) / 1e6;
    double tolerance = 10000 * framesPerMicro;   // 10 ms: a loaded machine may be late
    for (size_t i = 0; i < heard.size(); i++) {
        double frames = static_cast<double>(heard[i].frame - heard[0].frame);
        double due = static_cast<double>(expected[i].micros - expected[0].micros) * framesPerMicro;
        EXPECT_NEAR(frames, due, tolerance) << "event " << i;
    }
}

TEST_F(JackTools, MonitorPrintsWhatAClientPlays)
{
    std::string source = PeerPortName(*peer, false);
    Child monitor = Spawn({RUXO_MONITOR, "--system", "jack", "--from", source, "--count", "3"},
                          TempPath("monitor"));
    ASSERT_GT(monitor.pid, 0);
    children.push_back(monitor);
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*peer, false).size() == 1; }, 10))
        << ReadFile(monitor.output);

    unsigned long long at = jack_frame_time(peer->client) + 4800;
    PeerPlay(*peer, {{at, {0x95, 60, 100}},
                     {at + 480, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
                     {at + 960, {0xC2, 12}}});
    int status = -1;
    EXPECT_TRUE(WaitFor([&] { return waitpid(monitor.pid, &status, WNOHANG) == monitor.pid; }, 10));
    children.back().pid = -1;
    std::string output = ReadFile(monitor.output);
    unlink(monitor.output.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("listening to \"" + source + "\": logical channels 0-15, route 0\n"));
    EXPECT_THAT(output, testing::ContainsRegex("\n +Note On: +5 +60 +100 +[0-9]+\n"));
    EXPECT_THAT(output, testing::ContainsRegex("\nsystem exclusive: +0 +[0-9]+\n"));
    EXPECT_THAT(output, HasSubstr("| 000000:  f07e 7f06 01f7 "));
    EXPECT_THAT(output, testing::ContainsRegex("\n +Program Change: +2 +12 +[0-9]+\n"));
    EXPECT_THAT(output, HasSubstr("ruxo-monitor: 3 messages\n"));
}

// Without --from the monitor listens to the first listed port that puts
// MIDI out, not to the first port of all (which may only take MIDI in).
TEST_F(JackTools, MonitorWithoutFromListensToTheFirstPortThatServesInput)
{
    const char **sources = jack_get_ports(peer->client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                          JackPortIsOutput);
    ASSERT_TRUE(sources && sources[0]);
    const std::string first = sources[0];
    jack_free(sources);
    std::string output;
    int status = RunTool({RUXO_MONITOR, "--system", "jack", "--seconds", "0.5"}, output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("listening to \"" + first + "\": logical channels 0-15"));
}

} // namespace
