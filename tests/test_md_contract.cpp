// The behaviours that every MIDI system keeps, through the md functions,
// run against each system. A rig stands for the world around the system: it
// records what reaches the interface that our output ports open on, and
// plays into the interface that our input ports open on.
#include "md/md.h"
#include "ruxo_vmidi.h"
#ifdef RUXO_HAVE_JACK
#include "jack_support.h"
#endif

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const unsigned long long kMs = 1000000ull;
#ifndef RUXO_HAVE_JACK
const char *const kTimingNotJudged = "timing not judged: disturbed in every run";
#endif

// A message that reached the rig, and the platform moment (ns) it left at.
struct Heard {
    Bytes bytes;
    unsigned long long moment;
};

class Rig {
public:
    virtual ~Rig() = default;
    virtual void SetUp() = 0;
    virtual void TearDown() = 0;
    // The interface that output ports open on; the rig hears what they send.
    virtual std::string Sink() = 0;
    // The interface that input ports open on; the rig plays into it.
    virtual std::string Source() = 0;
    // What reached the sink, in order: at least 'count' messages unless
    // 'seconds' passed first.
    virtual std::vector<Heard> Take(size_t count, double seconds) = 0;
    // Plays the messages into the source, a little ahead and in order.
    virtual void Play(const std::vector<Bytes> &messages) = 0;
    // Runs 'measure' until a run is undisturbed by the platform (a few runs
    // at most); false when the last run was disturbed: its timing is then
    // not judged, what arrived is.
    virtual bool Measure(const std::function<void()> &measure)
    {
        measure();
        return true;
    }
    // Whether a message arrived as it was sent.
    virtual bool Arrived(const Bytes &arrived, const Bytes &sent) { return arrived == sent; }
    // How much earlier and later than its due moment an event may leave (ns).
    virtual unsigned long long Early() = 0;
    virtual unsigned long long Late() = 0;
    // True when the system holds no port of ours any more.
    virtual bool NoPortsLeft() = 0;
    // Makes the system start afresh where it can while no port is open.
    virtual void Reset() {}
};

