// The programs of examples/ on a JACK server: the thru plays a peer's notes
// an octave up, the metronome is heard on two clients and leaves no note
// sounding when interrupted, the watcher sees a client come and go.
#include "jack_support.h"

namespace {

class JackExamples : public JackLibrary {
protected:
    Child &Start(const std::vector<std::string> &argv)
    {
        return children.emplace_back(Spawn(argv, TempPath("example")));
    }
    // Sends SIGINT and waits; the exit status, -1 when it did not end.
    static int Interrupt(Child &child)
    {
        kill(child.pid, SIGINT);
        return ExitOf(child);
    }
};

bool IsNoteOn(const Bytes &b) { return (b[0] & 0xF0) == 0x90 && b[2] > 0; }
bool IsNoteOff(const Bytes &b) { return (b[0] & 0xF0) == 0x80 || ((b[0] & 0xF0) == 0x90 && b[2] == 0); }

// Notes still sounding at the end. A flush keeps the note offs of notes it
// dropped, so a note off may come without its note on.
int Sounding(const std::vector<FrameEvent> &events)
{
    int keys[128] = {};
    for (const FrameEvent &e : events) {
        if (IsNoteOn(e.bytes))
            keys[e.bytes[1]]++;
        else if (IsNoteOff(e.bytes) && keys[e.bytes[1]] > 0)
            keys[e.bytes[1]]--;
    }
    int sounding = 0;
    for (int n : keys)
        sounding += n;
    return sounding;
}

TEST_F(JackExamples, ThruPlaysChannelMessagesAnOctaveUp)
{
    Child &thru = Start({RUXO_THRU, "jack", PeerPortName(*peer, false), PeerPortName(*peer, true)});
    ASSERT_TRUE(WaitFor([&] {
        return ConnectionsOf(*peer, false).size() == 1 && ConnectionsOf(*peer, true).size() == 1;
    }, 10)) << ReadFile(thru.output);
    unsigned long long at = jack_frame_time(peer->client) + 2400;
    PeerPlay(*peer, {{at, {0x91, 60, 100}},
                     {at + 480, {0xF8}},               // a clock stays behind
                     {at + 960, {0x91, 120, 100}},     // no key an octave above 127
                     {at + 1440, {0xC1, 5}},           // no key: passes as it is
                     {at + 1920, {0x81, 60, 0}}});
    std::vector<FrameEvent> heard = PeerTake(*peer, 3);
    std::vector<Bytes> bytes;
    for (const FrameEvent &e : heard)
        bytes.push_back(e.bytes);
    EXPECT_EQ(bytes, (std::vector<Bytes>{{0x91, 72, 100}, {0xC1, 5}, {0x81, 72, 0}}));
    EXPECT_EQ(Interrupt(thru), 0) << ReadFile(thru.output);
}

// A key held when the thru is interrupted does not go on sounding: its note
// is ended (All Notes Off on its channel) before the thru leaves.
TEST_F(JackExamples, ThruLeavesNoNoteSoundingWhenInterrupted)
{
    Child &thru = Start({RUXO_THRU, "jack", PeerPortName(*peer, false), PeerPortName(*peer, true)});
    ASSERT_TRUE(WaitFor([&] {
        return ConnectionsOf(*peer, false).size() == 1 && ConnectionsOf(*peer, true).size() == 1;
    }, 10)) << ReadFile(thru.output);
    PeerPlay(*peer, {{jack_frame_time(peer->client) + 2400, {0x91, 60, 100}}});
    std::vector<FrameEvent> heard = PeerTake(*peer, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, (Bytes{0x91, 72, 100}));
    EXPECT_EQ(Interrupt(thru), 0) << ReadFile(thru.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool ended = false;
    for (const FrameEvent &e : PeerTake(*peer, 1, 2))
        ended = ended || e.bytes == Bytes{0x81, 72, 0} || e.bytes == Bytes{0xB1, 123, 0};
    EXPECT_TRUE(ended) << "the held note is ended";
}

// The beats' spacing is judged only in a run that no xrun or late cycle
// disturbed; what is heard, and that every click ends, in every run.
TEST_F(JackExamples, MetronomeIsHeardOnTwoClientsAndSilencedOnInterrupt)
{
    std::vector<FrameEvent> clicks, bars;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        Peer *bar = PeerOpen(UniqueName("bar"));
        ASSERT_NE(bar, nullptr);
        // 600 bpm: a beat every 100 ms (4800 frames), a bar every 400 ms.
        Child &metronome = Start(
            {RUXO_METRONOME, "jack", PeerPortName(*peer, true), PeerPortName(*bar, true), "600"});
        EXPECT_TRUE(OutputShows(metronome, "600 bpm")) << ReadFile(metronome.output);
        clicks = PeerTake(*peer, 18, 10);   // nine beats, on and off
        EXPECT_EQ(Interrupt(metronome), 0) << ReadFile(metronome.output);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<FrameEvent> more = PeerTake(*peer, 0, 0);
        clicks.insert(clicks.end(), more.begin(), more.end());
        bars = PeerTake(*bar, 0, 0);
        PeerClose(bar);
    });

    std::vector<unsigned long long> beats;
    for (const FrameEvent &e : clicks) {
        ASSERT_EQ(e.bytes[0] & 0x0F, 9) << "the drum channel";
        if (IsNoteOn(e.bytes))
            beats.push_back(e.frame);
    }
    EXPECT_EQ(Sounding(clicks), 0) << "every click ends";
    ASSERT_GE(beats.size(), 9u);
    int barNotes = 0;
    for (const FrameEvent &e : bars) {
        if (IsNoteOn(e.bytes)) {
            barNotes++;
            EXPECT_EQ(e.bytes[1], 36);
        }
    }
    EXPECT_EQ(Sounding(bars), 0);
    // One bar mark for every four beats, the first on the first beat.
    EXPECT_EQ(barNotes, int((beats.size() + 3) / 4));
    SKIP_TIMING_UNLESS(undisturbed);
    for (size_t i = 1; i < beats.size(); i++)
        EXPECT_NEAR(double(beats[i] - beats[i - 1]), 4800.0, 48.0) << i;
}

TEST_F(JackExamples, WatcherSeesAClientComeAndGo)
{
    Child &watcher = Start({RUXO_WATCHER, "jack"});
    ASSERT_TRUE(OutputShows(watcher, "appeared: " + PeerPortName(*peer, true) + " ("))
        << ReadFile(watcher.output);
    std::string name = UniqueName("device");
    Peer *device = PeerOpen(name);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(OutputShows(watcher, "appeared: " + name + ":out (")) << ReadFile(watcher.output);
    PeerClose(device);
    EXPECT_TRUE(OutputShows(watcher, "vanished: " + name + ":out\n")) << ReadFile(watcher.output);
    EXPECT_TRUE(OutputShows(watcher, "vanished: " + name + ":in\n")) << ReadFile(watcher.output);
    EXPECT_EQ(Interrupt(watcher), 0);
}

} // namespace
