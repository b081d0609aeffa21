// Across machines: the library on a slave server, joined to a master by
// JACK's network transport over the loopback, plays to the slave's network
// MIDI port; a recorder on the master hears it through the port the slave
// shows there, with its content and its spacing in frames.
#include "jack_support.h"

namespace {

// A recorder on the master: jack_midi_dump in a process of its own (libjack
// serves one server per process), its input fed by the slave's port there.
class JackNetjack : public JackLibrary {
protected:
    Child *recorder = nullptr;

    void SetUp() override
    {
        JackLibrary::SetUp();
        if (HasFatalFailure())
            return;
        OpenWithStandardMaps();
        ASSERT_EQ(ruxoConnect(0, "system:midi_playback_1", 2), ruxoNoErr);
    }

    // Starts a JACK example client on the master and connects `from` to `to`
    // there as soon as it has come up.
    Child &StartOnMaster(const std::vector<std::string> &argv, const std::string &from,
                         const std::string &to)
    {
        std::vector<std::string> command = {"env", "JACK_DEFAULT_SERVER=" RUXO_NETJACK_MASTER};
        command.insert(command.end(), argv.begin(), argv.end());
        children.push_back(Spawn(command, TempPath(argv[0])));
        EXPECT_GT(children.back().pid, 0) << argv[0];
        EXPECT_TRUE(WaitFor([&] {
            return RunQuietly({"jack_connect", "-s", RUXO_NETJACK_MASTER, from, to});
        }, 10)) << argv[0] << " did not become ready";
        return children.back();
    }

    void StartRecorder()
    {
        // A name of its own each time: the last one may not have left yet.
        static int recorders = 0;
        std::string name = UniqueName("recorder") + "-" + std::to_string(++recorders);
        recorder = &StartOnMaster({"jack_midi_dump", "-a", name}, RUXO_NETJACK_SLAVE ":midi_from_slave_1",
                                  name + ":input");
    }

    // What the recorder heard, once it has ended.
    std::vector<FrameEvent> StopRecorder()
    {
        Stop(*recorder, SIGINT);
        return ParseMidiDump(ReadFile(recorder->output));
    }

    static bool RunQuietly(const std::vector<std::string> &argv)
    {
        Child child = Spawn(argv, "/dev/null");
        int status = -1;
        if (child.pid > 0)
            waitpid(child.pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(JackNetjack, NotesAndSysexArriveOnTheMasterAsSentWithTheirSpacing)
{
    // Notes 10 ms apart, then system-exclusive messages of the lengths that
    // matter (the shortest, one the size of a short message's buffer, and
    // longer ones).
    std::vector<Bytes> sent;
    for (int i = 0; i < 8; i++)
        sent.push_back({(unsigned char)(0x90 | (i % 4)), (unsigned char)(60 + i), (unsigned char)(20 + i)});
    for (size_t size : {2, 3, 4, 6, 7, 8, 9, 64, 300})
        sent.push_back(Sysex(size, 1));
    const unsigned int kSpacingMs = 10;

    std::vector<FrameEvent> heard;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        StartRecorder();
        if (testing::Test::HasFatalFailure())
            return;
        unsigned int start = ruxoGetTime() + 200;
        for (size_t i = 0; i < sent.size(); i++) {
            const Bytes &b = sent[i];
            unsigned int due = start + kSpacingMs * unsigned(i);
            if (b[0] == 0xF0)
                ASSERT_EQ(ruxoWriteSysex(0, int(b.size()), const_cast<unsigned char *>(b.data()), due,
                                         nullptr),
                          ruxoNoErr);
            else
                ASSERT_EQ(ruxoWriteMessage_3c(b[0] & 0x0F, b[0] & 0xF0, b[1], b[2], due), ruxoNoErr);
        }
        // Delivered to the slave's port, then across the link (a few periods).
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + kSpacingMs * sent.size() + 300));
        heard = StopRecorder();
    });
    ASSERT_FALSE(HasFatalFailure());

