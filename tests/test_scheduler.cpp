// The scheduler end to end on the virtual MIDI system: due times, prompt
// wake-ups, draining at close, flush before close, sending while the
// connections change, and the note offs of a process that exits unclosed.
#include "fork_support.h"
#include "output_support.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const unsigned long long kNsPerMs = 1000000ULL;

using Scheduler = MappedLibrary;

TEST_F(Scheduler, EventsAreDeliveredAtTheirDueTimes)
{
    const unsigned int now = ruxoGetTime();
    const unsigned int offsets[] = {0, 5, 15, 40};
    for (unsigned int offset : offsets)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xF8, 0, 0, now + offset), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kA, 4);
    ASSERT_EQ(records.size(), 4u);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(records[k].stamp - records[0].stamp, offsets[k] * kNsPerMs) << k;
        EXPECT_GE(records[k].delivered + 1000, records[k].stamp) << "early, " << k;
        EXPECT_LT(records[k].delivered - records[k].stamp, 20 * kNsPerMs) << "late, " << k;
    }
}

TEST_F(Scheduler, EarlierTimesFirstAndEqualTimesInWriteOrder)
{
    const unsigned int base = ruxoGetTime() + 30;
    const unsigned int offsets[] = {300, 100, 200, 100};
    for (unsigned char k = 0; k < 4; k++)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, k, 0, base + offsets[k]), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kA, 4);
    ASSERT_EQ(records.size(), 4u);
    const unsigned char expected[] = {1, 3, 2, 0};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(records[k].bytes[1], expected[k]) << "position " << k;
}

TEST_F(Scheduler, FlushDeliversOnlyTheNoteOffsAndReleasesSysex)
{
    static const unsigned char data[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    int counter = 0;
    const unsigned int later = ruxoGetTime() + 500000;
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 100, later), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x80, 60, 64, later), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 62, 0, later), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, 100, later), ruxoNoErr);
    ASSERT_EQ(ruxoWriteSysex(0, sizeof data, data, later, &counter), ruxoNoErr);
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 1);
    const unsigned long long before = vmidiNow();
    ruxoFlushOutput();
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 0) << "lowered before the acknowledgement";
    std::vector<vmidiRecord> records = Delivered(kA, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::vector<unsigned char>(records[0].bytes, records[0].bytes + 3),
              (std::vector<unsigned char>{0x80, 60, 64}));
    EXPECT_EQ(std::vector<unsigned char>(records[1].bytes, records[1].bytes + 3),
              (std::vector<unsigned char>{0x90, 62, 0}));
    // Stamped now + heap position (2 and 3), not with their queued time.
    EXPECT_EQ(records[1].stamp - records[0].stamp, kNsPerMs);
    EXPECT_LT(records[0].delivered - before, 1000 * kNsPerMs);
}

// Times are compared by their signed distance to now: a time behind now is
// past (sent at once), one ahead is future, on either side of the wrap.
TEST_F(Scheduler, NotesKeepTheirTimesAcrossTheWrapOfLibraryTime)
{
    struct Case {
        unsigned int clock;   // library time set before the write
        int offset;           // of the note on, from now
        unsigned int duration;
    } cases[] = {
        {0, -20, 40},              // just after the open: due before 0
        {0xFFFFFFF0u, 3, 100},     // on before the wrap, off after it
        {0xFFFFFFF0u, -5, 30},     // past, before the wrap
        {0xFFFFFFFEu, 20, 50},     // on and off after the wrap
        {0x7FFFFFF0u, 5, 100},     // across the middle of the range
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.clock << std::dec << " " << c.offset);
        ASSERT_EQ(ruxoSetTime(c.clock), ruxoNoErr);
        const unsigned int on = ruxoGetTime() + (unsigned int)c.offset;
        ASSERT_EQ(ruxoWriteNote_3c(0, 60, 100, 64, c.duration, on), ruxoNoErr);
        std::vector<vmidiRecord> records = Delivered(kA, 2, 0);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].bytes[0], 0x90);
        EXPECT_EQ(records[1].bytes[0], 0x80);
        EXPECT_EQ(records[1].stamp - records[0].stamp, c.duration * kNsPerMs);
        // Stamped on the current time line, not 49.7 days away.
        EXPECT_EQ(driverLibraryTime(records[0].stamp), on);
        EXPECT_LT(std::llabs((long long)(records[0].stamp - vmidiNow())), 2000LL * (long long)kNsPerMs);
    }
}

