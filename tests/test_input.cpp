// Input API on the virtual MIDI system: reads, the window of a read, fetches
// in both forms, system exclusive and the input flush.
#include "driver.h"
#include "environment.h"
#include "library_fixture.h"
#include "ruxo_internal.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the input side from end to end: a test injects raw MIDI bytes at a virtual port, reads
// them in 3c or el form and then fetches the stored entries by position. A read replaces the
// window of positions, and fetching leaves it alone, so the tests inject, read and fetch in that
// order. The maps set up beforehand decide how many entries one message becomes and in what order.
// The tests also look directly at the input ring and its start and count, which the library keeps
// as globals.
const char *const kPort = "Virtual MIDI A";

class Input : public LibraryFixture {
protected:
    void TearDown() override
    {
        // Comes before the base class closes down, so a receive failure that a test arranged but
        // did not use up does not carry over.
        vmidiFail("mdReceive", 0, 0, 0, 0);
        LibraryFixture::TearDown();
    }
    // Opens with the given capacities and attaches the virtual interface to
    // connection 0 for input.
    void Open(unsigned short lChannels, unsigned short routes)
    {
        // Both numbers are capacities, so the highest usable index is one less. A failed ASSERT in
        // a helper leaves just the helper, and the test goes on from there.
        ASSERT_EQ(ruxoOpen("input", lChannels, routes, 1, 64, 16), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kPort, 1), ruxoNoErr);
    }
    // The maps of the worked input example: connection 0 carries routes 2
    // and 1; (route 1, channel 5) feeds logical channels 7 and 3, (route 2,
    // channel 5) logical channel 6.
    void OpenWorkedExample()
    {
        // Room for logical channels 0 to 7 and routes 0 to 2.
        Open(8, 3);
        // The order of these calls matters: the mapping added last is delivered first. Route 2
        // therefore comes before route 1, and logical channel 7 before 3.
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(3, 1, 5), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(7, 1, 5), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(6, 2, 5), ruxoNoErr);
    }
    void OpenStandard()
    {
        Open(16, 1);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    }
    // Takes the bytes by value so that a test can write the message as a brace list. With the
    // stamp left at 0, the entry is expected to carry the current time.
    static void Inject(std::vector<unsigned char> bytes, unsigned long long stamp = 0)
    {
        ASSERT_EQ(vmidiInject(kPort, bytes.data(), int(bytes.size()), stamp), 0);
    }
};

// The starting values are patterns the tests do not send, so an output that a fetch left alone can
// be recognised.
struct Fetched3c {
    unsigned short ioinfo = 0xEEEE;
    unsigned char status = 0xEE, data1 = 0xEE, data2 = 0xEE;
    unsigned int time = 0xEEEEEEEE;
    int result = 1;
};

Fetched3c Fetch3c(unsigned int index)
{
    Fetched3c f;
    f.result = ruxoInputMessage_3c(index, &f.ioinfo, &f.status, &f.data1, &f.data2, &f.time);
    return f;
}

// A refused fetch must report ruxoOutOfBounds and write none of its outputs.
void ExpectUntouched(const Fetched3c &f)
{
    EXPECT_EQ(f.result, ruxoOutOfBounds);
    EXPECT_EQ(f.ioinfo, 0xEEEE);
    EXPECT_EQ(f.status, 0xEE);
    EXPECT_EQ(f.data1, 0xEE);
    EXPECT_EQ(f.data2, 0xEE);
    EXPECT_EQ(f.time, 0xEEEEEEEEu);
}

// Asks all three fetch functions for the same position, since they have to agree on where the
// window ends. The address of word serves as a recognisable pointer and is only compared.
void ExpectNoPosition(unsigned int index)
{
    ExpectUntouched(Fetch3c(index));
    unsigned int word = 7, time = 7;
    EXPECT_EQ(ruxoInputMessage_el(index, &word, &time), ruxoOutOfBounds);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(time, 7u);
    void *data = &word;
    int length = 7;
    EXPECT_EQ(ruxoInputSysex(index, &data, &length), ruxoOutOfBounds);
    EXPECT_EQ(data, &word);
    EXPECT_EQ(length, 7);
}

