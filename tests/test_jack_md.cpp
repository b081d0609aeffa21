// The JACK MIDI system through the md functions, against a private server,
// with a peer client of the test's own making: what is JACK's own (what
// every system keeps is in test_md_contract.cpp).
#include "common.h"
#include "md/md.h"
#include "jack_support.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <set>

namespace {

const unsigned long long kMs = 1000000ull;

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Receives `count` events from an input port, waiting up to 5 s for each.
std::vector<MDevent> ReceiveEvents(MDport port, size_t count)
{
    std::vector<MDevent> events;
    int fd = mdGetFd(port);
    while (events.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        MDevent e;
        if (mdReceive(port, &e, 1) != 1)
            break;
        events.push_back(e);
    }
    return events;
}

Bytes BytesOf(const MDevent &e)
{
    if (e.sysexmsg)
        return Bytes(e.sysexmsg, e.sysexmsg + e.msglen);
    // Sent short messages take their length from the status byte.
    return Bytes(e.msg, e.msg + (e.msglen ? e.msglen : eventLengthOfStatus(e.msg[0])));
}

MDevent ShortEvent(std::initializer_list<unsigned char> bytes, unsigned long long stamp)
{
    MDevent e{};
    int i = 0;
    for (unsigned char b : bytes)
        e.msg[i++] = b;
    e.stamp = stamp;
    return e;
}

MDevent SysexEvent(Bytes &data, unsigned long long stamp)
{
    MDevent e{};
    e.msg[0] = 0xF0;
    e.sysexmsg = data.data();
    e.msglen = int(data.size());
    e.stamp = stamp;
    return e;
}

std::vector<std::string> Interfaces()
{
    std::vector<std::string> names;
    int n = mdInit();
    for (int i = 0; i < n; i++)
        names.push_back(mdGetName(i));
    return names;
}

class JackMd : public testing::Test {
protected:
    Peer *peer = nullptr;
    MDhandle client = nullptr;
    std::vector<MDport> ports;

    void SetUp() override
    {
        ASSERT_EQ(mdSelectSystem("jack"), 0);
        peer = PeerOpen(UniqueName("peer"));
        ASSERT_NE(peer, nullptr) << "no JACK server " << getenv("JACK_DEFAULT_SERVER");
        client = mdRegister(UniqueName("ruxo").c_str());
        ASSERT_NE(client, nullptr);
    }

    void TearDown() override
    {
        for (MDport p : ports)
            mdClosePort(p);
        if (client) {
            EXPECT_EQ(mdUnRegister(client), 0);
        }
        mdReleaseReceived();
        if (peer)
            ExpectNothingLost(*peer);
        PeerClose(peer);
    }

    MDport Open(const std::string &name, bool output)
    {
        MDport p = output ? mdOpenOutPort(name.c_str()) : mdOpenInPort(name.c_str());
        EXPECT_NE(p, nullptr) << name << ": " << strerror(errno);
        if (p) {
            mdSetStampMode(p, 1);
            ports.push_back(p);
        }
        return p;
    }

    void Close(MDport p)
    {
        EXPECT_EQ(mdClosePort(p), 0);
        ports.erase(std::find(ports.begin(), ports.end(), p));
    }

    // An input port fed by our own output port: the peer's source serves
    // only to open the input port and is disconnected again.
    std::pair<MDport, MDport> OwnLoop()
    {
        MDport in = Open(PeerPortName(*peer, false), false);
        std::vector<std::string> ours = ConnectionsOf(*peer, false);
        EXPECT_EQ(ours.size(), 1u);
        if (!in || ours.size() != 1)
            return {nullptr, nullptr};
        jack_disconnect(peer->client, PeerPortName(*peer, false).c_str(), ours[0].c_str());
        MDport out = Open(ours[0], true);
        return {out, in};
    }
};

TEST(JackMdList, ListsMidiPortsOfOtherClientsInServerOrderWithoutRegistration)
{
    ASSERT_EQ(mdSelectSystem("jack"), 0);
    Peer *peer = PeerOpen(UniqueName("lister"));
    ASSERT_NE(peer, nullptr);
    std::vector<std::string> expected;
    const char **all = jack_get_ports(peer->client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
    for (const char **n = all; n && *n; n++)
        expected.push_back(*n);
    jack_free(all);

    std::vector<std::string> names = Interfaces();
    EXPECT_EQ(names, expected);
    EXPECT_NE(std::find(names.begin(), names.end(), PeerPortName(*peer, true)), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), PeerPortName(*peer, false)), names.end());
    for (const std::string &n : names)
        EXPECT_EQ(n.find("system:playback"), std::string::npos) << "audio port listed";
    EXPECT_EQ(mdGetName(int(names.size())), nullptr);
    EXPECT_EQ(mdGetName(-1), nullptr);
    PeerClose(peer);
}

