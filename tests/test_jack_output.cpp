// Output through the public API on the JACK system, received by
// jack_midi_dump and by a peer client: frame-exact spacing on the channels
// and connections the maps give.
//
// How jack_midi_dump -a prints: one line per event, the frame counted from
// its own start, a colon, the bytes in hex, a description:
//   "  34976: 90 3f 40 note on  (channel  0): pitch  63, velocity  64"
#include "jack_support.h"

namespace {

const int kNotes = 20;

class JackOutput : public JackLibrary {
protected:
    int runs = 0;

    // Logical channel 3 plays on channel 5 of connection 0, logical channel
    // 4 on channel 9 of connection 1 (the peer's input), route 2 reaches
    // connection 0.
    void SetUp() override
    {
        JackLibrary::SetUp();
        if (HasFatalFailure())
            return;
        OpenLibrary();
        ASSERT_EQ(ruxoAddChanmapMapping(3, 0, 5), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(4, 1, 9), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(1, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
    }

    // A run: a new jack_midi_dump -a on connection 0 hears what `play`
    // writes; its events once it has ended.
    std::vector<FrameEvent> Dumped(const std::function<void()> &play)
    {
        std::string name = UniqueName("dump") + "-" + std::to_string(++runs);
        Child &dump = StartClient({"jack_midi_dump", "-a", name}, name + ":input");
        EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
        EXPECT_EQ(ruxoConnect(0, (name + ":input").c_str(), 2), ruxoNoErr);
        play();
        Stop(dump, SIGINT);
        std::string text = ReadFile(dump.output);
        std::vector<FrameEvent> events = ParseMidiDump(text);
        if (events.empty())
            ADD_FAILURE() << "jack_midi_dump printed:\n" << text;
        return events;
    }
};

// Events are placed at the frame of their moment on the platform clock; the
// server's frame clock may run off its nominal rate by up to kSteadyRate
// (the dummy driver's does, by some hundred ppm), which longer spans show.
double Tolerance(double frames) { return 1.0 + frames * kSteadyRate; }

void ExpectFrameSpacing(const std::vector<FrameEvent> &events, double frames, const char *where)
{
    for (size_t i = 1; i < events.size(); i++)
        EXPECT_NEAR(double(events[i].frame) - double(events[i - 1].frame), frames, 1.0)
            << where << " event " << i;
}

TEST_F(JackOutput, NotesTenMsApartArriveAt480FrameIntervalsOnTheirChannelsAndConnections)
{
    std::vector<FrameEvent> atDump, atPeer;
    ASSERT_TRUE(OnSteadyServer(*peer, [&] {
        atDump = Dumped([&] {
            unsigned int start = ruxoGetTime() + 300;
            for (int i = 0; i < kNotes; i++) {
                unsigned int t = start + 10 * i;
                ASSERT_EQ(ruxoWriteMessage_3c(3, 0x90, (unsigned char)(40 + i), 100, t), ruxoNoErr);
                ASSERT_EQ(ruxoWriteMessage_3c(4, 0x90, (unsigned char)(80 - i), 90, t), ruxoNoErr);
            }
            atPeer = PeerTake(*peer, kNotes);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    })) << "the server was never steady";

    ASSERT_EQ(atDump.size(), size_t(kNotes));
    ASSERT_EQ(atPeer.size(), size_t(kNotes));
    for (int i = 0; i < kNotes; i++) {
        EXPECT_EQ(atDump[i].bytes, Bytes({0x95, (unsigned char)(40 + i), 100})) << i;
        EXPECT_EQ(atPeer[i].bytes, Bytes({0x99, (unsigned char)(80 - i), 90})) << i;
    }
    ExpectFrameSpacing(atDump, 480, "jack_midi_dump");
    ExpectFrameSpacing(atPeer, 480, "peer");
}

TEST_F(JackOutput, NotesKeepTheirDurationToTheFrameAndSystemMessagesGoByRoute)
{
    unsigned char sysex[] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    std::vector<FrameEvent> got;
    ASSERT_TRUE(OnSteadyServer(*peer, [&] {
        got = Dumped([&] {
            unsigned int start = ruxoGetTime() + 300;
            for (int i = 0; i < 5; i++)
                ASSERT_EQ(ruxoWriteNote_3c(3, 60, 100, 0, 5, start + 20 * i), ruxoNoErr);
            ASSERT_EQ(ruxoWriteSysex(2, sizeof sysex, sysex, start + 100, nullptr), ruxoNoErr);
            ASSERT_EQ(ruxoWriteMessage_3c(2, 0xF8, 0, 0, start + 110), ruxoNoErr);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        });
    })) << "the server was never steady";

    ASSERT_EQ(got.size(), 12u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[2 * i].bytes, Bytes({0x95, 60, 100})) << i;
        EXPECT_EQ(got[2 * i + 1].bytes, Bytes({0x85, 60, 0})) << i;
        // A note of 5 ms lasts 240 frames; notes start 960 frames apart.
        EXPECT_NEAR(double(got[2 * i + 1].frame - got[2 * i].frame), 240, 1) << i;
        if (i > 0) {
            EXPECT_NEAR(double(got[2 * i].frame - got[2 * i - 2].frame), 960, Tolerance(960)) << i;
        }
    }
    EXPECT_EQ(got[10].bytes, Bytes(sysex, sysex + sizeof sysex));
    EXPECT_NEAR(double(got[10].frame - got[0].frame), 4800, Tolerance(4800));
    EXPECT_EQ(got[11].bytes, Bytes({0xF8}));
    EXPECT_NEAR(double(got[11].frame - got[10].frame), 480, 1);
    EXPECT_TRUE(PeerTake(*peer, 1, 0).empty()) << "nothing is mapped to connection 1";
}

} // namespace
