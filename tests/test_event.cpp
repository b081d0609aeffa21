// The event record, its 3c and el forms, the length rule and the tables.
#include "common.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Builds event records and packed words from known bytes and checks them against literal values,
// so a change to a bit position, table entry or print format shows up here. Short messages and the
// el form are packed and unpacked again. The length rule is checked first by sample status bytes
// and then against both length tables, which have to agree with it. The printing tests go through
// PrintedEvent, which turns what is written to a stream into a string.
TEST(ShortMessage, StatusIsTheMostSignificantByte)
{
    MIDIEvent event{};
    eventSetShort(event, 0x90, 60, 100);
    // The status sits in bits 24 to 31, the first data byte in 16 to 23 and the second in 8 to 15,
    // with the low byte zero: 0x90, 60 = 0x3C and 100 = 0x64 give 0x903C6400.
    EXPECT_EQ(eventWord(event), 0x903C6400u);
    EXPECT_EQ(eventStatus(event), 0x90);
    EXPECT_EQ(eventData1(event), 60);
    EXPECT_EQ(eventData2(event), 100);

    // Replacing the status must leave both data bytes as they were.
    eventSetStatus(event, 0x95);
    EXPECT_EQ(eventWord(event), 0x953C6400u);
    EXPECT_EQ(eventShortWord(0xFF, 0xFE, 0xFD), 0xFFFEFD00u);
}

TEST(ShortMessage, CounterAddressSurvivesThePointerWideField)
{
    // The field has to be at least as wide as a pointer, or a stored counter address would lose
    // its upper bits on a 64-bit platform.
    static_assert(sizeof(MIDIEvent{}.bytes) >= sizeof(int *));
    int counter = 0;
    MIDIEvent event{};
    eventSetCounter(event, &counter);
    EXPECT_EQ(eventCounter(event), &counter);
    eventSetCounter(event, nullptr);
    EXPECT_EQ(eventCounter(event), nullptr);
}

TEST(ElForm, EncodeAndDecode)
{
    // A channel message packs as address << 18, type << 14, data1 << 7, data2: address 5 gives
    // 0x140000, type 9 gives 0x24000, 60 gives 0x1E00 and 100 gives 0x64, together 0x165E64. A
    // system message has type 15, its low status nibble at bit 18 and its address from bit 22,
    // which leaves 10 address bits instead of 14.
    struct {
        unsigned short address;
        unsigned char status, data1, data2;
        uint32_t word;
        unsigned char decodedStatus;   // a channel message loses its MIDI channel
    } const cases[] = {
        {5, 0x93, 60, 100, 0x00165E64u, 0x90},
        {16383, 0xE0, 0x7F, 0x7F, 0xFFFFBFFFu, 0xE0},
        {2, 0xF2, 0x10, 0x20, 0x008BC820u, 0xF2},
        {1023, 0xFF, 0, 0, 0xFFFFC000u, 0xFF},
    };
    for (const auto &c : cases) {
        uint32_t word = elEncode(c.address, c.status, c.data1, c.data2);
        EXPECT_EQ(word, c.word) << std::hex << word;
        elMessage m = elDecode(word);
        EXPECT_EQ(m.status, c.decodedStatus);
        EXPECT_EQ(m.address, c.address);
        EXPECT_EQ(m.data1, c.data1);
        EXPECT_EQ(m.data2, c.data2);
    }
}

TEST(ElForm, AddressesAndDataAreCut)
{
    // Addresses wrap by losing their high bits: 16389 is 16384 + 5 and comes back as 5. System
    // messages already wrap at 1024.
    EXPECT_EQ(elDecode(elEncode(16384, 0x90, 1, 2)).address, 0);
    EXPECT_EQ(elDecode(elEncode(16389, 0x90, 1, 2)).address, 5);
    EXPECT_EQ(elDecode(elEncode(1024, 0xF8, 0, 0)).address, 0);
    // Data bytes keep their low 7 bits, so 0x80 becomes 0 and 0xFF becomes 0x7F without spilling
    // into the type field.
    elMessage m = elDecode(elEncode(3, 0xB0, 0x80, 0xFF));
    EXPECT_EQ(m.data1, 0);
    EXPECT_EQ(m.data2, 0x7F);
    EXPECT_EQ(m.status, 0xB0);
}

TEST(ElForm, TypeBelowEightDecodesAsDataStatus)
{
    // The word is put together by hand with type 4. Decoding shifts the type into the high nibble,
    // giving status 0x40, and reads the address as for a channel message.
    elMessage m = elDecode((7u << 18) | (0x4u << 14) | (1u << 7) | 2u);
    EXPECT_EQ(m.status, 0x40);
    EXPECT_EQ(m.address, 7);
    EXPECT_EQ(m.data1, 1);
    EXPECT_EQ(m.data2, 2);
}

