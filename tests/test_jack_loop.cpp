// A loop inside JACK through the public API: our output port connected to
// our input port. Our own ports are not interfaces of the library, so the
// loop is made outside it: the connections go to a peer client first, then
// the peer's part is taken out of the graph.
#include "jack_support.h"

namespace {

// One short message as it is written and as it must come back; the position in the list also fixes
// its due time.
struct Sent {
    unsigned short ioinfo;   // logical channel, or route for system messages
    Bytes bytes;
};

// After SetUp, connection 0's output port feeds its own input port, and the peer is linked to
// neither. The peer stays open because its client makes the port connections and is what the
// timing check measures on.
class JackLoop : public JackLibrary {
protected:
    void SetUp() override
    {
        JackLibrary::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the steps below would run without a peer.
        if (HasFatalFailure())
            return;
        OpenWithStandardMaps();
        ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
        // PipeWire shows new connections a moment later.
        WaitFor([&] {
            return ConnectionsOf(*peer, true).size() == 1 && ConnectionsOf(*peer, false).size() == 1;
        }, 5);
        // The peer's connection lists are where the names of our two ports come from, so they are
        // read before the peer is disconnected.
        std::vector<std::string> ourOut = ConnectionsOf(*peer, true);
        std::vector<std::string> ourIn = ConnectionsOf(*peer, false);
        ASSERT_EQ(ourOut.size(), 1u);
        ASSERT_EQ(ourIn.size(), 1u);
        ASSERT_EQ(jack_connect(peer->client, ourOut[0].c_str(), ourIn[0].c_str()), 0);
        ASSERT_EQ(jack_disconnect(peer->client, ourOut[0].c_str(), PeerPortName(*peer, true).c_str()), 0);
        ASSERT_EQ(jack_disconnect(peer->client, PeerPortName(*peer, false).c_str(), ourIn[0].c_str()), 0);
    }
};

TEST_F(JackLoop, EveryMessageLengthAndSysexSurviveTheRoundTripOnTime)
{
    const std::vector<Sent> shorts = {
        {3, {0x93, 60, 100}}, {3, {0x83, 60, 0}},  {3, {0x93, 62, 0}},  {5, {0xA5, 61, 30}},
        {6, {0xB6, 7, 90}},
        {7, {0xC7, 12}},      {8, {0xD8, 40}},     {15, {0xEF, 0, 64}}, {0, {0xF1}},
        {0, {0xF2, 10, 20}},  {0, {0xF3, 4}},      {0, {0xF6}},         {0, {0xF8}},
        {0, {0xFA}},          {0, {0xFC}},         {0, {0xFF}},
    };
    Bytes small = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
    Bytes large(16384);
    // The values run from 0 to 126, so no data byte has the top bit of a status. As 256 % 127 is
    // 2, a block moved by 256 bytes would also show up as a difference.
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (unsigned char)(i % 127);
    large.front() = 0xF0;
    large.back() = 0xF7;

    // Set anew in each run, so after a repeat the checks below use the times of the last one.
    unsigned int start = 0, sysexTime = 0;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        ruxoReadMessages_3c();   // drops what an earlier run left
        // Times are in milliseconds: message i is due at start + 3 * i, so the 16 short ones end
        // at start + 45 and the two long ones follow at start + 48 and start + 51, well within the
        // wait of 400.
        start = ruxoGetTime() + 100;
        for (size_t i = 0; i < shorts.size(); i++) {
            const Bytes &b = shorts[i].bytes;
            ASSERT_EQ(ruxoWriteMessage_3c(shorts[i].ioinfo, b[0], b.size() > 1 ? b[1] : 0,
                                          b.size() > 2 ? b[2] : 0, start + 3 * unsigned(i)),
                      ruxoNoErr)
                << i;
        }
        sysexTime = start + 3 * unsigned(shorts.size());
        ASSERT_EQ(ruxoWriteSysex(0, int(small.size()), small.data(), sysexTime, nullptr), ruxoNoErr);
        ASSERT_EQ(ruxoWriteSysex(0, int(large.size()), large.data(), sysexTime + 3, nullptr),
                  ruxoNoErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });

    int n = ruxoReadMessages_3c();
    ASSERT_EQ(n, int(shorts.size()) + 2);
    std::vector<unsigned int> times;
    for (int i = 0; i < n; i++) {
        unsigned short ioinfo;
        unsigned char status, data1, data2;
        unsigned int time;
        ASSERT_EQ(ruxoInputMessage_3c(unsigned(i), &ioinfo, &status, &data1, &data2, &time), ruxoNoErr);
        times.push_back(time);
        if (i < int(shorts.size())) {
            const Sent &s = shorts[size_t(i)];
            Bytes got = {status, data1, data2};
            // The read gives three bytes whatever the message's length: {0xC7, 12} comes back with
            // a third byte, which is cut off before comparing.
            got.resize(s.bytes.size());
            EXPECT_TRUE(ArrivedAsSent(got, s.bytes)) << i << ": " << testing::PrintToString(got);
            EXPECT_EQ(ioinfo, s.ioinfo) << i;
            continue;
        }
        void *data;
        int length;
        ASSERT_EQ(ruxoInputSysex(unsigned(i), &data, &length), ruxoNoErr);
        const Bytes &expected = i == int(shorts.size()) ? small : large;
        EXPECT_EQ(Bytes(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length),
                  expected);
        EXPECT_EQ(ioinfo, 0);
    }
    SKIP_TIMING_UNLESS(undisturbed);
    for (int i = 0; i < n; i++) {
        // Index 16 gives sysexTime and index 17 gives sysexTime + 3, matching the two writes
        // above.
        unsigned int due = i < int(shorts.size()) ? start + 3 * unsigned(i) : sysexTime + 3 * unsigned(i - int(shorts.size()));
        EXPECT_NEAR(double(times[size_t(i)]), double(due), 1.0) << i;
    }
}

} // namespace
