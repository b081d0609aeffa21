// The diagnostic handler: it gets every diagnostic as the standard error
// stream would have got it, from every layer and thread, and the stream
// gets nothing while a handler is set.
#include "library_fixture.h"
#include "logging.h"
#include "schedule.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Received {
    int level;
    std::string text;
    std::thread::id thread;
};

// What a handler was given; the scheduler's lines arrive on its thread.
struct Log {
    std::mutex lock;
    std::vector<Received> lines;
    std::atomic<int> count{0};
};

void Record(int level, const char *text, void *user)
{
    Log &log = *static_cast<Log *>(user);
    std::lock_guard<std::mutex> hold(log.lock);
    log.lines.push_back({level, text, std::this_thread::get_id()});
    log.count++;
}

std::string Stderr(const std::function<void()> &action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

void OpenOnVirtualA()
{
    ASSERT_EQ(ruxoOpen("Ruxo", 16, 4, 4, 64, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, "Virtual MIDI A", 3), ruxoNoErr);
}

class DiagnosticHandler : public LibraryFixture {
protected:
    void TearDown() override
    {
        ruxoSetDiagnosticHandler(nullptr, nullptr);
        LibraryFixture::TearDown();
    }
};

TEST_F(DiagnosticHandler, GetsTheLinesTheStreamGotAndTheStreamNothing)
{
    const std::string longName(3000, 'x');
    struct Case {
        const char *what;
        std::function<void()> action;
        std::vector<int> levels;
        bool onOtherThread;   // some line comes from a thread of the library
    } const cases[] = {
        {"closed library", [] { ruxoFlushOutput(); }, {ruxoDiagnosticError}, false},
        {"mapping out of range and one missing",
         [] {
             OpenOnVirtualA();
             ruxoAddChanmapMapping(99, 0, 0);
             ruxoClearRoutemapMapping(3, 3);
             ruxoClose();
         },
         {ruxoDiagnosticError, ruxoDiagnosticWarning},
         false},
        {"no such interface",
         [] {
             OpenOnVirtualA();
             ruxoConnect(1, "Virtual MIDI C", 3);
             ruxoClose();
         },
         {ruxoDiagnosticError},
         false},
        {"a send the scheduler makes fails",
         [] {
             OpenOnVirtualA();
             vmidiFail("mdSend", 0, 1, -1, EMSGSIZE);
             // Beyond the hand-over horizon: the scheduler sends it, not the write.
             ruxoWriteMessage_3c(0, 0x90, 60, 100,
                                 ruxoGetTime() + unsigned(queueHandOverHorizonUs() / 1000) + 50);
             ruxoClose();   // waits until the scheduler has sent it
         },
         {ruxoDiagnosticError},
         true},
        {"long and unterminated messages",
         [&] {
             Warn("%s\n", longName.c_str());
             Error("%s", longName.c_str());
             Error("mdSend(3dm): %s", "EIO -- I/O error");
         },
         {ruxoDiagnosticWarning, ruxoDiagnosticError, ruxoDiagnosticError},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmidiReset();
        const std::string streamed = Stderr(c.action);
        vmidiReset();
        Log log;
        ruxoSetDiagnosticHandler(Record, &log);
        EXPECT_EQ(Stderr(c.action), "");
        ruxoSetDiagnosticHandler(nullptr, nullptr);

        std::string handed;
        std::vector<int> levels;
        bool otherThread = false;
        for (const Received &line : log.lines) {
            handed += line.text;
            levels.push_back(line.level);
            otherThread |= line.thread != std::this_thread::get_id();
            EXPECT_EQ(line.text.back(), '\n') << line.text;
            const char *prefix = line.level == ruxoDiagnosticError ? "Error: " : "Warning: ";
            EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
        }
        EXPECT_EQ(handed, streamed);
        EXPECT_EQ(levels, c.levels);
        EXPECT_EQ(otherThread, c.onOtherThread);
    }
}

TEST_F(DiagnosticHandler, NullGivesTheStreamBack)
{
    Log log;
    ruxoSetDiagnosticHandler(Record, &log);
    Warn("to the handler\n");
    ruxoSetDiagnosticHandler(nullptr, nullptr);
    EXPECT_EQ(Stderr([] { Warn("to the stream\n"); }), "Warning: to the stream\n");
    EXPECT_EQ(log.count.load(), 1);
}

// Handlers change while another thread issues diagnostics: every line goes
// to exactly one of them or to the stream, and a handler replaced is not
// called once the call that replaced it has returned.
TEST_F(DiagnosticHandler, ChangesSafelyWhileAnotherThreadReports)
{
    const int kLines = 3000;
    Log first, second;
    std::string streamed;
    testing::internal::CaptureStderr();
    std::thread reporter([&] {
        for (int i = 0; i < kLines; i++)
            Warn("line %d\n", i);
    });
    for (int round = 0; round < 200; round++) {
        ruxoSetDiagnosticHandler(Record, &first);
        ruxoSetDiagnosticHandler(nullptr, nullptr);
        ruxoSetDiagnosticHandler(Record, &second);
        int before = first.count.load();
        std::this_thread::yield();
        EXPECT_EQ(first.count.load(), before) << "a replaced handler was called";
    }
    reporter.join();
    ruxoSetDiagnosticHandler(nullptr, nullptr);
    streamed = testing::internal::GetCapturedStderr();
    size_t streamedLines = 0;
    for (char c : streamed)
        streamedLines += c == '\n';
    EXPECT_EQ(size_t(first.count.load() + second.count.load()) + streamedLines, size_t(kLines));
}

} // namespace
