// The JACK system without a server, and with a server that dies during a
// session: errors are reported, nothing hangs, ruxoClose returns. These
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

TEST(JackServerLoss, ErrorsAreReportedNothingHangsAndCloseReturns)
{
    std::string server = RUXO_JACK_DOOMED_SERVER;
    Child jackd = StartServer(server);
    ServerGuard guard{jackd, server};
    ASSERT_GT(jackd.pid, 0);
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    Peer *peer = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (peer = PeerOpen(UniqueName("peer"))) != nullptr; }, 10))
        << ReadFile(jackd.output);

    ASSERT_EQ(ruxoUseMIDISystem("jack"), ruxoNoErr);
    ASSERT_EQ(ruxoOpen(UniqueName("Ruxo").c_str(), 16, 4, 4, 64, 64), ruxoNoErr);
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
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

} // namespace
