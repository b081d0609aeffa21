// Input through the public API on the JACK system: jack_midiseq as the
// source, its notes read back on the logical channels the maps give.
#include "driver.h"
#include "jack_support.h"

#include <map>

namespace {

struct Entry {
    unsigned short ioinfo;
    unsigned char status, data1, data2;
    unsigned int time;
};

// Reads in the 3c form for `seconds`, every 20 ms, and keeps every entry.
std::vector<Entry> ReadFor(double seconds)
{
    std::vector<Entry> entries;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int n = ruxoReadMessages_3c();
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; i++) {
            Entry e;
            EXPECT_EQ(ruxoInputMessage_3c(unsigned(i), &e.ioinfo, &e.status, &e.data1, &e.data2,
                                          &e.time),
                      ruxoNoErr);
            entries.push_back(e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return entries;
}

using JackInput = JackLibrary;

TEST_F(JackInput, MidiseqNotesArriveOnTheMappedLogicalChannelsWithIncreasingTimes)
{
    // Every 0.5 s: key 60 at 0 for 6000 frames, key 63 at 12000 for 6000.
    std::string name = UniqueName("seq");
    StartClient({"jack_midiseq", name, "24000", "0", "60", "6000", "12000", "63", "6000"},
                name + ":out");
    OpenLibrary();
    // Channel 0 of connection 0 comes in on logical channels 7 and 9; channel
    // 1 (which the sequencer does not use) on logical channel 11.
    ASSERT_EQ(ruxoAddChanmapMapping(7, 2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(9, 2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(11, 2, 1), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, (name + ":out").c_str(), 1), ruxoNoErr);
    // The peer hears the sequencer too, with the frame of every note.
    ASSERT_EQ(jack_connect(peer->client, (name + ":out").c_str(), PeerPortName(*peer, true).c_str()), 0);

    std::vector<Entry> entries;
    std::vector<FrameEvent> heard;
    ASSERT_TRUE(WithoutXrun(*peer, [&] {
        // What the library holds from before the peer's record starts (and
        // its cycles, which WithoutXrun has just cleared) is read away first;
        // the pause lets a cycle running at the clear finish.
        PeerTake(*peer, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        while (ruxoReadMessages_3c() > 0)
            ;
        entries = ReadFor(1.3);
        heard = PeerTake(*peer, 0, 0);
    })) << "xruns in every run";
    ASSERT_GE(entries.size(), 16u) << "at least two loops of four messages on two channels";
    std::map<unsigned short, std::vector<Entry>> byChannel;
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        byChannel[e.ioinfo].push_back(e);
        EXPECT_TRUE(e.status == 0x90 || e.status == 0x80) << std::hex << int(e.status);
        EXPECT_TRUE(e.data1 == 60 || e.data1 == 63) << int(e.data1);
        if (i > 0) {
            EXPECT_GE(e.time, entries[i - 1].time) << i;
        }
    }
    ASSERT_EQ(byChannel.size(), 2u);
    ASSERT_EQ(byChannel[7].size(), byChannel[9].size());
    // Every message comes once per logical channel, with one time: the
    // library time of the frame at which the peer heard the same message.
    // At the nominal rate the sequencer's steps are 125 ms apart (6000 frames).
    bool nominal = NominalRate(*peer);
    const std::vector<Entry> &seven = byChannel[7], &nine = byChannel[9];
    for (size_t i = 0; i < seven.size(); i++) {
        EXPECT_EQ(seven[i].status, nine[i].status);
        EXPECT_EQ(seven[i].data1, nine[i].data1);
        EXPECT_EQ(seven[i].time, nine[i].time);
        bool matched = false;
        for (const FrameEvent &h : heard) {
            unsigned long long at = MomentOfFrame(*peer, h.frame);
            double ms = double(at - driverOrigin()) / 1e6;
            if (h.bytes[0] == seven[i].status && h.bytes[1] == seven[i].data1 &&
                std::fabs(ms - seven[i].time) <= 1.0)
                matched = true;
        }
        EXPECT_TRUE(matched) << "no message heard by the peer at time " << seven[i].time;
        if (i > 0 && nominal) {
            EXPECT_NEAR(double(seven[i].time) - double(seven[i - 1].time), 125.0, 2.0) << i;
        }
    }
}

} // namespace