// The MIDI system answers "no room now" for a while: the events wait in the
// queue and leave, in write order and at their own stamps, once it takes
// them; so do events due at once, which would otherwise leave from the
// writer's thread.
TEST_F(Scheduler, EventsTheMidiSystemHasNoRoomForWaitAndLeaveInOrder)
{
    for (unsigned int ahead : {30u, 0u}) {
        SCOPED_TRACE(testing::Message() << "written " << ahead << " ms ahead");
        ASSERT_EQ(vmidiFail("mdSend", 0, 25, 0, EAGAIN), 0);
        std::string text = Stderr([&] {
            unsigned int times[8];
            const unsigned int base = ruxoGetTime() + ahead;
            for (unsigned char k = 0; k < 8; k++) {
                times[k] = ahead ? base + 2 * k : ruxoGetTime();
                ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, k, 0, times[k]), ruxoNoErr);
            }
            std::vector<vmidiRecord> records = Delivered(kA, 8);
            ASSERT_EQ(records.size(), 8u);
            for (unsigned char k = 0; k < 8; k++) {
                EXPECT_EQ(records[k].bytes[1], k);
                EXPECT_EQ(records[k].stamp, driverOrigin() + times[k] * kNsPerMs);
            }
        });
        EXPECT_EQ(text, "");
    }
}

// An event due within the horizon (due now, late, or due soon) reaches the
// MIDI system from the writer's own thread, before the write returns; one
// due later is handed over by the scheduler.
TEST_F(Scheduler, EventsDueWithinTheHorizonAreSentFromTheWritersThread)
{
    static const unsigned char data[] = {0xF0, 0x7D, 0x01, 0xF7};
    int counter = 0;
    const unsigned int horizonMs = unsigned(queueHandOverHorizonUs() / 1000);
    ASSERT_GE(horizonMs, 40u);
    SendRecorder::Start(true);
    const std::thread::id writer = std::this_thread::get_id();
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, 1, ruxoGetTime() + horizonMs + 100), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 7, 2, ruxoGetTime()), ruxoNoErr);
    ASSERT_EQ(ruxoWriteSysex(0, sizeof data, data, ruxoGetTime() - 5, &counter), ruxoNoErr);
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 0) << "the copy is still counted as queued";
    ASSERT_EQ(ruxoWriteNote_3c(0, 60, 100, 64, 30, ruxoGetTime()), ruxoNoErr);
    std::vector<SentEvent> sent = SendRecorder::Take();
    ASSERT_EQ(sent.size(), 4u) << "not all sent before the writes returned";
    for (const SentEvent &s : sent)
        EXPECT_EQ(s.thread, writer);
    EXPECT_EQ(eventStatus(sent[3].event), 0x80) << "the note off, due soon";
    sent = SendRecorder::Wait(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(eventData2(sent[0].event), 1);
    EXPECT_NE(sent[0].thread, writer);
    std::vector<vmidiRecord> records = Delivered(kA, 5);
    ASSERT_EQ(records.size(), 5u);
    // The three due at once in either order, then the note off, then the
    // event written ahead.
    EXPECT_EQ(records[3].bytes[0], 0x80);
    EXPECT_EQ(records[4].bytes[0], 0xB0);
    EXPECT_EQ(records[4].bytes[2], 1);
}

