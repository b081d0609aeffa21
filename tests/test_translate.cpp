// The four translators, envCheckTranslation and envQueueInput.
#include "environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks translation between logical channels, routes and connections, and the queue filled from
// received events, against small hand-built maps. The fixture makes a new environment for each
// test, and its helpers add mappings through the public calls. Output, Input and OneLevel turn one
// translator call into a Step that ExpectStep compares, while AllInput runs an iteration to its
// end. The translators remember their key and position between calls, so the order of the calls
// within a test is part of what it checks. The derived queue fixture adds a cleared global queue
// and the counters that envQueueInput advances.
class Translate : public testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first removes whatever an earlier test left behind. The sizes make the range
        // limits small: logical channel 16, route 4 and connection 4 are the first numbers out of
        // range, and the tests below rely on that.
        envClear();
        ASSERT_EQ(envInit(16, 4, 4, 128), ruxoNoErr);
    }
    void TearDown() override { envClear(); }

    static void Chan(unsigned short lChan, unsigned short route, unsigned short chan)
    {
        // A failed ASSERT_EQ leaves only this helper. The failure is recorded, but the calling
        // test runs on with the mapping absent.
        ASSERT_EQ(ruxoAddChanmapMapping(lChan, route, chan), ruxoNoErr);
    }
    static void Route(unsigned short route, unsigned short conn)
    {
        ASSERT_EQ(ruxoAddRoutemapMapping(route, conn), ruxoNoErr);
    }
    // The maps of the input example: connection 0 serves routes 2 then 1;
    // (route 1, channel 5) holds 7, 3 and (route 2, channel 5) holds 6.
    static void InputExample()
    {
        // The order of these calls matters, because a new mapping is delivered before the older
        // ones of the same key. Route 2 is added last and so comes first, and for route 1 channel
        // 7 comes before channel 3. The full iteration for connection 0, channel 5 is therefore 6,
        // 7, 3.
        Route(1, 0);
        Route(2, 0);
        Chan(3, 1, 5);
        Chan(7, 1, 5);
        Chan(6, 2, 5);
    }
};

// One call of a translator: what it delivered, its result and what it
// printed.
struct Step {
    int value;        // delivered number (connection for output, lChan for input)
    int chan;         // delivered MIDI channel (output only, else -1)
    int result;
    std::string err;  // standard error text of the call
};

Step Output(unsigned short lChan, unsigned int flag)
{
    // 999 lies outside the ranges set up by the fixture, so an output the translator did not write
    // stays recognisable. ExpectStep relies on this marker for failed calls.
    unsigned short conn = 999, chan = 999;
    // The capture encloses just the one call, so the text in the Step belongs to this call alone.
    testing::internal::CaptureStderr();
    int r = envLChan2ConnChan(lChan, &conn, &chan, flag);
    std::string err = testing::internal::GetCapturedStderr();
    return {conn, chan, r, err};
}

Step Input(unsigned short conn, unsigned short chan, unsigned int flag)
{
    unsigned short lChan = 999;
    testing::internal::CaptureStderr();
    // Input delivers no MIDI channel, so the Step gets -1 there, which makes ExpectStep skip that
    // comparison.
    int r = envConnChan2LChan(conn, chan, &lChan, flag);
    std::string err = testing::internal::GetCapturedStderr();
    return {lChan, -1, r, err};
}

// envRoute2Conn or envConn2Route.
Step OneLevel(int (*translator)(const unsigned short, unsigned short *, unsigned int),
              unsigned short key, unsigned int flag)
{
    unsigned short out = 999;
    testing::internal::CaptureStderr();
    int r = translator(key, &out, flag);
    std::string err = testing::internal::GetCapturedStderr();
    return {out, -1, r, err};
}
Step Route2Conn(unsigned short route, unsigned int flag) { return OneLevel(envRoute2Conn, route, flag); }
Step Conn2Route(unsigned short conn, unsigned int flag) { return OneLevel(envConn2Route, conn, flag); }

// Compares result and message in full, but the delivered numbers only when the result says
// something was delivered. For other results want.value and want.chan are ignored, so the zeros in
// the failing expectations are fillers.
void ExpectStep(const Step &got, const Step &want)
{
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.err, want.err);
    if (want.result == ruxoMoreMappings || want.result == ruxoNoMoreMappings) {
        EXPECT_EQ(got.value, want.value);
        if (want.chan >= 0) {
            EXPECT_EQ(got.chan, want.chan);
        }
    } else {
        // A refused or exhausted call must leave the caller's variable alone, so the 999 set
        // before the call has to be there still.
        EXPECT_EQ(got.value, 999) << "nothing may be delivered";
    }
}

