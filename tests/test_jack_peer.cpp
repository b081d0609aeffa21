// The peer of the JACK tests itself: what it records and plays crosses the
// ends of its rings whole, and what finds no room is counted, not lost
// without a word.
#include "jack_support.h"

#include <gtest/gtest-spi.h>

namespace {

// A player peer connected to a recorder peer with the room given.
class JackPeer : public testing::Test {
protected:
    Peer *player = nullptr, *recorder = nullptr;

    void Open(const PeerRoom &playerRoom, const PeerRoom &recorderRoom)
    {
        player = PeerOpen(UniqueName("player"), "in", "out", playerRoom);
        recorder = PeerOpen(UniqueName("recorder"), "in", "out", recorderRoom);
        ASSERT_TRUE(player && recorder) << "no JACK server " << getenv("JACK_DEFAULT_SERVER");
        ASSERT_EQ(jack_connect(player->client, PeerPortName(*player, false).c_str(),
                               PeerPortName(*recorder, true).c_str()),
                  0);
        ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*recorder, true).size() == 1; }, 5));
    }

    void TearDown() override
    {
        PeerClose(player);
        PeerClose(recorder);
    }

    // Plays the events a few periods from now, in this order.
    void PlaySoon(std::vector<Bytes> messages)
    {
        unsigned long long at = jack_frame_time(player->client) + 4 * jack_get_buffer_size(player->client);
        std::vector<FrameEvent> events;
        for (Bytes &m : messages)
            events.push_back({at++, std::move(m)});
        PeerPlay(*player, events);
    }
};

TEST_F(JackPeer, LongMessagesCrossTheEndsOfBothRingsWhole)
{
    PeerRoom small;
    small.events = 8;
    small.longBytes = 1000;
    small.playBytes = 700;
    Open(small, small);
    ASSERT_FALSE(HasFatalFailure());
    // 300 bytes each: the third of every run, and every later run, wraps a ring.
    for (unsigned char run = 0; run < 4; run++) {
        SCOPED_TRACE(int(run));
        std::vector<Bytes> sent = {Sysex(300, run), {0x90, 60, run}, Sysex(300, run + 10)};
        PlaySoon(sent);
        std::vector<FrameEvent> heard = PeerTake(*recorder, sent.size());
        ASSERT_EQ(heard.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++)
            EXPECT_EQ(heard[i].bytes, sent[i]) << i;
        EXPECT_EQ(heard[1].frame, heard[0].frame + 1);
        EXPECT_GT(heard[0].ns, 0u);
    }
    EXPECT_EQ(recorder->overflow.load(), 0u);
    EXPECT_EQ(player->unplayed.load(), 0u);
    EXPECT_EQ(PeerQueuedBytes(*player), 0u);
}

TEST_F(JackPeer, EventsBeyondTheRoomAreCountedAndRoomReturnsOnceTaken)
{
    PeerRoom few;
    few.events = 4;
    few.longBytes = 100;
    Open({}, few);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Bytes> sent;
    for (unsigned char key = 0; key < 10; key++)
        sent.push_back({0x90, key, 1});
    sent.push_back(Sysex(101, 0));   // more than all the long room
    PlaySoon(sent);
    ASSERT_TRUE(WaitFor([&] { return recorder->heard.load() == sent.size(); }, 5));
    EXPECT_EQ(recorder->overflow.load(), 7u);
    std::vector<FrameEvent> kept = PeerTakeEvents(*recorder);
    ASSERT_EQ(kept.size(), 4u);
    for (unsigned char key = 0; key < 4; key++)
        EXPECT_EQ(kept[key].bytes, sent[key]);

    static Peer *overflowed;
    overflowed = recorder;
    EXPECT_NONFATAL_FAILURE(ExpectNothingLost(*overflowed), "events that reached the peer found no room");

    PlaySoon({Sysex(100, 1)});
    ASSERT_TRUE(WaitFor([&] { return PeerWaiting(*recorder) == 1; }, 5));
    std::vector<FrameEvent> later = PeerTakeEvents(*recorder);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].bytes, Sysex(100, 1));
}

TEST_F(JackPeer, ARecorderWithoutRoomCountsWhatArrives)
{
    PeerRoom countOnly;
    countOnly.events = 0;
    Open({}, countOnly);
    ASSERT_FALSE(HasFatalFailure());
    PlaySoon({{0x90, 1, 1}, Sysex(64, 2), {0x80, 1, 0}});
    EXPECT_TRUE(WaitFor([&] { return recorder->heard.load() == 3; }, 5));
    EXPECT_EQ(PeerWaiting(*recorder), 0u);
    EXPECT_EQ(recorder->overflow.load(), 0u);
}

} // namespace