class VirtualRig : public Rig {
public:
    void SetUp() override
    {
        ASSERT_EQ(mdSelectSystem("virtual"), 0);
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_EQ(vmidiSetLoopback(kSink, 0), 0);
    }
    void TearDown() override { EXPECT_EQ(vmidiReset(), 0) << "a port is still open"; }
    std::string Sink() override { return kSink; }
    std::string Source() override { return kSource; }
    std::vector<Heard> Take(size_t count, double seconds) override
    {
        std::vector<Heard> heard;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        vmidiRecord batch[64];
        do {
            int got = vmidiTakeSent(kSink, batch, 64);
            for (int i = 0; i < got; i++)
                heard.push_back({BytesOf(batch[i]), batch[i].delivered});
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (heard.size() < count && std::chrono::steady_clock::now() < end);
        return heard;
    }
    void Play(const std::vector<Bytes> &messages) override
    {
        for (const Bytes &m : messages)
            ASSERT_EQ(vmidiInject(kSource, m.data(), int(m.size()), 0), 0);
    }
    unsigned long long Early() override { return 0; }
    unsigned long long Late() override { return 500 * kMs; }
    bool NoPortsLeft() override { return vmidiReset() == 0; }
    void Reset() override { EXPECT_EQ(vmidiReset(), 0); }

private:
    // A short message's record holds zeros beyond its length.
    static Bytes BytesOf(const vmidiRecord &r)
    {
        if (r.sysex)
            return Bytes(r.sysex, r.sysex + r.length);
        for (int i = r.length; i < 3; i++)
            EXPECT_EQ(r.bytes[i], 0) << "byte " << i << " of a message of " << r.length;
        return Bytes(r.bytes, r.bytes + r.length);
    }
    static constexpr const char *kSink = "Virtual MIDI A";
    static constexpr const char *kSource = "Virtual MIDI B";
};

#ifdef RUXO_HAVE_JACK
// A peer client of the test's own on the server that JACK_DEFAULT_SERVER
// names (jackd or PipeWire).
class JackRig : public Rig {
public:
    void SetUp() override
    {
        ASSERT_EQ(mdSelectSystem("jack"), 0);
        peer_ = PeerOpen(UniqueName("peer"));
        ASSERT_NE(peer_, nullptr) << "no JACK server " << getenv("JACK_DEFAULT_SERVER");
        client_ = mdRegister(UniqueName("ruxo").c_str());
        ASSERT_NE(client_, nullptr) << strerror(errno);
    }
    void TearDown() override
    {
        if (client_) {
            EXPECT_EQ(mdUnRegister(client_), 0);
        }
        mdReleaseReceived();
        if (peer_)
            ExpectNothingLost(*peer_);
        PeerClose(peer_);
        mdSelectSystem("virtual");
    }
    std::string Sink() override { return PeerPortName(*peer_, true); }
    std::string Source() override { return PeerPortName(*peer_, false); }
    std::vector<Heard> Take(size_t count, double seconds) override
    {
        std::vector<Heard> heard;
        for (FrameEvent &e : PeerTake(*peer_, count, seconds))
            heard.push_back({e.bytes, MomentOfFrame(*peer_, e.frame)});
        return heard;
    }
    void Play(const std::vector<Bytes> &messages) override
    {
        // 100 ms ahead at 48 kHz, a frame apart.
        jack_nframes_t now = jack_frame_time(peer_->client);
        std::vector<FrameEvent> events;
        for (size_t i = 0; i < messages.size(); i++)
            events.push_back({now + 4800 + i, messages[i]});
        PeerPlay(*peer_, events);
    }
    bool Measure(const std::function<void()> &measure) override
    {
        return MeasureUntilUndisturbed(*peer_, measure);
    }
    bool Arrived(const Bytes &arrived, const Bytes &sent) override
    {
        return ArrivedAsSent(arrived, sent);
    }
    // The frame of an event stands for its moment within a frame or two.
    unsigned long long Early() override { return 1 * kMs; }
    unsigned long long Late() override { return 1 * kMs; }
    bool NoPortsLeft() override
    {
        return ConnectionsOf(*peer_, true).empty() && ConnectionsOf(*peer_, false).empty();
    }

private:
    Peer *peer_ = nullptr;
    MDhandle client_ = nullptr;
};
#endif

std::unique_ptr<Rig> RigOf(const std::string &system)
{
#ifdef RUXO_HAVE_JACK
    if (system == "jack")
        return std::make_unique<JackRig>();
#endif
    if (system == "virtual")
        return std::make_unique<VirtualRig>();
    return nullptr;
}

bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

MDevent ShortEvent(Bytes bytes, unsigned long long stamp)
{
    MDevent e = {};
    std::copy(bytes.begin(), bytes.end(), e.msg);
    e.stamp = stamp;
    return e;
}

class MdContract : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        rig_ = RigOf(GetParam());
        ASSERT_NE(rig_, nullptr) << "no rig for " << GetParam();
        ASSERT_NO_FATAL_FAILURE(rig_->SetUp());
        set_up_ = true;
    }
    void TearDown() override
    {
        for (MDport port : open_)
            mdClosePort(port);
        mdReleaseReceived();
        if (set_up_)
            rig_->TearDown();
    }
    MDport Open(bool output)
    {
        std::string name = output ? rig_->Sink() : rig_->Source();
        MDport port = output ? mdOpenOutPort(name.c_str()) : mdOpenInPort(name.c_str());
        EXPECT_NE(port, nullptr) << name << ": " << strerror(errno);
        if (port) {
            EXPECT_EQ(mdSetStampMode(port, 1), 0);
            open_.push_back(port);
        }
        return port;
    }
    MDport Out() { return Open(true); }
    MDport In() { return Open(false); }
    void Close(MDport port)
    {
        open_.erase(std::find(open_.begin(), open_.end(), port));
        EXPECT_EQ(mdClosePort(port), 0);
    }
    void Send(MDport port, MDevent e) { ASSERT_EQ(mdSend(port, &e, 1), 1) << strerror(errno); }
    // The message left within the rig's tolerance of its due moment.
    void ExpectOnTime(const Heard &heard, unsigned long long due)
    {
        EXPECT_GE(heard.moment + rig_->Early(), due);
        EXPECT_LE(heard.moment, due + rig_->Late());
    }
    std::unique_ptr<Rig> rig_;
    std::vector<MDport> open_;
    bool set_up_ = false;
};