// Runs a whole input iteration and collects the logical channels delivered.
std::vector<int> AllInput(unsigned short conn, unsigned short chan, int *last, std::string *err)
{
    std::vector<int> delivered;
    // Starting with ruxoGetFirst restarts the iteration even if the same key was left half way by
    // an earlier call. Later rounds continue it.
    unsigned int flag = ruxoGetFirst;
    testing::internal::CaptureStderr();
    for (;;) {
        unsigned short lChan;
        int r = envConnChan2LChan(conn, chan, &lChan, flag);
        flag = ruxoGetNext;
        // ruxoNoMoreMappings still delivers a number, the last one. Dropping it from this test
        // would lose the final channel, and lChan is read only here because it has no value
        // otherwise.
        if (r == ruxoMoreMappings || r == ruxoNoMoreMappings)
            delivered.push_back(lChan);
        // Both the last delivery and an error end the loop, and the caller tells them apart by
        // *last. An error on the first call returns an empty vector.
        if (r != ruxoMoreMappings) {
            *last = r;
            break;
        }
    }
    *err = testing::internal::GetCapturedStderr();
    return delivered;
}

TEST_F(Translate, WorkedOutputExample)
{
    // Logical channel 4 gets the pairs (route 2, channel 0) and then (route 1, channel 9), newest
    // first. Route 2 leads to connection 3, and route 1 to connections 2 and 1, which gives (3,
    // 0), (2, 9), (1, 9).
    Route(1, 1);
    Route(1, 2);
    Route(2, 3);
    Chan(4, 1, 9);
    Chan(4, 2, 0);
    ExpectStep(Output(4, ruxoGetFirst), {3, 0, ruxoMoreMappings, ""});
    ExpectStep(Output(4, ruxoGetNext), {2, 9, ruxoMoreMappings, ""});
    ExpectStep(Output(4, ruxoGetNext), {1, 9, ruxoNoMoreMappings, ""});
    // The previous call already answered ruxoNoMoreMappings, so a further continuation finds
    // nothing and is reported as an error.
    ExpectStep(Output(4, ruxoGetNext),
               {0, 0, ruxoNoMappings, "Error: envLChan2ConnChan: no mappings for logical channel 4\n"});
    // A new iteration starts over.
    ExpectStep(Output(4, ruxoGetFirst), {3, 0, ruxoMoreMappings, ""});
}

TEST_F(Translate, WorkedInputExample)
{
    InputExample();
    ExpectStep(Input(0, 5, ruxoGetFirst), {6, -1, ruxoMoreMappings, ""});
    ExpectStep(Input(0, 5, ruxoGetNext), {7, -1, ruxoMoreMappings, ""});
    ExpectStep(Input(0, 5, ruxoGetNext), {3, -1, ruxoNoMoreMappings, ""});
    // Channel 4 has no mapping on either route. The message names route 2 because it is the newest
    // route of connection 0.
    ExpectStep(Input(0, 4, ruxoGetFirst),
               {0, -1, ruxoNoMappings,
                "Error: envConnChan2LChan: no mappings for route 2 and channel 4\n"});
}

TEST_F(Translate, InputPastTheEndReportsNoMappings)
{
    InputExample();
    int last;
    std::string err;
    AllInput(0, 5, &last, &err);
    ASSERT_EQ(last, ruxoNoMoreMappings);
    // Continuing after the end gives a different message from a first call without mappings: it
    // comes from envConn2Route and names just the connection.
    ExpectStep(Input(0, 5, ruxoGetNext),
               {0, -1, ruxoNoMappings, "Error: envConn2Route: no mappings for conn 0\n"});
}

// Route 2 carries channels 0-7 and route 1 channels 8-15 of connection 0.
TEST_F(Translate, SplitConnectionDeliversEveryChannelWithoutMessages)
{
    Route(1, 0);
    Route(2, 0);
    for (unsigned short n = 0; n < 16; n++)
        Chan(n, n < 8 ? 2 : 1, n);
    for (unsigned short chan = 0; chan < 16; chan++) {
        SCOPED_TRACE(chan);
        int last;
        std::string err;
        // Channels 8 to 15 are found only on route 1, behind the newer route 2. For channel 9
        // route 2 has nothing, and this must neither end the iteration nor print a message.
        EXPECT_EQ(AllInput(0, chan, &last, &err), std::vector<int>{chan});
        EXPECT_EQ(last, ruxoNoMoreMappings);
        EXPECT_EQ(err, "");
    }
    ExpectStep(Input(0, 9, ruxoGetFirst), {9, -1, ruxoNoMoreMappings, ""});
}