TEST(LengthRule, FromStatusByteAlone)
{
    // For channel messages the low nibble has no influence: 0xC5 and 0xCF both give 2. A status
    // below 0x80 counts as 3 bytes, and 0xF0 counts as 1 because the rule sees no more than the
    // status.
    struct {
        unsigned char status;
        int length;
    } const cases[] = {
        {0xC5, 2}, {0xD0, 2}, {0xCF, 2}, {0xE7, 3}, {0x80, 3}, {0x9F, 3}, {0xB3, 3},
        {0x40, 3}, {0x00, 3}, {0xF2, 3}, {0xF3, 2}, {0xF0, 1}, {0xF1, 2}, {0xF7, 1},
        {0xFE, 1}, {0xFF, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eventLengthOfStatus(c.status), c.length) << std::hex << int(c.status);
}

TEST(MessageTables, NamesAndLengths)
{
    const char *const channel[7] = {"Note Off",       "Note On",          "Key Pressure",
                                    "Control Change", "Program Change",   "Channel Pressure",
                                    "Pitch Bend"};
    // Index i stands for the status nibble i + 8, so 0 is 0x8n and 6 is 0xEn.
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(gChannelMessageTypes[i], channel[i]) << i;

    const char *const system[16] = {
        "system exclusive", "mtc quarter frame", "song position", "song select",
        "<undefined>",      "<undefined>",       "tune request",  "eox",
        "timing clock",     "<undefined>",       "start",         "continue",
        "stop",             "<undefined>",       "active sensing", "system reset"};
    // The index is the low nibble of a 0xFn status; undefined statuses hold a text too, so no
    // index yields a null name.
    for (int i = 0; i < 16; i++)
        EXPECT_STREQ(gSystemMessageTypes[i], system[i]) << i;
}

TEST(MessageTables, LengthsAgreeWithTheLengthRule)
{
    for (int i = 0; i < 7; i++)
        for (int channel = 0; channel < 16; channel++) {
            // Index 4 covers 0xC0 to 0xCF, for example, and must have the same length on all 16
            // channels.
            unsigned char status = (unsigned char)(((i + 8) << 4) | channel);
            EXPECT_EQ(gChannelMessageLengths[i], eventLengthOfStatus(status)) << i;
        }
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(gSystemMessageLengths[i], eventLengthOfStatus((unsigned char)(0xF0 | i))) << i;
    EXPECT_EQ(gSystemMessageLengths[1], 2);   // the quarter frame carries one data byte
}

// Captures what PrintMIDIEvent writes to a memory stream.
static std::string PrintedEvent(MIDIEvent &event, int *result)
{
    char *text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself and stores its address and size through the two
    // pointers.
    FILE *stream = open_memstream(&text, &size);
    *result = PrintMIDIEvent(event, stream);
    // Text and size are dependable only after a flush or close, so the close has to come before
    // the string is built. The buffer then belongs to this function and is freed once copied.
    fclose(stream);
    std::string printed(text, size);
    free(text);
    return printed;
}

TEST(PrintMIDIEvent, ShortMessage)
{
    MIDIEvent event{};
    eventSetShort(event, 0x90, 60, 100);
    event.ioinfo = 3;
    event.time = 1000;
    event.sysex = nullptr;
    event.length = 3;

    // How a null pointer prints with %p is left to the C library, so the expected text is formed
    // the same way instead of being spelled out.
    char nullPointer[32];
    snprintf(nullPointer, sizeof nullPointer, "%p", (void *)nullptr);
    int result = 0;
    std::string printed = PrintedEvent(event, &result);
    EXPECT_EQ(printed, std::string("bytes[]: 0x903C6400  ioinfo: 3  time: 1000  sysex: ") +
                           nullPointer + "  length: 3\n");
    // The return value is the number of characters written, including the line end.
    EXPECT_EQ(result, int(printed.size()));
}

TEST(PrintMIDIEvent, UnsignedAndSignedFields)
{
    char data[4] = {};
    MIDIEvent event{};
    eventSetShort(event, 0xF0, 0, 0);
    // All 16 bits set must print as 65535, not as -1, whereas the same pattern in the 32-bit time
    // prints as a signed -1.
    event.ioinfo = 65535;
    event.time = 0xFFFFFFFFu;
    event.sysex = data;
    event.length = -1;

    char pointer[32];
    snprintf(pointer, sizeof pointer, "%p", (void *)data);
    int result = 0;
    EXPECT_EQ(PrintedEvent(event, &result),
              std::string("bytes[]: 0xF0000000  ioinfo: 65535  time: -1  sysex: ") + pointer +
                  "  length: -1\n");
}
