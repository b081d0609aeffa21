// Input acquisition: draining the input ports into the ring, the window of a
// read, arrival times and received system exclusive.
#include "driver_fixture.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RUXO_ASAN 1
#endif

namespace {

const unsigned long long kMs = 1000000ULL;
const char kC[] = "Virtual MIDI C";

// Connections 0, 1 and 2 take input from A, B and C. A channel message on
// MIDI channel 0 of connection c goes to logical channel c, a system message
// to route c.
class Acquire : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        ASSERT_GE(vmidiAddInterface(kC), 0);
        ASSERT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
        const char *names[] = {kA, kB, kC};
        for (unsigned short c = 0; c < 3; c++) {
            ASSERT_EQ(driverConnect(c, names[c], 1), ruxoNoErr);
            ASSERT_EQ(ruxoAddRoutemapMapping(c, c), ruxoNoErr);
            ASSERT_EQ(ruxoAddChanmapMapping(c, c, 0), ruxoNoErr);
        }
    }

    static void Inject(const char *name, unsigned char status, unsigned char data1,
                       unsigned char data2 = 0, unsigned long long stamp = 0)
    {
        const unsigned char bytes[3] = {status, data1, data2};
        ASSERT_EQ(vmidiInject(name, bytes, 3, stamp), 0);
    }

    int Read(int form = 0)
    {
        start = count = -7;
        return driverAcquireMessages(&start, &count, form);
    }

    int start = -7;
    int count = -7;
};

TEST_F(Acquire, NothingWaitingGivesAnEmptyWindow)
{
    EXPECT_EQ(Read(), ruxoNoErr);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(count, 0);
    for (unsigned short c = 0; c < 3; c++)
        ASSERT_EQ(driverConnect(c, nullptr, 1), ruxoNoErr);
    Inject(kA, 0x90, 60, 100);   // no port listens
    EXPECT_EQ(Read(), ruxoNoErr);
    EXPECT_EQ(count, 0);
}

TEST_F(Acquire, ConnectionsAreReadInOrderAndStampedOnTheLibraryTimeLine)
{
    const unsigned long long origin = driverOrigin();
    Inject(kB, 0x90, 4, 1, origin + 1234567890ULL);
    Inject(kB, 0x80, 5, 0, origin - kMs);   // arrived before the origin
    Inject(kA, 0x90, 1, 1);
    Inject(kA, 0x90, 2, 1);
    Inject(kA, 0xF8, 0, 0);
    ASSERT_EQ(Read(), ruxoNoErr);
    EXPECT_EQ(start, 0);
    ASSERT_EQ(count, 5);
    const unsigned char data1[] = {1, 2, 0, 4, 5};
    const unsigned short address[] = {0, 0, 0, 1, 1};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(eventData1(gInputQueue[i]), data1[i]) << i;
        EXPECT_EQ(gInputQueue[i].ioinfo, address[i]) << i;
        EXPECT_EQ(gInputQueue[i].sysex, nullptr);
    }
    EXPECT_EQ(eventStatus(gInputQueue[2]), 0xF8);
    EXPECT_EQ(gInputQueue[3].time, 1234u);
    EXPECT_EQ(gInputQueue[4].time, 0xFFFFFFFFu);
    EXPECT_LT(gInputQueue[0].time, 60000u);
}

TEST_F(Acquire, ArrivalTimeFollowsTheOriginInForceAtTheRead)
{
    Inject(kA, 0x90, 1, 1);
    ASSERT_EQ(ruxoSetTime(10000), ruxoNoErr);
    ASSERT_EQ(Read(), ruxoNoErr);
    ASSERT_EQ(count, 1);
    EXPECT_GE(gInputQueue[0].time, 9000u);
    EXPECT_LE(gInputQueue[0].time, 10000u);
}