// Routes without logical channels for the channel are passed over wherever
// they stand; the last delivery answers ruxoNoMoreMappings.
TEST_F(Translate, EmptyRoutesArePassedOverInOrder)
{
    Route(0, 1);
    Route(1, 1);
    Route(2, 1);
    Route(3, 1);   // routes of connection 1, newest first: 3, 2, 1, 0
    // Going through the routes in the order 3, 2, 1, 0 for channel 4 gives nothing, then 9 and 5,
    // then nothing, then 11. After 5 the answer must still be ruxoMoreMappings although route 1 is
    // empty, because route 0 has one more.
    Chan(5, 2, 4);
    Chan(9, 2, 4);
    Chan(11, 0, 4);
    int last;
    std::string err;
    EXPECT_EQ(AllInput(1, 4, &last, &err), (std::vector<int>{9, 5, 11}));
    EXPECT_EQ(last, ruxoNoMoreMappings);
    EXPECT_EQ(err, "");
    // Only the newest route has something: its one channel is the last.
    Chan(12, 3, 6);
    ExpectStep(Input(1, 6, ruxoGetFirst), {12, -1, ruxoNoMoreMappings, ""});
    // Nothing anywhere: one message naming the connection's first route.
    ExpectStep(Input(1, 7, ruxoGetFirst),
               {0, -1, ruxoNoMappings,
                "Error: envConnChan2LChan: no mappings for route 3 and channel 7\n"});
}

TEST_F(Translate, InputKeysAndFlags)
{
    InputExample();
    // Connection 3 is within range but has no route, which is a missing mapping and not a range
    // error.
    ExpectStep(Input(3, 5, ruxoGetFirst),
               {0, -1, ruxoNoMappings, "Error: envConn2Route: no mappings for conn 3\n"});
    ExpectStep(Input(0, 16, ruxoGetFirst),
               {0, -1, ruxoOutOfBounds, "Error: envConnChan2LChan: Channel 16 out of range.\n"});
    ExpectStep(Input(4, 5, ruxoGetFirst),
               {0, -1, ruxoOutOfBounds, "Error: envConnChan2LChan: Connection 4 out of range.\n"});
    // The same bad connection again, now as a continuation, gets the range error once more. A
    // repeated key does not bypass the range check.
    ExpectStep(Input(4, 5, ruxoGetNext),
               {0, -1, ruxoOutOfBounds, "Error: envConnChan2LChan: Connection 4 out of range.\n"});
    // A changed key starts a new iteration whatever the flag; an unknown flag
    // on an unchanged key is refused and leaves the iteration as it was.
    ExpectStep(Input(0, 5, 7), {6, -1, ruxoMoreMappings, ""});
    ExpectStep(Input(0, 5, 7),
               {0, -1, ruxoUndefinedFlag, "Error: envConnChan2LChan: undefined flag 7\n"});
    // The refused call did not use up a delivery: 6 came before it, and 7 follows now.
    ExpectStep(Input(0, 5, ruxoGetNext), {7, -1, ruxoMoreMappings, ""});
}