    // The network driver drops what reaches it after its cycle: across a link
    // that xruns disturbed in every run, a message may be missing, and no
    // more can be judged.
    if (!undisturbed && heard.size() < sent.size())
        GTEST_SKIP() << "the link lost " << sent.size() - heard.size() << " of " << sent.size()
                     << " messages in a run with xruns; " << kTimingNotJudged;
    ASSERT_EQ(heard.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        if (sent[i].size() <= 4) {
            EXPECT_EQ(heard[i].bytes, sent[i]) << "event " << i;
        } else {
            // The network transport of jackd2 carries a message of more than
            // four bytes (the longer system-exclusive messages) as zero
            // bytes of its length, whoever sends it.
            EXPECT_TRUE(heard[i].bytes == sent[i] || heard[i].bytes == Bytes(sent[i].size(), 0))
                << "event " << i << ": " << testing::PrintToString(heard[i].bytes);
        }
    }
    // The library places events by the slave's mapping of frames to time,
    // whose cycles follow the master's packets: the nominal spacing holds
    // within what the slave's cycle lengths strayed from the period.
    SKIP_TIMING_UNLESS(undisturbed);
    double spacing = 48.0 * kSpacingMs;
    for (size_t i = 1; i < heard.size(); i++)
        EXPECT_NEAR(double(heard[i].frame - heard[i - 1].frame), spacing, SpacingTolerance(*peer, spacing))
            << "event " << i;
}

TEST_F(JackNetjack, LongSysexCrossesTheLinkAsAPlainClientsDoes)
{
    // The same messages from the library and from a plain JACK client (the
    // peer) on the slave: what crosses the link is the same, so whatever the
    // transport does to them is not the library's doing.
    ASSERT_EQ(jack_connect(peer->client, PeerPortName(*peer, false).c_str(), "system:midi_playback_1"), 0);
    StartRecorder();
    ASSERT_FALSE(HasFatalFailure());
    Bytes six = Sysex(6, 1), long_ = Sysex(300, 1);
    ASSERT_EQ(ruxoWriteSysex(0, int(six.size()), six.data(), ruxoGetTime() + 200, nullptr), ruxoNoErr);
    ASSERT_EQ(ruxoWriteSysex(0, int(long_.size()), long_.data(), ruxoGetTime() + 220, nullptr), ruxoNoErr);
    unsigned long long at = jack_frame_time(peer->client) + 48 * 300;
    PeerPlay(*peer, {{at, six}, {at + 960, long_}});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::vector<FrameEvent> heard = StopRecorder();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0].bytes.size(), six.size());
    EXPECT_EQ(heard[1].bytes.size(), long_.size());
    EXPECT_EQ(heard[0].bytes, heard[2].bytes);
    EXPECT_EQ(heard[1].bytes, heard[3].bytes);
}

TEST_F(JackNetjack, NotesPlayedOnTheMasterArriveAtTheSlavesCapturePort)
{
    // Every 0.5 s: key 60 at 0 for 6000 frames, key 63 at 12000 for 6000.
    std::string name = UniqueName("seq");
    StartOnMaster({"jack_midiseq", name, "24000", "0", "60", "6000", "12000", "63", "6000"},
                  name + ":out", RUXO_NETJACK_SLAVE ":midi_to_slave_1");
    ASSERT_EQ(ruxoConnect(0, "system:midi_capture_1", 1), ruxoNoErr);
    std::vector<Bytes> got;
    std::vector<unsigned int> times;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        got.clear();
        times.clear();
        WaitFor([&] {
            ReadEach([&](unsigned, const InputEntry &e) {
                got.push_back({e.status, e.data1});
                times.push_back(e.time);
            });
            return got.size() >= 8;
        }, 10);
    });
    ASSERT_GE(got.size(), 8u);
    // The sequencer's notes (status and key) in its order, wherever the
    // record began.
    const std::vector<Bytes> cycle = {{0x90, 60}, {0x80, 60}, {0x90, 63}, {0x80, 63}};
    size_t first = size_t(std::find(cycle.begin(), cycle.end(), got[0]) - cycle.begin());
    ASSERT_LT(first, cycle.size()) << testing::PrintToString(got[0]);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cycle[(first + i) % cycle.size()]) << i;
    // 125 ms between consecutive events (6000 frames at 48 kHz), to the
    // millisecond of the library's clock and a few for the reading.
    SKIP_TIMING_UNLESS(undisturbed);
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_NEAR(double(times[i] - times[i - 1]), 125.0, 3.0) << i;
}

} // namespace
