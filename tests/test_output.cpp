// The write functions end to end on the virtual MIDI system: fan-out over
// the maps, the copies the scheduler sends, what the interfaces deliver, the
// sysex counter, refusals, a full queue and allocations per write.
#include "output_support.h"

#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

// Allocations made by the operator new of the thread that counts.
namespace {
// Being thread-local, the switch and the count cover only the thread that turned counting on;
// allocations made meanwhile by other threads leave the result alone.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

void *Allocate(std::size_t size)
{
    if (tCounting)
        tAllocations++;
    // malloc(0) may return null without having failed. Asking for at least one byte makes null
    // mean failure only, and gives a zero-sized new a pointer of its own.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
// This form is noexcept, so an exception leaving it would end the program. The bad_alloc from
// Allocate is turned into the null pointer that nothrow callers test for.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
// Memory from Allocate comes from malloc, so each delete form has to be replaced as well and hand
// it to free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

// The output maps of the worked example, plus logical channel 5 mapped like
// 4, route 3 to connections 0 and 2, logical channel 7 to route 5 and
// route 5 to connection 0.
class Output : public OpenLibrary {
protected:
    // Later tests rely on the order of these calls, because a write goes through mappings from the
    // last added to the first. Logical channel 4 yields (route 2, channel 0), then (route 1,
    // channel 9); route 1 yields connection 2, then 1. One write to channel 4 therefore makes
    // copies for connections 3, 2 and 1, in that order.
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 2), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(2, 3), ruxoNoErr);
        for (unsigned short lChan : {4, 5}) {
            ASSERT_EQ(ruxoAddChanmapMapping(lChan, 1, 9), ruxoNoErr);
            ASSERT_EQ(ruxoAddChanmapMapping(lChan, 2, 0), ruxoNoErr);
        }
        ASSERT_EQ(ruxoAddRoutemapMapping(3, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(3, 2), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(5, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(7, 5, 0), ruxoNoErr);
        SendRecorder::Start(true);
    }

    // A due time 20 ms ahead, read once per test and reused, so that the expected event times can
    // be compared exactly.
    static unsigned int Soon() { return ruxoGetTime() + 20; }
};

// What differs between the copies of one write. Data bytes, time and length are common to all of
// them and are passed to ExpectCopies once.
struct Copy {
    unsigned short conn;
    unsigned char status;
};

// Compares the recorded events with the expected copies by position, so order counts. The length
// is that of the status, 3 for 0x90 and 1 for 0xF8, and a short message carries no sysex pointer.
void ExpectCopies(const std::vector<SentEvent> &sent, const std::vector<Copy> &copies,
                  unsigned char data1, unsigned char data2, unsigned int time, int length)
{
    // Must stop here on a mismatch, because the loop indexes both vectors by the same k. An ASSERT
    // in a helper leaves only the helper; the calling test goes on.
    ASSERT_EQ(sent.size(), copies.size());
    for (size_t k = 0; k < copies.size(); k++) {
        const MIDIEvent &e = sent[k].event;
        EXPECT_EQ(e.ioinfo, copies[k].conn) << "copy " << k;
        EXPECT_EQ(eventWord(e), eventShortWord(copies[k].status, data1, data2)) << "copy " << k;
        EXPECT_EQ(e.time, time) << "copy " << k;
        EXPECT_EQ(e.length, length) << "copy " << k;
        EXPECT_EQ(e.sysex, nullptr);
    }
}

// Each expected message needs three bytes, since three are always read from the record and the
// vectors are compared whole.
void ExpectDelivered(const char *name, std::vector<std::vector<unsigned char>> messages)
{
    std::vector<vmidiRecord> records = Delivered(name, messages.size());
    ASSERT_EQ(records.size(), messages.size()) << name;
    for (size_t k = 0; k < messages.size(); k++)
        EXPECT_EQ(std::vector<unsigned char>(records[k].bytes, records[k].bytes + 3), messages[k])
            << name << " record " << k;
}

TEST_F(Output, WorkedExampleQueuesThreeCopiesInOrder)
{
    const unsigned int t = Soon();
    // The channel nibble of the status is not used: 0x95 goes out as 0x90 on the mapping with
    // channel 0 and as 0x99 on the two copies with channel 9. Only the first argument, logical
    // channel 4, picks the mappings.
    ASSERT_EQ(ruxoWriteMessage_3c(4, 0x95, 60, 100, t), ruxoNoErr);
    ExpectCopies(SendRecorder::Wait(3), {{3, 0x90}, {2, 0x99}, {1, 0x99}}, 60, 100, t, 3);
    ExpectDelivered(kD, {{0x90, 60, 100}});
    ExpectDelivered(kC, {{0x99, 60, 100}});
    ExpectDelivered(kB, {{0x99, 60, 100}});
    // Interface A sits on connection 0, which no mapping of logical channel 4 reaches.
    EXPECT_TRUE(Delivered(kA, 0, 0).empty());
}

TEST_F(Output, ElFormGivesTheSameCopiesAsThe3cForm)
{
    const unsigned int t = Soon();
    ASSERT_EQ(ruxoWriteMessage_3c(5, 0x90, 60, 100, t), ruxoNoErr);
    std::vector<SentEvent> from3c = SendRecorder::Wait(3);
    // The word packs everything but the time: the low 7 bits are 0x64 = 100 (velocity), the next 7
    // are 0x3C = 60 (key), the next 4 are 9 (note on) and the bits above hold 5, the logical
    // channel. It thus equals the 3c call above.
    ASSERT_EQ(ruxoWriteMessage_el(0x00165E64, t), ruxoNoErr);
    std::vector<SentEvent> fromEl = SendRecorder::Wait(3);
    ExpectCopies(from3c, {{3, 0x90}, {2, 0x99}, {1, 0x99}}, 60, 100, t, 3);
    ExpectCopies(fromEl, {{3, 0x90}, {2, 0x99}, {1, 0x99}}, 60, 100, t, 3);
}

TEST_F(Output, TimingClockToARouteWithTwoConnections)
{
    const unsigned int t = Soon();
    // For a system status the first argument is a route, not a logical channel. Route 3 lists
    // connection 2 before 0, and 0xF8 goes out unchanged because it has no channel nibble to
    // replace.
    ASSERT_EQ(ruxoWriteMessage_3c(3, 0xF8, 0, 0, t), ruxoNoErr);
    ExpectCopies(SendRecorder::Wait(2), {{2, 0xF8}, {0, 0xF8}}, 0, 0, t, 1);
    for (const char *name : {kA, kC}) {
        std::vector<vmidiRecord> records = Delivered(name, 1);
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records[0].bytes[0], 0xF8);
        EXPECT_EQ(records[0].length, 1);
    }
}

