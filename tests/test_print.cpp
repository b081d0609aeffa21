// Message lines and system-exclusive dumps, to streams and buffers.
#include "ruxo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Compares the text of ruxoPrintMessage_3c, ruxoPrintMessage_el and ruxoPrintSysexData character
// by character with expected lines. The pointer values 1 and 2 defined here ask for standard
// output and standard error; other streams are real ones, mostly opened by Written, and a caller's
// buffer can be filled in the same call. A dump carries an indent on streams but not in buffers,
// so Indented derives the expected stream text from the expected buffer text, and DumpOf produces
// both forms at once. The last tests pass heap buffers of the smallest promised size together with
// the longest values.
static FILE *const kStdout = reinterpret_cast<FILE *>(1);
static FILE *const kStderr = reinterpret_cast<FILE *>(2);

// What a call writes to a memory stream of its own.
template <typename Call> static std::string Written(Call call)
{
    // A memory stream sets text and size when it is flushed or closed, so the string may be built
    // only after fclose. The block comes from malloc and belongs to the caller, hence the free.
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    call(stream);
    fclose(stream);
    std::string written(text, size);
    free(text);
    return written;
}

// The stream form of a dump: every line begins with the indent.
static std::string Indented(const std::string &text)
{
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        // The text has to end in a newline. Then end + 1 takes the newline into the piece and is
        // also the start of the next line. Without a final newline find returns npos, end + 1
        // wraps to 0 and the loop starts over.
        size_t end = text.find('\n', start);
        result += "        | " + text.substr(start, end + 1 - start);
        start = end + 1;
    }
    return result;
}

// ----- Message lines

TEST(PrintMessage, NoteOnToStandardOutput)
{
    testing::internal::CaptureStdout();
    // The low digit of 0x93, the MIDI channel, does not appear in the line; the address 5 does.
    // The count adds up as 17 for the name and colon, three fields of 4, 13 for the time and 1 for
    // the newline, which makes 43 without the terminating null.
    int count = ruxoPrintMessage_3c(kStdout, nullptr, 5, 0x93, 60, 100, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "         Note On:   5  60 100         1000\n");
    EXPECT_EQ(count, 43);
}

TEST(PrintMessage, LinesOfEachLength)
{
    // The status decides how many data bytes are shown: none for 0xF8, 0xF0 and the undefined
    // 0xF5, the first alone for 0xC3, 0xD0, 0xF3 and 0xF1, both for the other rows. Unshown fields
    // stay blank, so several rows pass nonzero values there, such as the 99 beside 0xC3, which
    // must not turn up in the line.
    struct {
        unsigned short ioinfo;
        unsigned char status, data1, data2;
        unsigned int time;
        const char *line;
    } const cases[] = {
        {2, 0xF8, 0, 0, 250, "    timing clock:   2                  250\n"},
        {7, 0xC3, 12, 99, 0, "  Program Change:   7  12                0\n"},
        {1, 0xD0, 127, 0, 3, "Channel Pressure:   1 127                3\n"},
        {0, 0x80, 60, 0, 12, "        Note Off:   0  60   0           12\n"},
        {9, 0xEF, 0, 64, 77, "      Pitch Bend:   9   0  64           77\n"},
        {3, 0xF2, 16, 32, 5, "   song position:   3  16  32            5\n"},
        {3, 0xF3, 4, 9, 5, "     song select:   3   4                5\n"},
        {4, 0xF1, 1, 2, 6, "mtc quarter frame:   4   1               6\n"},
        {4, 0xF5, 1, 2, 6, "     <undefined>:   4                    6\n"},
        {0, 0xF0, 0, 0, 0, "system exclusive:   0                    0\n"},
    };
    for (const auto &c : cases) {
        char buffer[64];
        // Filling with a nonzero character makes a missing terminator show up, because the
        // comparison would run on into the filler.
        memset(buffer, 'x', sizeof buffer);
        int count = ruxoPrintMessage_3c(nullptr, buffer, c.ioinfo, c.status, c.data1, c.data2,
                                        c.time);
        EXPECT_STREQ(buffer, c.line);
        EXPECT_EQ(count, int(strlen(c.line)));
        // The time ends in column 41 whatever the length, then the newline.
        EXPECT_EQ(strlen(buffer), 43u);
    }
}

