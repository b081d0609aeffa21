// Waiting for input on the virtual MIDI system: the descriptor and the
// blocking wait wake on input and on a change of the interfaces, time out,
// turn quiet after a read or an update, and follow connection changes.
#include "fork_support.h"
#include "library_fixture.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const char *const kPortA = "Virtual MIDI A";
const char *const kPortB = "Virtual MIDI B";

bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void InjectNote(const char *name)
{
    const unsigned char note[3] = {0x90, 60, 100};
    ASSERT_EQ(vmidiInject(name, note, 3, 0), 0);
}

class Wait : public LibraryFixture {
protected:
    void OpenWithInput()
    {
        ASSERT_EQ(ruxoOpen("wait", 16, 1, 2, 18, 16), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 1), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kPortA, 1), ruxoNoErr);
    }
    void TearDown() override
    {
        vmidiRemoveInterface("Virtual MIDI C");
        LibraryFixture::TearDown();
    }
};

TEST_F(Wait, ClosedLibraryIsRefusedWithAMessage)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoGetInputDescriptor(), ruxoErr);
    EXPECT_EQ(ruxoWaitForInput(0), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoGetInputDescriptor: MIDI Environment not initialized\n"
              "Error: ruxoWaitForInput: MIDI Environment not initialized\n");
    // Closed again after an open: the same.
    OpenWithInput();
    ruxoClose();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoWaitForInput(-1), ruxoErr);
    EXPECT_EQ(ruxoGetInputDescriptor(), ruxoErr);
    testing::internal::GetCapturedStderr();
}

TEST_F(Wait, TimeoutBelowMinusOneIsRefused)
{
    OpenWithInput();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoWaitForInput(-2), ruxoIllegalValue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoWaitForInput: timeout of -2 ms is out of range (-1 or more)\n");
}

TEST_F(Wait, QuietAtOpenAndTimesOut)
{
    OpenWithInput();
    int fd = ruxoGetInputDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ruxoWaitForInput(60), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// Without input the waiting thread sleeps the whole time: the virtual
// system has no server whose loss would need watching. Voluntary context
// switches count the thread's sleeps, whatever else the machine runs.
TEST_F(Wait, AnIdleWaitSleepsOnceForItsWholeTime)
{
    OpenWithInput();
    rusage before{}, after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    EXPECT_EQ(ruxoWaitForInput(1000), 0);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 2);
}

TEST_F(Wait, InputMakesItReadableAndAReadMakesItQuiet)
{
    OpenWithInput();
    ASSERT_EQ(ruxoConnect(1, kPortB, 1), ruxoNoErr);
    int fd = ruxoGetInputDescriptor();
    InjectNote(kPortA);
    InjectNote(kPortA);
    InjectNote(kPortB);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), 1);
    // Looking does not consume: still readable until the read.
    EXPECT_EQ(ruxoWaitForInput(-1), 1);
    EXPECT_EQ(ruxoReadMessages_3c(), 3);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    // A flush empties the ports as well.
    InjectNote(kPortB);
    ruxoFlushInput();
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(ruxoGetInputDescriptor(), fd);
}

TEST_F(Wait, BlockedWaitWakesOnInput)
{
    OpenWithInput();
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    InjectNote(kPortA);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(ruxoReadMessages_el(), 1);
}

TEST_F(Wait, BlockedWaitWakesOnLoopbackOfAWrite)
{
    OpenWithInput();
    ASSERT_EQ(ruxoConnect(0, kPortA, 3), ruxoNoErr);
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(5000); });
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 64, 90, ruxoGetTime() + 50), ruxoNoErr);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(ruxoReadMessages_3c(), 1);
}

TEST_F(Wait, InterfaceChangesWakeUntilTheUpdate)
{
    OpenWithInput();
    int fd = ruxoGetInputDescriptor();
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ruxoEnvChanged);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), ruxoEnvChanged);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), 0);

    ASSERT_EQ(vmidiRemoveInterface("Virtual MIDI C"), 0);
    EXPECT_EQ(ruxoWaitForInput(1000), ruxoEnvChanged);
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_EQ(ruxoWaitForInput(0), 0);
}

