// Result codes and their texts, logging, version and the client name.
#include "logging.h"
#include "ruxo_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

// Pins what a caller can observe of the library's basic services: the text for a result code, the
// exact lines Error and Warn write, the version number, the client name and the reserved stream
// values. Log output is checked in two ways. Most tests capture standard error as a whole, while
// WriteRecorder replaces the stream to show how many separate writes a message takes.
TEST(ResultCodes, EveryCodeNamesItself)
{
    struct {
        int code;
        const char *text;
    } const codes[] = {
        {ruxoNoErr, "ruxoNoErr"},
        {ruxoErr, "ruxoErr"},
        {ruxoUndefined, "ruxoUndefined"},
        {ruxoOutOfMemory, "ruxoOutOfMemory"},
        {ruxoOutOfBounds, "ruxoOutOfBounds"},
        {ruxoUndefinedKey, "ruxoUndefinedKey"},
        {ruxoUndefinedFlag, "ruxoUndefinedFlag"},
        {ruxoNullHandle, "ruxoNullHandle"},
        {ruxoIllegalValue, "ruxoIllegalValue"},
        {ruxoMoreMappings, "ruxoMoreMappings"},
        {ruxoNoMoreMappings, "ruxoNoMoreMappings"},
        {ruxoNoMappings, "ruxoNoMappings"},
        {ruxoEnvChanged, "ruxoEnvChanged"},
        {ruxoNoInterfaces, "ruxoNoInterfaces"},
        {ruxoNoSuchInterface, "ruxoNoSuchInterface"},
        {ruxoUnknownSelector, "ruxoUnknownSelector"},
        {ruxoQueueFull, "ruxoQueueFull"},
        {ruxoGetFirst, "ruxoGetFirst"},
        {ruxoGetNext, "ruxoGetNext"},
    };
    for (const auto &c : codes)
        EXPECT_STREQ(ruxoGetErrorString(c.code), c.text) << c.code;
    // The numbers are written out here, so renumbering a constant fails even though the table
    // above would still agree with itself.
    EXPECT_STREQ(ruxoGetErrorString(-105), "ruxoMoreMappings");
    EXPECT_STREQ(ruxoGetErrorString(100), "ruxoGetFirst");
    EXPECT_EQ(ruxoOutOfBounds, -100);
    EXPECT_EQ(ruxoQueueFull, -200);
}

TEST(ResultCodes, UnknownValuesShareOneBuffer)
{
    // A text for an unknown code is valid until the next unknown code is asked for. It is
    // therefore checked before the second call, which overwrites it at the same address.
    const char *first = ruxoGetErrorString(-108);
    EXPECT_STREQ(first, "Unknown result code: -108\n");
    const char *second = ruxoGetErrorString(7);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "Unknown result code: 7\n");

    // Gaps of the numbering are not codes.
    for (int gap : {-4, -99, -109, -114, -199, -201, 1, 99, 102})
        EXPECT_EQ(ruxoGetErrorString(gap), first) << gap;

    // A constant text is not the buffer.
    EXPECT_NE(ruxoGetErrorString(ruxoErr), first);
}

TEST(ResultCodes, LongestUnknownTextFits)
{
    // The longest case: 21 characters of text, 11 for the number and the line end make 33, so the
    // buffer needs 34 bytes with its terminator.
    const char *text = ruxoGetErrorString(INT_MIN);
    EXPECT_STREQ(text, "Unknown result code: -2147483648\n");
    EXPECT_EQ(strlen(text), 33u);
    EXPECT_STREQ(ruxoGetErrorString(INT_MAX), "Unknown result code: 2147483647\n");
}

TEST(Logging, ErrorWritesPrefixAndMessageAndFails)
{
    testing::internal::CaptureStderr();
    // The result is ruxoErr, so a function can report a failure and return it in one statement.
    int result = Error("%s: no more free cells\n", "MAdd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MAdd: no more free cells\n");
    EXPECT_EQ(result, ruxoErr);
}

TEST(Logging, WarnWritesPrefixAndMessageAndSucceeds)
{
    testing::internal::CaptureStderr();
    // A warning returns ruxoNoErr, so returning its result does not make the caller fail.
    int result = Warn("%s: no more free cells\n", "MAdd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: MAdd: no more free cells\n");
    EXPECT_EQ(result, ruxoNoErr);
}