TEST(PrintMessage, ValuesPrintSigned)
{
    char buffer[64];
    // Address and data as signed 16-bit, the time as signed 32-bit.
    ruxoPrintMessage_3c(nullptr, buffer, 65535, 0x90, 200, 255, 0xFFFFFFFFu);
    EXPECT_STREQ(buffer, "         Note On:  -1 200 255           -1\n");
    // This is the longest line. The address -32768 needs 7 columns where short ones use 4, so 43
    // characters become 46, and the terminating null makes 47. The time fits its 13 columns even
    // as -2147483648.
    ruxoPrintMessage_3c(nullptr, buffer, 32768, 0xB0, 0, 0, 0x80000000u);
    EXPECT_STREQ(buffer, "  Control Change: -32768   0   0  -2147483648\n");
    EXPECT_LE(strlen(buffer) + 1, 47u);
    // The one name wider than its column takes that column from the gap
    // before the time: still at most 47 bytes.
    ruxoPrintMessage_3c(nullptr, buffer, 32768, 0xF1, 127, 0, 0x80000000u);
    EXPECT_STREQ(buffer, "mtc quarter frame: -32768 127     -2147483648\n");
    EXPECT_LE(strlen(buffer) + 1, 47u);
    // A four-digit address still keeps one space before it and pushes the rest of the line one
    // column to the right.
    ruxoPrintMessage_3c(nullptr, buffer, 1000, 0xB0, 7, 127, 2147483647u);
    EXPECT_STREQ(buffer, "  Control Change: 1000   7 127   2147483647\n");
}

TEST(PrintMessage, DataStatusPrintsThreeFields)
{
    char buffer[64];
    // A status below 0x80 is no MIDI status, so the line is labelled as data and shows the address
    // and both data bytes. The status value 0x40 itself is not printed.
    int count = ruxoPrintMessage_3c(nullptr, buffer, 1, 0x40, 2, 3, 5);
    EXPECT_STREQ(buffer, "          <data>:   1   2   3            5\n");
    EXPECT_EQ(count, 43);
    ruxoPrintMessage_3c(nullptr, buffer, 0, 0x00, 0, 0, 0);
    EXPECT_STREQ(buffer, "          <data>:   0   0   0            0\n");
}

TEST(PrintMessage, ElWords)
{
    char buffer[64];
    // The two data bytes are the lowest seven-bit groups of the word: 0x20 is 32, and the group
    // above it holds 16.
    ruxoPrintMessage_el(nullptr, buffer, 0x008BC820u, 0);
    EXPECT_STREQ(buffer, "   song position:   2  16  32            0\n");
    // Channel message: the logical channel is the address, the MIDI channel is gone.
    int count = ruxoPrintMessage_el(nullptr, buffer, 0x00165E64u, 1000);
    EXPECT_STREQ(buffer, "         Note On:   5  60 100         1000\n");
    EXPECT_EQ(count, 43);
    // Type below 8.
    ruxoPrintMessage_el(nullptr, buffer, (7u << 18) | (0x4u << 14) | (1u << 7) | 2u, 9);
    EXPECT_STREQ(buffer, "          <data>:   7   1   2            9\n");
}

TEST(PrintMessage, StreamAndBufferTogether)
{
    char buffer[64];
    int count = 0;
    // One call serves both destinations. The count is captured by reference because Written
    // returns the text alone.
    std::string written = Written([&](FILE *stream) {
        count = ruxoPrintMessage_3c(stream, buffer, 2, 0xF8, 0, 0, 250);
    });
    EXPECT_EQ(written, "    timing clock:   2                  250\n");
    EXPECT_STREQ(buffer, "    timing clock:   2                  250\n");
    EXPECT_EQ(count, 43);

    // The buffer's count is the result even when the stream write fails.
    FILE *readOnly = fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_LT(ruxoPrintMessage_3c(readOnly, nullptr, 2, 0xF8, 0, 0, 250), 0);
    EXPECT_EQ(ruxoPrintMessage_3c(readOnly, buffer, 2, 0xF8, 0, 0, 250), 43);
    fclose(readOnly);
}

