// The output queue on its own: heap order, capacity, serial numbers, flush,
// the dump, setup failures and the scheduler's wake-ups. The scheduler's
// sends are recorded instead of reaching a driver.
#include "output_support.h"
#include "setup_faults.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <random>
#include <regex>
#include <string>

namespace {

// Each test sets up a queue with the capacity it needs and judges it by the sends that
// SendRecorder collected, by the text of queuePrint and by the insertion serial number. The time
// in an event decides what can be observed: events due now or soon are sent by the scheduler
// thread and awaited with Wait, while those stamped by FarAhead stay queued for inspection or a
// flush. The fixture starts the timer and the recorder first and flushes before it deletes, since
// deleting waits for the queue to drain. Short and Sysex build the two kinds of event.
MIDIEvent Short(unsigned char status, unsigned char data1, unsigned char data2, unsigned int time,
                unsigned short conn = 0)
{
    MIDIEvent event = {};
    eventSetShort(event, status, data1, data2);
    event.ioinfo = conn;
    event.time = time;
    event.length = eventLengthOfStatus(status);
    return event;
}

// Builds a system-exclusive event of six bytes. The counter may be null, which stands for data
// that nobody counts.
MIDIEvent Sysex(int *counter, unsigned int time)
{
    // Static, because the event holds just a pointer to these bytes and stays queued after this
    // function has returned.
    static unsigned char data[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    MIDIEvent event = {};
    eventSetCounter(event, counter);
    event.time = time;
    event.sysex = data;
    event.length = sizeof data;
    return event;
}

// Far enough ahead that the scheduler leaves it alone during a test.
unsigned int FarAhead() { return ruxoGetTime() + 600000; }

// Positions count from 1, the root of the heap, and both ends are included. A range outside the
// queue also puts a message on standard error, which is not part of the result.
std::string Printed(unsigned int from, unsigned int to)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    queuePrint(from, to, stream);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

class Queue : public testing::Test {
protected:
    void SetUp() override
    {
        // Library time begins at 0 again for each test, so small absolute times such as 1500 can
        // lie in the future.
        ruxoStartTimer();
        SendRecorder::Start(false);
    }
    void TearDown() override
    {
        queueFlush();   // nothing far ahead keeps queueDelete waiting
        // Some tests have deleted their queue already, so the flush and this call must also work
        // when there is none.
        queueDelete();
        SendRecorder::Stop();
    }
};

TEST_F(Queue, EarlierTimesFirstAndEqualTimesInInsertionOrder)
{
    ASSERT_EQ(queueSetup(16), ruxoNoErr);
    const unsigned int base = ruxoGetTime() + 30;
    const unsigned int offsets[] = {300, 100, 200, 100};
    for (unsigned char k = 0; k < 4; k++) {
        // The first data byte carries the insertion index. Without it the two events at offset 100
        // could not be told apart and their order could not be checked.
        MIDIEvent event = Short(0xB0, k, 0, base + offsets[k]);
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
    }
    std::vector<SentEvent> sent = SendRecorder::Wait(4);
    ASSERT_EQ(sent.size(), 4u);
    const unsigned char expected[] = {1, 3, 2, 0};   // 100 (first), 100 (second), 200, 300
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(eventData1(sent[k].event), expected[k]) << "position " << k;
}

TEST_F(Queue, ManyEventsLeaveInTimeThenInsertionOrderNotBeforeTheHorizon)
{
    ASSERT_EQ(queueSetup(600), ruxoNoErr);
    // The fixed seed gives the same times on each run. With 600 events spread over 60
    // milliseconds, about ten share each time, so insertion order is tested often.
    std::mt19937 random(7);
    // Beyond the horizon: the scheduler hands them over, not the writes.
    const unsigned int horizonMs = unsigned(queueHandOverHorizonUs() / 1000);
    const unsigned int base = ruxoGetTime() + horizonMs + 20;
    for (int k = 0; k < 600; k++) {
        MIDIEvent event = Short(0xB0, 0, 0, base + random() % 60);
        // The index does not fit one seven-bit data byte and is split over two: 599 becomes 4 and
        // 87, and 4 * 128 + 87 gives 599 again when the order is checked.
        event.bytes = eventShortWord(0xB0, k >> 7, k & 0x7F);
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
    }
    std::vector<SentEvent> sent = SendRecorder::Wait(600);
    ASSERT_EQ(sent.size(), 600u);
    for (size_t k = 1; k < sent.size(); k++) {
        const MIDIEvent &a = sent[k - 1].event, &b = sent[k].event;
        int na = eventData1(a) << 7 | eventData2(a), nb = eventData1(b) << 7 | eventData2(b);
        // The comparison of the indexes is strict, so an event sent twice would fail here too.
        ASSERT_TRUE(a.time < b.time || (a.time == b.time && na < nb)) << "at " << k;
    }
    for (const SentEvent &s : sent)
        EXPECT_GE(s.sentAt + horizonMs, s.event.time) << "sent more than the horizon early";
}

TEST_F(Queue, FullQueueRefusesWithoutUsingASerialNumber)
{
    ASSERT_EQ(queueSetup(3), ruxoNoErr);
    for (int k = 0; k < 3; k++) {
        // The times lie ten minutes ahead, so the scheduler frees no slot while the queue has to
        // be full.
        MIDIEvent event = Short(0x90, 60 + k, 100, FarAhead());
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
    }
    const unsigned long long next = queueNextInsertionSN();
    // This event is due before the three queued ones and is refused all the same; an urgent event
    // does not push out a later one.
    MIDIEvent refused = Short(0x90, 70, 100, ruxoGetTime());
    EXPECT_EQ(queueInsertEvent(&refused), ruxoQueueFull);
    EXPECT_EQ(queueNextInsertionSN(), next);
    // The dump shows bytes in hexadecimal: the refused note 70 is 46, and 3E is 62, the last of
    // the three accepted.
    EXPECT_EQ(Printed(1, 3).find(" 90 46 64"), std::string::npos) << "the refused event is queued";
    EXPECT_NE(Printed(1, 3).find(" 90 3E 64"), std::string::npos) << "a queued event was lost";

    queueFlush();   // drops the three note ons
    MIDIEvent accepted = Short(0x90, 71, 100, FarAhead());
    EXPECT_EQ(queueInsertEvent(&accepted), ruxoNoErr);
    EXPECT_EQ(queueNextInsertionSN(), next + 1);
}

TEST_F(Queue, CapacityZeroRefusesEveryInsertion)
{
    // A capacity of 0 is accepted by the setup, and each insertion is then refused as if the queue
    // were full.
    ASSERT_EQ(queueSetup(0), ruxoNoErr);
    EXPECT_EQ(queueCapacity(), 0u);
    MIDIEvent event = Short(0x90, 60, 100, 0);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(queueInsertEvent(&event), ruxoQueueFull);
    // No slot can ever become free here, so the wait returns an error instead of blocking.
    EXPECT_EQ(queueWaitForSlot(), ruxoErr) << "a wait that could never end";
}

TEST_F(Queue, SerialNumbersCountEveryInsertionAndSurviveSetup)
{
    ASSERT_EQ(queueSetup(64), ruxoNoErr);
    const unsigned long long first = queueNextInsertionSN();
    for (int k = 0; k < 1000; k++) {
        // Time 0 has passed, so the events are due at once and the 64 slots can be used again and
        // again for 1000 insertions.
        MIDIEvent event = Short(0xF8, 0, 0, 0);
        while (queueInsertEvent(&event) == ruxoQueueFull)
            ASSERT_EQ(queueWaitForSlot(), ruxoNoErr);
    }
    EXPECT_EQ(SendRecorder::Wait(1000).size(), 1000u);
    // Refused attempts in the loop above take no number, so the difference is exactly 1000 however
    // often the queue was full. The starting value is read and not assumed to be 0, because the
    // count goes on across setups.
    EXPECT_EQ(queueNextInsertionSN(), first + 1000);
    queueDelete();
    ASSERT_EQ(queueSetup(8), ruxoNoErr);
    EXPECT_EQ(queueNextInsertionSN(), first + 1000);
}

TEST_F(Queue, FlushSendsOnlyNoteOffsStampedByPositionAndReleasesSysex)
{
    ASSERT_EQ(queueSetup(8), ruxoNoErr);
    int counter = 1;
    int *none = nullptr;
    const unsigned int later = FarAhead();
    // A note on with velocity 0, as in the third event, is a note off by MIDI convention and is
    // sent like one. The note on with velocity 100, the control change and both system-exclusive
    // events are dropped.
    MIDIEvent events[] = {Short(0x90, 60, 100, later), Short(0x80, 60, 64, later),
                          Short(0x91, 62, 0, later),   Short(0xB0, 7, 100, later),
                          Sysex(&counter, later),      Sysex(none, later)};
    for (MIDIEvent &event : events)
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
    // Readings before and after the flush enclose the moment at which it took its own time, which
    // the test cannot know exactly.
    const unsigned int before = ruxoGetTime();
    queueFlush();
    const unsigned int after = ruxoGetTime();

    // Take does not wait: the note offs have been sent by the time queueFlush returns.
    std::vector<SentEvent> sent = SendRecorder::Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(eventWord(sent[0].event), eventShortWord(0x80, 60, 64));
    EXPECT_EQ(eventWord(sent[1].event), eventShortWord(0x91, 62, 0));
    // Equal times keep insertion order in the array: positions 2 and 3.
    EXPECT_GE(sent[0].event.time, before + 2);
    EXPECT_LE(sent[0].event.time, after + 2);
    EXPECT_EQ(sent[1].event.time, sent[0].event.time + 1);
    // Dropping the event released its one reference. The other system-exclusive event has no
    // counter and is dropped without one.
    EXPECT_EQ(counter, 0);
    for (int k = 0; k < 8; k++) {   // every slot is free again
        MIDIEvent event = Short(0xB0, 1, 1, FarAhead());
        EXPECT_EQ(queueInsertEvent(&event), ruxoNoErr);
    }
}

TEST_F(Queue, PrintShowsTheHeapLayout)
{
    ASSERT_EQ(queueSetup(4), ruxoNoErr);
    const unsigned int later = FarAhead();
    int counter = 3;
    MIDIEvent root = Short(0x90, 0x3C, 0x64, later);
    // The times rise by one each, so the heap positions 1 to 3 match the order of insertion and
    // the expected text is fixed.
    MIDIEvent events[] = {root, Sysex(&counter, later + 1), Sysex(nullptr, later + 2)};
    for (MIDIEvent &event : events)
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);

    std::string text = Printed(1, 3);
    std::smatch lines;
    // Addresses differ between runs and are matched by pattern only. The times are captured,
    // because they depend on the moment of the test.
    const std::regex layout("Queue Elements 1 through 3: \n"
                            "  0x[0-9a-f]+   ( *[0-9]+):  90 3C 64\n"
                            "  0x[0-9a-f]+   ( *[0-9]+): Sysex,       6 Bytes, RefCount:   3\n"
                            "  0x[0-9a-f]+   ( *[0-9]+): Sysex,       6 Bytes, RefCount: n/a\n");
    ASSERT_TRUE(std::regex_match(text, lines, layout)) << text;
    EXPECT_EQ(lines[1].str().size(), 10u);
    // stoul skips the leading spaces that pad the time to ten columns.
    EXPECT_EQ(std::stoul(lines[1].str()), root.time);
    EXPECT_EQ(std::stoul(lines[3].str()), later + 2);
}

TEST_F(Queue, PrintOfATimeIsRightAlignedInTenColumns)
{
    ASSERT_EQ(queueSetup(1), ruxoNoErr);
    // Library time started at 0 just now: the event stays queued.
    MIDIEvent root = Short(0x90, 0x3C, 0x64, 1500);
    ASSERT_EQ(queueInsertEvent(&root), ruxoNoErr);
    std::string text = Printed(1, 1);
    EXPECT_TRUE(std::regex_match(text, std::regex("Queue Elements 1 through 1: \n"
                                                  "  0x[0-9a-f]+         1500:  90 3C 64\n")))
        << text;
}

TEST_F(Queue, PrintRefusesPositionsOutsideTheQueue)
{
    ASSERT_EQ(queueSetup(2), ruxoNoErr);
    // A range whose end lies before its start is empty and no error; the heading alone is printed.
    EXPECT_EQ(Printed(2, 1), "Queue Elements 2 through 1: \n");
    const struct {
        // The upper bound is the capacity 2 and not the number of queued events, which is 0 here.
        unsigned int from, to;
    } refused[] = {{0, 1}, {1, 3}, {3, 3}, {0, 0xFFFFFFFFu}};
    for (const auto &range : refused) {
        std::string printed;
        std::string errors = Stderr([&] { printed = Printed(range.from, range.to); });
        // The heading comes out even for a refused range and shows the numbers as signed:
        // 0xFFFFFFFF appears as -1 there and as 4294967295 in the error message.
        EXPECT_EQ(printed, "Queue Elements " + std::to_string(int(range.from)) + " through " +
                               std::to_string(int(range.to)) + ": \n");
        EXPECT_EQ(errors, "Error: queuePrint: positions " + std::to_string(range.from) +
                              " through " + std::to_string(range.to) +
                              " lie outside the queue's 1 through 2\n");
    }
    // Without a queue the upper bound drops to 0, so position 1 is refused as well.
    queueDelete();
    std::string errors = Stderr([] { Printed(1, 1); });
    EXPECT_NE(errors.find("outside the queue's 1 through 0"), std::string::npos);
}

TEST_F(Queue, FailingSetupStagesLeaveNoQueue)
{
    // The stages fail in different ways: the two memory blocks return ruxoOutOfMemory, the lock
    // and the thread return ruxoErr with a message that ends in the system's error text.
    const struct {
        SetupPoint stage;
        int result;
        const char *message;
    } cases[] = {
        {kQueueSlotsBlock, ruxoOutOfMemory, ""},
        {kQueueHeapBlock, ruxoOutOfMemory, ""},
        {kQueueLock, ruxoErr,
         "Error: queueSetup: could not create the queue lock and its conditions: "},
        {kSchedulerThread, ruxoErr, "Error: queueSetup: could not start the scheduler thread: "},
    };
    for (const auto &c : cases) {
        FailSetupAt(c.stage, 1);
        int result = 0;
        std::string errors = Stderr([&] { result = queueSetup(8); });
        EXPECT_EQ(result, c.result) << "stage " << c.stage;
        EXPECT_EQ(errors.substr(0, std::string(c.message).size()), c.message);
        // Relies on the order of the SetupPoint values, in which the lock and the thread come
        // after the memory blocks.
        if (c.stage >= kQueueLock) {
            EXPECT_EQ(errors, c.message + OSText(EAGAIN) + "\n");
        }
        // From here on a failed setup must look like no queue at all: no capacity, no lock
        // pointer, insertions refused as full, and flush and delete returning at once.
        EXPECT_EQ(queueCapacity(), 0u);
        EXPECT_EQ(gControlSema, nullptr);
        MIDIEvent event = Short(0x90, 60, 100, 0);
        EXPECT_EQ(queueInsertEvent(&event), ruxoQueueFull);
        queueFlush();    // returns: nobody to ask
        queueDelete();
        ASSERT_EQ(queueSetup(8), ruxoNoErr) << "the hook fails one setup only";
        queueDelete();
    }
}

TEST_F(Queue, WithLockHoldsTheQueueLockAndWorksWithoutAQueue)
{
    static int calls;
    // A static keeps its value when the test is repeated in one process, so it is reset. Being
    // static also lets the lambda use it without a capture.
    calls = 0;
    // With no queue there is no lock to take, but the function still has to run once.
    queueWithLock([](void *) { calls++; }, nullptr);
    EXPECT_EQ(calls, 1);

    ASSERT_EQ(queueSetup(4), ruxoNoErr);
    ASSERT_NE(gControlSema, nullptr);
    static int busy;
    // The lock is tried from inside the callback, where EBUSY means that it is held at that
    // moment.
    queueWithLock(
        [](void *) { busy = pthread_mutex_trylock(static_cast<pthread_mutex_t *>(gControlSema)); },
        nullptr);
    EXPECT_EQ(busy, EBUSY);
}

TEST_F(Queue, AnIdleSchedulerWakesAtOnceForAnEventDueNowAndForAFlush)
{
    ASSERT_EQ(queueSetup(4), ruxoNoErr);
    // A scheduler that only looks after its 100 ms idle pause fails one of
    // these with a probability of about one half each.
    for (int k = 0; k < 10; k++) {
        // The growing pauses, 5 to 68 milliseconds, move the insertion to different points of the
        // scheduler's idle pause, so that a lucky moment cannot pass all ten trials.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * k));
        auto start = std::chrono::steady_clock::now();
        MIDIEvent event = Short(0xF8, 0, 0, ruxoGetTime());
        ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
        ASSERT_EQ(SendRecorder::Wait(1).size(), 1u);
        EXPECT_LT(MsSince(start), 50.0) << "trial " << k;

        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 5 * k));
        start = std::chrono::steady_clock::now();
        // The flush needs the scheduler's cooperation, so its duration shows how soon the idle
        // thread was woken.
        queueFlush();
        EXPECT_LT(MsSince(start), 50.0) << "flush, trial " << k;
    }
}

TEST_F(Queue, DeleteWaitsUntilTheQueueHasDrained)
{
    ASSERT_EQ(queueSetup(4), ruxoNoErr);
    // Handed over 200 ms from now.
    const unsigned int horizonMs = unsigned(queueHandOverHorizonUs() / 1000);
    MIDIEvent event = Short(0xFC, 0, 0, ruxoGetTime() + horizonMs + 200);
    ASSERT_EQ(queueInsertEvent(&event), ruxoNoErr);
    auto start = std::chrono::steady_clock::now();
    queueDelete();
    // The bound is 50 milliseconds below the planned 200, because the clock starts only after the
    // insertion and the two clocks need not agree exactly.
    EXPECT_GE(MsSince(start), 150.0);
    // The event was sent before queueDelete returned, so Take finds it without waiting.
    EXPECT_EQ(SendRecorder::Take().size(), 1u);
}

} // namespace
