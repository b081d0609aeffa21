// Calls from more than one thread: a close wakes every waiter and lets a
// writer that waits for a slot go with an error, two writers keep to their
// routes, and four threads doing everything at once end cleanly at a close.
#include "output_support.h"

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kClosedWhileWaiting[] =
    "Error: ruxoWaitForInput: the library was closed while waiting for input\n";
const char kClosing[] = ": the library is closing; no more output is taken\n";
const unsigned char kSysex[] = {0xF0, 0x7D, 0x01, 0x02, 0xF7};

class Threads : public OpenLibrary {
protected:
    // Logical channel 0 on route 0 (channels 0 and 3), which feeds
    // connections 0 (A) and 2 (C); logical channel 1 on route 1 (channel 5),
    // which feeds connection 1 (B). The inputs of A and B, which hear their
    // outputs, serve connections 0 and 1.
    void MapTwoRoutes()
    {
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 2), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 3), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(1, 1, 5), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(1, kB, 1), ruxoNoErr);
    }
};

TEST_F(Threads, CloseWakesEveryWaiterWithAnError)
{
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        testing::internal::CaptureStderr();
        std::vector<std::future<int>> waiters;
        for (int k = 0; k < 3; k++)
            waiters.push_back(std::async(std::launch::async, [] { return ruxoWaitForInput(8000); }));
        std::this_thread::sleep_for(50ms);
        ruxoClose();
        for (auto &waiter : waiters) {
            EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready) << "slept through the close";
            EXPECT_EQ(waiter.get(), ruxoErr);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(kClosedWhileWaiting) + kClosedWhileWaiting + kClosedWhileWaiting);
        // A new open gives a descriptor that waits and wakes as before.
        Open(kQueueSize);
        ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
        EXPECT_EQ(ruxoWaitForInput(0), 0);
        const unsigned char note[3] = {0x90, 60, 1};
        ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
        EXPECT_EQ(ruxoWaitForInput(1000), 1);
        ruxoFlushInput();
    }
}

TEST_F(Threads, CloseLetsAWriterWaitingForASlotGoWithAnError)
{
    Open(4);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
    const unsigned int due = ruxoGetTime() + 1000;
    for (unsigned char k = 0; k < 4; k++)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, k, due), ruxoNoErr);
    testing::internal::CaptureStderr();
    auto writer = std::async(std::launch::async,
                             [due] { return ruxoWriteMessage_3c(0, 0xB0, 7, 9, due); });
    ASSERT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "no wait for a slot";
    auto closer = std::async(std::launch::async, [] { ruxoClose(); });
    EXPECT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer still waits";
    EXPECT_EQ(closer.wait_for(10s), std::future_status::ready) << "the close hangs";
    EXPECT_EQ(writer.get(), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Error: SendMessageAux") + kClosing);
    // What was queued before the close left; the refused write did not.
    std::vector<vmidiRecord> sent = Delivered(kA, 4);
    ASSERT_EQ(sent.size(), 4u);
    for (unsigned char k = 0; k < 4; k++)
        EXPECT_EQ(sent[k].bytes[2], k);
}

// Every message of each writer reaches exactly the interfaces of its
// routes, on its channels: the translations of the two never mix.
TEST_F(Threads, TwoWritersKeepToTheirRoutes)
{
    Open(1024);
    MapTwoRoutes();
    const int kWrites = 10000;
    auto notes = std::async(std::launch::async, [] {
        int written = 0;
        for (int k = 0; k < kWrites; k++)
            written += ruxoWriteMessage_3c(0, 0x90, k % 128, 1 + k % 127,
                                           ruxoGetTime() + k % 3) == ruxoNoErr;
        return written;
    });
    auto others = std::async(std::launch::async, [] {
        int written = 0;
        for (int k = 0; k < kWrites; k++) {
            unsigned int time = ruxoGetTime() + k % 3;
            int r = k % 10 == 0 ? ruxoWriteSysex(1, sizeof kSysex, kSysex, time, nullptr)
                                : ruxoWriteMessage_3c(1, 0xB0, 7, k % 128, time);
            written += r == ruxoNoErr;
        }
        return written;
    });
    EXPECT_EQ(notes.get(), kWrites);
    EXPECT_EQ(others.get(), kWrites);

    for (const char *noteOutput : {kA, kC}) {
        std::vector<vmidiRecord> sent = Delivered(noteOutput, 2 * kWrites);
        EXPECT_EQ(sent.size(), 2u * kWrites) << noteOutput;
        int channel0 = 0, channel3 = 0;
        for (const vmidiRecord &r : sent) {
            channel0 += r.bytes[0] == 0x90;
            channel3 += r.bytes[0] == 0x93;
        }
        EXPECT_EQ(channel0, kWrites) << noteOutput;
        EXPECT_EQ(channel3, kWrites) << noteOutput;
    }
    std::vector<vmidiRecord> sent = Delivered(kB, kWrites);
    EXPECT_EQ(sent.size(), size_t(kWrites));
    int controls = 0, dumps = 0;
    for (const vmidiRecord &r : sent) {
        controls += r.bytes[0] == 0xB5 && r.bytes[1] == 7;
        dumps += r.bytes[0] == 0xF0 && r.length == int(sizeof kSysex);
    }
    EXPECT_EQ(controls, kWrites - kWrites / 10);
    EXPECT_EQ(dumps, kWrites / 10);
    EXPECT_TRUE(Delivered(kD, 0, 0).empty());
}