TEST_F(Acquire, ElFormIsPassedOn)
{
    Inject(kB, 0x90, 60, 100);
    ASSERT_EQ(Read(1), ruxoNoErr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(eventWord(gInputQueue[0]), elEncode(1, 0x90, 60, 100));
}

// Message i carries i in its two data bytes.
class AcquireMany : public Acquire, public testing::WithParamInterface<int> {};

TEST_P(AcquireMany, WindowHoldsTheNewest1024)
{
    const int total = GetParam();
    for (int i = 0; i < total; i++)
        Inject(kA, 0x90, i & 0x7F, (i >> 7) & 0x7F);
    int result = 0;
    std::string err = Stderr([&] { result = Read(); });
    ASSERT_EQ(result, ruxoNoErr);
    // Only a read that lost entries says so, with the number lost.
    EXPECT_EQ(err, total <= 1024 ? std::string()
                                 : "Warning: driverAcquireMessages: " + std::to_string(total) +
                                       " entries in one read; the input ring keeps the newest "
                                       "1024, " + std::to_string(total - 1024) + " lost\n");
    const int kept = total < 1024 ? total : 1024;
    EXPECT_EQ(count, kept);
    EXPECT_EQ(start, total <= 1024 ? 0 : total % 1024);
    auto number = [](const MIDIEvent &e) { return eventData1(e) | eventData2(e) << 7; };
    EXPECT_EQ(number(gInputQueue[start]), total - kept);                  // position 0
    EXPECT_EQ(number(gInputQueue[(start + kept - 1) % 1024]), total - 1);   // the last
}

INSTANTIATE_TEST_SUITE_P(Counts, AcquireMany, testing::Values(1024, 1025, 1500));

// Each message is stored as it is received: the warning that an el word
// cannot hold its logical channel comes before the warnings of the receives
// after it.
TEST_F(DriverFixture, WarningsOfStoringAndReceivingKeepTheOrderOfTheMessages)
{
    ASSERT_EQ(envInit(16385, 1, 1, 4), ruxoNoErr);
    ASSERT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(16384, 0, 0), ruxoNoErr);
    for (unsigned char note : {1, 2}) {
        const unsigned char bytes[3] = {0x90, note, 1};
        ASSERT_EQ(vmidiInject(kA, bytes, 3, 0), 0);
    }
    vmidiFail("mdReceive", 1, 1, 0, 0);   // the second receive delivers nothing
    int start = -7;
    int count = -7;
    std::string err = Stderr([&] { EXPECT_EQ(driverAcquireMessages(&start, &count, 1), ruxoNoErr); });
    const std::string tooLarge = "Warning: envQueueInput: logical channel 16384 does not fit an "
                                 "el word (0 to 16383); not stored\n";
    EXPECT_EQ(err, tooLarge + "Warning: mdReceive(3dm) returned 0\n" + tooLarge);
    EXPECT_EQ(count, 0);
}

