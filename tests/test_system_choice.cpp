// The MIDI system named by RUXO_MIDI_SYSTEM, taken at ruxoOpen while the
// application has not chosen one with ruxoUseMIDISystem. No test here calls
// ruxoUseMIDISystem in the test process itself: that choice lasts.
#include "library_fixture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string OpenPrinting(int &result)
{
    testing::internal::CaptureStderr();
    result = ruxoOpen("Ruxo", 16, 4, 4, 64, 64);
    return testing::internal::GetCapturedStderr();
}

bool IsOpen()
{
    ruxoEnvInfo info = {ruxoInfoMaxLChannels, 0, 0};
    return ruxoGetEnvironmentInfo(&info, 1) == ruxoNoErr;
}

bool ListsInterface(const char *name)
{
    ruxoEnvInfo requests[2] = {{ruxoInfoNrOfInterfaces, 0, 0}, {ruxoInfoInterfaceList, 0, 0}};
    if (ruxoGetEnvironmentInfo(requests, 2) != ruxoNoErr)
        return false;
    auto records = reinterpret_cast<const ruxoInterfaceRecord *const *>(requests[1].value);
    for (intptr_t i = 0; i < requests[0].value; i++) {
        if (std::string(records[i]->name) == name)
            return true;
    }
    return false;
}

class SystemFromEnvironment : public LibraryFixture {
protected:
    void TearDown() override
    {
        unsetenv("RUXO_MIDI_SYSTEM");
        LibraryFixture::TearDown();
    }
};

TEST_F(SystemFromEnvironment, UnsetEmptyOrVirtualOpensTheVirtualSystem)
{
    for (const char *value : {static_cast<const char *>(nullptr), "", "virtual"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        if (value)
            setenv("RUXO_MIDI_SYSTEM", value, 1);
        else
            unsetenv("RUXO_MIDI_SYSTEM");
        int result = ruxoErr;
        EXPECT_EQ(OpenPrinting(result), "");
        EXPECT_EQ(result, ruxoNoErr);
        EXPECT_TRUE(ListsInterface("Virtual MIDI A"));
        ruxoClose();
    }
}

// A bad value refuses the open, naming the variable and the value, and
// leaves the library closed; the next open with a good value works.
TEST_F(SystemFromEnvironment, BadValueIsAnErrorAtOpenThatNamesIt)
{
    struct {
        const char *value;
        const char *message;
    } const cases[] = {
        {"alsa", "Error: ruxoOpen: RUXO_MIDI_SYSTEM: unknown MIDI system \"alsa\"\n"},
        {"Virtual", "Error: ruxoOpen: RUXO_MIDI_SYSTEM: unknown MIDI system \"Virtual\"\n"},
        {"jack ", "Error: ruxoOpen: RUXO_MIDI_SYSTEM: unknown MIDI system \"jack \"\n"},
    };
    for (const auto &c : cases) {
        setenv("RUXO_MIDI_SYSTEM", c.value, 1);
        int result = ruxoNoErr;
        EXPECT_EQ(OpenPrinting(result), c.message);
        EXPECT_EQ(result, ruxoErr);
        EXPECT_FALSE(IsOpen());
    }
    setenv("RUXO_MIDI_SYSTEM", "virtual", 1);
    EXPECT_EQ(ruxoOpen("Ruxo", 16, 4, 4, 64, 64), ruxoNoErr);
}

#ifdef RUXO_HAVE_JACK
// "jack" reaches the JACK system: with no server of that name the open
// fails as the JACK system fails, with its reason.
TEST_F(SystemFromEnvironment, JackOpensOnTheJackSystem)
{
    setenv("RUXO_MIDI_SYSTEM", "jack", 1);
    std::string server = "absent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    int result = ruxoNoErr;
    std::string printed = OpenPrinting(result);
    unsetenv("JACK_DEFAULT_SERVER");
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, "Error: mdRegister(3dm) failed\nError: mdRegister(3dm): the JACK server \"" +
                           server + "\" is not running\n");
    // Back on the virtual system for the fixture's reset.
    setenv("RUXO_MIDI_SYSTEM", "virtual", 1);
    ASSERT_EQ(ruxoOpen("Ruxo", 16, 4, 4, 64, 64), ruxoNoErr);
    ruxoClose();
}
#endif

// Once the application has chosen, the variable no longer counts. The
// choice lasts for the process, so the case runs again in a process of its
// own, started from this program with kChildMark set.
const char *const kChildMark = "RUXO_TEST_CHOICE_CHILD";

TEST_F(SystemFromEnvironment, TheApplicationsChoiceOutranksIt)
{
    if (getenv(kChildMark)) {
        ASSERT_STREQ(getenv("RUXO_MIDI_SYSTEM"), "alsa");
        ASSERT_EQ(ruxoUseMIDISystem("virtual"), ruxoNoErr);
        int result = ruxoErr;
        EXPECT_EQ(OpenPrinting(result), "");
        EXPECT_EQ(result, ruxoNoErr);
        EXPECT_TRUE(ListsInterface("Virtual MIDI A"));
        return;
    }
    std::string self = "/proc/self/exe";
    const testing::TestInfo *thisTest = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + thisTest->test_suite_name() + "." +
                         thisTest->name();
    char *argv[] = {self.data(), filter.data(), nullptr};
    setenv(kChildMark, "1", 1);
    setenv("RUXO_MIDI_SYSTEM", "alsa", 1);
    pid_t child = 0;
    int spawned = posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(kChildMark);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