// Writes into the library until one is refused; the number that passed.
int WriteUntilRefused(bool notes)
{
    int written = 0;
    for (unsigned int k = 0;; k++) {
        unsigned int time = ruxoGetTime() + k % 20;
        int r;
        if (notes)
            r = ruxoWriteNote_3c(0, k % 128, 100, 64, 5, time);
        else if (k % 8 == 0)
            r = ruxoWriteSysex(1, sizeof kSysex, kSysex, time, nullptr);
        else
            r = ruxoWriteMessage_el(elEncode(1, 0xB0, 7, k % 128), time);
        if (r != ruxoNoErr)
            return written;
        written++;
    }
}

// True when every error in 'text' is one that a refused write or wait may
// print at the close, or that input without mappings (the panic on every
// channel, heard back) prints; false after a failure naming any other.
bool OnlyRefusalsAtTheClose(const std::string &text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line += "\n";
        if (line.rfind("Error: ", 0) != 0)
            continue;
        bool expected = line == kClosedWhileWaiting ||
                        line.find(kClosing) != std::string::npos ||
                        line.find(": MIDI Environment not initialized\n") != std::string::npos ||
                        line.find(": no mappings for ") != std::string::npos;
        if (!expected) {
            ADD_FAILURE() << line;
            return false;
        }
    }
    return true;
}

// Two writers, a waiter and the application thread, which reads, flushes,
// silences, sets the time and updates the interfaces, then closes while
// the others still write and wait. (Under ThreadSanitizer: no race.)
TEST_F(Threads, FourThreadsDoingEverythingEndAtAClose)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Open(64);
        MapTwoRoutes();
        testing::internal::CaptureStderr();
        std::atomic<int> wakes{0};
        auto notes = std::async(std::launch::async, [] { return WriteUntilRefused(true); });
        auto others = std::async(std::launch::async, [] { return WriteUntilRefused(false); });
        auto waiter = std::async(std::launch::async, [&wakes] {
            for (;;) {
                int r = ruxoWaitForInput(1000);
                if (r == ruxoErr)
                    return r;
                wakes += r == 1;
                std::this_thread::sleep_for(1ms);   // the application thread reads
            }
        });
        int read = 0;
        const auto end = std::chrono::steady_clock::now() + 300ms;
        for (int k = 0; std::chrono::steady_clock::now() < end; k++) {
            int n = ruxoReadMessages_3c();
            read += n > 0 ? n : 0;
            if (k % 50 == 10)
                ruxoFlushOutput();
            if (k % 50 == 20)
                ruxoSetTime(ruxoGetTime());
            if (k % 50 == 30) {
                int r = ruxoUpdateSystemInfo();
                EXPECT_TRUE(r == ruxoNoErr || r == ruxoEnvChanged) << r;
            }
            if (k % 100 == 40)
                ruxoHush();
            std::this_thread::sleep_for(1ms);
        }
        ruxoClose();
        const auto bound = 10s;
        ASSERT_EQ(notes.wait_for(bound), std::future_status::ready);
        ASSERT_EQ(others.wait_for(bound), std::future_status::ready);
        ASSERT_EQ(waiter.wait_for(bound), std::future_status::ready);
        EXPECT_GT(notes.get(), 0);
        EXPECT_GT(others.get(), 0);
        EXPECT_EQ(waiter.get(), ruxoErr);
        EXPECT_TRUE(OnlyRefusalsAtTheClose(testing::internal::GetCapturedStderr()));
        EXPECT_GT(read, 0);
        EXPECT_GT(wakes.load(), 0);
    }
}

} // namespace