TEST_P(MdContract, DescriptorIsReadableExactlyWhileEventsWait)
{
    MDport in = In();
    MDport out = Out();
    int fd = mdGetFd(in);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    rig_->Play({{0x90, 60, 100}, {0x90, 61, 100}, {0x90, 62, 100}});
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Readable(fd) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the rest arrive
    MDevent e;
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(Readable(fd)) << i;
        EXPECT_EQ(mdReceive(in, &e, 1), 1) << i;
        EXPECT_EQ(e.msg[1], 60 + i);
    }
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(mdReceive(in, &e, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(mdGetFd(out), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_P(MdContract, EventsLeaveInStampOrderEqualStampsInSendingOrder)
{
    MDport out = Out();
    const unsigned long long stamps[] = {20, 5, 10, 5, 0, 10, 5};
    unsigned long long origin = 0;
    std::vector<Heard> heard;
    bool undisturbed = rig_->Measure([&] {
        // Far enough ahead for a system that takes its events a period early.
        origin = mdNow() + 60 * kMs;
        ASSERT_EQ(mdSetOrigin(out, origin), 0);
        for (int i = 0; i < 7; i++)
            Send(out, ShortEvent({0x90, (unsigned char)i, 1}, stamps[i] * kMs));
        heard = rig_->Take(7, 5);
    });
    ASSERT_EQ(heard.size(), 7u);
    const unsigned char expected[] = {4, 1, 3, 6, 2, 5, 0};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(heard[k].bytes, Bytes({0x90, expected[k], 1})) << k;
    if (!undisturbed)
        GTEST_SKIP() << kTimingNotJudged;
    for (int k = 0; k < 7; k++) {
        SCOPED_TRACE(k);
        ExpectOnTime(heard[k], origin + stamps[expected[k]] * kMs);
    }
}

// A drop of undelivered events keeps the note offs (0x8n and 0x9n of
// velocity 0) at their stamps, drops the rest, sysex included, and touches
// no other port; what is sent after it leaves as usual.
TEST_P(MdContract, DropOfUndeliveredEventsKeepsOnlyNoteOffs)
{
    static const unsigned char data[] = {0xF0, 0x7D, 0xF7};
    unsigned long long origin = 0;
    std::vector<Heard> heard, later;
    bool undisturbed = rig_->Measure([&] {
        MDport out = Out();
        MDport other = Out();
        origin = mdNow();
        for (MDport port : {out, other})
            ASSERT_EQ(mdSetOrigin(port, origin), 0);
        Send(out, ShortEvent({0x90, 60, 100}, 200 * kMs));
        Send(out, ShortEvent({0xB0, 7, 100}, 210 * kMs));
        Send(out, ShortEvent({0x80, 60, 64}, 220 * kMs));
        Send(out, ShortEvent({0x91, 61, 0}, 230 * kMs));
        Send(out, ShortEvent({0xC0, 5}, 240 * kMs));
        MDevent sysex = ShortEvent({0xF0}, 250 * kMs);
        sysex.sysexmsg = const_cast<unsigned char *>(data);
        sysex.msglen = 3;
        Send(out, sysex);
        Send(other, ShortEvent({0x90, 62, 100}, 205 * kMs));
        ASSERT_EQ(mdDropUndelivered(out), 0);
        Send(out, ShortEvent({0x92, 63, 100}, 260 * kMs));   // sent after the drop
        heard = rig_->Take(4, 5);
        later = rig_->Take(1, 0.1);
        Close(out);
        Close(other);
    });
    MDport in = In();
    EXPECT_EQ(mdDropUndelivered(in), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(heard.size(), 4u);
    const Bytes expected[] = {{0x90, 62, 100}, {0x80, 60, 64}, {0x91, 61, 0}, {0x92, 63, 100}};
    for (int k = 0; k < 4; k++)
        EXPECT_TRUE(rig_->Arrived(heard[k].bytes, expected[k])) << k;
    EXPECT_TRUE(later.empty()) << "a dropped event left";
    if (!undisturbed)
        GTEST_SKIP() << kTimingNotJudged;
    const unsigned long long due[] = {205, 220, 230, 260};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        ExpectOnTime(heard[k], origin + due[k] * kMs);
    }
}

// A close delivers at once, in stamp order, what the port accepted; other
// ports keep their schedule until they close too, together with an input
// port; every port is released.
TEST_P(MdContract, CloseDeliversEverythingItAccepted)
{
    MDport out = Out();
    MDport other = Out();
    MDport third = Out();
    MDport in = In();
    const unsigned long long hour = 3600000 * kMs;
    for (MDport port : {out, other, third})
        ASSERT_EQ(mdSetOrigin(port, mdNow()), 0);
    Send(out, ShortEvent({0x80, 62, 0}, hour + 1));
    Send(out, ShortEvent({0x80, 60, 0}, hour));
    Send(other, ShortEvent({0x80, 61, 0}, hour));
    Send(third, ShortEvent({0x80, 63, 0}, hour));
    Close(out);
    std::vector<Heard> heard = rig_->Take(2, 5);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].bytes, Bytes({0x80, 60, 0}));
    EXPECT_EQ(heard[1].bytes, Bytes({0x80, 62, 0}));
    EXPECT_TRUE(rig_->Take(1, 0.1).empty()) << "another port left its schedule";

    MDport rest[] = {other, in, third};
    open_.clear();
    EXPECT_EQ(mdClosePorts(rest, 3), 0);
    heard = rig_->Take(2, 5);
    ASSERT_EQ(heard.size(), 2u);
    std::vector<Bytes> last = {heard[0].bytes, heard[1].bytes};
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, std::vector<Bytes>({{0x80, 61, 0}, {0x80, 63, 0}}));
    EXPECT_TRUE(rig_->NoPortsLeft());
}