TEST_F(Translate, OutputEdges)
{
    Route(1, 1);
    Route(1, 2);
    Route(2, 3);
    // Mapped once: one call, ruxoNoMoreMappings.
    Chan(1, 2, 7);
    ExpectStep(Output(1, ruxoGetFirst), {3, 7, ruxoNoMoreMappings, ""});
    // A fresh key behaves as ruxoGetFirst whatever the flag.
    ExpectStep(Output(2, ruxoGetNext),
               {0, 0, ruxoNoMappings, "Error: envLChan2ConnChan: no mappings for logical channel 2\n"});
    // Twice to the same route: every connection once per channel.
    Chan(5, 1, 3);
    Chan(5, 1, 4);
    // The connections of route 1 form the inner loop and the channels the outer one: channel 4
    // goes to connections 2 and 1, then channel 3 to the same two. That makes four deliveries from
    // two mappings.
    ExpectStep(Output(5, ruxoGetFirst), {2, 4, ruxoMoreMappings, ""});
    ExpectStep(Output(5, ruxoGetNext), {1, 4, ruxoMoreMappings, ""});
    ExpectStep(Output(5, ruxoGetNext), {2, 3, ruxoMoreMappings, ""});
    ExpectStep(Output(5, ruxoGetNext), {1, 3, ruxoNoMoreMappings, ""});
    // A first pair whose route has no connection ends the iteration.
    Chan(6, 1, 0);
    Chan(6, 3, 0);
    // The newest pair names route 3, which has no connection. The older pair with route 1 is not
    // tried, unlike input, where an empty route is passed over.
    ExpectStep(Output(6, ruxoGetFirst),
               {0, 0, ruxoNoMappings, "Error: envRoute2Conn: no mappings for route 3\n"});
    ExpectStep(Output(16, ruxoGetFirst),
               {0, 0, ruxoOutOfBounds, "Error: envLChan2ConnChan: Logical channel 16 out of range.\n"});
    ExpectStep(Output(5, ruxoGetFirst), {2, 4, ruxoMoreMappings, ""});
    // The key is unchanged since the call before, so the flag counts and 0 is refused. The next
    // call continues with connection 1, which shows that the position was kept.
    ExpectStep(Output(5, 0),
               {0, 0, ruxoUndefinedFlag, "Error: envLChan2ConnChan: undefined flag 0\n"});
    ExpectStep(Output(5, ruxoGetNext), {1, 4, ruxoMoreMappings, ""});
}

TEST_F(Translate, RouteAndConnectionLevels)
{
    Route(1, 1);
    Route(1, 2);
    ExpectStep(Route2Conn(1, ruxoGetFirst), {2, -1, ruxoMoreMappings, ""});
    ExpectStep(Route2Conn(1, ruxoGetNext), {1, -1, ruxoNoMoreMappings, ""});
    ExpectStep(Route2Conn(1, ruxoGetNext),
               {0, -1, ruxoNoMappings, "Error: envRoute2Conn: no mappings for route 1\n"});
    // Out of range on every call, also with the same route twice.
    for (int i = 0; i < 2; i++)
        ExpectStep(Route2Conn(4, ruxoGetNext),
                   {0, -1, ruxoOutOfBounds, "Error: envRoute2Conn: Route 4 out of range.\n"});
    ExpectStep(Route2Conn(1, ruxoGetFirst), {2, -1, ruxoMoreMappings, ""});
    ExpectStep(Route2Conn(1, 5),
               {0, -1, ruxoUndefinedFlag, "Error: envRoute2Conn: undefined flag 5\n"});
    ExpectStep(Route2Conn(1, ruxoGetNext), {1, -1, ruxoNoMoreMappings, ""});

    // The reverse direction uses the same maps: connection 2 was entered for route 1 alone, so its
    // first delivery is also its last.
    ExpectStep(Conn2Route(2, ruxoGetFirst), {1, -1, ruxoNoMoreMappings, ""});
    ExpectStep(Conn2Route(3, ruxoGetFirst),
               {0, -1, ruxoNoMappings, "Error: envConn2Route: no mappings for conn 3\n"});
    ExpectStep(Conn2Route(4, ruxoGetFirst),
               {0, -1, ruxoOutOfBounds, "Error: envConn2Route: Connection 4 out of range.\n"});
}

// A new environment forgets running iterations: a continuation after it
// starts over on the new maps instead of following freed cells.
TEST_F(Translate, ReinitialisingForgetsRunningIterations)
{
    InputExample();
    Chan(4, 1, 9);
    Chan(4, 2, 8);
    // Both iterations are left unfinished on purpose, so that each translator still remembers a
    // key and a position when the environment is replaced.
    ExpectStep(Input(0, 5, ruxoGetFirst), {6, -1, ruxoMoreMappings, ""});
    ExpectStep(Output(4, ruxoGetFirst), {0, 8, ruxoMoreMappings, ""});
    envClear();
    ASSERT_EQ(envInit(16, 4, 4, 128), ruxoNoErr);
    Route(1, 0);
    Chan(8, 1, 5);
    // The key is the same as before the restart and the flag asks for a continuation, so only a
    // forgotten iteration can explain that the new mapping is delivered as a first one.
    ExpectStep(Input(0, 5, ruxoGetNext), {8, -1, ruxoNoMoreMappings, ""});
    ExpectStep(Output(4, ruxoGetNext),
               {0, 0, ruxoNoMappings, "Error: envLChan2ConnChan: no mappings for logical channel 4\n"});
}

