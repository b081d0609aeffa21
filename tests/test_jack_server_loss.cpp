// The JACK system without a server, and with a server that dies during a
// session: errors are reported, nothing hangs, ruxoClose returns. These
// tests start servers of their own.
#include "jack_support.h"

#include <sys/stat.h>

#include <future>
#include <map>

namespace {

std::string Captured(const std::function<void()> &action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

TEST(JackNoServer, OpenFailsWithTheRegisterMessageAndTheReason)
{
    const std::string server = UniqueName("absent-");
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    int result = ruxoNoErr;
    std::string printed = Captured([&] { result = ruxoOpen("Ruxo", 16, 4, 4, 64, 64); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, "Error: mdRegister(3dm) failed\n"
                       "Error: mdRegister(3dm): the JACK server \"" + server + "\" is not running\n");
    ruxoClose();
}

// A server of the test's own: jackd, or under PipeWire's libjack a PipeWire
// daemon in a runtime directory of its own, which the test's clients are
// given.
PrivateServer DoomedServer()
{
    if (OnPipeWire())
        return {TempPath("pw-doomed", ".d"), "", true};
    return {RUXO_JACK_DOOMED_SERVER, TempPath("jack-doomed", ".d")};
}

// A server killed outright stays in JACK's registry of servers (which has
// room for a few) until a server of its name starts again: this one starts
// and ends in order to give the entry back.
void ReclaimServerName(const PrivateServer &server)
{
    if (server.pipewire)
        return;   // PipeWire keeps no such registry
    ServerStart(server, 256);
    ServerStop(server);
}

// A private server for one test, with the peer client on it and the
// library on the JACK system; the server is the one that goes away.
class JackServerLoss : public testing::Test {
protected:
    // The name the library is given (under PipeWire too, which ignores it).
    std::string serverName = RUXO_JACK_DOOMED_SERVER;
    PrivateServer server = DoomedServer();
    Peer *peer = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(ServerStart(server, 256));
        setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
        if (server.pipewire)
            setenv("XDG_RUNTIME_DIR", server.name.c_str(), 1);
        ASSERT_TRUE(WaitFor([&] { return (peer = PeerOpen(UniqueName("peer"))) != nullptr; }, 10))
            << ServerLog(server);
        ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    }

    // A server that is stopped, not gone, would hold up the peer's close:
    // it is killed first, however the test left it.
    void TearDown() override
    {
        ruxoClose();
        EXPECT_EQ(ruxoUseMIDISystem("virtual"), ruxoNoErr);
        ServerSignal(server, SIGCONT);
        ServerSignal(server, SIGKILL);
        if (peer)
            ExpectNothingLost(*peer);
        PeerClose(peer);
        ServerStop(server);
        ReclaimServerName(server);
        if (!HasFailure())
            ServerRemoveState(server);   // kept for a look when the test failed
    }

    void OpenConnected()
    {
        ASSERT_EQ(ruxoOpen(UniqueName("Ruxo").c_str(), 16, 4, 4, 64, 64), ruxoNoErr);
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
        ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 100, 0), ruxoNoErr);
        ASSERT_FALSE(PeerTake(*peer, 1).empty());
    }

    std::string LossLine() const
    {
        return "Error: the JACK server \"" + serverName +
               "\" went away: no MIDI comes in or goes out any more\n";
    }

    // Reads until a read fails (at most `seconds`); what the failing read
    // printed, or "(no failure)".
    std::string ReadUntilFailure(double seconds)
    {
        std::string printed = "(no failure)";
        WaitFor([&] {
            int r = ruxoNoErr;
            std::string text = Captured([&] { r = ruxoReadMessages_3c(); });
            if (r == ruxoErr)
                printed = text;
            return r == ruxoErr;
        }, seconds);
        return printed;
    }