TEST_F(Wait, InputIsReportedBeforeAChange)
{
    OpenWithInput();
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    InjectNote(kPortA);
    EXPECT_EQ(ruxoWaitForInput(0), 1);
    EXPECT_EQ(ruxoReadMessages_3c(), 1);
    EXPECT_EQ(ruxoWaitForInput(0), ruxoEnvChanged);
}

TEST_F(Wait, ChangeBeforeOpenIsNotReported)
{
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    OpenWithInput();
    EXPECT_EQ(ruxoWaitForInput(0), 0);
}

TEST_F(Wait, FollowsConnectionChangesWhileAnotherThreadWaits)
{
    ASSERT_EQ(ruxoOpen("wait", 16, 1, 2, 18, 16), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 1), ruxoNoErr);
    int fd = ruxoGetInputDescriptor();
    // Nothing connected yet: the waiter sleeps until a port it did not know
    // of when it began delivers.
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    ASSERT_EQ(ruxoConnect(1, kPortB, 1), ruxoNoErr);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    InjectNote(kPortB);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(ruxoReadMessages_3c(), 1);

    // A detached port wakes nobody.
    InjectNote(kPortB);
    ASSERT_EQ(ruxoConnect(1, nullptr, 1), ruxoNoErr);
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    InjectNote(kPortB);
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    EXPECT_EQ(ruxoGetInputDescriptor(), fd);

    // The interface of a connection vanishes while someone waits: the change
    // wakes the waiter, the update closes the port, and all is quiet.
    // Reattached, the port gets what arrived while it was detached.
    ASSERT_EQ(ruxoConnect(1, kPortB, 1), ruxoNoErr);
    EXPECT_EQ(ruxoWaitForInput(0), 1);
    EXPECT_EQ(ruxoReadMessages_3c(), 1);
    waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    ASSERT_EQ(vmidiRemoveInterface(kPortB), 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ruxoEnvChanged);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    EXPECT_EQ(ruxoGetInputDescriptor(), fd);
}

TEST_F(Wait, DescriptorIsRenewedByEachOpen)
{
    OpenWithInput();
    InjectNote(kPortA);
    EXPECT_EQ(ruxoWaitForInput(0), 1);
    OpenWithInput();   // closes first: what waited at the old port is gone
    EXPECT_EQ(ruxoWaitForInput(0), 0);
    InjectNote(kPortA);
    EXPECT_TRUE(Readable(ruxoGetInputDescriptor()));
}

// What a child forked from a waiting parent does: refused the parent's
// input, it opens a library of its own, waits on another thread and reads.
// 0 when all went so, else the number of the step that did not.
int ChildWaitsOnItsOwn()
{
    if (!RefusedTheParentsInput())
        return 1;
    ruxoClose();
    if (ruxoOpen("child", 16, 1, 2, 18, 16) != ruxoNoErr || ruxoStandardMaps() != ruxoNoErr ||
        ruxoConnect(0, kPortA, 1) != ruxoNoErr || ruxoGetInputDescriptor() < 0)
        return 2;
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(5000); });
    const unsigned char note[3] = {0x90, 61, 100};
    if (vmidiInject(kPortA, note, 3, 0) != 0 || waiter.get() != 1)
        return 3;
    if (ruxoReadMessages_3c() != 1)
        return 4;
    ruxoClose();
    return 0;
}

// A child forked while a thread of the parent waits for input changes
// nothing of the parent's: the waiter sleeps on through the child's life
// and wakes on the parent's next input, which the parent reads.
TEST_F(Wait, AForkedChildLeavesAWaitingParentItsInput)
{
    SKIP_FORKS_UNDER_SANITIZERS();
    OpenWithInput();
    int fd = ruxoGetInputDescriptor();
    for (int k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(5000); });
        EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::_Exit(ChildWaitsOnItsOwn());
        EXPECT_EQ(ChildExitCode(child, 10), 0);
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the child woke the parent";
        InjectNote(kPortA);
        EXPECT_EQ(waiter.get(), 1);
        EXPECT_TRUE(Readable(fd));
        EXPECT_EQ(ruxoReadMessages_3c(), 1);
        EXPECT_FALSE(Readable(fd));
    }
    EXPECT_EQ(ruxoGetInputDescriptor(), fd);
}

} // namespace
