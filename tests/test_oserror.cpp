// Texts of operating-system error numbers.
#include "oserror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// DescribeOSError takes no argument and reads errno, so each assignment has to stand directly
// before its call; a library call in between could change the number. The text is the symbolic
// name, " -- " and a description.
TEST(OSError, ReadsTheLastErrorNumber)
{
    errno = EPERM;
    EXPECT_STREQ(DescribeOSError(), "EPERM -- Operation not permitted");
    errno = ENODEV;
    EXPECT_STREQ(DescribeOSError(), "ENODEV -- No such device");
    errno = EINVAL;
    EXPECT_STREQ(DescribeOSError(), "EINVAL -- Invalid argument");
}

// Checks the text for a number given outright, independent of errno. EAGAIN and EWOULDBLOCK expect
// the same row, whose text names the second spelling in brackets.
TEST(OSError, RowsAreKeyedByName)
{
    struct {
        int number;
        const char *text;
    } const rows[] = {
        {ENOENT, "ENOENT -- No such file or directory"},
        {EAGAIN, "EAGAIN -- Resource temporarily unavailable (also EWOULDBLOCK)"},
        {EWOULDBLOCK, "EAGAIN -- Resource temporarily unavailable (also EWOULDBLOCK)"},
        {ENOLCK, "ENOLCK -- No locks available"},
        {ENAMETOOLONG, "ENAMETOOLONG -- Filename too long"},
        {EBADMSG, "EBADMSG -- Bad message"},
        {EMULTIHOP, "EMULTIHOP -- multihop attempted"},
        {ENOTEMPTY, "ENOTEMPTY -- Directory not empty"},
        {ENOSYS, "ENOSYS -- Function not implemented"},
        {ELOOP, "ELOOP -- Symbolic link loop"},
        {ECONNREFUSED, "ECONNREFUSED -- Connection refused"},
        {ESTALE, "ESTALE -- Stale NFS file handle"},
        {ECANCELED, "ECANCELED -- AIO operation canceled"},
        {EUCLEAN, "EUCLEAN -- Structure needs cleaning"},
        {ENOTCONN, "ENOTCONN -- Socket is not connected"},
        {EDQUOT, "EDQUOT -- Disk quota exceeded"},
#ifdef ENFSREMOTE
        {ENFSREMOTE, "ENFSREMOTE -- Object is remote"},
#endif
    };
    // The number is added to a failure's output, because the text alone may not show which row was
    // asked for.
    for (const auto &row : rows)
        EXPECT_STREQ(oserrorDescribe(row.number), row.text) << row.number;
}

// When two names share one number, a lookup by number cannot tell which was meant, so either row's
// text passes whichever name is used.
TEST(OSError, SharedNumbersGiveEitherText)
{
    // Copying into a std::string makes the comparisons go by content instead of by pointer.
    auto oneOf = [](int number, const char *a, const char *b) {
        std::string text = oserrorDescribe(number);
        EXPECT_TRUE(text == a || text == b) << text;
    };
    oneOf(EDEADLK, "EDEADLK -- Resource deadlock avoided",
          "EDEADLOCK -- file locking deadlock error");
    oneOf(EDEADLOCK, "EDEADLK -- Resource deadlock avoided",
          "EDEADLOCK -- file locking deadlock error");
    oneOf(EOPNOTSUPP, "EOPNOTSUPP -- Operation not supported on socket",
          "ENOTSUP -- Not supported (POSIX 1003.1b)");
    oneOf(ENOTSUP, "EOPNOTSUPP -- Operation not supported on socket",
          "ENOTSUP -- Not supported (POSIX 1003.1b)");
}

TEST(OSError, NumbersWithoutRowsUseTheSharedBuffer)
{
    errno = 0;
    // This pointer is kept to recognise the shared buffer later. Its text holds only until the
    // next number without a row is described.
    const char *zero = DescribeOSError();
    EXPECT_STREQ(zero, "Unknown Error 0");

    // Linux numbers whose names have no row: 41 and 58 are unused, EDOTDOT
    // (73), ENOMEDIUM (123) and ENOKEY (126) are not in the table.
    for (int number : {41, 58, 73, 123, 126, 1319, -1, 100000}) {
        const char *text = oserrorDescribe(number);
        // Compares addresses, not characters: each unknown number must overwrite the same buffer.
        // A caller that needs the text longer has to copy it first.
        EXPECT_EQ(text, zero);
        EXPECT_EQ(std::string(text), "Unknown Error " + std::to_string(number));
    }
}

TEST(OSError, EveryTextIsOneLineBeginningWithAName)
{
    for (int number = 0; number < 2000; number++) {
        std::string text = oserrorDescribe(number);
        // Has to be an ASSERT, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n') << number;
        // With start position 0, rfind can match only at the beginning, so this is a prefix test.
        // Numbers without a row begin with 'U' and would fail the checks below.
        if (text.rfind("Unknown Error ", 0) == 0)
            continue;
        EXPECT_EQ(text[0], 'E') << text;
        EXPECT_NE(text.find(" -- "), std::string::npos) << text;
    }
}