    // After the report: every call that needs the server fails, quietly.
    void ExpectQuietFailures()
    {
        std::string printed = Captured([&] {
            EXPECT_EQ(ruxoReadMessages_3c(), ruxoErr);
            EXPECT_EQ(ruxoWriteMessage_3c(0, 0x80, 60, 0, 0), ruxoErr);
            unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
            EXPECT_EQ(ruxoWriteSysex(0, sizeof sysex, sysex, 0, nullptr), ruxoErr);
            EXPECT_EQ(ruxoConnect(1, PeerPortName(*peer, true).c_str(), 2), ruxoErr);
            EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        EXPECT_EQ(printed, "");
        auto closing = std::async(std::launch::async, [] { return Captured([] { ruxoClose(); }); });
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "ruxoClose hangs";
        EXPECT_EQ(closing.get(), "");
    }
};

TEST_F(JackServerLoss, KilledServerIsReportedOnceAndLaterCallsFailQuietly)
{
    OpenConnected();
    // Queued before the loss, sent after it: the scheduler's failure is the
    // report, or is covered by it. The one due in 30 s does not hold up the
    // close.
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x80, 60, 0, 300), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 62, 1, ruxoGetTime() + 30000), ruxoNoErr);
    ServerSignal(server, SIGKILL);
    std::string printed = Captured([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    printed += ReadUntilFailure(10);
    EXPECT_EQ(printed, LossLine());
    ExpectQuietFailures();
}

// A server stopped for a while, not gone, is no loss: what was written
// while it was stopped goes out once it runs again, later writes and reads
// work, and each stop that the calls saw is told once.
TEST_F(JackServerLoss, StoppedServerIsNoLossAndOutputResumes)
{
    OpenConnected();
    for (int seconds : {1, 5}) {
        SCOPED_TRACE(testing::Message() << "stopped for " << seconds << " s");
        size_t written = 0;
        std::string printed = Captured([&] {
            ASSERT_TRUE(ServerSignal(server, SIGSTOP));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < until) {
                EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, (unsigned char)(written % 128), 1, 0), ruxoNoErr);
                EXPECT_GE(ruxoReadMessages_3c(), 0);
                written++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_TRUE(ServerSignal(server, SIGCONT));
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0x80, 60, 0, 0), ruxoNoErr);
            size_t arrived = PeerTake(*peer, written + 1, 10).size();
            // A PipeWire daemon that ran again after a stop may drop, for a
            // while, what its clients pass each other (the library has
            // written it to its port by then): there the count is shown,
            // not judged.
            if (server.pipewire)
                printf("%zu of %zu arrived through the PipeWire daemon\n", arrived, written + 1);
            else
                EXPECT_EQ(arrived, written + 1);
            EXPECT_GE(ruxoReadMessages_3c(), 0);
        });
        EXPECT_TRUE(testing::internal::RE::FullMatch(
            printed, "Warning: the JACK server \"" + serverName +
                         "\" was silent for [0-9]+\\.[0-9] s: MIDI due meanwhile went out late\n"))
            << printed;
    }
}

// A server that is stopped, not gone, answers nothing: a hush and a close
// still return, the close within 3 s, saying that it gave the server up.
TEST_F(JackServerLoss, CloseGivesUpAFrozenServerWithinThreeSeconds)
{
    OpenConnected();
    for (unsigned char key = 0; key < 20; key++)
        ASSERT_EQ(ruxoWriteNote_3c(0, key, 100, 0, 1000, ruxoGetTime() + 5), ruxoNoErr);
    ASSERT_TRUE(ServerSignal(server, SIGSTOP));
    auto ending = std::async(std::launch::async, [] {
        return Captured([] {
            ruxoHush();
            auto start = std::chrono::steady_clock::now();
            ruxoClose();
            std::fprintf(stderr, "closed in %.0f ms\n",
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                   start)
                             .count());
        });
    });
    bool ended = ending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ServerSignal(server, SIGCONT);
    ASSERT_TRUE(ended) << "hush or close hangs on a stopped server";
    std::string printed = ending.get();
    size_t at = printed.rfind("closed in ");
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_LE(std::atof(printed.c_str() + at + 10), 3500.0) << printed;   // 3 s, and a margin
    EXPECT_NE(printed.find("the JACK server does not answer"), std::string::npos) << printed;
}