TEST(Logging, EveryMessageEndsWithOneLineEnd)
{
    testing::internal::CaptureStderr();
    // The format has no line end, so one is added; the next message brings its own and must not
    // get a second. An empty message still produces a complete line.
    Error("%s (shouldn't): count %d, %u left", "f", -3, 7u);
    Warn("%%d is literal\n");
    Error("%s", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: f (shouldn't): count -3, 7 left\nWarning: %d is literal\nError: \n");
}

// Stands in for the standard error stream and records each write it gets.
class WriteRecorder {
public:
    // The stream keeps this object's address as its cookie, so the recorder must stay where it was
    // constructed for as long as the stream is open.
    WriteRecorder()
    {
        // The order is read, write, seek, close; a null entry leaves that operation without a
        // handler.
        cookie_io_functions_t functions = {nullptr, Write, nullptr, nullptr};
        stream_ = fopencookie(this, "w", functions);
        // Without buffering, output goes to Write as it is produced, so a message made with
        // several stdio calls would appear as several entries.
        setvbuf(stream_, nullptr, _IONBF, 0);
        saved_ = stderr;
        // Assigning to stderr relies on the C library making it a variable, as glibc does.
        stderr = stream_;
    }
    ~WriteRecorder()
    {
        // Restored before the close, so that stderr does not refer to a closed stream.
        stderr = saved_;
        fclose(stream_);
    }
    std::vector<std::string> writes;

private:
    // Static because the C library calls it with nothing but the cookie to identify the object. It
    // returns the full size, as a smaller number would count as a failed write.
    static ssize_t Write(void *cookie, const char *data, size_t size)
    {
        static_cast<WriteRecorder *>(cookie)->writes.emplace_back(data, size);
        return ssize_t(size);
    }
    FILE *stream_;
    FILE *saved_;
};

TEST(Logging, EachMessageIsOneWrite)
{
    // Long enough to show that a message is neither cut nor split by its length, with and without
    // a line end of its own.
    const std::string longName(3000, 'x');
    struct {
        int (*log)(const char *, ...);
        const char *format;
        const char *value;
        std::string line;
    } const cases[] = {
        {Error, "%s: no more free cells\n", "MAdd", "Error: MAdd: no more free cells\n"},
        {Warn, "%s: no more free cells\n", "MAdd", "Warning: MAdd: no more free cells\n"},
        {Error, "mdSend(3dm): %s", "EIO -- I/O error", "Error: mdSend(3dm): EIO -- I/O error\n"},
        {Warn, "%s\n", longName.c_str(), "Warning: " + longName + "\n"},
        {Error, "%s", longName.c_str(), "Error: " + longName + "\n"},
    };
    for (const auto &c : cases) {
        // A new recorder for each case starts with an empty list and gives standard error back at
        // the end of the pass.
        WriteRecorder recorder;
        c.log(c.format, c.value);
        // Comparing with a list of one string checks the text and the number of writes together.
        EXPECT_EQ(recorder.writes, std::vector<std::string>{c.line}) << c.format;
    }
}

TEST(Logging, MessageIsFlushedAtOnce)
{
    // Interleaving with direct writes to the stream shows each message is
    // complete when Error returns.
    testing::internal::CaptureStderr();
    // All three texts must come out in call order, so nothing may be held back outside the stream.
    Error("one\n");
    fputs("between\n", stderr);
    Warn("two\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: one\nbetween\nWarning: two\n");
}

TEST(Version, IsRelease130)
{
    EXPECT_EQ(ruxoVersion(), 0x01030000u);
    // The same value in decimal: 0x01000000 is 16777216 and 0x00030000 is 196608.
    EXPECT_EQ(ruxoVersion(), 16973824u);
}

TEST(ClientName, InitiallyRuxoAndZeros)
{
    // The size is settled first because the loop below uses it as its bound.
    ASSERT_EQ(sizeof ruxoClientName, 32u);
    EXPECT_STREQ(ruxoClientName, "Ruxo");
    // Starts at the terminator, index 4, so the rest of the array is known to be zero and not just
    // the visible string to be right.
    for (size_t i = 4; i < sizeof ruxoClientName; i++)
        EXPECT_EQ(ruxoClientName[i], 0) << i;
}

TEST(Streams, ReservedValuesResolve)
{
    EXPECT_EQ(ruxoResolveStream(nullptr), nullptr);
    // The pointer values 1 and 2 are markers and not streams, so they must be resolved before any
    // stdio call uses them.
    EXPECT_EQ(ruxoResolveStream(reinterpret_cast<FILE *>(1)), stdout);
    EXPECT_EQ(ruxoResolveStream(reinterpret_cast<FILE *>(2)), stderr);
    // A real stream comes back unchanged. The null check matters because a failed tmpfile would
    // otherwise pass as the null case.
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ruxoResolveStream(file), file);
    fclose(file);
}