TEST_F(JackMd, OwnPortsAreNotListed)
{
    size_t before = Interfaces().size();
    Open(PeerPortName(*peer, true), true);
    Open(PeerPortName(*peer, false), false);
    std::vector<std::string> names = Interfaces();
    EXPECT_EQ(names.size(), before);
    for (const std::string &n : names)
        EXPECT_NE(n.rfind(UniqueName("ruxo") + ":", 0), 0u) << n;
}

TEST_F(JackMd, PortsConnectToTheNamedPeerPort)
{
    Open(PeerPortName(*peer, true), true);
    Open(PeerPortName(*peer, false), false);
    std::vector<std::string> intoPeer = ConnectionsOf(*peer, true);
    std::vector<std::string> fromPeer = ConnectionsOf(*peer, false);
    ASSERT_EQ(intoPeer.size(), 1u);
    ASSERT_EQ(fromPeer.size(), 1u);
    std::string prefix = UniqueName("ruxo") + ":";
    EXPECT_EQ(intoPeer[0], prefix + "midi_out_1");
    EXPECT_EQ(fromPeer[0], prefix + "midi_in_1");
    // A closed port leaves the graph; its number is taken again.
    Close(ports.back());
    EXPECT_TRUE(ConnectionsOf(*peer, false).empty());
    Open(PeerPortName(*peer, false), false);
    EXPECT_EQ(ConnectionsOf(*peer, false), fromPeer);
}

TEST_F(JackMd, WrongNamesAndDirectionsFailWithErrno)
{
    struct Case {
        std::string name;
        bool output;
        int error;
    };
    const Case cases[] = {
        {"nobody:nothing", true, ENODEV},
        {"nobody:nothing", false, ENODEV},
        {"system:playback_1", true, ENODEV},           // audio, not MIDI
        {PeerPortName(*peer, false), true, EINVAL},    // a source cannot take our output
        {PeerPortName(*peer, true), false, EINVAL},    // a sink gives no input
    };
    for (const Case &c : cases) {
        errno = 0;
        MDport p = c.output ? mdOpenOutPort(c.name.c_str()) : mdOpenInPort(c.name.c_str());
        EXPECT_EQ(p, nullptr) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_TRUE(ConnectionsOf(*peer, true).empty());
}

TEST(JackMdRegister, WithoutServerFailsWithErrnoAndStartsNone)
{
    ASSERT_EQ(mdSelectSystem("jack"), 0);
    std::string saved = getenv("JACK_DEFAULT_SERVER");
    setenv("JACK_DEFAULT_SERVER", UniqueName("absent-server-").c_str(), 1);
    testing::internal::CaptureStderr();
    errno = 0;
    MDhandle h = mdRegister("Ruxo");
    int registerError = errno;
    int listed = mdInit();
    int listError = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(registerError, ECONNREFUSED);
    EXPECT_EQ(listed, -1);
    EXPECT_EQ(listError, ECONNREFUSED);
    EXPECT_EQ(printed, "") << "JACK's own messages reach the standard error stream";
    EXPECT_EQ(mdOpenOutPort("anything:in"), nullptr);
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(JackMd, SecondRegistrationIsRefused)
{
    errno = 0;
    EXPECT_EQ(mdRegister("another"), nullptr);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(JackMd, OwnLoopCarriesEveryMessageLengthAndSysex)
{
    auto [out, in] = OwnLoop();
    ASSERT_TRUE(out && in);
    Bytes small = Sysex(6, 1), large = Sysex(16384, 2);
    std::vector<MDevent> sent = {
        ShortEvent({0x93, 60, 100}, 0), ShortEvent({0xC2, 5}, 0), ShortEvent({0xD1, 77}, 0),
        ShortEvent({0xF8}, 0),          ShortEvent({0xF2, 1, 2}, 0), ShortEvent({0xF3, 9}, 0),
        ShortEvent({0xE0, 0, 64}, 0),   SysexEvent(small, 0),        SysexEvent(large, 0),
        ShortEvent({0x83, 60, 0}, 0),
    };
    unsigned long long origin = 0;
    std::vector<MDevent> got;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        origin = mdNow();
        mdSetOrigin(out, origin);
        for (size_t i = 0; i < sent.size(); i++) {
            // More than a period ahead: the port needs each event before the
            // cycle of its due moment starts.
            sent[i].stamp = 40 * kMs + i * kMs;
            ASSERT_EQ(mdSend(out, &sent[i], 1), 1) << i << ": " << strerror(errno);
        }
        got = ReceiveEvents(in, sent.size());
    });
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(BytesOf(got[i]), BytesOf(sent[i])) << i;
        EXPECT_EQ(got[i].msg[0], sent[i].msg[0]) << i;
    }
    EXPECT_FALSE(Readable(mdGetFd(in)));
    SKIP_TIMING_UNLESS(undisturbed);
    for (size_t i = 0; i < sent.size(); i++) {
        // Same cycle: arrival is the due moment, within a frame or two, at
        // every period (no latency added).
        long long late = (long long)(got[i].stamp - (origin + sent[i].stamp));
        EXPECT_NEAR(double(late), 0.0, 50000.0) << i;
    }
}

