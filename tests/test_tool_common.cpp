// What the tools share: an interface named whole or by a part of its name,
// the sources of a listening tool followed as interfaces go and come, and
// diagnostics that take a line of their own beside the progress line.
#include "tool_common.h"

#include <ruxo.h>
#include <ruxo_vmidi.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class ToolCommon : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_GE(vmidiAddInterface("Virtual MIDI A2"), 0);
        ASSERT_TRUE(toolOpen("tool", 2, 0));
    }
    void TearDown() override { ruxoClose(); }
};

// The exact name wins; else a part of one name only, in any case; a part
// of several is refused with the candidates named.
TEST_F(ToolCommon, InterfaceIsChosenByItsNameOrAPartOfIt)
{
    struct Case {
        const char *wanted;
        const char *chosen;   // null: refused with error
        const char *error;
    } cases[] = {
        {"Virtual MIDI A", "Virtual MIDI A", ""},
        {"midi b", "Virtual MIDI B", ""},
        {"A2", "Virtual MIDI A2", ""},
        {nullptr, "Virtual MIDI A", ""},
        {"MIDI A", nullptr,
         "tool: \"MIDI A\" is part of 2 interface names: \"Virtual MIDI A\", \"Virtual MIDI A2\" "
         "(give more of the name)\n"},
        {"Nowhere", nullptr, "tool: no interface named \"Nowhere\" (ruxo-list shows them)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted ? c.wanted : "(first)");
        std::string name = "unset";
        testing::internal::CaptureStderr();
        bool chosen = toolChooseInterface("tool", c.wanted, 1, name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(chosen, c.chosen != nullptr);
        EXPECT_EQ(name, c.chosen ? c.chosen : "unset");
    }
}

// Names are shown with their control characters as \xNN, so that a name
// from the MIDI system can neither drive the terminal nor break a line;
// other bytes (UTF-8 too) stay as they are.
TEST(ToolNames, ControlCharactersAreShownEscaped)
{
    struct Case {
        const char *name;
        const char *shown;
    } cases[] = {
        {"Virtual MIDI A", "Virtual MIDI A"},
        {"Caf\xc3\xa9 \"Synth\" \\ 1", "Caf\xc3\xa9 \"Synth\" \\ 1"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"one\ntwo\r\t", "one\\x0atwo\\x0d\\x09"},
        {"del\x7f", "del\\x7f"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(toolShownName(c.name), c.shown) << c.shown;
}

// Sources that vanish are marked, those that come back attached again; the
// address of a message names its source.
TEST_F(ToolCommon, SourcesAreFollowedAsInterfacesGoAndCome)
{
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, "Virtual MIDI B", 1), ruxoNoErr);
    ToolSources sources = toolSourcesOf({"Virtual MIDI A", "Virtual MIDI B"});
    EXPECT_EQ(*toolSourceOf(sources, 17, 0x91), "Virtual MIDI B");
    EXPECT_EQ(*toolSourceOf(sources, 0, 0xF8), "Virtual MIDI A");
    EXPECT_EQ(toolSourceOf(sources, 32, 0x90), nullptr);

    typedef ToolSourceChange C;
    struct Step {
        const char *remove, *add;
        std::vector<ToolSourceChange> changes;
    } steps[] = {
        {"Virtual MIDI B", nullptr, {{C::kVanished, "Virtual MIDI B", 1, true}}},
        {"Virtual MIDI A2", "Other", {{C::kVanished, "Virtual MIDI A2", 2, false},
                                      {C::kAppeared, "Other", 2, false}}},
        {nullptr, "Virtual MIDI B", {{C::kAppeared, "Virtual MIDI B", 1, true},
                                     {C::kBack, "Virtual MIDI B", 1, true}}},
    };
    for (const Step &step : steps) {
        if (step.remove) {
            ASSERT_EQ(vmidiRemoveInterface(step.remove), 0);
        }
        if (step.add) {
            ASSERT_GE(vmidiAddInterface(step.add), 0);
        }
        int update = ruxoUpdateSystemInfo();
        EXPECT_TRUE(update == ruxoNoErr || update == ruxoEnvChanged) << update;
        testing::internal::CaptureStderr();
        std::vector<ToolSourceChange> changes = toolFollowSources(sources);
        testing::internal::GetCapturedStderr();   // the library's warnings
        ASSERT_EQ(changes.size(), step.changes.size());
        for (size_t i = 0; i < changes.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(changes[i].kind, step.changes[i].kind);
            EXPECT_EQ(changes[i].name, step.changes[i].name);
            EXPECT_EQ(changes[i].source, step.changes[i].source);
            EXPECT_EQ(changes[i].isSource, step.changes[i].isSource);
        }
    }
    EXPECT_EQ(sources.attached, std::vector<bool>({true, true}));
}

// Sends the standard output and error streams into one file for the
// duration of the action; what reached it, in order.
std::string Terminal(void (*action)())
{
    fflush(stdout);
    fflush(stderr);
    FILE *file = tmpfile();
    int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    action();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;)
        text += char(c);
    fclose(file);
    return text;
}

const std::string kWipe = "\r\033[K";

TEST(ToolTerminal, DiagnosticsTakeALineOfTheirOwnAndTheProgressLineComesBack)
{
    std::string text = Terminal([] {
        toolTakeLibraryDiagnostics();
        toolShowProgress("0:01.000  messages: %d", 3);
        ruxoFlushOutput();   // the library is closed: an error message
        toolError("ruxo-test", "a message of the tool");
        toolClearProgress();
        ruxoFlushOutput();   // no progress line to wipe or draw
        ruxoSetDiagnosticHandler(nullptr, nullptr);
    });
    const std::string progress = "0:01.000  messages: 3";
    const std::string library = "Error: ruxoFlushOutput: MIDI Environment not initialized\n";
    EXPECT_EQ(text, kWipe + progress + kWipe + library + progress + kWipe +
                        "ruxo-test: a message of the tool\n" + progress + kWipe + library);
}

} // namespace