TEST_F(Translate, CheckTranslation)
{
    struct {
        int code, result;
        const char *err;
    } cases[] = {
        {ruxoMoreMappings, 0, ""},
        {ruxoNoMoreMappings, 0, ""},
        {ruxoNoMappings, -1, ""},
        {ruxoUndefinedFlag, -1, ""},
        {ruxoOutOfBounds, -1, ""},
        {ruxoIllegalValue, -1, "Error: Unknown translation result code -104\n"},
        {ruxoNoErr, -1, "Error: Unknown translation result code 0\n"},
    };
    // The two delivering codes give 0 and the others -1. The three known failures print nothing
    // here, whereas a code that is no translation result is reported. This includes ruxoNoErr,
    // which means success for other calls but not here.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(envCheckTranslation(c.code), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
}

// ---------------------------------------------------------------------------
// Input queueing

class QueueInput : public Translate {
protected:
    void SetUp() override
    {
        Translate::SetUp();
        // The queue is global and outlives a test, so entries of an earlier test could pass for
        // new ones. The check that nothing was stored depends on these zeros.
        for (MIDIEvent &entry : gInputQueue)
            entry = MIDIEvent{};
    }
    static MIDIEvent Received(unsigned short conn, unsigned char status, unsigned char data1,
                              unsigned char data2, void *sysex = nullptr, int length = 0)
    {
        MIDIEvent event = {};
        eventSetShort(event, status, data1, data2);
        // A received event carries its connection in ioinfo. envQueueInput puts the logical
        // channel or the route in its place, so an event has to be built anew before it is queued
        // again.
        event.ioinfo = conn;
        event.time = 4321;
        event.sysex = sysex;
        event.length = length;
        return event;
    }
    // The caller owns both counters and envQueueInput advances them through pointers. Each test
    // has its own fixture object and starts at zero.
    int count = 0, writeIndex = 0;
};

TEST_F(QueueInput, OneEntryPerLogicalChannelIn3cForm)
{
    InputExample();
    MIDIEvent event = Received(0, 0x95, 60, 100);
    // The second argument selects the form of the stored word: 0 keeps the status byte as
    // received, 1 encodes the logical channel into it.
    envQueueInput(event, 0, &count, &writeIndex);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(writeIndex, 3);
    const unsigned short lChans[] = {6, 7, 3};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const MIDIEvent &entry = gInputQueue[i];
        EXPECT_EQ(entry.ioinfo, lChans[i]);
        EXPECT_EQ(eventStatus(entry), 0x95);
        EXPECT_EQ(eventData1(entry), 60);
        EXPECT_EQ(eventData2(entry), 100);
        EXPECT_EQ(entry.bytes & 0xFF, 0u);
        EXPECT_EQ(entry.time, 4321u);
        EXPECT_EQ(entry.sysex, nullptr);
        EXPECT_EQ(entry.length, 0);
    }
    EXPECT_EQ(event.ioinfo, 3) << "the event holds the last translated number";
}

TEST_F(QueueInput, ElFormPutsTheLogicalChannelIntoTheWord)
{
    InputExample();
    MIDIEvent event = Received(0, 0x95, 60, 100);
    envQueueInput(event, 1, &count, &writeIndex);
    ASSERT_EQ(count, 3);
    // The word is lChan << 18, the upper half of the status << 14, data1 << 7 and data2, added up.
    // For channel 6: 0x180000 + 0x24000 + 0x1E00 + 0x64 = 0x1A5E64. One channel more adds 0x40000,
    // as the next entry shows.
    EXPECT_EQ(gInputQueue[0].bytes, 0x1A5E64u);
    EXPECT_EQ(gInputQueue[1].bytes, 0x1E5E64u);
    EXPECT_EQ(gInputQueue[2].bytes, 0x0E5E64u);
    EXPECT_EQ(gInputQueue[1].ioinfo, 7);
}