// A short message takes its length from its status byte (its length field
// 0, as panic sends it); sysex is copied on sending, so the caller may free
// it at once, and leaves as F0 ... F7 whatever the message bytes hold.
TEST_P(MdContract, OutputCarriesEveryLengthAndCopiesSysex)
{
    MDport out = Out();
    const Bytes shortOnes[] = {{0xB0, 0x7B, 0x11}, {0x90, 60, 100}, {0xC3, 5}, {0xD0, 77},
                               {0xF2, 1, 2},       {0xF3, 9},       {0xF8}};
    Bytes dump(1000);
    for (size_t i = 0; i < dump.size(); i++)
        dump[i] = (unsigned char)(i & 0x7F);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    std::vector<Heard> heard;
    rig_->Measure([&] {
        ASSERT_EQ(mdSetOrigin(out, mdNow() + 40 * kMs), 0);
        unsigned long long stamp = 0;
        for (const Bytes &m : shortOnes) {
            MDevent e = ShortEvent({m[0], 0x7B, 0x11}, stamp += kMs);
            std::copy(m.begin(), m.end(), e.msg);
            Send(out, e);
        }
        auto *copy = new Bytes(dump);
        MDevent sysex = ShortEvent({0x12, 0x34, 0x56}, stamp += kMs);
        sysex.sysexmsg = copy->data();
        sysex.msglen = int(copy->size());
        Send(out, sysex);
        delete copy;
        heard = rig_->Take(std::size(shortOnes) + 1, 5);
    });
    ASSERT_EQ(heard.size(), std::size(shortOnes) + 1);
    for (size_t k = 0; k < std::size(shortOnes); k++)
        EXPECT_EQ(heard[k].bytes, shortOnes[k]) << k;
    EXPECT_EQ(heard.back().bytes, dump);
}

// Received sysex comes as F0 0 0 with its data owned by the system, valid
// until the release, also when its port closed with more still waiting and
// the system started afresh.
TEST_P(MdContract, ReceivedSysexStaysValidUntilReleasedEvenAfterClose)
{
    MDport in = In();
    const Bytes dump = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7};
    rig_->Play({dump, dump});
    int fd = mdGetFd(in);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Readable(fd) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MDevent got;
    ASSERT_EQ(mdReceive(in, &got, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the second arrives
    EXPECT_TRUE(Readable(fd));
    Close(in);
    rig_->Reset();
    EXPECT_EQ(got.msg[0], 0xF0);
    EXPECT_EQ(got.msg[1], 0);
    EXPECT_EQ(got.msg[2], 0);
    ASSERT_EQ(got.msglen, int(dump.size()));
    ASSERT_NE(got.sysexmsg, nullptr);
    EXPECT_EQ(Bytes(got.sysexmsg, got.sysexmsg + got.msglen), dump);
    mdReleaseReceived();
    mdReleaseReceived();
}

// The systems this build has; the ctest names end in the system's name.
const char *const kSystems[] = {
    "virtual",
#ifdef RUXO_HAVE_JACK
    "jack",
#endif
};

INSTANTIATE_TEST_SUITE_P(, MdContract, testing::ValuesIn(kSystems),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