// A queued event that has come within the horizon (here by a move of the
// time line, just before the scheduler looks), due now or due soon, leaves
// before a later write of the same time from the writer's thread.
TEST_F(Scheduler, AWriteWithinTheHorizonLeavesAfterAQueuedEventOfTheSameTime)
{
    SendRecorder::Start(true);
    for (unsigned int soon : {0u, 30u}) {
        for (unsigned char k = 0; k < 10; k++) {
            SCOPED_TRACE(testing::Message() << "due in " << soon << " ms, round " << int(k));
            const unsigned int t = ruxoGetTime() + 500;
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 1, k, t), ruxoNoErr);
            ASSERT_EQ(ruxoSetTime(t - soon), ruxoNoErr);
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 2, k, t), ruxoNoErr);
            std::vector<SentEvent> sent = SendRecorder::Wait(2);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(eventData1(sent[0].event), 1);
            EXPECT_EQ(eventData1(sent[1].event), 2);
            std::vector<vmidiRecord> records = Delivered(kA, 2, 0);
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].bytes[1], 1);
            EXPECT_EQ(records[1].bytes[1], 2);
        }
    }
}

// The note offs of a flush go through the queue: a MIDI system without
// room delays them but loses none, and they keep their 1 ms pacing.
TEST_F(Scheduler, FlushedNoteOffsWaitForRoomAndAllArrive)
{
    const unsigned int later = ruxoGetTime() + 500000;
    for (unsigned char key = 0; key < 40; key++)
        ASSERT_EQ(ruxoWriteNote_3c(0, key, 100, 64, 10, later), ruxoNoErr);
    ASSERT_EQ(vmidiFail("mdSend", 0, 30, 0, EAGAIN), 0);
    ruxoFlushOutput();
    std::vector<vmidiRecord> records = Delivered(kA, 40);
    ASSERT_EQ(records.size(), 40u);
    for (size_t k = 0; k < records.size(); k++) {
        EXPECT_EQ(records[k].bytes[0], 0x80) << k;
        if (k > 0) {
            EXPECT_GE(records[k].stamp - records[k - 1].stamp, kNsPerMs) << k;
        }
    }
}

TEST_F(Scheduler, AnEventDueNowLeavesAnIdleQueueAtOnce)
{
    for (int k = 0; k < 10; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(11 + 9 * k));   // idle
        unsigned long long written = vmidiNow();
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xFE, 0, 0, ruxoGetTime()), ruxoNoErr);
        std::vector<vmidiRecord> records = Delivered(kA, 1, 0);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_LT(records[0].delivered - written, 50 * kNsPerMs) << "trial " << k;
    }
}

TEST_F(Scheduler, SleepsUntilTheNextHandOverWhileAnEventWaitsFarAhead)
{
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xFC, 0, 0, ruxoGetTime() + 60000), ruxoNoErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsigned long long before = queueSchedulerWakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(queueSchedulerWakeups() - before, 5u);
    ruxoFlushOutput();
}

TEST_F(Scheduler, ASleepingSchedulerIsWokenByAnEarlierEventAndByANewTimeLine)
{
    const unsigned int far = ruxoGetTime() + 60000;
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xFC, 0, 0, far), ruxoNoErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned long long written = vmidiNow();
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xFE, 0, 0, ruxoGetTime() + 20), ruxoNoErr);
    std::vector<vmidiRecord> records = Delivered(kA, 1, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes[0], 0xFE);
    EXPECT_LT(records[0].delivered - written, 300 * kNsPerMs);

    // The far event falls due at once on the new time line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned long long moved = vmidiNow();
    ASSERT_EQ(ruxoSetTime(far), ruxoNoErr);
    records = Delivered(kA, 1, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes[0], 0xFC);
    EXPECT_LT(records[0].delivered - moved, 300 * kNsPerMs);
}

TEST_F(Scheduler, CloseReturnsOnlyAfterAnEventQueuedTwoSecondsAhead)
{
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xFC, 0, 0, ruxoGetTime() + 2000), ruxoNoErr);
    auto start = std::chrono::steady_clock::now();
    ruxoClose();
    EXPECT_GE(MsSince(start), 1900.0);
    std::vector<vmidiRecord> records = Delivered(kA, 1, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes[0], 0xFC);
}