TEST_F(JackMd, SysexAboveTheLimitFailsWithEMSGSIZE)
{
    MDport out = Open(PeerPortName(*peer, true), true);
    Bytes huge = Sysex(16385, 3);
    MDevent e = SysexEvent(huge, 0);
    errno = 0;
    EXPECT_EQ(mdSend(out, &e, 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    e.msglen = 0;
    EXPECT_EQ(mdSend(out, &e, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(PeerTake(*peer, 1, 0.2).empty());
}

TEST_F(JackMd, EventsLeaveAtTheFrameOfTheirDueMoment)
{
    MDport out = Open(PeerPortName(*peer, true), true);
    const int kCount = 20;
    std::vector<FrameEvent> got;
    unsigned long long origin = 0;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        origin = mdNow();
        mdSetOrigin(out, origin);
        for (int i = 0; i < kCount; i++) {
            // Sent out of order: the port sorts them by due moment.
            int k = i % 2 ? kCount - i : i;
            MDevent e = ShortEvent({0x90, (unsigned char)k, 100}, 50 * kMs + k * 10 * kMs);
            ASSERT_EQ(mdSend(out, &e, 1), 1);
        }
        got = PeerTake(*peer, kCount);
    });
    ASSERT_EQ(got.size(), size_t(kCount));
    for (int i = 0; i < kCount; i++)
        EXPECT_EQ(got[i].bytes, Bytes({0x90, (unsigned char)i, 100}));
    SKIP_TIMING_UNLESS(undisturbed);
    bool nominal = NominalRate(*peer);
    for (int i = 0; i < kCount; i++) {
        unsigned long long due = origin + 50 * kMs + i * 10 * kMs;
        EXPECT_NEAR(double(got[i].frame), FrameOfMoment(*peer, due), 1.0) << i;
        if (i > 0 && nominal) {
            EXPECT_NEAR(double(got[i].frame - got[i - 1].frame), 480.0,
                        SpacingTolerance(*peer, 480.0)) << i;
        }
    }
}

// Many events with random stamps (some equal), sent at once in random order:
// every one accepted leaves at the frame of its due moment, in order of due
// moment and then of sending. Beyond what the port can hold (the ring would
// take more than the callback's heap) sending answers "no room now".
TEST_F(JackMd, RandomStampsLeaveEachInItsCycleInOrder)
{
    bool allJudged = true;
    for (int count : {1000, 6000}) {
        SCOPED_TRACE(count);
        MDport out = Open(PeerPortName(*peer, true), true);
        std::mt19937 random{unsigned(count)};
        std::vector<unsigned long long> stamps;
        for (int i = 0; i < count; i++) {
            unsigned long long stamp = 80 * kMs + random() % (unsigned)(count / 4) * 1000000ull +
                                       random() % 1000000;
            stamps.push_back(i > 0 && random() % 8 == 0 ? stamps[random() % stamps.size()] : stamp);
        }
        unsigned long long origin = 0;
        std::vector<int> order;   // the accepted events
        std::vector<FrameEvent> got;
        bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
            origin = mdNow();
            mdSetOrigin(out, origin);
            order.clear();
            for (int i = 0; i < count; i++) {
                MDevent e = ShortEvent({0xB0, (unsigned char)(i & 0x7F), (unsigned char)(i >> 7)},
                                       stamps[size_t(i)]);
                errno = 0;
                int sent = mdSend(out, &e, 1);
                if (sent == 1) {
                    order.push_back(i);
                } else {
                    ASSERT_EQ(sent, 0) << i;
                    ASSERT_EQ(errno, EAGAIN) << i;
                }
            }
            got = PeerTake(*peer, order.size(), 10);
        });
        allJudged = allJudged && undisturbed;
        EXPECT_GE(order.size(), 1000u);
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return stamps[size_t(a)] < stamps[size_t(b)]; });
        ASSERT_EQ(got.size(), order.size());
        int wrong = 0;
        for (size_t k = 0; k < order.size() && wrong < 10; k++) {
            int i = order[k];
            double due = FrameOfMoment(*peer, origin + stamps[size_t(i)]);
            Bytes expected = {0xB0, (unsigned char)(i & 0x7F), (unsigned char)(i >> 7)};
            const FrameEvent &e = got[k];
            bool right = e.bytes == expected && (!undisturbed || std::fabs(double(e.frame) - due) <= 1.0);
            EXPECT_TRUE(right) << "position " << k << ": event " << i << " due at frame " << due
                               << ", got event " << int(e.bytes[1] | e.bytes[2] << 7) << " at frame "
                               << e.frame;
            wrong += !right;
        }
        Close(out);
    }
    SKIP_TIMING_UNLESS(allJudged);
}