TEST_F(Output, ACopyAlreadyQueuedStaysWhenALaterMappingFails)
{
    // Logical channel 8 lists (route 1, channel 2) first, then route 6,
    // which has no connection.
    ASSERT_EQ(ruxoAddChanmapMapping(8, 6, 0), ruxoNoErr);
    // Added last and so tried first: route 1 gives its copies to connections 2 and 1 before route
    // 6 is looked up and fails.
    ASSERT_EQ(ruxoAddChanmapMapping(8, 1, 2), ruxoNoErr);
    int result = 0;
    std::string errors = Stderr([&] { result = ruxoWriteMessage_3c(8, 0xB0, 7, 90, Soon()); });
    // An error result does not mean that nothing was sent. The two copies already queued still
    // leave, so a caller that repeats the write would double them.
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: envRoute2Conn: no mappings for route 6\n");
    std::vector<SentEvent> sent = SendRecorder::Wait(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event.ioinfo, 2);
    EXPECT_EQ(sent[1].event.ioinfo, 1);
    // The mapping's channel 2 has replaced the nibble of 0xB0.
    EXPECT_EQ(eventStatus(sent[0].event), 0xB2);
}

TEST_F(Output, NoMappingsQueuesNothing)
{
    int result = 0;
    std::string errors = Stderr([&] { result = ruxoWriteMessage_3c(6, 0x90, 60, 100, 0); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: envLChan2ConnChan: no mappings for logical channel 6\n");
    // Nothing can be waited for when nothing is expected. The pause gives a wrongly queued copy,
    // due at time 0 and hence at once, the chance to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SendRecorder::Count(), 0u);
}

TEST_F(Output, SysexCounterRisesPerCopyAndFallsAsTheyAreSent)
{
    static const unsigned char data[] = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7};
    int counter = 0;
    // Far enough ahead that the counter can be read at its full height before the first copy is
    // sent.
    const unsigned int due = ruxoGetTime() + 100;
    ASSERT_EQ(ruxoWriteSysex(3, sizeof data, data, due, &counter), ruxoNoErr);
    // One for each connection of route 3. The counter is lowered while this thread reads it, hence
    // the atomic access to a plain int.
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 2);
    ASSERT_EQ(SendRecorder::Wait(2).size(), 2u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::atomic_ref<int>(counter).load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();   // lowered once each send has returned
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 0);
    // The records are taken below without waiting, so the test first lets the due time pass by 20
    // ms.
    while (ruxoGetTime() < due + 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const char *name : {kA, kC}) {
        // A record's sysex copy is valid until the next take.
        vmidiRecord record;
        // Takes one record and compares it before the next take, since a further take would
        // invalidate the sysex pointer. Collecting through Delivered could leave it dangling.
        ASSERT_EQ(vmidiTakeSent(name, &record, 1), 1) << name;
        EXPECT_EQ(record.bytes[0], 0xF0);
        ASSERT_EQ(record.length, int(sizeof data));
        EXPECT_EQ(std::vector<unsigned char>(record.sysex, record.sysex + sizeof data),
                  std::vector<unsigned char>(data, data + sizeof data));
    }

    // Without mappings nothing is raised; a null counter is fine.
    std::string errors = Stderr([&] { EXPECT_EQ(ruxoWriteSysex(4, 6, data, 0, &counter), ruxoErr); });
    EXPECT_EQ(errors, "Error: envRoute2Conn: no mappings for route 4\n");
    EXPECT_EQ(counter, 0);
    // Route 5 has the single connection 0, so exactly one record appears at interface A.
    EXPECT_EQ(ruxoWriteSysex(5, sizeof data, data, 0, nullptr), ruxoNoErr);
    EXPECT_EQ(Delivered(kA, 1).size(), 1u);
}