// Runs `action`; the seconds it took, and what it printed in `printed`.
double Timed(const std::function<void()> &action, std::string &printed)
{
    auto start = std::chrono::steady_clock::now();
    printed = Captured(action);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a connect that timed out prints.
std::string ConnectTimedOut(const std::string &port)
{
    return "Error: driverConnect: could not open port: ETIMEDOUT -- Connection timed out\n"
           "Warning: ruxoConnect: connection attempt to output interface \"" + port +
           "\" failed: (-1)\n";
}

// A connect waits for the server within its bound, and fails with a message
// when the server does not answer; a port it gave up on is removed once the
// server runs again.
TEST_F(JackServerLoss, ConnectToAStoppedServerFailsWithinItsBound)
{
    Peer *other = PeerOpen(UniqueName("other"));
    ASSERT_NE(other, nullptr);
    OpenConnected();
    const std::string port = PeerPortName(*other, true);
    ASSERT_TRUE(ServerSignal(server, SIGSTOP));
    int result = ruxoNoErr;
    std::string printed;
    double seconds = Timed([&] { result = ruxoConnect(1, port.c_str(), 2); }, printed);
    ASSERT_TRUE(ServerSignal(server, SIGCONT));
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, ConnectTimedOut(port));
    EXPECT_LT(seconds, 3.0);   // 2 s, and a margin for a loaded machine
    // The late port was connected, then removed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(WaitFor([&] { return ConnectionsOf(*other, true).empty(); }, 10));
    EXPECT_EQ(ruxoConnect(1, port.c_str(), 2), ruxoNoErr);
    EXPECT_EQ(ConnectionsOf(*other, true).size(), 1u);
    ruxoClose();
    PeerClose(other);
}

// Whether the server has a client of that name.
bool ServerHasClient(Peer &peer, const std::string &name)
{
    char *uuid = jack_get_uuid_for_client_name(peer.client, name.c_str());
    jack_free(uuid);
    return uuid != nullptr;
}

// An open waits for the server within its bound and fails with the reason
// when the server does not answer; the client it gave up on is closed once
// the server runs again, and the next open works.
TEST_F(JackServerLoss, OpenOnAStoppedServerFailsWithinItsBound)
{
    const std::string name = UniqueName("Ruxo");
    ASSERT_TRUE(ServerSignal(server, SIGSTOP));
    int result = ruxoNoErr;
    std::string printed;
    double seconds = Timed([&] { result = ruxoOpen(name.c_str(), 16, 4, 4, 64, 64); }, printed);
    ASSERT_TRUE(ServerSignal(server, SIGCONT));
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, "Error: mdRegister(3dm) failed\n"
                       "Error: mdRegister(3dm): the JACK server \"" + serverName +
                       "\" did not answer within 5 s\n");
    EXPECT_LT(seconds, 7.0);   // 5 s, and a margin for a loaded machine
    // (PipeWire's libjack goes on knowing the name of a closed client.)
    if (!OnPipeWire()) {
        EXPECT_TRUE(WaitFor([&] { return !ServerHasClient(*peer, name); }, 10));
    }
    ruxoClose();
    // The next session begins once the server runs its cycles again.
    PeerRestartCycles(*peer);
    EXPECT_TRUE(WaitFor([&] { return PeerCyclesKept(*peer) > 10; }, 10));
    if (!OnPipeWire()) {
        OpenConnected();
        return;
    }
    // A PipeWire daemon that has just been stopped for seconds may not carry
    // the first message over a link made right after (1 run in 5 here): the
    // session is judged by a note that arrives within 5 s.
    ASSERT_EQ(ruxoOpen(UniqueName("Ruxo").c_str(), 16, 4, 4, 64, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 100, 0), ruxoNoErr);
        return !PeerTake(*peer, 1, 0.5).empty();
    }, 5));
}

// A peer that is stopped holds up what the server does for it: connect and
// close with it stay within their bounds.
TEST_F(JackServerLoss, ConnectAndCloseWithAStoppedPeerStayBounded)
{
    OpenConnected();
    const std::string dump = UniqueName("dump");
    Child child = Spawn({"jack_midi_dump", dump}, TempPath("dump"));
    ASSERT_TRUE(WaitFor([&] { return PeerCanConnect(*peer, dump + ":input"); }, 10));
    int listed = ruxoUpdateSystemInfo();
    ASSERT_TRUE(listed == ruxoNoErr || listed == ruxoEnvChanged) << listed;
    kill(child.pid, SIGSTOP);
    int result = ruxoNoErr;
    std::string printed;
    double seconds = Timed([&] { result = ruxoConnect(1, (dump + ":input").c_str(), 2); }, printed);
    EXPECT_LT(seconds, 3.0);
    if (result != ruxoNoErr) {
        EXPECT_EQ(printed, ConnectTimedOut(dump + ":input"));
    }
    EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, 61, 1, 0), ruxoNoErr);
    double closing = Timed([] { ruxoClose(); }, printed);
    kill(child.pid, SIGCONT);
    Stop(child, SIGKILL);
    EXPECT_LT(closing, 3.5);
    printf("connect %.2f s (%s), close %.2f s\n", seconds, result == ruxoNoErr ? "connected" : "failed",
           closing);
}