TEST_F(Scheduler, FlushThenCloseKeepsTheQuit)
{
    for (int k = 0; k < 20; k++) {
        if (k > 0)
            Open(kQueueSize);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoWriteNote_3c(0, 60 + k, 100, 64, 1000, ruxoGetTime() + 500000), ruxoNoErr);
        auto start = std::chrono::steady_clock::now();
        ruxoFlushOutput();
        ruxoClose();
        EXPECT_LT(MsSince(start), 1000.0);
        std::vector<vmidiRecord> records = Delivered(kA, 1, 0);
        ASSERT_EQ(records.size(), 1u) << "only the note off leaves";
        EXPECT_EQ(records[0].bytes[0], 0x80);
        EXPECT_EQ(records[0].bytes[1], 60 + k);
    }
}

TEST_F(Scheduler, AFlushOfAnIdleQueueReturnsPromptly)
{
    for (int k = 0; k < 10; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7 + 9 * k));
        auto start = std::chrono::steady_clock::now();
        ruxoFlushOutput();
        EXPECT_LT(MsSince(start), 50.0) << "trial " << k;
    }
    EXPECT_TRUE(Delivered(kA, 0, 0).empty());
}

TEST_F(Scheduler, SendingGoesOnWhileConnectionsChange)
{
    // The scheduler sends through connection 0 while it is re-attached and
    // the interface table is rebuilt: every event reaches the interface
    // attached at the moment of its send, none a stale port.
    ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);
    SendRecorder::Start(true);
    for (int k = 0; k < 200; k++) {
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xF8, 0, 0, ruxoGetTime()), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, k % 2 ? kA : kB, 2), ruxoNoErr);
        if (k % 50 == 0) {
            char name[32];
            std::snprintf(name, sizeof name, "Extra %d", k);
            ASSERT_GE(vmidiAddInterface(name), 0);
            EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
        }
    }
    EXPECT_EQ(SendRecorder::Wait(200).size(), 200u);
    EXPECT_EQ(Delivered(kA, 0, 20).size() + Delivered(kB, 0, 0).size(), 200u);
}

TEST_F(Scheduler, AForkedChildExitsWithoutWaitingForTheParentsScheduler)
{
    SKIP_FORKS_UNDER_SANITIZERS();
    ASSERT_EQ(ruxoWriteNote_3c(0, 60, 100, 64, 1000, ruxoGetTime() + 100000), ruxoNoErr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::exit(0);   // the exit handler must not wait for a scheduler the child lacks
    int status = 0;
    EXPECT_TRUE(ChildEnded(child, 30, status)) << "the child hung at exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Delivered(kA, 0, 0).empty()) << "the child sent the parent's note off";
}

// Opens the library with logical channel 0 on route 0 and route 0 on
// connection 0, whose output is the named interface; false when a step fails.
bool OpenWithOneOutput(const char *client, unsigned int queueSize, const char *output)
{
    return ruxoOpen(client, 4, 4, 4, 8, queueSize) == ruxoNoErr &&
           ruxoAddRoutemapMapping(0, 0) == ruxoNoErr &&
           ruxoAddChanmapMapping(0, 0, 0) == ruxoNoErr && ruxoConnect(0, output, 2) == ruxoNoErr;
}

// What a forked child does with the library: 0 when the parent's library
// refuses it with the message and one of its own works.
int ChildUsesTheLibrary()
{
    testing::internal::CaptureStderr();
    int write = ruxoWriteMessage_3c(0, 0xB0, 7, 1, ruxoGetTime());
    std::string text = testing::internal::GetCapturedStderr();
    if (write != ruxoErr ||
        text != "Error: ruxoWriteMessage_3c: the library was opened by the parent process; "
                "call ruxoOpen in this process first\n")
        return 3;
    if (!OpenWithOneOutput("child", 16, kB))
        return 4;
    if (ruxoWriteMessage_3c(0, 0xB0, 7, 2, ruxoGetTime()) != ruxoNoErr)
        return 5;
    ruxoClose();
    vmidiRecord records[4];
    int n = vmidiTakeSent(kB, records, 4);
    return n == 1 && records[0].bytes[2] == 2 ? 0 : 6;
}

// Forks while the parent's scheduler is busy: no child hangs on a lock the
// fork caught held, and each is refused the parent's library until it
// opens its own.
TEST_F(Scheduler, AForkedChildIsRefusedUntilItOpensItsOwn)
{
    SKIP_FORKS_UNDER_SANITIZERS();
    for (int k = 0; k < 100; k++) {
        for (unsigned char d = 0; d < 8; d++)
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0xB0, 1, d, ruxoGetTime() + d), ruxoNoErr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::_Exit(ChildUsesTheLibrary());
        int status = 0;
        ASSERT_TRUE(ChildEnded(child, 10, status)) << "child " << k << " hung";
        ASSERT_TRUE(WIFEXITED(status)) << k;
        ASSERT_EQ(WEXITSTATUS(status), 0) << k;
    }
    EXPECT_TRUE(Delivered(kB, 0, 0).empty()) << "a child's output reached the parent";
}