TEST_F(Input, WorkedExampleGivesThreePositionsInTranslatorOrder)
{
    OpenWorkedExample();
    // Times taken before the injection and after the read enclose the arrival time, which cannot
    // be known exactly.
    const unsigned int before = ruxoGetTime();
    Inject({0x95, 60, 100});
    testing::internal::CaptureStderr();
    ASSERT_EQ(ruxoReadMessages_3c(), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const unsigned int after = ruxoGetTime();

    // One message becomes three entries: 6 through route 2, then 7 and 3 through route 1.
    const unsigned short expected[] = {6, 7, 3};
    for (unsigned int i = 0; i < 3; i++) {
        Fetched3c f = Fetch3c(i);
        ASSERT_EQ(f.result, ruxoNoErr) << i;
        EXPECT_EQ(f.ioinfo, expected[i]);
        // In 3c form the status keeps MIDI channel 5, while the logical channel is found in
        // ioinfo.
        EXPECT_EQ(f.status, 0x95);
        EXPECT_EQ(f.data1, 60);
        EXPECT_EQ(f.data2, 100);
        EXPECT_GE(f.time, before);
        EXPECT_LE(f.time, after);
    }
    // Fetching consumes nothing: position 1 again, after position 2.
    EXPECT_EQ(Fetch3c(1).ioinfo, 7);
    ExpectNoPosition(3);
}

TEST_F(Input, ElReadFetchesPackedWordsWithLogicalChannel)
{
    OpenWorkedExample();
    // The stamp is in nanoseconds and the time in milliseconds from the origin. 1234567890 ns is
    // 1234.57 ms and must come out as 1234, cut and not rounded.
    const unsigned long long stamp = driverOrigin() + 1234567890ull;
    Inject({0x95, 60, 100}, stamp);
    ASSERT_EQ(ruxoReadMessages_el(), 3);
    // Logical channel 6 << 18 is 0x180000, type 9 << 14 is 0x24000 and the data bytes add 0x1E64,
    // giving 0x1A5E64. MIDI channel 5 no longer appears.
    const unsigned int expected[] = {0x001A5E64, 0x001E5E64, 0x000E5E64};
    for (unsigned int i = 0; i < 3; i++) {
        unsigned int word = 0, time = 0;
        ASSERT_EQ(ruxoInputMessage_el(i, &word, &time), ruxoNoErr);
        EXPECT_EQ(word, expected[i]) << i;
        EXPECT_EQ(time, 1234u);
    }
    ExpectNoPosition(3);
}

// The el word holds logical channels up to 16383 and routes up to 1023: a
// larger number is not stored by an el read (it would alias to another), with
// a warning; a 3c read stores it.
TEST_F(Input, ElReadDoesNotStoreAnAddressTheWordCannotHold)
{
    // Capacities above what an el word can address are accepted here, since the 3c form can use
    // them.
    ASSERT_EQ(ruxoOpen("input", 20000, 2000, 1, 64, 16), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kPort, 1), ruxoNoErr);
    // A timing clock has no channel and goes to all four routes. The note goes to three logical
    // channels, because route 0 alone has channel mappings.
    for (unsigned short route : {0, 1023, 1024, 1500})
        ASSERT_EQ(ruxoAddRoutemapMapping(route, 0), ruxoNoErr);
    for (unsigned short lChan : {16383, 16384, 19999})
        ASSERT_EQ(ruxoAddChanmapMapping(lChan, 0, 0), ruxoNoErr);

    // The field kept is the largest address that still fits, and all is the count a 3c read gives
    // for the same message.
    const struct {
        std::vector<unsigned char> message;
        unsigned short kept;
        std::vector<std::string> warnings;
        int all;
    } cases[] = {
        {{0x90, 60, 100}, 16383,
         {"Warning: envQueueInput: logical channel 16384 does not fit an el word (0 to 16383); "
          "not stored\n",
          "Warning: envQueueInput: logical channel 19999 does not fit an el word (0 to 16383); "
          "not stored\n"},
         3},
        {{0xF8}, 1023,
         {"Warning: envQueueInput: route 1024 does not fit an el word (0 to 1023); not stored\n",
          "Warning: envQueueInput: route 1500 does not fit an el word (0 to 1023); not stored\n"},
         4},
    };
    for (const auto &c : cases) {
        Inject(c.message);
        int count = 0;
        testing::internal::CaptureStderr();
        count = ruxoReadMessages_el();
        std::string err = testing::internal::GetCapturedStderr();
        const int expectedCount = c.message[0] < 0xF0 ? 1 : 2;   // 16383; 0 and 1023
        ASSERT_EQ(count, expectedCount) << err;
        bool keptFound = false;
        for (int i = 0; i < count; i++) {
            unsigned int word = 0, time = 0;
            ASSERT_EQ(ruxoInputMessage_el(unsigned(i), &word, &time), ruxoNoErr);
            // Channel messages have their address from bit 18, system messages from bit 22.
            const unsigned int address = c.message[0] < 0xF0 ? word >> 18 : word >> 22;
            EXPECT_TRUE(address == c.kept || address == 0) << address;
            keptFound = keptFound || address == c.kept;
        }
        EXPECT_TRUE(keptFound);
        // The warnings may come in either order. Finding both and comparing the total length rules
        // out further output.
        size_t length = 0;
        for (const std::string &warning : c.warnings) {
            EXPECT_NE(err.find(warning), std::string::npos) << err;
            length += warning.size();
        }
        EXPECT_EQ(err.size(), length) << err;

        // The el read consumed the first copy, so the 3c read needs another.
        Inject(c.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ruxoReadMessages_3c(), c.all);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Input, ReadWithNothingWaitingHasNoPosition)
{
    OpenStandard();
    // A read that finds nothing still succeeds with 0, which differs from the failure code, and it
    // leaves an empty window.
    EXPECT_EQ(ruxoReadMessages_3c(), 0);
    ExpectNoPosition(0);
}

TEST_F(Input, OverflowingReadKeepsTheNewest1024)
{
    OpenStandard();
    // Message m carries m in its data bytes: m % 128 and m / 128.
    for (int m = 0; m < 1500; m++)
        Inject({0xB0, (unsigned char)(m % 128), (unsigned char)(m / 128)});
    testing::internal::CaptureStderr();
    // Returns the number of entries kept, not the 1500 that arrived.
    ASSERT_EQ(ruxoReadMessages_3c(), 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: driverAcquireMessages: 1500 entries in one read; the input ring keeps "
              "the newest 1024, 476 lost\n");
    // The 1500 entries went round the ring once: 1500 - 1024 = 476 is where the next one would go,
    // and so where the oldest kept entry lies.
    EXPECT_EQ(gInputQueueStart, 476);

    // The middle positions lie on both sides of the ring's end: 476 + 547 is index 1023, and 476 +
    // 548 wraps to index 0. There m is 1024, sent as data bytes 0 and 8.
    for (unsigned int position : {0u, 1u, 547u, 548u, 1023u}) {
        const int m = 476 + int(position);
        Fetched3c f = Fetch3c(position);
        ASSERT_EQ(f.result, ruxoNoErr) << position;
        EXPECT_EQ(f.data1, m % 128) << position;
        EXPECT_EQ(f.data2, m / 128) << position;
        const MIDIEvent &ring = gInputQueue[(476 + position) % 1024];
        EXPECT_EQ(eventData1(ring), f.data1) << position;
        EXPECT_EQ(eventData2(ring), f.data2) << position;
    }
    ExpectNoPosition(1024);
}

TEST_F(Input, FailedReadLeavesNoPositionUntilTheNextRead)
{
    OpenStandard();
    Inject({0x90, 60, 100});
    ASSERT_EQ(ruxoReadMessages_3c(), 1);
    ASSERT_EQ(Fetch3c(0).result, ruxoNoErr);

    // This message has to be waiting before the failure, to show later that the failed read did
    // not consume it.
    Inject({0x90, 61, 100});
    // Makes one receive call return -1 with EIO; the read after it succeeds again.
    ASSERT_EQ(vmidiFail("mdReceive", 0, 1, -1, EIO), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoReadMessages_3c(), ruxoErr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("Error: mdReceive(3dm): ") + DescribeOSError() + "\n");
    // Start and count both become -2, which no completed read yields, so position 0 of the earlier
    // read can no longer be fetched.
    EXPECT_EQ(gInputQueueStart, -2);
    EXPECT_EQ(gInputQueueNrOfMessages, -2);
    ExpectNoPosition(0);

    // The message that waited is still there for the next read.
    ASSERT_EQ(ruxoReadMessages_3c(), 1);
    EXPECT_EQ(Fetch3c(0).data1, 61);
}

TEST_F(Input, SysexIsFoundAfterEitherRead)
{
    OpenStandard();
    const std::vector<unsigned char> dump = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    struct {
        int (*read)(void);
        // In 3c form the status 0xF0 fills the top byte. In el form route 0 and low nibble 0 leave
        // just type 15 << 14, which is 0x3C000.
        unsigned int word;   // the entry read as one 32-bit number
    } const reads[] = {{ruxoReadMessages_3c, 0xF0000000u}, {ruxoReadMessages_el, 0x0003C000u}};
    for (const auto &read : reads) {
        Inject(dump);
        ASSERT_EQ(read.read(), 1);
        unsigned int word = 0, time = 0;
        // The fetch hands out the stored word as it is, whichever read put it there, so the caller
        // has to know which form was read.
        ASSERT_EQ(ruxoInputMessage_el(0, &word, &time), ruxoNoErr);
        EXPECT_EQ(word, read.word);
        void *data = nullptr;
        int length = 0;
        ASSERT_EQ(ruxoInputSysex(0, &data, &length), ruxoNoErr);
        ASSERT_EQ(length, 6);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(0, std::memcmp(data, dump.data(), dump.size()));
        // The caller receives the address held in the ring entry, not a copy of the bytes.
        EXPECT_EQ(data, gInputQueue[0].sysex);
    }
}

TEST_F(Input, SysexOfAShortMessageWarnsAndClearsTheOutputs)
{
    OpenStandard();
    for (int (*read)(void) : {ruxoReadMessages_3c, ruxoReadMessages_el}) {
        Inject({0x90, 60, 100});
        ASSERT_EQ(read(), 1);
        // Gives the output a non-null address, so that clearing it can be seen.
        int anything = 0;
        void *data = &anything;
        int length = 5;
        testing::internal::CaptureStderr();
        // The position exists but has no data, so both outputs are cleared, unlike an
        // out-of-bounds fetch, which leaves them alone.
        EXPECT_EQ(ruxoInputSysex(0, &data, &length), ruxoErr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Warning: ruxoInputSysex: message at index 0 is not a System Exclusive "
                  "message\n");
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
    }
}

// In the el form the top byte carries address bits: route 960 gives a
// timing clock the top byte 0xF0 (0xF023C000), which is not system exclusive.
TEST_F(Input, ElWordWithAddressBitsLikeSysexStatusIsNotSysex)
{
    // Route 960 needs a capacity of 961.
    Open(1, 961);
    ASSERT_EQ(ruxoAddRoutemapMapping(960, 0), ruxoNoErr);
    Inject({0xF8});
    ASSERT_EQ(ruxoReadMessages_el(), 1);
    unsigned int word = 0, time = 0;
    ASSERT_EQ(ruxoInputMessage_el(0, &word, &time), ruxoNoErr);
    // 960 << 22 is 0xF0000000, the low nibble 8 << 18 is 0x200000 and type 15 << 14 is 0x3C000.
    // Testing the top byte for 0xF0 would therefore mistake this clock for system exclusive, so
    // the check has to respect the form of the last read.
    EXPECT_EQ(word, 0xF023C000u);
    void *data = &word;
    int length = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoInputSysex(0, &data, &length), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoInputSysex: message at index 0 is not a System Exclusive message\n");
    EXPECT_EQ(data, nullptr);
}

// Route 2 carries MIDI channels 0-7, route 1 channels 8-15, both on
// connection 0: every channel reaches its logical channel without a message.
TEST_F(Input, SplitRoutesDeliverEveryChannel)
{
    // A channel is mapped on just one of the two routes, and its absence from the other must not
    // raise a warning.
    Open(16, 3);
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 0), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
    for (unsigned short ch = 0; ch < 16; ch++)
        ASSERT_EQ(ruxoAddChanmapMapping(ch, ch < 8 ? 2 : 1, ch), ruxoNoErr);

    for (int (*read)(void) : {ruxoReadMessages_3c, ruxoReadMessages_el}) {
        for (unsigned char ch = 0; ch < 16; ch++)
            Inject({(unsigned char)(0x90 + ch), 60, 100});
        testing::internal::CaptureStderr();
        // All 16 messages were injected before the read, so position i belongs to MIDI channel i.
        ASSERT_EQ(read(), 16);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        for (unsigned int i = 0; i < 16; i++) {
            unsigned int word = 0, time = 0;
            ASSERT_EQ(ruxoInputMessage_el(i, &word, &time), ruxoNoErr);
            // After a 3c read the word still has the short layout with the MIDI channel in its
            // status. After an el read the channel number has moved into the address and the
            // status is plain 0x90.
            if (read == ruxoReadMessages_3c) {
                EXPECT_EQ(gInputQueue[i].ioinfo, i);
                EXPECT_EQ(word, eventShortWord(0x90 + i, 60, 100));
            } else {
                EXPECT_EQ(word, elEncode((unsigned short)i, 0x90, 60, 100));
            }
        }
    }
}