TEST_F(JackMd, EqualStampsLeaveInSendingOrder)
{
    MDport out = Open(PeerPortName(*peer, true), true);
    std::vector<FrameEvent> got;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        mdSetOrigin(out, mdNow());
        for (int i = 0; i < 50; i++) {
            MDevent e = ShortEvent({0xB0, 7, (unsigned char)i}, 30 * kMs);
            ASSERT_EQ(mdSend(out, &e, 1), 1);
        }
        got = PeerTake(*peer, 50);
    });
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(got[i].bytes[2], i);
    SKIP_TIMING_UNLESS(undisturbed);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(got[i].frame, got[0].frame);
}

TEST_F(JackMd, FullBufferAnswersNoRoomNowAndCloseDeliversEverythingAccepted)
{
    Bytes data = Sysex(16000, 4);
    int accepted = 0, error = 0, refusal = -1;
    std::chrono::steady_clock::duration closing{};
    std::vector<FrameEvent> got;
    // A skipped cycle of ours shows the peer our last cycle's output again:
    // counts are judged on a steady run when there is one.
    MeasureUntilUndisturbed(*peer, [&] {
        MDport out = Open(PeerPortName(*peer, true), true);
        mdSetOrigin(out, mdNow());
        errno = 0;
        for (accepted = 0; accepted < 1000; accepted++) {
            // Due in an hour: nothing leaves before the close.
            MDevent e = SysexEvent(data, 3600000 * kMs);
            if ((refusal = mdSend(out, &e, 1)) != 1)
                break;
        }
        error = errno;
        MDevent off = ShortEvent({0x80, 60, 0}, 3600000 * kMs);
        ASSERT_EQ(mdSend(out, &off, 1), 1) << "a short message still fits";
        EXPECT_TRUE(PeerTake(*peer, 1, 0.1).empty());
        auto start = std::chrono::steady_clock::now();
        Close(out);
        closing = std::chrono::steady_clock::now() - start;
        got = PeerTake(*peer, size_t(accepted + 1));
    });
    EXPECT_EQ(refusal, 0);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GT(accepted, 4);
    EXPECT_LT(accepted, 1000);
    EXPECT_LT(closing, std::chrono::seconds(2));
    ASSERT_EQ(got.size(), size_t(accepted + 1));
    for (int i = 0; i < accepted; i++)
        EXPECT_EQ(got[i].bytes, data) << i;
    EXPECT_EQ(got.back().bytes, Bytes({0x80, 60, 0}));
}

