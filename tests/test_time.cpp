// Library time: milliseconds since a settable origin on the platform clock.
#include "driver_fixture.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

const unsigned long long kMs = 1000000ULL;

// Generous bound for time that passes between two calls on a busy machine.
const unsigned int kSlackMs = 2000;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(LibraryTime, ConvertsPlatformTimeModulo64Bits)
{
    const unsigned long long origin = driverOrigin();
    struct Case {
        unsigned long long offset;   // platform time minus origin, modulo 2^64
        unsigned int ms;
    } cases[] = {
        {0, 0},
        {1999999, 1},
        {2000000, 2},
        {1234567890ULL, 1234},
        {0ULL - kMs, 0xFFFFFFFFu},             // 1 ms before the origin
        {(1ULL << 32) * kMs, 0},               // library time wraps after 2^32 ms
        {((1ULL << 32) + 7) * kMs, 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(driverLibraryTime(origin + c.offset), c.ms) << c.offset;
}

TEST(LibraryTime, SetTimeStartsCountingFromTheValue)
{
    ASSERT_EQ(ruxoSetTime(5000), ruxoNoErr);
    unsigned int now = ruxoGetTime();
    EXPECT_GE(now, 5000u);
    EXPECT_LT(now, 5000u + kSlackMs);
}

TEST(LibraryTime, SetTimeBeyondThePlatformClockWrapsTheOrigin)
{
    // 4294967000 ms are about 49 days: more than the monotonic clock has
    // counted on most machines, so the origin lies below its zero.
    const unsigned int set = 4294967000u;
    ASSERT_EQ(ruxoSetTime(set), ruxoNoErr);
    if (vmidiNow() < set * kMs) {
        EXPECT_GT(driverOrigin(), vmidiNow());
    }
    // Differences in unsigned 32 bits hold across the wrap.
    EXPECT_LT(ruxoGetTime() - set, kSlackMs);
    // Library time passes 2^32 - 1 after 296 ms and counts on from 0.
    SleepMs(400);
    unsigned int later = ruxoGetTime();
    EXPECT_GE(later - set, 400u);
    EXPECT_LT(later - set, 400u + kSlackMs);
    EXPECT_LT(later, set);
}

TEST(LibraryTime, StartTimerRestartsAtZeroAndStopTimerDoesNotStop)
{
    ASSERT_EQ(ruxoSetTime(100000), ruxoNoErr);
    ASSERT_EQ(ruxoStartTimer(), ruxoNoErr);
    unsigned int start = ruxoGetTime();
    EXPECT_LT(start, kSlackMs);
    ASSERT_EQ(ruxoStopTimer(), ruxoNoErr);
    SleepMs(20);
    EXPECT_GE(ruxoGetTime(), start + 20);
}

TEST(LibraryTime, SetTimeWhileClosedTouchesNoPort)
{
    ASSERT_EQ(gMIDIEnv.maxConnections, 0);
    EXPECT_EQ(ruxoSetTime(42), ruxoNoErr);
}

class SetTimeOnPorts : public DriverFixture {};

TEST_F(SetTimeOnPorts, PassesTheNewOriginToEveryOpenPort)
{
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(0, kA, 2), ruxoNoErr);
    ASSERT_EQ(driverConnect(1, kB, 2), ruxoNoErr);
    ASSERT_EQ(ruxoSetTime(3000), ruxoNoErr);

    // B's output reads stamps on the new time line.
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 60, 100);
    note.ioinfo = 1;
    note.time = 3000;
    ASSERT_EQ(driverSendEvent(&note), ruxoNoErr);
    ASSERT_EQ(driverClose(), ruxoNoErr);   // delivers what was accepted
    vmidiRecord record;
    ASSERT_EQ(vmidiTakeSent(kB, &record, 1), 1);
    EXPECT_EQ(record.stamp, driverOrigin() + 3000 * kMs);
}

// Restarting the clock moves the ports' origin too: an event due at the
// new time 0 is stamped for now, not for the moment of the first start.
TEST_F(SetTimeOnPorts, StartTimerPassesTheNewOriginToo)
{
    ASSERT_EQ(driverConnect(0, kB, 2), ruxoNoErr);
    SleepMs(20);
    ASSERT_EQ(ruxoStartTimer(), ruxoNoErr);
    MIDIEvent note = {};
    eventSetShort(note, 0x90, 60, 100);
    note.time = 0;
    ASSERT_EQ(driverSendEvent(&note), ruxoNoErr);
    ASSERT_EQ(driverClose(), ruxoNoErr);
    vmidiRecord record;
    ASSERT_EQ(vmidiTakeSent(kB, &record, 1), 1);
    EXPECT_EQ(record.stamp, driverOrigin());
}

TEST_F(SetTimeOnPorts, CountsTheRefusingPortsAndKeepsTheNewOrigin)
{
    ASSERT_EQ(driverConnect(0, kA, 1), ruxoNoErr);
    ASSERT_EQ(driverConnect(1, kB, 2), ruxoNoErr);
    ASSERT_EQ(ruxoSetTime(100), ruxoNoErr);
    vmidiFail("mdSetOrigin", 0, 2, -1, EIO);
    int result = 0;
    std::string err = Stderr([&] { result = ruxoSetTime(9000); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(err, "Error: SetTime: mdSetOrigin(3dm) failed on 2 ports.\n");
    unsigned int now = ruxoGetTime();
    EXPECT_GE(now, 9000u);
    EXPECT_LT(now, 9000u + kSlackMs);
}

TEST_F(SetTimeOnPorts, OnlyOpenPortsAreAsked)
{
    // An armed fault stays unused while no port is open.
    vmidiFail("mdSetOrigin", 0, 1, -1, EIO);
    EXPECT_EQ(ruxoSetTime(10), ruxoNoErr);
    // The first port to ask consumes it: here the origin of a new port.
    std::string err = Stderr([] { EXPECT_EQ(driverConnect(0, kA, 2), ruxoErr); });
    EXPECT_EQ(err, "Error: driverConnect: mdSetOrigin(3dm) failed: " + OSText(EIO) + "\n");
}

} // namespace