// --- A process that exits without ruxoClose

// Registered before the process's first ruxoOpen, so it runs after the
// library's exit handler: reports what interface A received and whether
// every port has been closed.
void ReportAtExit()
{
    vmidiRecord records[16];
    int n = vmidiTakeSent(kA, records, 16);
    std::fprintf(stderr, "delivered %d\n", n);
    for (int k = 0; k < n; k++)
        std::fprintf(stderr, "%02X %02X %02X\n", records[k].bytes[0],
                     records[k].bytes[1], records[k].bytes[2]);
    std::fprintf(stderr, "reset %d\n", vmidiReset());
    std::fflush(stderr);
}

void OpenWriteAndExit()
{
    std::atexit(ReportAtExit);
    if (!OpenWithOneOutput("unclosed", 16, kA))
        std::_Exit(2);
    ruxoWriteNote_3c(0, 60, 100, 64, 600000, ruxoGetTime());
    ruxoWriteMessage_3c(0, 0xB0, 7, 90, ruxoGetTime() + 600000);   // dropped
    if (Delivered(kA, 1, 0).size() != 1)   // the note on
        std::_Exit(3);
    std::exit(0);
}

TEST(SchedulerDeathTest, AnExitWithoutCloseSendsThePendingNoteOffs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenWriteAndExit(), testing::ExitedWithCode(0),
                "delivered 1\n80 3C 40\nreset 0\n");
}

// Runs after the library's exit handler (registered later, by the open): a
// write now is refused, whatever the writer thread did. The maps are still
// there; the queue takes nothing more.
void WriteAfterTheExitHandler()
{
    if (ruxoWriteNote_3c(0, 60, 100, 64, 5000, ruxoGetTime()) == ruxoNoErr)
        std::_Exit(4);
}

// exit() while another thread keeps writing: the writes are refused from
// then on, the queued note offs go out, and the exit ends.
void ExitWhileAWriterRuns()
{
    alarm(20);   // a hang ends the process with SIGALRM
    atexit(WriteAfterTheExitHandler);
    if (!OpenWithOneOutput("exiting", 64, kA))
        std::_Exit(2);
    std::atomic<bool> refused{false};
    std::thread writer([&] {
        for (unsigned char key = 0; !refused; key = (key + 1) & 0x7F)
            refused = ruxoWriteNote_3c(0, key, 100, 64, 5000, ruxoGetTime() + 1000) != ruxoNoErr;
    });
    writer.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));   // the queue is full by now
    std::exit(0);
}

TEST(SchedulerDeathTest, AnExitWithAWriterRunningEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 5; run++)
        // A writer that comes in while the handler empties the queue, or
        // after it, is told the process is exiting.
        EXPECT_EXIT(ExitWhileAWriterRuns(), testing::ExitedWithCode(0),
                    "Error: SendMessageAux: the process is exiting; no more output is taken\n")
            << run;
}

void OpenAndExitWithALateWrite()
{
    alarm(20);
    atexit(WriteAfterTheExitHandler);
    if (!OpenWithOneOutput("late", 64, kA))
        std::_Exit(2);
    std::exit(0);
}

TEST(SchedulerDeathTest, AWriteAfterTheExitHandlerIsToldTheProcessIsExiting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenAndExitWithALateWrite(), testing::ExitedWithCode(0),
                "^Error: SendMessageAux: the process is exiting; no more output is taken\n$");
}

} // namespace