TEST_F(JackMd, UnregisteringDeliversWhatOpenPortsAcceptedAllInOneCycle)
{
    // The ports close together: their last events leave in the same cycle,
    // not one port's wait after another's.
    const int kPorts = 3;
    std::vector<FrameEvent> got;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        if (!client)
            client = mdRegister(UniqueName("ruxo").c_str());
        for (int k = 0; k < kPorts; k++) {
            MDport out = Open(PeerPortName(*peer, true), true);
            mdSetOrigin(out, mdNow());
            MDevent off = ShortEvent({0x80, (unsigned char)(64 + k), 0}, 3600000 * kMs);
            ASSERT_EQ(mdSend(out, &off, 1), 1);
        }
        Open(PeerPortName(*peer, false), false);
        EXPECT_EQ(mdUnRegister(client), 0);
        client = nullptr;
        ports.clear();
        got = PeerTake(*peer, kPorts);
    });
    ASSERT_EQ(got.size(), size_t(kPorts));
    std::set<Bytes> heard;
    for (const FrameEvent &e : got)
        heard.insert(e.bytes);
    EXPECT_EQ(heard, std::set<Bytes>({{0x80, 64, 0}, {0x80, 65, 0}, {0x80, 66, 0}}));
    EXPECT_TRUE(ConnectionsOf(*peer, true).empty());
    SKIP_TIMING_UNLESS(undisturbed);
    for (const FrameEvent &e : got)
        EXPECT_EQ(e.frame, got[0].frame);
}

// Lookahead (ns) of the selected system once it is at least `floor`; what
// it is after 2 s otherwise.
unsigned long long LookaheadOnceAtLeast(unsigned long long floor)
{
    WaitFor([&] { return mdLookahead() >= floor; }, 2.0);
    return mdLookahead();
}

std::atomic<int> gLookaheadNotices{0};

TEST_F(JackMd, LookaheadIsOnePeriodPlusAMarginAndFollowsTheBufferSize)
{
    auto periodNs = [&] {
        return jack_get_buffer_size(peer->client) * 1000000000ull /
               jack_get_sample_rate(peer->client);
    };
    jack_nframes_t frames = jack_get_buffer_size(peer->client);
    unsigned long long lookahead = mdLookahead();
    EXPECT_GE(lookahead, SCHEDULER_HORIZON * kMs);
    EXPECT_GT(lookahead, periodNs());
    EXPECT_LT(lookahead, std::max<unsigned long long>(periodNs() + 10 * kMs, SCHEDULER_HORIZON * kMs + 1));

    gLookaheadNotices = 0;
    mdSetLookaheadNotice([] { gLookaheadNotices++; });
    if (jack_set_buffer_size(peer->client, frames * 2) != 0) {
        mdSetLookaheadNotice(nullptr);
        GTEST_SKIP() << "the server does not change its buffer size";
    }
    if (!WaitFor([&] { return jack_get_buffer_size(peer->client) == frames * 2; }, 2.0)) {
        mdSetLookaheadNotice(nullptr);
        GTEST_SKIP() << "the server kept its buffer size";
    }
    unsigned long long expectedPeriod = 2ull * frames * 1000000000ull / jack_get_sample_rate(peer->client);
    unsigned long long doubled = LookaheadOnceAtLeast(expectedPeriod + 1);
    EXPECT_GT(doubled, expectedPeriod);
    EXPECT_GE(gLookaheadNotices.load(), 1);
    ASSERT_EQ(jack_set_buffer_size(peer->client, frames), 0);
    EXPECT_LT(LookaheadOnceAtLeast(~0ull), doubled);
    mdSetLookaheadNotice(nullptr);
}

