// An application that defines C++ functions named like the library's own
// logging functions. Linked against the shared library only: the library
// keeps calling its own Error and Warn, so its results and messages stay.
#include "ruxo.h"

#include <gtest/gtest.h>

#include <string>

namespace {
int gApplicationErrors = 0;
int gApplicationWarnings = 0;
}

int Error(const char *, ...)
{
    gApplicationErrors++;
    return 0;
}

int Warn(const char *, ...)
{
    gApplicationWarnings++;
    return 0;
}

namespace {

template <typename Call> std::string Stderr(Call call)
{
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

TEST(OwnLogging, ErrorOfTheApplicationLeavesTheLibrarysResult)
{
    ruxoClose();
    int result = 0;
    EXPECT_EQ(Stderr([&] { result = ruxoConnect(0, "Virtual MIDI A", 3); }),
              "Error: ruxoConnect: MIDI Environment not initialized\n");
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(gApplicationErrors, 0);
}

TEST(OwnLogging, WarnOfTheApplicationLeavesTheLibrarysMessage)
{
    ASSERT_EQ(ruxoOpen("own logging", 16, 1, 1, 17, 16), ruxoNoErr);
    int result = 0;
    EXPECT_EQ(Stderr([&] { result = ruxoClearRoutemapMapping(0, 0); }),
              "Warning: ruxoClearRoutemapMapping: no such mapping: \n  route 0 -> connection 0\n");
    EXPECT_EQ(result, ruxoNullHandle);
    ruxoClose();
    EXPECT_EQ(gApplicationWarnings, 0);
}

} // namespace
