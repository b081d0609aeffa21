// Helpers of the output-path tests: a recorder of what the scheduler sends,
// waiting for deliveries of the virtual MIDI system, and an open library
// with output connections.
#ifndef RUXO_TESTS_OUTPUT_SUPPORT_H
#define RUXO_TESTS_OUTPUT_SUPPORT_H

#include "driver_fixture.h"
#include "ruxo_internal.h"
#include "schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

inline const char kC[] = "Virtual MIDI C";
inline const char kD[] = "Virtual MIDI D";

// One event as it was handed on, with the library time of the send and the
// thread that sent it.
struct SentEvent {
    MIDIEvent event;
    unsigned int sentAt;
    std::thread::id thread;
};

// Records every event handed to the MIDI system and passes it on to the driver.
class SendRecorder {
public:
    static void Start(bool forward)
    {
        Take();
        gForward = forward;
        queueSetSendHook(Send);
    }
    static void Stop() { queueSetSendHook(nullptr); }

    // Everything recorded so far, moved out.
    static std::vector<SentEvent> Take()
    {
        std::lock_guard<std::mutex> guard(gLock);
        std::vector<SentEvent> taken;
        taken.swap(gSent);
        return taken;
    }

    static size_t Count()
    {
        std::lock_guard<std::mutex> guard(gLock);
        return gSent.size();
    }

    // Waits until n events have been sent (or 5 s have passed), then takes them.
    static std::vector<SentEvent> Wait(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Count() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Take();
    }

private:
    static int Send(MIDIEvent *event)
    {
        {
            std::lock_guard<std::mutex> guard(gLock);
            gSent.push_back({*event, ruxoGetTime(), std::this_thread::get_id()});
        }
        return gForward ? driverSendEvent(event) : ruxoNoErr;
    }

    static inline std::mutex gLock;
    static inline std::vector<SentEvent> gSent;
    static inline bool gForward = true;
};

// Delivered records of an interface: waits until 'expected' have come (at
// most 5 s), then a little longer to catch anything beyond them.
inline std::vector<vmidiRecord> Delivered(const char *name, size_t expected,
                                          int settleMs = 50)
{
    std::vector<vmidiRecord> records;
    vmidiRecord chunk[256];
    auto take = [&] {
        for (int n; (n = vmidiTakeSent(name, chunk, 256)) > 0;)
            records.insert(records.end(), chunk, chunk + n);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (records.size() < expected && std::chrono::steady_clock::now() < deadline) {
        take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    take();
    return records;
}

inline double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The library open on the virtual system with four interfaces A to D, whose
// outputs serve connections 0 to 3.
class OpenLibrary : public testing::Test {
protected:
    static const unsigned int kQueueSize = 256;

    void SetUp() override { Open(kQueueSize); }

    void TearDown() override
    {
        SendRecorder::Stop();
        if (ruxoIsOpen())
            ruxoFlushOutput();   // nothing queued far ahead keeps the close waiting
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);   // refused while a port is still open
    }

    void Open(unsigned int queueSize)
    {
        ruxoClose();
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_GE(vmidiAddInterface(kC), 0);
        ASSERT_GE(vmidiAddInterface(kD), 0);
        ASSERT_EQ(ruxoOpen("test", 16, 8, 8, 64, queueSize), ruxoNoErr);
        const char *names[] = {kA, kB, kC, kD};
        for (unsigned short c = 0; c < 4; c++)
            ASSERT_EQ(ruxoConnect(c, names[c], 2), ruxoNoErr);
    }
};

// OpenLibrary with logical channel 0 and route 0 mapped onto connection 0
// (interface A).
class MappedLibrary : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
    }
};

#endif