TEST_F(QueueInput, SystemMessagesGoToTheConnectionsRoutes)
{
    Route(3, 2);
    MIDIEvent clock = Received(2, 0xF8, 0, 0);
    envQueueInput(clock, 1, &count, &writeIndex);
    // The queue entries hold this very pointer and not a copy of the bytes. Static storage keeps
    // it valid for as long as the global queue may refer to it.
    static unsigned char data[] = {0xF0, 0x7D, 0x01, 0xF7};
    MIDIEvent sysex = Received(2, 0xF0, 0, 0, data, 4);
    envQueueInput(sysex, 1, &count, &writeIndex);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(gInputQueue[0].bytes, 0xE3C000u);
    EXPECT_EQ(gInputQueue[0].ioinfo, 3);
    // Compared with the clock word this one is smaller by 8 << 18 = 0x200000, the difference
    // between the lower halves of 0xF8 and 0xF0.
    EXPECT_EQ(gInputQueue[1].bytes, 0xC3C000u);
    EXPECT_EQ(gInputQueue[1].sysex, data);
    EXPECT_EQ(gInputQueue[1].length, 4);
    // Several routes: one entry each, newest first, sharing the sysex data.
    Route(1, 2);
    MIDIEvent again = Received(2, 0xF0, 0, 0, data, 4);
    envQueueInput(again, 0, &count, &writeIndex);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(gInputQueue[2].ioinfo, 1);
    EXPECT_EQ(gInputQueue[3].ioinfo, 3);
    EXPECT_EQ(gInputQueue[2].sysex, data);
    EXPECT_EQ(gInputQueue[3].sysex, data);
    EXPECT_EQ(gInputQueue[3].bytes, eventShortWord(0xF0, 0, 0));
}

TEST_F(QueueInput, UntranslatableMessagesStoreNothing)
{
    InputExample();
    MIDIEvent channel = Received(0, 0x94, 60, 100);
    MIDIEvent system = Received(1, 0xF8, 0, 0);
    testing::internal::CaptureStderr();
    // The channel message fails in envConnChan2LChan, because channel 4 is unmapped. The system
    // message has no channel to look up and fails in envConn2Route instead.
    envQueueInput(channel, 0, &count, &writeIndex);
    envQueueInput(system, 0, &count, &writeIndex);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: envConnChan2LChan: no mappings for route 2 and channel 4\n"
              "Error: envConn2Route: no mappings for conn 1\n");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(writeIndex, 0);
    EXPECT_EQ(gInputQueue[0].bytes, 0u);
}

TEST_F(QueueInput, SplitConnectionQueuesChannelNineQuietly)
{
    Route(1, 0);
    Route(2, 0);
    for (unsigned short n = 0; n < 16; n++)
        Chan(n, n < 8 ? 2 : 1, n);
    // Status 0x99 means channel 9, which is served by route 1 while the newer route 2 is empty for
    // it. Just one entry and no message may result.
    MIDIEvent event = Received(0, 0x99, 36, 90);
    testing::internal::CaptureStderr();
    envQueueInput(event, 1, &count, &writeIndex);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(count, 1);
    EXPECT_EQ(gInputQueue[0].ioinfo, 9);
    EXPECT_EQ(gInputQueue[0].bytes, elEncode(9, 0x99, 36, 90));
}

TEST_F(QueueInput, WriteIndexWrapsAndCountIsUnbounded)
{
    InputExample();
    // Two slots remain before the end of the 1024 entries, so the three entries land in 1022, 1023
    // and 0, and the index ends at 1.
    writeIndex = 1022;
    MIDIEvent event = Received(0, 0x95, 60, 100);
    envQueueInput(event, 0, &count, &writeIndex);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(writeIndex, 1);
    EXPECT_EQ(gInputQueue[1022].ioinfo, 6);
    EXPECT_EQ(gInputQueue[1023].ioinfo, 7);
    EXPECT_EQ(gInputQueue[0].ioinfo, 3);

    // 1500 entries from one read: the newest 1024 survive, oldest at 476.
    count = writeIndex = 0;
    Route(3, 3);
    for (unsigned int i = 0; i < 1500; i++) {
        MIDIEvent clock = Received(3, 0xF8, 0, 0);
        clock.time = i;
        envQueueInput(clock, 0, &count, &writeIndex);
    }
    // The count is not limited to the size of the queue, so a value above 1024 shows that older
    // entries were overwritten: 1500 - 1024 = 476 of them. The write index then stands on the
    // oldest survivor.
    EXPECT_EQ(count, 1500);
    EXPECT_EQ(writeIndex, 476);
    for (int position = 0; position < 1024; position++)
        ASSERT_EQ(gInputQueue[(476 + position) % 1024].time, unsigned(476 + position));
}

} // namespace
