// The tools on a JACK server: ruxo-play is heard by jack_midi_dump exactly as
// the file says, with the file's timing, and ruxo-monitor prints what a JACK
// client plays to it.
#include "jack_support.h"
#include "smf.h"
#include "smf_events.h"

#include <gmock/gmock.h>

#include <regex>
#include <set>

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

// The error (frames) of each heard event's distance from the first against
// the distance of their due times.
std::vector<double> SpacingErrors(Peer &peer, const std::vector<FrameEvent> &heard,
                                  const std::vector<Expected> &expected)
{
    double framesPerMicro = jack_get_sample_rate(peer.client) / 1e6;
    std::vector<double> errors;
    for (size_t i = 0; i < heard.size() && i < expected.size(); i++)
        errors.push_back(double(heard[i].frame - heard[0].frame) -
                         double(expected[i].micros - expected[0].micros) * framesPerMicro);
    return errors;
}

TEST_F(JackTools, PlayIsHeardAsSentByJackMidiDump)
{
    // Its timing is judged on a run that no xrun or late cycle disturbed
    // while the tune played; what happens while the clients start up does no
    // harm.
    std::vector<Expected> expected = ExpectedTune();
    std::vector<FrameEvent> heard;
    std::string text;
    // 10 ms: a loaded machine may be late.
    const double tolerance = 10000 * jack_get_sample_rate(peer->client) / 1e6;
    auto playOnce = [&] {
        std::string name = UniqueName("tooldump");
        Child &dump = StartDump(name);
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
    };
    bool undisturbed = MeasureUntilUndisturbedFrom(*peer, playOnce, 5, [&](int run) {
        return SlippedOnPipeWire(*peer, SpacingErrors(*peer, heard, expected), tolerance, run);
    });

    ASSERT_EQ(heard.size(), expected.size()) << text;
    for (size_t i = 0; i < heard.size(); i++)
        EXPECT_TRUE(ArrivedAsSent(heard[i].bytes, expected[i].bytes)) << "event " << i << "\n" << text;

    // Frames measure time only while the dummy driver's clock kept its rate.
    SKIP_TIMING_UNLESS(undisturbed);
    if (!NominalRate(*peer))
        return;
    std::vector<double> errors = SpacingErrors(*peer, heard, expected);
    for (size_t i = 0; i < errors.size(); i++)
        EXPECT_NEAR(errors[i], 0.0, tolerance) << "event " << i;
}

TEST_F(JackTools, MonitorPrintsWhatAClientPlays)
{
    std::string source = PeerPortName(*peer, false);
    Child monitor = Spawn({RUXO_MONITOR, "--system", "jack", "--from", source, "--count", "4"},
                          TempPath("monitor"));
    ASSERT_GT(monitor.pid, 0);
    children.push_back(monitor);
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*peer, false).size() == 1; }, 10))
        << ReadFile(monitor.output);

    unsigned long long at = jack_frame_time(peer->client) + 4800;
    PeerPlay(*peer, {{at, {0x95, 60, 100}},
                     {at + 480, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
                     {at + 960, {0xC2, 12}},
                     {at + 1440, {0xF1, 0x23}}});
    int status = -1;
    EXPECT_TRUE(WaitFor([&] { return waitpid(monitor.pid, &status, WNOHANG) == monitor.pid; }, 10));
    children.back().pid = -1;
    std::string output = ReadFile(monitor.output);
    unlink(monitor.output.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("listening to \"" + source + "\": logical channels 0-15, route 0\n"));
    // Each line ends with the interface the message came from.
    std::string from = "  from \"" + std::regex_replace(source, std::regex("[^A-Za-z0-9_ ]"), "\\$&") +
                       "\"\n";
    EXPECT_THAT(output, testing::ContainsRegex("\n +Note On: +5 +60 +100 +[0-9]+" + from));
    EXPECT_THAT(output, testing::ContainsRegex("\nsystem exclusive: +0 +[0-9]+" + from));
    EXPECT_THAT(output, HasSubstr("| 000000:  f07e 7f06 01f7 "));
    EXPECT_THAT(output, testing::ContainsRegex("\n +Program Change: +2 +12 +[0-9]+" + from));
    EXPECT_THAT(output, testing::ContainsRegex("\nmtc quarter frame: +0 +35 +[0-9]+" + from));
    EXPECT_THAT(output, HasSubstr("ruxo-monitor: 4 messages\n"));
}

// Whether every note that was heard on is heard off again afterwards: by a
// note off (or note on with velocity 0) of its key, or by all notes off or
// all sound off on its channel.
bool EveryNoteReleased(const std::vector<FrameEvent> &heard, std::string &sounding)
{
    std::set<std::pair<int, int>> on;   // (channel, key)
    for (const FrameEvent &event : heard) {
        const Bytes &b = event.bytes;
        if (b.size() < 3 || b[0] >= 0xF0)
            continue;
        int kind = b[0] & 0xF0, channel = b[0] & 0x0F;
        if (kind == 0x90 && b[2] > 0)
            on.insert({channel, b[1]});
        else if (kind == 0x80 || kind == 0x90)
            on.erase({channel, b[1]});
        else if (kind == 0xB0 && (b[1] == 123 || b[1] == 120))
            for (int key = 0; key < 128; key++)
                on.erase({channel, key});
    }
    for (const auto &note : on)
        sounding += "channel " + std::to_string(note.first) + " key " +
                    std::to_string(note.second) + "; ";
    return on.empty();
}