TEST_F(Input, FlushDiscardsWaitingInputAndKeepsTheWindow)
{
    OpenStandard();
    Inject({0x90, 60, 100});
    ASSERT_EQ(ruxoReadMessages_3c(), 1);
    Inject({0x90, 61, 100});
    Inject({0x90, 62, 100});
    testing::internal::CaptureStderr();
    // Throws away both waiting messages without storing them, so position 0 still holds the note
    // with data byte 60 from the earlier read.
    ruxoFlushInput();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Fetch3c(0).data1, 60);
    EXPECT_EQ(ruxoReadMessages_3c(), 0);
}

TEST_F(Input, ClosedLibrary)
{
    OpenStandard();
    Inject({0x90, 60, 100});
    ASSERT_EQ(ruxoReadMessages_3c(), 1);
    // The window is a global and outlives the environment.
    ruxoClose();
    // Closing leaves the window as it is; a read finds no connection.
    EXPECT_EQ(Fetch3c(0).data1, 60);
    testing::internal::CaptureStderr();
    // Without an environment a flush reports an error, whereas the read below just returns 0.
    ruxoFlushInput();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoFlushInput: MIDI Environment not initialized\n");
    EXPECT_EQ(ruxoReadMessages_3c(), 0);
    // That empty read replaced the window, so the entry that survived the close is now out of
    // reach.
    ExpectNoPosition(0);
}

}  // namespace
