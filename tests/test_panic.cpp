// Panic and hush on the virtual MIDI system: what reaches each output.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kA = "Virtual MIDI A";
const char *const kB = "Virtual MIDI B";

using Panic = LibraryFixture;

// Collects delivered records of an interface until 'expected' have come or
// a generous time has passed, then keeps collecting for 'settle' to catch
// anything beyond them.
std::vector<vmidiRecord> Delivered(const char *name, size_t expected,
                                   std::chrono::milliseconds settle = std::chrono::milliseconds(150))
{
    std::vector<vmidiRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    vmidiRecord chunk[64];
    auto take = [&] {
        for (int n; (n = vmidiTakeSent(name, chunk, 64)) > 0;)
            records.insert(records.end(), chunk, chunk + n);
    };
    while (records.size() < expected && std::chrono::steady_clock::now() < deadline) {
        take();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(settle);
    take();
    return records;
}

// The 48 panic messages of one connection, in the order they are queued.
std::vector<std::vector<unsigned char>> PanicMessages()
{
    std::vector<std::vector<unsigned char>> messages;
    for (unsigned char controller : {121, 123, 120})
        for (unsigned char ch = 0; ch < 16; ch++)
            messages.push_back({(unsigned char)(0xB0 + ch), controller, 0});
    return messages;
}

std::vector<std::vector<unsigned char>> Bytes(const std::vector<vmidiRecord> &records)
{
    std::vector<std::vector<unsigned char>> bytes;
    for (const vmidiRecord &r : records)
        bytes.push_back({r.bytes[0], r.bytes[1], r.bytes[2]});
    return bytes;
}

TEST_F(Panic, FortyEightControllersPerOutputConnectionInOrder)
{
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    ASSERT_EQ(ruxoOpen("panic", 16, 1, 4, 17, 256), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, "Virtual MIDI C", 1), ruxoNoErr);   // input only
    ASSERT_EQ(ruxoConnect(3, kB, 2), ruxoNoErr);
    testing::internal::CaptureStderr();
    ruxoAllNotesOff();
    const std::vector<vmidiRecord> a = Delivered(kA, 48);
    const std::vector<vmidiRecord> b = Delivered(kB, 48);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(Bytes(a), PanicMessages());
    EXPECT_EQ(Bytes(b), PanicMessages());
    ASSERT_EQ(a.size(), 48u);
    ASSERT_EQ(b.size(), 48u);
    // Due at once, and every message of connection 0 leaves before those of
    // connection 3.
    EXPECT_LE(a.back().delivered, b.front().delivered);
    EXPECT_TRUE(Delivered("Virtual MIDI C", 0, std::chrono::milliseconds(0)).empty());
}

TEST_F(Panic, NoOutputConnectionQueuesNothing)
{
    ASSERT_EQ(ruxoOpen("panic", 16, 1, 2, 17, 256), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    testing::internal::CaptureStderr();
    ruxoAllNotesOff();
    EXPECT_TRUE(Delivered(kA, 0).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A queue of 48 slots filled with events due in a minute: the hush must
// empty it first, or none of the 48 panic messages would fit. The queued
// events are dropped, and what waited at the input is discarded.
TEST_F(Panic, HushEmptiesTheQueueBeforeThePanic)
{
    ASSERT_EQ(ruxoOpen("panic", 16, 1, 1, 17, 48), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    ASSERT_EQ(vmidiSetLoopback(kA, 0), 0);
    const unsigned int later = ruxoGetTime() + 60000;
    for (int i = 0; i < 48; i++)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, (unsigned char)i, later), ruxoNoErr);
    const unsigned char noteOn[] = {0x90, 60, 100};
    ASSERT_EQ(vmidiInject(kA, noteOn, 3, 0), 0);

    testing::internal::CaptureStderr();
    ruxoHush();
    EXPECT_EQ(Bytes(Delivered(kA, 48)), PanicMessages());
    EXPECT_EQ(ruxoReadMessages_3c(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The panic leaves at once, past the queue: neither a full queue nor one
// without slots holds back or drops any of its messages.
TEST_F(Panic, EveryMessageLeavesWhateverTheQueueHolds)
{
    for (unsigned int queueSize : {10u, 0u}) {
        SCOPED_TRACE(queueSize);
        ASSERT_EQ(ruxoOpen("panic", 16, 1, 1, 17, queueSize), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
        for (unsigned int i = 0; i < queueSize; i++)
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, 1, ruxoGetTime() + 60000), ruxoNoErr);
        testing::internal::CaptureStderr();
        ruxoAllNotesOff();
        EXPECT_EQ(Bytes(Delivered(kA, 48)), PanicMessages());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ruxoFlushOutput();
        ruxoClose();
    }
}

// A note on handed to the MIDI system ahead of its time is withdrawn by a
// hush: once it returns, only note offs and the panic reach the output. (On
// a loaded machine the hush may return after the note's due time; a note on
// delivered before that is no fault.)
TEST_F(Panic, HushWithdrawsWhatWasHandedOverAhead)
{
    ASSERT_EQ(ruxoOpen("panic", 16, 1, 1, 17, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        const unsigned int due = ruxoGetTime() + 8;
        ASSERT_EQ(ruxoWriteNote_3c(0, 60, 100, 64, 5, due), ruxoNoErr);
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xC0, 5, 0, due), ruxoNoErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));   // handed over by now
        ruxoHush();
        const unsigned long long hushed = vmidiNow();
        // The note off may come amid the panic, which leaves in its own order.
        std::vector<std::vector<unsigned char>> panic, noteOffs;
        for (const vmidiRecord &record : Delivered(kA, 49, std::chrono::milliseconds(40))) {
            std::vector<unsigned char> message = Bytes({record})[0];
            bool notePart = message[0] == 0x90 || message[0] == 0xC0;
            if (notePart && record.delivered < hushed)
                continue;   // it left before the hush was over
            (message[0] == 0x80 ? noteOffs : panic).push_back(message);
        }
        EXPECT_EQ(panic, PanicMessages());
        EXPECT_EQ(noteOffs, (std::vector<std::vector<unsigned char>>{{0x80, 60, 64}}));
    }
}

TEST_F(Panic, GuardsWithoutEnvironment)
{
    testing::internal::CaptureStderr();
    ruxoAllNotesOff();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoAllNotesOff: MIDI Environment not initialized\n");
    testing::internal::CaptureStderr();
    ruxoHush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoHush: MIDI Environment not initialized\n");
}

}  // namespace