TEST_F(JackMd, InputIsStampedWithThePlatformTimeOfItsFrame)
{
    MDport in = Open(PeerPortName(*peer, false), false);
    Bytes sysex = Sysex(16384, 5);
    std::vector<FrameEvent> play;
    std::vector<MDevent> got;
    unsigned long long before = 0;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        jack_nframes_t now = jack_frame_time(peer->client);
        play.clear();
        for (int i = 0; i < 5; i++)
            play.push_back({now + 4800 + 480ull * i, {0x90, (unsigned char)(60 + i), 90}});
        play.push_back({now + 4800 + 480ull * 5, sysex});
        before = mdNow();
        PeerPlay(*peer, play);
        got = ReceiveEvents(in, play.size());
    });
    ASSERT_EQ(got.size(), play.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(BytesOf(got[i]), play[i].bytes) << i;
        EXPECT_GT(got[i].stamp, before);
    }
    EXPECT_EQ(got.back().msg[0], 0xF0);
    EXPECT_EQ(got.back().msglen, 16384);
    // Received sysex stays valid after its port closed, until the release.
    unsigned char *kept = got.back().sysexmsg;
    Close(in);
    EXPECT_EQ(Bytes(kept, kept + 16384), sysex);
    SKIP_TIMING_UNLESS(undisturbed);
    bool nominal = NominalRate(*peer);
    for (size_t i = 0; i < got.size(); i++) {
        // Within a frame of the moment the server gives the frame.
        EXPECT_NEAR(double(got[i].stamp), double(MomentOfFrame(*peer, play[i].frame)), 21000.0) << i;
        if (i > 0 && nominal) {
            EXPECT_NEAR(double(got[i].stamp - got[i - 1].stamp), 10.0 * kMs, 50000.0) << i;
        }
    }
}