TEST_F(Output, NoteOnAndOffOfDurationZeroLeaveInOrder)
{
    const unsigned int t = Soon();
    // Both messages are due at the same t, so their times cannot order them; the queue has to keep
    // equal times in the order written. The velocity 64 belongs to the note off.
    ASSERT_EQ(ruxoWriteNote_3c(7, 60, 100, 64, 0, t), ruxoNoErr);
    std::vector<SentEvent> sent = SendRecorder::Wait(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(eventWord(sent[0].event), eventShortWord(0x90, 60, 100));
    EXPECT_EQ(eventWord(sent[1].event), eventShortWord(0x80, 60, 64));
    EXPECT_EQ(sent[1].event.time, t);
    ExpectDelivered(kA, {{0x90, 60, 100}, {0x80, 60, 64}});
}

TEST_F(Output, NoteQueuesItsNoteOffAfterTheDuration)
{
    ASSERT_EQ(ruxoWriteNote_3c(7, 60, 100, 64, 500, 100000), ruxoNoErr);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    queuePrint(1, 2, stream);
    // open_memstream sets text and size reliably only once the stream is flushed or closed, so the
    // close has to come before the string is built. The buffer then belongs to the caller and is
    // freed below.
    std::fclose(stream);
    std::string printed(text, size);
    std::free(text);
    EXPECT_NE(printed.find("    100000:  90 3C 64\n"), std::string::npos) << printed;
    // The note off stands at 100000 + 500, with status 80, key 3C = 60 and velocity 40 = 64 in
    // hexadecimal.
    EXPECT_NE(printed.find("    100500:  80 3C 40\n"), std::string::npos) << printed;
}

// The note off follows its note on by the duration even where the two
// millisecond times, each read alone, would put it first: a duration of
// 2^31 ms or more, or a note on so far ahead that its off lies more than
// 24.8 days from now. Until the flush only what is due has left, never the
// note off alone.
TEST_F(Output, ANoteOffNeverLeavesBeforeItsNoteOn)
{
    // With 32-bit wrap-around, duration 0xFFFFFFF0 puts the note off 16 ms before its note on, and
    // 0x80000000 lies exactly half the range away. In the third case 0x7FFFFF00 + 0x200 =
    // 0x80000100 ms ahead is past half the range, so read as a signed difference it seems already
    // over, while the note on still lies ahead.
    struct Case {
        bool el;
        unsigned int ahead;      // of the note on, from now
        unsigned int duration;
        size_t dueSoon;          // messages delivered before the flush
    } cases[] = {
        {false, 20, 0xFFFFFFF0u, 1},
        {true, 20, 0x80000000u, 1},
        {false, 0x7FFFFF00u, 0x200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.el ? "el" : "3c") << ", on " << c.ahead
                                        << " ms ahead, duration " << c.duration);
        const unsigned int on = ruxoGetTime() + c.ahead;
        ASSERT_EQ(c.el ? ruxoWriteNote_el(elEncode(7, 0x90, 60, 100), 64, c.duration, on)
                       : ruxoWriteNote_3c(7, 60, 100, 64, c.duration, on),
                  ruxoNoErr);
        // Also empties the interface, so what is compared after the flush is only what the flush
        // let out.
        std::vector<vmidiRecord> records = Delivered(kA, c.dueSoon, 300);
        ASSERT_EQ(records.size(), c.dueSoon);
        if (c.dueSoon) {
            EXPECT_EQ(records[0].bytes[0], 0x90);
        }
        // The flush drops a note on still waiting but sends the note off. That is why the third
        // case, whose note on never left, still expects 0x80 alone.
        ruxoFlushOutput();
        ExpectDelivered(kA, {{0x80, 60, 64}});
    }
}

