// Published connections and input on JACK: ports of the library's own that
// other clients wire to, kept through the restart of a listener, through
// flushes and through the loss of the peer they are linked with; links that
// others made kept by a flush; and every message a peer sends from the
// moment a connection shows.
#include "jack_support.h"

#include <algorithm>

namespace {

using JackPublish = JackLibrary;

// Reads until `count` entries came or `seconds` passed; the entries read.
std::vector<InputEntry> ReadUntil(size_t count, double seconds = 5)
{
    std::vector<InputEntry> entries;
    WaitFor(
        [&] {
            ReadEach([&](unsigned, const InputEntry &e) { entries.push_back(e); });
            return entries.size() >= count;
        },
        seconds);
    return entries;
}

// The full name of a connection's published side.
std::string PublishedName(int connection, bool input)
{
    ruxoEnvInfo request = {input ? ruxoInfoPublishedInputs : ruxoInfoPublishedOutputs, 0, 0};
    EXPECT_EQ(ruxoGetEnvironmentInfo(&request, 1), ruxoNoErr);
    auto records = reinterpret_cast<const ruxoInterfaceRecord *const *>(request.value);
    return records[connection] ? records[connection]->name : "";
}

bool Contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// `count` note ons on channel 1, keys 0, 1, ..., for the peer to play from
// its next cycle on, a few frames apart.
void PeerPlaysNotes(Peer &peer, int count)
{
    unsigned long long frame = jack_frame_time(peer.client);
    std::vector<FrameEvent> events;
    for (int i = 0; i < count; i++)
        events.push_back({frame + (unsigned long long)i * 4, {0x90, (unsigned char)i, 100}});
    PeerPlay(peer, events);
}

// Writes `count` note ons on logical channel 0, keys 0, 1, ..., due now.
void WriteNotes(int count)
{
    for (int i = 0; i < count; i++)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, (unsigned char)i, 100, ruxoGetTime()), ruxoNoErr);
}

// The keys, in order, of the notes among the events.
std::vector<int> KeysOf(const std::vector<FrameEvent> &events)
{
    std::vector<int> keys;
    for (const FrameEvent &e : events)
        if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90)
            keys.push_back(e.bytes[1]);
    return keys;
}

std::vector<int> KeysOf(const std::vector<InputEntry> &entries)
{
    std::vector<int> keys;
    for (const InputEntry &e : entries)
        keys.push_back(e.data1);
    return keys;
}

std::vector<int> Keys(int count)
{
    std::vector<int> keys(size_t(count), 0);
    for (int i = 0; i < count; i++)
        keys[size_t(i)] = i;
    return keys;
}

// A link that another client made shows before it carries anything on some
// servers (PipeWire: some cycles later): a note goes out every 20 ms until
// the peer hears one. False when none was heard within 5 s.
bool HeardOnceTheLinkWorks(Peer &peer)
{
    bool heard = WaitFor(
        [&] {
            EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, 127, 1, ruxoGetTime()), ruxoNoErr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return PeerWaiting(peer) > 0;
        },
        5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PeerTakeEvents(peer);
    return heard;
}

// The peer's counterpart: it plays a note every 20 ms until the library
// reads one. False when none was read within 5 s.
bool ReadOnceTheLinkWorks(Peer &peer)
{
    bool read = WaitFor(
        [&] {
            const unsigned char probe[3] = {0x90, 127, 1};
            PeerQueue(peer, 0, probe, 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ruxoReadMessages_3c() > 0;
        },
        5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)ruxoReadMessages_3c();
    return read;
}

// Wires two ports as a patchbay would: a port just registered may not be
// known to the other client at once (PipeWire), so the wiring is tried
// until it is taken, and until it shows.
bool Wire(Peer &wiring, const std::string &from, const std::string &to)
{
    return WaitFor(
        [&] {
            int r = jack_connect(wiring.client, from.c_str(), to.c_str());
            return r == 0 || r == EEXIST;
        },
        5);
}

TEST_F(JackPublish, APublishedOutputWiredFromOutsideIsHeardAcrossItsListenersRestart)
{
    OpenWithStandardMaps();
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    const std::string ours = PublishedName(0, false);
    ASSERT_EQ(ours.substr(ours.find(':')), ":out");
    const std::string listener = jack_get_client_name(peer->client);
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run == 0 ? "first listener" : "restarted listener");
        // The user's wiring, made by the listener as a patchbay would.
        ASSERT_TRUE(Wire(*peer, ours, PeerPortName(*peer, true)));
        ASSERT_TRUE(WaitFor([&] { return Contains(ConnectionsOf(*peer, true), ours); }, 5));
        ASSERT_TRUE(HeardOnceTheLinkWorks(*peer));
        WriteNotes(3);
        EXPECT_EQ(KeysOf(PeerTake(*peer, 3)), Keys(3));
        if (run == 1)
            break;
        PeerClose(peer);
        peer = PeerOpen(listener);
        ASSERT_NE(peer, nullptr);
        EXPECT_NE(jack_port_by_name(peer->client, ours.c_str()), nullptr)
            << "the published port went with its listener";
        EXPECT_NE(ruxoUpdateSystemInfo(), ruxoErr);
    }
}