#ifdef RUXO_MONITOR
double SecondsSince(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The tools end with status 1 soon after the loss, saying how far they got.
TEST_F(JackServerLoss, MonitorAndPlayEndSayingHowManyEventsWentOutBefore)
{
    const std::string source = PeerPortName(*peer, false);
    Child monitor = Spawn({RUXO_MONITOR, "--system", "jack", "--from", source}, TempPath("monitor"));
    Child play = Spawn({RUXO_PLAY, "--system", "jack", "--to", PeerPortName(*peer, true),
                        RUXO_TUNE_FILE}, TempPath("play"));
    ASSERT_TRUE(WaitFor([&] { return ConnectionsOf(*peer, false).size() == 1; }, 10))
        << ReadFile(monitor.output);
    // The peer sees the link before the monitor's connect has returned; what
    // it plays counts once the monitor listens.
    ASSERT_TRUE(OutputShows(monitor, "listening to")) << ReadFile(monitor.output);
    unsigned long long at = jack_frame_time(peer->client) + 480;
    PeerPlay(*peer, {{at, {0x90, 60, 1}}, {at + 48, {0x90, 61, 1}}, {at + 96, {0x90, 62, 1}}});
    EXPECT_EQ(PeerTake(*peer, 5).size() >= 5, true) << ReadFile(play.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ServerSignal(server, SIGKILL);
    auto lost = std::chrono::steady_clock::now();
    int monitorStatus = ExitOf(monitor, 10);
    double monitorSeconds = SecondsSince(lost);
    int playStatus = ExitOf(play, 10);
    double playSeconds = SecondsSince(lost);
    std::string monitorText = ReadFile(monitor.output), playText = ReadFile(play.output);
    Stop(monitor, SIGKILL);
    Stop(play, SIGKILL);

    const std::string lossLine = LossLine().substr(7);   // without "Error: "
    EXPECT_EQ(monitorStatus, 1) << monitorText;
    EXPECT_NE(monitorText.find(lossLine), std::string::npos) << monitorText;
    EXPECT_NE(monitorText.find("ruxo-monitor: the MIDI system stopped working after 3 messages\n"),
              std::string::npos) << monitorText;
    EXPECT_EQ(playStatus, 1) << playText;
    EXPECT_NE(playText.find(lossLine), std::string::npos) << playText;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        playText, "ruxo-play: the MIDI system stopped working after [0-9]+ of 40 events were sent\n"))
        << playText;
    EXPECT_EQ(playText.find(" events sent\n"), std::string::npos) << playText;
    // Within a second on an idle machine; the bound allows a loaded one.
    EXPECT_LT(monitorSeconds, 3.0);
    EXPECT_LT(playSeconds, 3.0);
    printf("ended %.2f s (ruxo-monitor) and %.2f s (ruxo-play) after the loss\n", monitorSeconds,
           playSeconds);
    if (!HasFailure()) {
        unlink(monitor.output.c_str());
        unlink(play.output.c_str());
    }
}
// How many notes the events leave sounding (a note on with velocity 0 ends
// a note).
int NotesLeftOn(const std::vector<FrameEvent> &events)
{
    std::map<std::pair<int, int>, int> sounding;
    for (const FrameEvent &e : events) {
        if (e.bytes.size() != 3 || (e.bytes[0] & 0xE0) != 0x80)
            continue;
        bool on = (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0;
        sounding[{e.bytes[0] & 0x0F, e.bytes[1]}] += on ? 1 : -1;
    }
    int left = 0;
    for (const auto &note : sounding)
        left += std::max(note.second, 0);
    return left;
}

// A player stopped (as by Ctrl-Z) and continued plays on: the tune ends,
// every event reaches the peer, no note is left on, no loss is told.
TEST_F(JackServerLoss, PlayerStoppedAndContinuedFinishesTheTune)
{
    for (int seconds : {1, 10}) {
        SCOPED_TRACE(testing::Message() << "stopped for " << seconds << " s");
        Child play = Spawn({RUXO_PLAY, "--system", "jack", "--to", PeerPortName(*peer, true),
                            RUXO_TUNE_FILE}, TempPath("play"));
        ASSERT_TRUE(WaitFor([&] { return PeerWaiting(*peer) >= 5; }, 10)) << ReadFile(play.output);
        kill(play.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        kill(play.pid, SIGCONT);
        int status = ExitOf(play, 30);
        std::string text = ReadFile(play.output);
        Stop(play, SIGKILL);
        std::vector<FrameEvent> events = PeerTake(*peer, 40);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("40 events sent"), std::string::npos) << text;
        EXPECT_EQ(text.find("went away"), std::string::npos) << text;
        EXPECT_EQ(events.size(), 40u);
        EXPECT_EQ(NotesLeftOn(events), 0);
        if (!HasFailure())
            unlink(play.output.c_str());
    }
}

#ifdef RUXO_PIPEWIRE_JACK_DIR
// Starts the program until its output shows `text` within half a second (at
// most 15 s); the child, with pid -1 when it never did.
Child SpawnUntilItSays(const std::vector<std::string> &argv, const std::string &name,
                       const std::string &text)
{
    Child child;
    WaitFor([&] {
        child = Spawn(argv, TempPath(name));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (ReadFile(child.output).find(text) != std::string::npos)
            return true;
        Stop(child, SIGKILL);
        return false;
    }, 15);
    return child;
}

// Under PipeWire the tools run as JACK clients of a private daemon; when the
// daemon is killed its clients may never hear of it: the cycles just stop.
TEST(PipeWireLoss, MonitorAndPlayEndWhenTheDaemonDies)
{
    const std::string dir = TempPath("pw-doomed", ".d");
    const PrivateServer daemon = {dir, "", true, RUXO_PIPEWIRE_JACK_DIR};
    ASSERT_TRUE(ServerStart(daemon, 256));
    // The children are clients under pw-jack.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const char *path = getenv("LD_LIBRARY_PATH");
    std::string saved = path ? path : "";
    setenv("LD_LIBRARY_PATH", (std::string(RUXO_PIPEWIRE_JACK_DIR) + ":" + saved).c_str(), 1);
    std::vector<Child> children;
    auto cleanUp = [&] {
        for (Child &c : children)
            Stop(c, SIGKILL);
        ServerStop(daemon);
        if (!HasFailure())
            ServerRemoveState(daemon);
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
    };

    const std::string seq = UniqueName("pwseq"), dump = UniqueName("pwdump");
    children.push_back(Spawn({"jack_midiseq", seq, "4800", "0", "60", "2400"}, TempPath("pwseq")));
    children.push_back(Spawn({"jack_midi_dump", "-a", dump}, TempPath("pwdump")));
    // Each tool starts again until the port it wants is there.
    Child monitor = SpawnUntilItSays({RUXO_MONITOR, "--system", "jack", "--from", seq + ":out"},
                                     "pwmonitor", "Note On");
    children.push_back(monitor);
    Child play = SpawnUntilItSays({RUXO_PLAY, "--system", "jack", "--to", dump + ":input",
                                   RUXO_TUNE_FILE}, "pwplay", "playing to");
    children.push_back(play);
    if (monitor.pid < 0 || play.pid < 0) {
        std::string why = ReadFile(monitor.output) + ReadFile(play.output);
        cleanUp();
        FAIL() << why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_TRUE(ServerSignal(daemon, SIGKILL));
    auto lost = std::chrono::steady_clock::now();
    int monitorStatus = ExitOf(children[2], 10);
    double monitorSeconds = SecondsSince(lost);
    int playStatus = ExitOf(children[3], 10);
    double playSeconds = SecondsSince(lost);
    std::string monitorText = ReadFile(monitor.output), playText = ReadFile(play.output);
    cleanUp();

    EXPECT_EQ(monitorStatus, 1) << monitorText;
    EXPECT_NE(monitorText.find("went away: no MIDI comes in or goes out any more\n"),
              std::string::npos) << monitorText;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        monitorText, "ruxo-monitor: the MIDI system stopped working after [0-9]+ messages?\n"))
        << monitorText;
    EXPECT_EQ(playStatus, 1) << playText;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        playText, "ruxo-play: the MIDI system stopped working after [0-9]+ of 40 events were sent\n"))
        << playText;
    EXPECT_LT(monitorSeconds, 3.0);
    EXPECT_LT(playSeconds, 3.0);
    printf("ended %.2f s (ruxo-monitor) and %.2f s (ruxo-play) after the daemon died\n",
           monitorSeconds, playSeconds);
}
#endif
#endif

} // namespace