TEST_F(Output, ElNoteTurnsTheWordIntoItsNoteOff)
{
    const unsigned int t = Soon();
    // The note off keeps the word's key and channel, and takes type 8 and the given velocity cut
    // to 7 bits: 0x85 becomes 5, which makes 0x00161E05. Each of the two messages has three
    // copies, hence six events.
    ASSERT_EQ(ruxoWriteNote_el(0x00165E64, 0x85, 5, t), ruxoNoErr);
    std::vector<SentEvent> sent = SendRecorder::Wait(6);
    ASSERT_EQ(sent.size(), 6u);
    // The note ons leave first (due at t), then the note offs 0x00161E05.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(eventStatus(sent[k].event) & 0xF0, 0x90);
        EXPECT_EQ(sent[k + 3].event.time, t + 5);
        // The mask removes the status, which differs by channel from copy to copy, and leaves key
        // 60 and velocity 5 to compare.
        EXPECT_EQ(eventWord(sent[k + 3].event) & 0x00FFFFFF, eventShortWord(0, 60, 5));
        // Copy k of the note off must use the channel of copy k of the note on, or the note would
        // keep sounding on that output.
        EXPECT_EQ(eventStatus(sent[k + 3].event), (eventStatus(sent[k].event) & 0x0F) | 0x80);
    }
}