TEST_F(JackMd, InputBeyondTheRingIsReportedOnceThenTheKeptEventsFollow)
{
    MDport in = Open(PeerPortName(*peer, false), false);
    MDevent e;
    int first = 0, firstErrno = 0;
    std::vector<unsigned char> kept;
    // In an xrun JACK repeats or drops a cycle of the flood: a steady run is
    // taken when there is one. The flood comes in batches of 2000 events
    // (what one cycle's buffer of the peer holds) 8192 frames apart, so that
    // a late cycle of the peer does not have two batches to play.
    MeasureUntilUndisturbed(*peer, [&] {
        while (Readable(mdGetFd(in)) && mdReceive(in, &e, 1) != 0)
            ;   // what an earlier run left
        kept.clear();
        jack_nframes_t now = jack_frame_time(peer->client);
        std::vector<FrameEvent> flood;
        for (int i = 0; i < 20000; i++)
            flood.push_back({now + 4800 + 8192ull * (i / 2000), {0x90, (unsigned char)(i % 128), 1}});
        PeerPlay(*peer, flood);
        ASSERT_TRUE(WaitFor([&] { return PeerQueuedBytes(*peer) == 0; }, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        errno = 0;
        first = mdReceive(in, &e, 1);
        firstErrno = errno;
        while (Readable(mdGetFd(in)) && mdReceive(in, &e, 1) == 1)
            kept.push_back(e.msg[1]);
    });

    EXPECT_EQ(first, -1);
    EXPECT_EQ(firstErrno, ENOBUFS);
    for (size_t k = 0; k < kept.size(); k++)
        ASSERT_EQ(kept[k], k % 128) << "the oldest events are kept, in order";
    EXPECT_GT(kept.size(), 1000u);
    EXPECT_LT(kept.size(), 20000u);
    EXPECT_FALSE(Readable(mdGetFd(in)));
}

// A message in pieces that loses a piece to the full ring is never put
// together from the pieces around the loss. The ring (2^18 bytes, a record
// 16 bytes of header and the event) fills with messages of three pieces,
// records of 24, 116 and 24 bytes: the last one that finds any room keeps its
// first and last pieces and loses the middle one.
TEST_F(JackMd, SysexInPiecesThatLostAPieceToTheFullRingIsNotPutTogether)
{
    MDport in = Open(PeerPortName(*peer, false), false);
    const int kMessages = 1700;   // 1599 fill the ring
    auto message = [](int m) {
        Bytes bytes = Sysex(116, (unsigned char)m);
        bytes[1] = (unsigned char)(m % 128);
        bytes[2] = (unsigned char)(m / 128);
        return bytes;
    };
    int told = 0, wrong = 0, whole = 0;
    MeasureUntilUndisturbed(*peer, [&] {
        mdFlushInput(in);   // what an earlier run left
        told = wrong = whole = 0;
        jack_nframes_t now = jack_frame_time(peer->client);
        std::vector<FrameEvent> played;
        for (int m = 0; m < kMessages; m++) {
            // 100 messages in each batch, far enough apart that a late cycle
            // of the peer does not play two.
            unsigned long long at = now + 4800 + 4096ull * (m / 100);
            Bytes bytes = message(m);
            played.push_back({at, Bytes(bytes.begin(), bytes.begin() + 8)});
            played.push_back({at, Bytes(bytes.begin() + 8, bytes.begin() + 108)});
            played.push_back({at, Bytes(bytes.begin() + 108, bytes.end())});
        }
        PeerPlay(*peer, played);
        ASSERT_TRUE(WaitFor([&] { return PeerQueuedBytes(*peer) == 0; }, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        MDevent e;
        for (;;) {
            errno = 0;
            int r = Readable(mdGetFd(in)) ? mdReceive(in, &e, 1) : 0;
            if (r == -1 && errno == ENOBUFS) {
                told++;
                continue;
            }
            if (r != 1)
                break;
            int m = e.sysexmsg && e.msglen > 2 ? e.sysexmsg[1] + 128 * e.sysexmsg[2] : -1;
            if (m < 0 || m >= kMessages || BytesOf(e) != message(m))
                wrong++;
            else
                whole++;
        }
    });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(wrong, 0) << "messages put together from the pieces around the loss";
    EXPECT_GT(whole, 1000);
    EXPECT_LT(whole, kMessages);
}

// The messages of an event after the one received wait counted in the
// descriptor; a flush discards them with the rest, and what arrives later is
// received as it comes.
TEST_F(JackMd, FlushDiscardsTheRestOfAnEventReceivedInPart)
{
    MDport in = Open(PeerPortName(*peer, false), false);
    std::vector<MDevent> first, later;
    int flushed = 0;
    bool readableAfterFlush = true;
    MeasureUntilUndisturbed(*peer, [&] {
        mdFlushInput(in);   // what an earlier run left
        unsigned long long at = jack_frame_time(peer->client) + 2400;
        PeerPlay(*peer, {{at, {0x90, 60, 100, 0x91, 61, 101, 0x92, 62, 102}}});
        first = ReceiveEvents(in, 1);
        flushed = mdFlushInput(in);
        readableAfterFlush = Readable(mdGetFd(in));
        at = jack_frame_time(peer->client) + 2400;
        PeerPlay(*peer, {{at, {0x80, 60, 0}}, {at + 4, {0x81, 61, 0}}});
        later = ReceiveEvents(in, 2);
    });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(BytesOf(first[0]), (Bytes{0x90, 60, 100}));
    EXPECT_EQ(flushed, 0) << strerror(errno);
    EXPECT_FALSE(readableAfterFlush);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(BytesOf(later[0]), (Bytes{0x80, 60, 0}));
    EXPECT_EQ(BytesOf(later[1]), (Bytes{0x81, 61, 0}));
    EXPECT_FALSE(Readable(mdGetFd(in)));
}

} // namespace