// SIGHUP (the terminal closed) and SIGTERM stop ruxo-play as Ctrl-C does:
// every note it started is silenced, and it exits with 128 + the signal.
TEST_F(JackTools, PlayStoppedBySignalLeavesNoNoteSounding)
{
    for (int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::string name = UniqueName("stopdump");
        Child &dump = StartDump(name);
        Child play = Spawn({RUXO_PLAY, "--system", "jack", "--to", name + ":input", RUXO_TUNE_FILE},
                           TempPath("play"));
        ASSERT_GT(play.pid, 0);
        bool noteHeard = WaitFor([&] {
            for (const FrameEvent &event : ParseMidiDump(ReadFile(dump.output)))
                if (event.bytes.size() == 3 && (event.bytes[0] & 0xF0) == 0x90 && event.bytes[2])
                    return true;
            return false;
        }, 10);
        kill(play.pid, signal);
        int status = ExitOf(play);
        std::string output = ReadFile(play.output);
        unlink(play.output.c_str());
        ASSERT_TRUE(noteHeard) << output;
        EXPECT_EQ(status, 128 + signal) << output;
        EXPECT_THAT(output, testing::ContainsRegex("interrupted after [0-9]+ of 40 events; all "
                                                   "notes silenced\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Stop(dump, SIGINT);
        std::string sounding;
        EXPECT_TRUE(EveryNoteReleased(ParseMidiDump(ReadFile(dump.output)), sounding))
            << "left sounding: " << sounding;
    }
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

// The full name of the port a tool published: the first quoted name of its
// line that begins with `prefix`.
std::string PublishedPort(const Child &tool, const std::string &prefix)
{
    std::string output = ReadFile(tool.output);
    size_t at = output.find(prefix + "\"");
    if (at == std::string::npos)
        return "";
    at += prefix.size() + 1;
    return output.substr(at, output.find('"', at) - at);
}

// Wires two ports as a patchbay does, until the server takes it (a port
// just registered may not be known to other clients at once).
bool Wire(Peer &wiring, const std::string &from, const std::string &to)
{
    return WaitFor([&] {
        int r = jack_connect(wiring.client, from.c_str(), to.c_str());
        return r == 0 || r == EEXIST;
    }, 10);
}

// With --port the monitor listens at a port of its own, and prints what a
// client wired to it plays.
TEST_F(JackTools, MonitorWithPortPrintsWhatIsWiredToIt)
{
    Child monitor = Spawn({RUXO_MONITOR, "--system", "jack", "--port", "in", "--count", "3"},
                          TempPath("monitor"));
    ASSERT_GT(monitor.pid, 0);
    children.push_back(monitor);
    ASSERT_TRUE(OutputShows(monitor, "listening to \"")) << ReadFile(monitor.output);
    const std::string port = PublishedPort(monitor, "listening to ");
    EXPECT_EQ(port.substr(port.find(':')), ":in");
    ASSERT_TRUE(Wire(*peer, PeerPortName(*peer, false), port));
    // A wiring carries MIDI a moment after it shows on some servers: notes
    // go out until the monitor has printed three.
    int status = -1;
    EXPECT_TRUE(WaitFor([&] {
        const unsigned char note[3] = {0x95, 60, 100};
        PeerQueue(*peer, 0, note, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return waitpid(monitor.pid, &status, WNOHANG) == monitor.pid;
    }, 10));
    children.back().pid = -1;
    std::string output = ReadFile(monitor.output);
    unlink(monitor.output.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Each line names the monitor's own port as where it came from.
    EXPECT_THAT(output, testing::ContainsRegex("\n +Note On: +5 +60 +100 +[0-9]+  from \"" +
                                               std::regex_replace(port, std::regex("[^A-Za-z0-9_ ]"), "\\$&") + "\"\n"));
    EXPECT_THAT(output, HasSubstr("ruxo-monitor: 3 messages\n"));
}

// With --port ruxo-play plays from a port of its own to whoever is wired to it.
TEST_F(JackTools, PlayWithPortIsHeardWhereItIsWired)
{
    Child play = Spawn({RUXO_PLAY, "--system", "jack", "--port", "out", RUXO_TUNE_FILE},
                       TempPath("play"));
    ASSERT_GT(play.pid, 0);
    children.push_back(play);
    ASSERT_TRUE(OutputShows(play, "playing to \"")) << ReadFile(play.output);
    const std::string port = PublishedPort(play, "playing to ");
    EXPECT_EQ(port.substr(port.find(':')), ":out");
    ASSERT_TRUE(Wire(*peer, port, PeerPortName(*peer, true)));
    EXPECT_EQ(ExitOf(children.back()), 0) << ReadFile(play.output);
    children.back().pid = -1;
    EXPECT_THAT(ReadFile(play.output), HasSubstr("\n40 events sent\n"));
    unlink(play.output.c_str());
    EXPECT_GT(PeerTakeEvents(*peer).size(), 0u) << "nothing was heard at the wired port";
}

} // namespace