TEST_F(Output, DataBytesAsStatusAreRefused)
{
    int result = 0;
    std::string errors = Stderr([&] { result = ruxoWriteMessage_3c(4, 0x45, 60, 100, 0); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: ruxoWriteMessage_3c: status byte 0x45 is not a MIDI status\n");
    // The word's type field is 4 and its channel field also 4. The error reports the status as
    // 0x40, the type alone without the channel.
    errors = Stderr([&] { result = ruxoWriteMessage_el(0x00111E64, 0); });   // type 4
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: ruxoWriteMessage_el: status byte 0x40 is not a MIDI status\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SendRecorder::Count(), 0u);
}

TEST_F(Output, SysexWithoutDataOrWithANegativeLengthIsRefused)
{
    static const unsigned char data[] = {0xF0, 0xF7};
    int counter = 0;
    int result = 0;
    // The length 2 is valid here, so the null pointer alone causes the refusal; the next call has
    // valid data and only the length wrong.
    std::string errors = Stderr([&] { result = ruxoWriteSysex(3, 2, nullptr, 0, &counter); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: ruxoWriteSysex: no data (null pointer)\n");
    errors = Stderr([&] { result = ruxoWriteSysex(3, -1, data, 0, &counter); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: ruxoWriteSysex: negative length -1\n");
    // A refused write must leave the counter as it was, or a caller waiting for zero would wait
    // forever.
    EXPECT_EQ(counter, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SendRecorder::Count(), 0u);
}

// Every write that would put a byte on the wire that is not valid MIDI there
// is refused at the write with one message, and queues nothing; the bytes a
// status's length leaves out are not looked at.
TEST_F(Output, InvalidBytesAreRefusedAtTheWrite)
{
    // These arrays and the counter are static because the table stores plain function pointers:
    // only a lambda without captures converts to one, and it can still name static variables.
    static const unsigned char noStart[] = {0x01, 0x02, 0x03};
    static const unsigned char noEnd[] = {0xF0, 0x43, 0x10};
    static const unsigned char onlyStart[] = {0xF0};
    static const unsigned char shortest[] = {0xF0, 0xF7};
    static int counter = 0;
    // One row per write, run by the loop below. Where the first argument matters, 7 is a logical
    // channel that leads to interface A and 5 is the route behind it. The word 0x0143C000 holds
    // type F, and above it route 5 and the low status nibble 0, which gives status 0xF0.
    const struct {
        const char *what;
        int (*write)();
        const char *error;   // null: accepted
        size_t delivered;    // records at interface A when accepted
    } cases[] = {
        {"data 1 a status byte", [] { return ruxoWriteMessage_3c(7, 0x90, 200, 2, 0); },
         "Error: ruxoWriteMessage_3c: data byte 0xC8 (data 1 of status 0x90) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"data 2 a status byte", [] { return ruxoWriteMessage_3c(7, 0xB3, 7, 0x80, 0); },
         "Error: ruxoWriteMessage_3c: data byte 0x80 (data 2 of status 0xB3) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"data of a two-byte message", [] { return ruxoWriteMessage_3c(7, 0xC0, 0xFF, 0, 0); },
         "Error: ruxoWriteMessage_3c: data byte 0xFF (data 1 of status 0xC0) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"song position data 2", [] { return ruxoWriteMessage_3c(5, 0xF2, 1, 0x90, 0); },
         "Error: ruxoWriteMessage_3c: data byte 0x90 (data 2 of status 0xF2) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"quarter frame data", [] { return ruxoWriteMessage_3c(5, 0xF1, 0xA3, 0, 0); },
         "Error: ruxoWriteMessage_3c: data byte 0xA3 (data 1 of status 0xF1) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"F0 as a short message", [] { return ruxoWriteMessage_3c(5, 0xF0, 1, 2, 0); },
         "Error: ruxoWriteMessage_3c: status byte 0xF0 is not a short message; system "
         "exclusive goes through ruxoWriteSysex\n", 0},
        {"F7 as a short message", [] { return ruxoWriteMessage_3c(5, 0xF7, 0, 0, 0); },
         "Error: ruxoWriteMessage_3c: status byte 0xF7 is not a short message; system "
         "exclusive goes through ruxoWriteSysex\n", 0},
        {"F0 in the el form", [] { return ruxoWriteMessage_el(0x0143C000, 0); },   // route 5
         "Error: ruxoWriteMessage_el: status byte 0xF0 is not a short message; system "
         "exclusive goes through ruxoWriteSysex\n", 0},
        {"note key", [] { return ruxoWriteNote_3c(7, 0x80, 100, 64, 10, 0); },
         "Error: ruxoWriteNote_3c: data byte 0x80 (data 1 of status 0x90) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"note velocity", [] { return ruxoWriteNote_3c(7, 60, 0xE4, 64, 10, 0); },
         "Error: ruxoWriteNote_3c: data byte 0xE4 (data 2 of status 0x90) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"note-off velocity, before the note on goes", [] {
             // The note on itself is valid here. Nothing may be delivered all the same, so the
             // note-off velocity has to be checked before the note on is queued; otherwise a note
             // would start that never ends.
             return ruxoWriteNote_3c(7, 60, 100, 0xC0, 10, 0); },
         "Error: ruxoWriteNote_3c: data byte 0xC0 (data 2 of status 0x80) is not MIDI data "
         "(0x00 to 0x7F)\n", 0},
        {"sysex of length 0", [] { return ruxoWriteSysex(5, 0, shortest, 0, &counter); },
         "Error: ruxoWriteSysex: length 0; a system-exclusive message holds at least F0 and "
         "F7\n", 0},
        {"sysex without F0", [] { return ruxoWriteSysex(5, 3, noStart, 0, &counter); },
         "Error: ruxoWriteSysex: system-exclusive data begin with 0x01, not 0xF0\n", 0},
        {"sysex without F7", [] { return ruxoWriteSysex(5, 3, noEnd, 0, &counter); },
         "Error: ruxoWriteSysex: system-exclusive data end with 0x10, not 0xF7\n", 0},
        {"sysex of F0 alone", [] { return ruxoWriteSysex(5, 1, onlyStart, 0, &counter); },
         "Error: ruxoWriteSysex: system-exclusive data end with 0xF0, not 0xF7\n", 0},
        // Accepted: bytes beyond the status's length, the shortest sysex, and
        // the el form, whose data fields hold 7 bits.
        {"data 2 of a two-byte message", [] { return ruxoWriteMessage_3c(7, 0xC0, 5, 0xFF, 0); },
         nullptr, 1},
        {"data of a one-byte message", [] { return ruxoWriteMessage_3c(5, 0xF8, 0x80, 0xFF, 0); },
         nullptr, 1},
        {"undefined one-byte status", [] { return ruxoWriteMessage_3c(5, 0xF9, 0, 0, 0); },
         nullptr, 1},
        {"shortest sysex", [] { return ruxoWriteSysex(5, 2, shortest, 0, &counter); }, nullptr, 1},
        {"note", [] { return ruxoWriteNote_3c(7, 0x7F, 0x7F, 0x7F, 0, 0); }, nullptr, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        std::string errors = Stderr([&] { result = c.write(); });
        EXPECT_EQ(result, c.error ? ruxoErr : ruxoNoErr);
        EXPECT_EQ(errors, c.error ? c.error : "");
        // An accepted plain note counts as two records, its on and its off. Taking them here keeps
        // them out of the next case's count.
        EXPECT_EQ(Delivered(kA, c.error ? 0 : c.delivered, c.error ? 20 : 50).size(),
                  c.error ? 0 : c.delivered);
        // The recorder has to be emptied for each case too, so that its count belongs to this
        // write alone.
        EXPECT_EQ(SendRecorder::Take().size(), c.error ? 0 : c.delivered);
    }
    EXPECT_EQ(counter, 0);
}

TEST_F(Output, FullQueueMakesTheWriteWaitWithoutSpinning)
{
    // Opens again with two slots, so the third write below finds the queue full.
    Open(2);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    // The first two are handed over 100 ms from now.
    const unsigned int horizonMs = unsigned(queueHandOverHorizonUs() / 1000);
    const unsigned int t = ruxoGetTime() + horizonMs + 100;
    timespec cpuBefore, cpuAfter;
    // The thread's own CPU clock stands nearly still while the thread sleeps, so comparing it with
    // elapsed time tells a blocked wait from a busy one.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    auto start = std::chrono::steady_clock::now();
    for (unsigned char k = 0; k < 3; k++)
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0xF0 | 0x0A, 0, 0, t + k), ruxoNoErr);   // start
    double waited = MsSince(start);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 +
                   (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    // The limit is below 100 ms because some of that time passes between computing t and starting
    // the clock.
    EXPECT_GE(waited, 80.0) << "the third write found a slot before the first was handed over";
    EXPECT_LT(cpuMs, 30.0) << "the write spun while it waited";
    EXPECT_EQ(Delivered(kA, 3).size(), 3u);
}

// Passes an event on to the driver without counting what the MIDI system
// allocates: a write due now reaches it on the writer's thread.
int SendUncounted(MIDIEvent *event)
{
    // Saves the old value instead of simply setting true afterwards: on a thread that is not
    // counting, the switch must stay off.
    const bool counting = tCounting;
    tCounting = false;
    int result = driverSendEvent(event);
    tCounting = counting;
    return result;
}

TEST_F(Output, WritesAllocateNothing)
{
    static const unsigned char data[] = {0xF0, 0x01, 0xF7};
    int counter = 0;
    // Installed before counting begins, so that its own cost and the driver's stay out of the
    // count.
    queueSetSendHook(SendUncounted);
    tAllocations = 0;
    tCounting = true;
    // The calls cover the five write functions with fan-out, and only library calls stand in the
    // counted stretch. Results are not checked here, since an assertion might allocate.
    for (int k = 0; k < 2000; k++) {
        unsigned int now = ruxoGetTime();
        ruxoWriteMessage_3c(3, 0xF8, 0, 0, now);
        ruxoWriteMessage_el(0x00165E64, now);
        ruxoWriteNote_3c(7, 60, 100, 0, 1, now);
        ruxoWriteNote_el(0x00165E64, 0, 1, now);
        ruxoWriteSysex(3, sizeof data, data, now, &counter);
    }
    // Switched off before the first EXPECT for the same reason.
    tCounting = false;
    EXPECT_EQ(tAllocations, 0);
    ruxoFlushOutput();
    // The counter is a local variable that pending sysex copies still lower. Returning before it
    // reaches zero would let them write into a dead stack frame.
    while (std::atomic_ref<int>(counter).load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(OutputClosed, WritesAreRefusedWhileTheLibraryIsClosed)
{
    // This test has no fixture to open the library, and closing first makes it independent of a
    // test that left it open.
    ruxoClose();
    static const unsigned char data[] = {0xF0, 0xF7};
    int counter = 0;
    // The functions take different arguments, so each is wrapped in a lambda of one common type;
    // only the sysex row uses the counter it is given.
    const struct {
        const char *name;
        int (*write)(int *);
    } writes[] = {
        {"ruxoWriteMessage_3c", [](int *) { return ruxoWriteMessage_3c(0, 0x90, 60, 100, 0); }},
        {"ruxoWriteMessage_el", [](int *) { return ruxoWriteMessage_el(0x00025E64, 0); }},
        {"ruxoWriteSysex", [](int *c) { return ruxoWriteSysex(0, 2, data, 0, c); }},
        {"ruxoWriteNote_3c", [](int *) { return ruxoWriteNote_3c(0, 60, 100, 0, 10, 0); }},
        {"ruxoWriteNote_el", [](int *) { return ruxoWriteNote_el(0x00025E64, 0, 10, 0); }},
    };
    for (const auto &w : writes) {
        int result = 0;
        std::string errors = Stderr([&] { result = w.write(&counter); });
        EXPECT_EQ(result, ruxoErr) << w.name;
        EXPECT_EQ(errors, std::string("Error: ") + w.name + ": MIDI Environment not initialized\n");
    }
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(Stderr([] { ruxoFlushOutput(); }),
              "Error: ruxoFlushOutput: MIDI Environment not initialized\n");
}

class OutputWithoutSlots : public OpenLibrary {
protected:
    // Replaces the base class's set-up, so the library is opened with no queue slots and without
    // the maps of the other fixture.
    void SetUp() override { Open(0); }
};

TEST_F(OutputWithoutSlots, AWriteAnswersAnErrorInsteadOfWaiting)
{
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    static const unsigned char data[] = {0xF0, 0xF7};
    int counter = 0;
    int result = 0;
    // With no slots a wait for a free one could never end, so the write has to answer at once. The
    // counter must come back to zero along with the error.
    std::string errors = Stderr([&] { result = ruxoWriteSysex(0, 2, data, 0, &counter); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(errors, "Error: SendMessageAux: the output queue has no slots (opened with "
                      "queueSize 0)\n");
    EXPECT_EQ(counter, 0);
    // The message was compared above; here Stderr only keeps the output quiet while the result is
    // checked.
    Stderr([&] { result = ruxoWriteMessage_3c(0, 0xF8, 0, 0, 0); });
    EXPECT_EQ(result, ruxoErr);
}

} // namespace

// Route 0 mapped to connection 0, which has no output interface at first.
class OutputToNowhere : public OpenLibrary {
protected:
    // Does not call the base set-up, because connection 0 must start without an output interface.
    // The virtual system is reset only after the library is closed, and interface C is added
    // before it opens again.
    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_GE(vmidiAddInterface(kC), 0);
        ASSERT_EQ(ruxoOpen("test", 16, 2, 2, 40, kQueueSize), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    }

    // What one write of each kind prints; each is accepted and due at once,
    // so that nothing stays queued for a later interface.
    static std::string WriteAll()
    {
        // Static so that the lambda below can use it without a capture.
        static const unsigned char data[] = {0xF0, 0x7E, 0xF7};
        return Stderr([] {
            EXPECT_EQ(ruxoWriteMessage_3c(3, 0x90, 60, 100, 0), ruxoNoErr);
            EXPECT_EQ(ruxoWriteMessage_el(0x00025E64, 0), ruxoNoErr);
            EXPECT_EQ(ruxoWriteSysex(0, 3, data, 0, nullptr), ruxoNoErr);
            // Duration 0 makes the note off due at once as well. The four writes thus put five
            // messages on connection 0, the note counting twice.
            EXPECT_EQ(ruxoWriteNote_3c(3, 60, 100, 0, 0, 0), ruxoNoErr);
        });
    }
};

// Names ruxoWriteMessage_3c because that is the first write in WriteAll; the three after it find
// the connection already warned about.
const char kNowhere[] = "Warning: ruxoWriteMessage_3c: output connection 0 has no interface; "
                        "messages written to it are not sent\n";

// One warning per connection, given again after each change of its
// interface: connected, disconnected, vanished.
TEST_F(OutputToNowhere, TheFirstWriteAfterEachChangeWarnsOnce)
{
    EXPECT_EQ(WriteAll(), kNowhere);
    EXPECT_EQ(WriteAll(), "");

    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    // With an interface in place there is nothing to warn of. This also sets up the next step:
    // losing the interface counts as a new change.
    EXPECT_EQ(WriteAll(), "");
    EXPECT_EQ(Delivered(kA, 5).size(), 5u);

    // A null name disconnects. The last argument selects the side, 2 for output and 1 for input.
    ASSERT_EQ(ruxoConnect(0, nullptr, 2), ruxoNoErr);
    EXPECT_EQ(WriteAll(), kNowhere);
    EXPECT_EQ(WriteAll(), "");

    // Connecting the input side leaves the output side as it was.
    ASSERT_EQ(ruxoConnect(0, kA, 1), ruxoNoErr);
    EXPECT_EQ(WriteAll(), "");
    ASSERT_EQ(ruxoConnect(0, nullptr, 1), ruxoNoErr);

    ASSERT_EQ(ruxoConnect(0, kC, 2), ruxoNoErr);
    EXPECT_EQ(WriteAll(), "");
    ASSERT_EQ(vmidiRemoveInterface(kC), 0);
    // The library learns of the removed interface through this call, which reports the change.
    // What it prints is dropped, so the next line sees only the warning from the writes.
    Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged); });
    EXPECT_EQ(WriteAll(), kNowhere);
    EXPECT_EQ(WriteAll(), "");

    // A new open forgets what was warned.
    ruxoClose();
    ASSERT_EQ(ruxoOpen("test", 16, 2, 2, 40, kQueueSize), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    EXPECT_EQ(WriteAll(), kNowhere);
}

// Each connection is warned about on its own, by the write that found it.
TEST_F(OutputToNowhere, EachConnectionIsNamed)
{
    // Route 0 now leads to connections 0 and 1. Once connection 0 has an interface, the first
    // write can warn only of connection 1.
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    static const unsigned char data[] = {0xF0, 0xF7};
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoWriteSysex(0, 2, data, 0, nullptr), ruxoNoErr); }),
              "Warning: ruxoWriteSysex: output connection 1 has no interface; messages "
              "written to it are not sent\n");
    ASSERT_EQ(ruxoConnect(0, nullptr, 2), ruxoNoErr);
    // The write again reaches both connections, but 1 was warned about before and stays silent.
    // The note's two messages to connection 0 give one warning, and it names the function that
    // found it.
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoWriteNote_el(0x00025E64, 0, 1, 0), ruxoNoErr); }),
              "Warning: ruxoWriteNote_el: output connection 0 has no interface; messages "
              "written to it are not sent\n");
}