TEST_F(Acquire, ReceiveFailureEndsTheRead)
{
    Inject(kA, 0x90, 1, 1);
    Inject(kA, 0x90, 2, 1);
    Inject(kB, 0x90, 3, 1);
    Inject(kC, 0x90, 4, 1);
    vmidiFail("mdReceive", 2, 1, -1, EIO);   // the first receive on connection 1
    int result = 0;
    std::string err = Stderr([&] { result = Read(); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: mdReceive(3dm): " + OSText(EIO) + "\n");
    EXPECT_EQ(start, -2);
    EXPECT_EQ(count, -2);
    EXPECT_EQ(eventData1(gInputQueue[0]), 1);
    EXPECT_EQ(eventData1(gInputQueue[1]), 2);

    // Connection 2 was not read: its message comes with the next read.
    ASSERT_EQ(Read(), ruxoNoErr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(eventData1(gInputQueue[0]), 3);
    EXPECT_EQ(eventData1(gInputQueue[1]), 4);
}

// 0 with EAGAIN says that what waited went into a message still incomplete
// (pieces of a long sysex): nothing to say about it. Other answers that are
// neither an event nor a failure are warned about. Either way the read goes
// on.
TEST_F(Acquire, ReceiveAnsweringNeitherEventNorFailureGoesOn)
{
    const struct {
        int answer;
        int error;
        const char *message;
    } cases[] = {
        {0, 0, "Warning: mdReceive(3dm) returned 0\n"},
        {0, EAGAIN, ""},
        {2, 0, "Warning: mdReceive(3dm) returned 2\n"},
    };
    for (const auto &c : cases) {
        Inject(kA, 0x90, 1, 1);
        vmidiFail("mdReceive", 0, 1, c.answer, c.error);
        int result = 0;
        std::string err = Stderr([&] { result = Read(); });
        EXPECT_EQ(result, ruxoNoErr);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(count, 1);
    }
}

// A port that stays readable while every receive delivers nothing would hold
// the read for ever: after a bounded run of empty receives the read leaves the
// port, reads the other connections and ends; the input waits for a later read.
TEST_F(Acquire, ReceivesThatNeverDeliverEndTheDrainOfThatPort)
{
    Inject(kA, 0x90, 1, 1);
    Inject(kB, 0x90, 2, 1);
    vmidiFail("mdReceive", 0, 1000000, 0, 0);
    int result = 0;
    std::string err = Stderr([&] { result = Read(); });
    vmidiFail("mdReceive", 0, 0, 0, 0);
    EXPECT_EQ(result, ruxoNoErr);
    EXPECT_EQ(count, 0);
    std::string expected;
    for (int i = 0; i < 8; i++)
        expected += "Warning: mdReceive(3dm) returned 0\n";
    expected += "Warning: driverAcquireMessages: connection 0 is readable but 8 receives in a "
                "row delivered nothing; it is read again at the next read\n";
    EXPECT_EQ(err.substr(0, expected.size()), expected);
    EXPECT_NE(err.find("connection 1 is readable"), std::string::npos) << err;

    // Each empty receive on its own still lets the drain go on.
    vmidiFail("mdReceive", 0, 7, 0, 0);
    err = Stderr([&] { result = Read(); });
    EXPECT_EQ(result, ruxoNoErr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(eventData1(gInputQueue[0]), 1);
    EXPECT_EQ(eventData1(gInputQueue[1]), 2);
    EXPECT_EQ(err.find("read again"), std::string::npos) << err;
}

TEST_F(Acquire, ReceivedSysexStaysWithTheLayerUntilTheNextRead)
{
    ASSERT_EQ(ruxoAddRoutemapMapping(3, 0), ruxoNoErr);   // two routes from connection 0
    std::vector<unsigned char> data = {0xF0, 0x43, 0x10, 0x4C, 0xF7};
    ASSERT_EQ(vmidiInject(kA, data.data(), int(data.size()), 0), 0);
    ASSERT_EQ(Read(), ruxoNoErr);
    ASSERT_EQ(count, 2);
    const MIDIEvent &first = gInputQueue[0];
    const MIDIEvent &second = gInputQueue[1];
    EXPECT_EQ(eventStatus(first), 0xF0);
    EXPECT_EQ(eventData1(first), 0);
    EXPECT_EQ(eventData2(first), 0);
    ASSERT_NE(first.sysex, nullptr);
    EXPECT_NE(first.sysex, data.data());   // the layer's own buffer
    ASSERT_EQ(first.length, int(data.size()));
    EXPECT_EQ(memcmp(first.sysex, data.data(), data.size()), 0);
    EXPECT_EQ(second.sysex, first.sysex);   // one buffer for both routes
    EXPECT_NE(first.ioinfo, second.ioinfo);

    // A flush reopens the port; the data the window points at stays valid.
    ASSERT_EQ(driverFlushInput(), ruxoNoErr);
    EXPECT_EQ(memcmp(first.sysex, data.data(), data.size()), 0);

    // The next read releases it: the sanitizer build sees the buffer freed.
    const void *received = first.sysex;
#ifdef RUXO_ASAN
    EXPECT_FALSE(__asan_address_is_poisoned(received));
#endif
    ASSERT_EQ(Read(), ruxoNoErr);
    EXPECT_EQ(count, 0);
#ifdef RUXO_ASAN
    EXPECT_TRUE(__asan_address_is_poisoned(received));
#endif
    (void)received;
    // Many reads leave nothing behind.
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(vmidiInject(kA, data.data(), int(data.size()), 0), 0);
        ASSERT_EQ(Read(), ruxoNoErr);
        ASSERT_EQ(count, 2);
    }
}

} // namespace