TEST_F(JackPublish, APublishedInputWiredFromOutsideIsReadThroughAFlushThatKeepsTheLink)
{
    OpenWithStandardMaps();
    ASSERT_EQ(ruxoPublishConnection(0, 1, "in"), ruxoNoErr);
    const std::string ours = PublishedName(0, true);
    ASSERT_TRUE(Wire(*peer, PeerPortName(*peer, false), ours));
    ASSERT_TRUE(WaitFor([&] { return Contains(ConnectionsOf(*peer, false), ours); }, 5));
    ASSERT_TRUE(ReadOnceTheLinkWorks(*peer));
    PeerPlaysNotes(*peer, 3);
    EXPECT_EQ(KeysOf(ReadUntil(3)), Keys(3));

    // Notes that wait at the port go with the flush.
    PeerPlaysNotes(*peer, 2);
    ASSERT_TRUE(WaitFor([&] { return PeerQueuedBytes(*peer) == 0; }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ruxoFlushInput();
    EXPECT_EQ(ruxoReadMessages_3c(), 0);
    EXPECT_TRUE(Contains(ConnectionsOf(*peer, false), ours)) << "the flush dropped the link";
    PeerPlaysNotes(*peer, 3);
    EXPECT_EQ(KeysOf(ReadUntil(3)), Keys(3));
}

TEST_F(JackPublish, APublishedConnectionIsLinkedAgainWhenItsPeerReturns)
{
    OpenWithStandardMaps();
    ASSERT_EQ(ruxoPublishConnection(0, 2, "out"), ruxoNoErr);
    const std::string ours = PublishedName(0, false);
    const std::string synth = PeerPortName(*peer, true);
    const std::string name = jack_get_client_name(peer->client);
    ASSERT_EQ(ruxoConnect(0, synth.c_str(), 2), ruxoNoErr);
    EXPECT_TRUE(Contains(ConnectionsOf(*peer, true), ours));
    WriteNotes(2);
    EXPECT_EQ(KeysOf(PeerTake(*peer, 2)), Keys(2));

    PeerClose(peer);
    peer = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(WaitFor([] { return ruxoUpdateSystemInfo() == ruxoEnvChanged; }, 5));
    std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("interface \"" + synth + "\" is gone; published port \"" + ours +
                          "\" stays"),
              std::string::npos)
        << warned;
    WriteNotes(1);   // into the published port, heard by nobody

    peer = PeerOpen(name);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(WaitFor(
        [&] {
            (void)ruxoUpdateSystemInfo();
            return Contains(ConnectionsOf(*peer, true), ours);
        },
        5));
    EXPECT_EQ(PublishedName(0, false), ours);
    WriteNotes(2);
    EXPECT_EQ(KeysOf(PeerTake(*peer, 2)), Keys(2));
}

TEST_F(JackPublish, AFlushKeepsALinkThatAnotherClientMade)
{
    OpenWithStandardMaps();
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    std::vector<std::string> links = ConnectionsOf(*peer, false);
    ASSERT_EQ(links.size(), 1u);
    const std::string ours = links[0];
    Peer *other = PeerOpen(UniqueName("patched"));
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(Wire(*other, PeerPortName(*other, false), ours));
    ASSERT_TRUE(WaitFor([&] { return Contains(ConnectionsOf(*other, false), ours); }, 5));
    ASSERT_TRUE(ReadOnceTheLinkWorks(*other));

    ruxoFlushInput();
    EXPECT_TRUE(Contains(ConnectionsOf(*other, false), ours)) << "the flush dropped a foreign link";
    EXPECT_TRUE(Contains(ConnectionsOf(*peer, false), ours));
    PeerPlaysNotes(*other, 3);
    EXPECT_EQ(KeysOf(ReadUntil(3)), Keys(3));
    PeerClose(other);
}

// On both sides, the first of 100 messages sent at once after ruxoConnect
// returns is not lost.
TEST_F(JackPublish, EveryMessageFromTheFirstCycleAfterAConnectArrives)
{
    OpenWithStandardMaps();
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    PeerPlaysNotes(*peer, 100);
    EXPECT_EQ(KeysOf(ReadUntil(100)), Keys(100));

    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
    WriteNotes(100);
    EXPECT_EQ(KeysOf(PeerTake(*peer, 100)), Keys(100));

    // A link of a published port is read from its first cycle too.
    ASSERT_EQ(ruxoConnect(0, nullptr, 1), ruxoNoErr);
    ASSERT_EQ(ruxoPublishConnection(0, 1, "in"), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    PeerPlaysNotes(*peer, 100);
    EXPECT_EQ(KeysOf(ReadUntil(100)), Keys(100));
}

} // namespace
