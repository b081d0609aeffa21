// The JACK system without a server, with a server that dies during a
// session and with one that stops answering: errors are reported, nothing
// hangs, ruxoClose returns. These
// tests start servers of their own.
#include "jack_support.h"

#include <future>

namespace {

std::string Captured(const std::function<void()> &action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

TEST(JackNoServer, OpenFailsWithTheRegisterMessage)
{
    setenv("JACK_DEFAULT_SERVER", UniqueName("absent-").c_str(), 1);
    ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    int result = ruxoNoErr;
    std::string printed = Captured([&] { result = ruxoOpen("Ruxo", 16, 4, 4, 64, 64); });
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, "Error: mdRegister(3dm) failed\n");
    ruxoClose();
}

Child StartServer(const std::string &name)
{
    return Spawn({RUXO_JACKD, "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"},
                 TempPath("jackd"));
}

// A server killed outright stays in JACK's registry of servers (which has
// room for a few) until a server of its name starts again: this one starts
// and ends in order to give the entry back.
void ReclaimServerName(const std::string &name)
{
    Child jackd = StartServer(name);
    jack_client_t *probe = nullptr;
    WaitFor([&] { return (probe = jack_client_open("probe", JackNoStartServer, nullptr)) != nullptr; },
            10);
    if (probe)
        jack_client_close(probe);
    Stop(jackd, SIGTERM);
    unlink(jackd.output.c_str());
}

// Stops the server if a test ends before it does, and gives its name back.
struct ServerGuard {
    Child &server;
    std::string name;
    ~ServerGuard()
    {
        if (server.pid > 0) {
            Stop(server, SIGKILL);
            ReclaimServerName(name);
        }
    }
};

// On the started server: a peer, and the library open on the "jack" system
// with connection 0's output to the peer.
void OpenSession(const std::string &server, const Child &jackd, Peer *&peer)
{
    ASSERT_GT(jackd.pid, 0);
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    ASSERT_TRUE(WaitFor([&] { return (peer = PeerOpen(UniqueName("peer"))) != nullptr; }, 10))
        << ReadFile(jackd.output);
    ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    ASSERT_EQ(ruxoOpen(UniqueName("Ruxo").c_str(), 16, 4, 4, 64, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
}

TEST(JackServerLoss, ErrorsAreReportedNothingHangsAndCloseReturns)
{
    std::string server = RUXO_JACK_DOOMED_SERVER;
    Child jackd = StartServer(server);
    ServerGuard guard{jackd, server};
    Peer *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSession(server, jackd, peer));
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 100, 0), ruxoNoErr);
    ASSERT_FALSE(PeerTake(*peer, 1).empty());

    Stop(jackd, SIGKILL);

    // The read reports the loss as soon as the library has noticed it.
    std::string printed;
    EXPECT_TRUE(WaitFor([&] {
        int r = ruxoNoErr;
        printed = Captured([&] { r = ruxoReadMessages_3c(); });
        return r == ruxoErr;
    }, 10));
    EXPECT_EQ(printed, "Error: mdReceive(3dm): EPIPE -- Broken pipe\n");

    printed = Captured([&] {
        EXPECT_EQ(ruxoWriteMessage_3c(0, 0x80, 60, 0, 0), ruxoNoErr);   // queued
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    EXPECT_NE(printed.find("mdSend(3dm): EPIPE -- Broken pipe"), std::string::npos) << printed;

    printed = Captured([&] { EXPECT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoErr); });
    EXPECT_NE(printed.find("could not open port: EPIPE -- Broken pipe"), std::string::npos) << printed;

    auto closing = std::async(std::launch::async, [] {
        return Captured([] { ruxoClose(); });
    });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "ruxoClose hangs";
    printed = closing.get();
    EXPECT_NE(printed.find("mdUnregister(3dm) failed"), std::string::npos) << printed;
    PeerClose(peer);
    ReclaimServerName(server);
    if (!HasFailure())
        unlink(jackd.output.c_str());
}

// A server frozen by SIGSTOP answers nothing: a hush and a close still
// return, the close within 3 s, saying that it gave the server up.
TEST(JackServerLoss, CloseGivesUpAFrozenServerWithinThreeSeconds)
{
    std::string server = std::string(RUXO_JACK_DOOMED_SERVER) + "-frozen";
    Child jackd = StartServer(server);
    ServerGuard guard{jackd, server};
    Peer *peer = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSession(server, jackd, peer));
    for (unsigned char key = 0; key < 20; key++)
        ASSERT_EQ(ruxoWriteNote_3c(0, key, 100, 0, 1000, ruxoGetTime() + 5), ruxoNoErr);

    kill(jackd.pid, SIGSTOP);
    auto ending = std::async(std::launch::async, [] {
        return Captured([] {
            ruxoHush();
            auto start = std::chrono::steady_clock::now();
            ruxoClose();
            std::fprintf(stderr, "closed in %.0f ms\n",
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                             .count());
        });
    });
    bool ended = ending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    kill(jackd.pid, SIGCONT);
    ASSERT_TRUE(ended) << "hush or close hangs on a frozen server";
    std::string printed = ending.get();
    double ms = 0;
    size_t at = printed.rfind("closed in ");
    ASSERT_NE(at, std::string::npos) << printed;
    ms = std::atof(printed.c_str() + at + 10);
    EXPECT_LE(ms, 3500.0) << printed;   // 3 s, and a little for a loaded machine
    EXPECT_NE(printed.find("does not answer"), std::string::npos) << printed;
    PeerClose(peer);
    Stop(jackd, SIGTERM);
    ReclaimServerName(server);
    if (!HasFailure())
        unlink(jackd.output.c_str());
}

} // namespace