TEST(PrintMessage, StandardErrorAndNoDestination)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoPrintMessage_3c(kStderr, nullptr, 7, 0xC3, 12, 0, 0), 43);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  Program Change:   7  12                0\n");

    // Both streams are captured to show that two null destinations mean no output at all, not a
    // fallback to one of the standard streams. The result is then 0 instead of 43.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoPrintMessage_3c(nullptr, nullptr, 7, 0xC3, 12, 0, 0), 0);
    EXPECT_EQ(ruxoPrintMessage_el(nullptr, nullptr, 0x008BC820u, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ----- Sysex dumps

static const unsigned char kIdentity[6] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};

// Dump of the bytes to a memory stream and to a buffer; both must agree.
struct Dump {
    std::string stream;
    std::string buffer;
};
static Dump DumpOf(const void *data, unsigned int length, unsigned int maxLines)
{
    Dump dump;
    // A full dump line takes 68 bytes, so 72 leaves some slack. The two extra lines cover a partly
    // filled last line and a closing line: 40 bytes give 40 / 16 + 2 = 4 lines, or 288 bytes.
    std::vector<char> buffer(72 * (length / 16 + 2), 'x');
    dump.stream = Written([&](FILE *stream) {
        ruxoPrintSysexData(stream, buffer.data(), maxLines, data, length);
    });
    // The copy stops at the terminator that the dump wrote, so this has to follow the call made
    // inside Written.
    dump.buffer = buffer.data();
    return dump;
}

class SysexDump : public testing::Test {
protected:
    void SetUp() override
    {
        // The values run from 0x70 to 0x97 and cross the end of printable ASCII at 0x7E. In the
        // expected lines everything from 0x7F on is shown as a dot.
        for (int i = 0; i < 40; i++)
            forty[i] = (unsigned char)(0x70 + i);
        // One byte more than a line holds: 0xF0 and 15 characters fill the first line, and 0xF7 is
        // left alone on the second.
        seventeen[0] = 0xF0;
        memcpy(seventeen + 1, "0123456789abcde", 15);
        seventeen[16] = 0xF7;
    }
    unsigned char forty[40];
    unsigned char seventeen[17];
};

static const char kFortyLine0[] =
    "000000:  7071 7273 7475 7677 7879 7a7b 7c7d 7e7f   pqrstuvwxyz{|}~.\n";
static const char kFortyLine1[] =
    "000016:  8081 8283 8485 8687 8889 8a8b 8c8d 8e8f   ................\n";
// A short line pads the hex part, so that its characters begin in the same column as on full
// lines, but adds nothing after the last character. It is therefore shorter than 68 bytes.
static const char kFortyLine2[] =
    "000032:  9091 9293 9495 9697                       ........\n";
static const char kSeventeenLines[] =
    "000000:  f030 3132 3334 3536 3738 3961 6263 6465   .0123456789abcde\n"
    "000016:  f7                                        .\n";

TEST_F(SysexDump, SixBytesToStandardOutput)
{
    testing::internal::CaptureStdout();
    ruxoPrintSysexData(kStdout, nullptr, 0, kIdentity, 6);
    std::string line = testing::internal::GetCapturedStdout();
    // The offset part takes 9 columns and the three hex groups 14, so 28 spaces lead up to column
    // 51, where the characters begin. Only 0x7E is printable here.
    EXPECT_EQ(line, "        | 000000:  f07e 0006 01f7" + std::string(28, ' ') + ".~....\n");
}

TEST_F(SysexDump, SixBytesToBufferHasNoIndent)
{
    char buffer[80];
    ruxoPrintSysexData(nullptr, buffer, 0, kIdentity, 6);
    EXPECT_STREQ(buffer, ("000000:  f07e 0006 01f7" + std::string(28, ' ') + ".~....\n").c_str());
    // Characters begin at column 51.
    EXPECT_EQ(strchr(buffer, '.') - buffer, 51);
}

TEST_F(SysexDump, FortyBytesWithLineLimits)
{
    std::string all = std::string(kFortyLine0) + kFortyLine1 + kFortyLine2;
    // A limit of 0 means no limit. If the data needs more lines than allowed, the last allowed
    // line is given to the closing line: with 2, one line shows 16 bytes and the closing line
    // reports 40 - 16 = 24. Forty bytes need three lines, so limits from 3 up change nothing.
    struct {
        unsigned int maxLines;
        std::string text;
    } const cases[] = {
        {0, all},
        {1, "         [... (40 Bytes remaining)]\n"},
        {2, std::string(kFortyLine0) + "         [... (24 Bytes remaining)]\n"},
        {3, all},
        {4, all},
        {0xFFFFFFFFu, all},
        {0x10000000u, all},   // 16 times it does not fit 32 bits
    };
    for (const auto &c : cases) {
        Dump dump = DumpOf(forty, 40, c.maxLines);
        EXPECT_EQ(dump.buffer, c.text) << c.maxLines;
        EXPECT_EQ(dump.stream, Indented(c.text)) << c.maxLines;
    }
}

TEST_F(SysexDump, SeventeenBytesWithLineLimits)
{
    struct {
        unsigned int maxLines;
        std::string text;
    } const cases[] = {
        {0, kSeventeenLines},
        {1, "         [... (17 Bytes remaining)]\n"},
        {2, kSeventeenLines},
        {3, kSeventeenLines},
    };
    for (const auto &c : cases) {
        Dump dump = DumpOf(seventeen, 17, c.maxLines);
        EXPECT_EQ(dump.buffer, c.text) << c.maxLines;
        EXPECT_EQ(dump.stream, Indented(c.text)) << c.maxLines;
    }
}

TEST_F(SysexDump, ExactlyFilledLimitNeedsNoClosingLine)
{
    // 32 bytes fit two lines: no closing line; with one line only the closing line.
    Dump two = DumpOf(forty, 32, 2);
    EXPECT_EQ(two.buffer, std::string(kFortyLine0) + kFortyLine1);
    // Sixteen bytes fill the single allowed line exactly, so the data itself is shown and not the
    // closing line.
    Dump one = DumpOf(forty, 16, 1);
    EXPECT_EQ(one.buffer, kFortyLine0);
}

TEST_F(SysexDump, LengthZeroPrintsNothing)
{
    // With length 0 the buffer is not even terminated; it keeps what it held before. A caller that
    // prints the buffer afterwards has to initialize it.
    char buffer[8] = "unused";
    testing::internal::CaptureStdout();
    ruxoPrintSysexData(kStdout, buffer, 0, forty, 0);
    ruxoPrintSysexData(kStdout, buffer, 3, forty, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(buffer, "unused");
}

TEST_F(SysexDump, StandardErrorAndNoDestination)
{
    testing::internal::CaptureStderr();
    ruxoPrintSysexData(kStderr, nullptr, 2, forty, 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Indented(std::string(kFortyLine0) + "         [... (24 Bytes remaining)]\n"));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ruxoPrintSysexData(nullptr, nullptr, 0, forty, 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SysexDumpLarge, SevenDigitOffsets)
{
    // The length is 62500 * 16 + 4, so the last line starts at offset 1000000, the first with
    // seven digits, and holds four bytes. The two letters mark the last byte before that offset
    // and the byte at it.
    const unsigned int length = 1000004;
    std::vector<unsigned char> data(length, 0);
    data[999999] = 'A';
    data[1000000] = 'B';
    Dump dump = DumpOf(data.data(), length, 0);

    const std::string lastSixDigitLine =
        "999984:  0000 0000 0000 0000 0000 0000 0000 0041   ...............A\n";
    const std::string streamLast =
        "        | 1000000:  4200 0000 " + std::string(32, ' ') + "B...\n";
    // In the buffer the position moves by nine, so one space remains.
    const std::string bufferLast = "1000000: 4200 0000 " + std::string(32, ' ') + "B...\n";

    // Guards the subtractions below, which would wrap around if the dump were shorter than its
    // expected last line.
    ASSERT_GT(dump.stream.size(), streamLast.size());
    EXPECT_EQ(dump.stream.substr(dump.stream.size() - streamLast.size()), streamLast);
    EXPECT_EQ(dump.buffer.substr(dump.buffer.size() - bufferLast.size()), bufferLast);
    EXPECT_EQ(dump.buffer.substr(dump.buffer.size() - bufferLast.size() - lastSixDigitLine.size(),
                                 lastSixDigitLine.size()),
              lastSixDigitLine);
    // All lines before the last have six-digit offsets and keep the full 68 bytes.
    EXPECT_EQ(dump.buffer.size(), 62500u * 68u + bufferLast.size());
}

// ----- Buffer sizes of the header, each against its longest text, in heap
// buffers of exactly that size so that the sanitizer build sees any overrun.

TEST(PrintBufferSize, MessageLineFitsIn47Bytes)
{
    const size_t kSize = 47;
    struct {
        unsigned short ioinfo;
        unsigned char status;
    } const cases[] = {{0x8000, 0x90}, {0x8000, 0xF0}, {0x8000, 0x40}, {0x8000, 0xF2}};
    for (const auto &c : cases) {
        std::unique_ptr<char[]> buffer(new char[kSize]);
        int count = ruxoPrintMessage_3c(nullptr, buffer.get(), c.ioinfo, c.status, 255, 255,
                                        0x80000000u);
        EXPECT_LE(size_t(count) + 1, kSize) << buffer.get();
        EXPECT_EQ(strlen(buffer.get()), size_t(count));
    }
    std::unique_ptr<char[]> buffer(new char[kSize]);
    // Every bit of the packed word is set. Only the size bound is checked here, not the text.
    int count = ruxoPrintMessage_el(nullptr, buffer.get(), 0xFFFFFFFFu, 0x80000000u);
    EXPECT_LE(size_t(count) + 1, kSize) << buffer.get();
}

// "A buffer needs 68 bytes per line plus 45": maxLines - 1 lines of data and
// the closing line with the largest remaining counts, and a dump of whole
// lines without one.
TEST(PrintBufferSize, SysexDumpFits68BytesPerLinePlus45)
{
    // Six lines of bytes are all that exists, although some cases claim gigabytes. That works
    // because a limit of 7 leaves six data lines, which read exactly these 96 bytes; a larger
    // limit in the table needs a larger array.
    static unsigned char data[6 * 16];
    memset(data, 0xAB, sizeof data);
    struct {
        unsigned int maxLines;
        unsigned int length;
        unsigned int dataLines;
        const char *closing;
    } const cases[] = {
        {7, 0x90000000u, 6, "         [... (2415919008 Bytes remaining)]\n"},
        {1, 0xFFFFFFFFu, 0, "         [... (4294967295 Bytes remaining)]\n"},
        {1, 0x80000000u, 0, "         [... (2147483648 Bytes remaining)]\n"},
        {0, 6 * 16, 6, ""},
    };
    for (const auto &c : cases) {
        // The 45 bytes are a closing line with a ten-digit count, 44 characters with its newline,
        // and the terminating null. In the first case 0x90000000 is 2415919104, and less the 96
        // bytes shown it leaves 2415919008.
        const size_t size = 68 * size_t(c.dataLines) + 45;
        std::unique_ptr<char[]> buffer(new char[size]);
        ruxoPrintSysexData(nullptr, buffer.get(), c.maxLines, data, c.length);
        std::string text = buffer.get();
        EXPECT_LE(text.size() + 1, size);
        // Stops the test before substr, which throws if its start lies beyond the end of the text.
        ASSERT_GE(text.size(), 68 * size_t(c.dataLines));
        EXPECT_EQ(text.substr(68 * size_t(c.dataLines)), c.closing);

        // The stream gets the same count, unsigned.
        std::string written = Written([&](FILE *stream) {
            ruxoPrintSysexData(stream, nullptr, c.maxLines, data, c.length);
        });
        EXPECT_EQ(written.substr(written.size() - strlen(c.closing)), c.closing);
    }
}
