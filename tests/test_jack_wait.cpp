// Waiting for input on the JACK system: wake-up on input from a peer client
// and on other clients' MIDI ports coming, going and being renamed; our own
// ports raise no notice; a read makes the descriptor quiet again; a close
// wakes a waiter; a forked child leaves a waiting parent its input.
#include "fork_support.h"
#include "jack_support.h"

#include <poll.h>

#include <future>

namespace {

using namespace std::chrono_literals;

bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class JackWait : public JackLibrary {
protected:
    void OpenMapped()
    {
        OpenLibrary();
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    }
    // A note from the peer's output, a few periods from now.
    void PeerPlaysNote()
    {
        unsigned long long frame = jack_frame_time(peer->client) + 2048;
        PeerPlay(*peer, {{frame, {0x90, 60, 100}}});
    }
    // The notice a change raises reaches us through JACK's notification
    // thread; nothing else may be reported meanwhile.
    static void ExpectChange()
    {
        EXPECT_EQ(ruxoWaitForInput(5000), ruxoEnvChanged);
        EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
        EXPECT_EQ(ruxoWaitForInput(0), 0);
    }
};

TEST_F(JackWait, InputWakesAWaiterAndAReadMakesItQuiet)
{
    OpenMapped();
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    int fd = ruxoGetInputDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ruxoWaitForInput(200), 0);
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    PeerPlaysNote();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(ruxoReadMessages_3c(), 1);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(ruxoWaitForInput(0), 0);
}

TEST_F(JackWait, FollowsAConnectionMadeWhileAnotherThreadWaits)
{
    OpenMapped();
    int fd = ruxoGetInputDescriptor();
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    // Our own new port raised no notice.
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    PeerPlaysNote();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(ruxoReadMessages_el(), 1);
    EXPECT_EQ(ruxoGetInputDescriptor(), fd);
}

// Time for the notices of one change (one per port) to come in.
const auto kNoticesIn = 500ms;

TEST_F(JackWait, OtherClientsPortsWakeWithAChangeOwnPortsDoNot)
{
    OpenMapped();
    // Opening and closing ports of our own changes no interface.
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, nullptr, 1), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);
    EXPECT_EQ(ruxoWaitForInput(500), 0);

    // Another client comes with two MIDI ports, one is renamed, it goes.
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(-1); });
    Peer *other = PeerOpen(UniqueName("other"));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ruxoEnvChanged);
    // The notice stays until the update, which then sees both ports. Each
    // port has a notice of its own, a moment apart on a loaded machine: the
    // update comes once all are in.
    std::this_thread::sleep_for(kNoticesIn);
    {
        SCOPED_TRACE("came");
        ExpectChange();
    }
    ASSERT_EQ(jack_port_rename(other->client, other->in, "renamed"), 0);
    // PipeWire's JACK service accepts a rename but shows the port under its
    // old name: no interface changes there.
    std::string renamed = std::string(jack_get_client_name(other->client)) + ":renamed";
    if (WaitFor([&] { return jack_port_by_name(peer->client, renamed.c_str()) != nullptr; }, 1)) {
        SCOPED_TRACE("renamed");
        ExpectChange();
    }
    PeerClose(other);
    std::this_thread::sleep_for(kNoticesIn);
    SCOPED_TRACE("went");
    ExpectChange();
}

TEST_F(JackWait, TimesOutAndIsRefusedOnceClosed)
{
    OpenMapped();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ruxoWaitForInput(100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    ruxoClose();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoWaitForInput(0), ruxoErr);
    EXPECT_EQ(ruxoGetInputDescriptor(), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoWaitForInput: MIDI Environment not initialized\n"
              "Error: ruxoGetInputDescriptor: MIDI Environment not initialized\n");
}

TEST_F(JackWait, CloseWakesAWaiterWithAnError)
{
    OpenMapped();
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    testing::internal::CaptureStderr();
    auto waiter = std::async(std::launch::async, [] { return ruxoWaitForInput(8000); });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    ruxoClose();
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready) << "slept through the close";
    EXPECT_EQ(waiter.get(), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoWaitForInput: the library was closed while waiting for input\n");
}

// Waits for input as a thread that leaves the updates to another: a change
// of interfaces (other clients come and go) is looked past.
int WaitPastChanges()
{
    int r;
    while ((r = ruxoWaitForInput(8000)) == ruxoEnvChanged)
        std::this_thread::sleep_for(10ms);
    return r;
}

// What a child forked from a waiting parent does: refused the parent's
// input, it opens a library of its own (a client of its own), waits on
// another thread for a note from a peer of its own and reads it. 0 when
// all went so, else the number of the step that did not.
int ChildHearsOnItsOwn()
{
    if (!RefusedTheParentsInput())
        return 1;
    ruxoClose();
    if (ruxoOpen(UniqueName("child").c_str(), 32, 8, 4, 64, 1024) != ruxoNoErr ||
        ruxoStandardMaps() != ruxoNoErr)
        return 2;
    Peer *own = PeerOpen(UniqueName("childpeer"));
    if (!own)
        return 3;
    // The peer's ports are new interfaces, which some servers show a moment
    // after the peer has come.
    const std::string source = PeerPortName(*own, false);
    testing::internal::CaptureStderr();
    bool connected = WaitFor([&] {
        ruxoUpdateSystemInfo();
        return ruxoConnect(0, source.c_str(), 1) == ruxoNoErr;
    }, 5);
    testing::internal::GetCapturedStderr();
    int result = 0;
    if (!connected) {
        result = 4;
    } else {
        auto waiter = std::async(std::launch::async, WaitPastChanges);
        PeerPlay(*own, {{jack_frame_time(own->client) + 2048, {0x90, 61, 100}}});
        int woke = waiter.get();
        if (woke != 1 || ruxoReadMessages_3c() != 1) {
            std::fprintf(stderr, "child: wait %d, %zu bytes not played by the peer\n", woke,
                         PeerQueuedBytes(*own));
            result = 5;
        }
    }
    ruxoClose();
    PeerClose(own);
    return result;
}

// The child's client is its own and the parent's is left alone: the
// parent's waiter sleeps on through the child's life, told only of the
// child's peer coming and going (a change of interfaces, as for any other
// client), and wakes on the parent's next input, which the parent reads.
TEST_F(JackWait, AForkedChildLeavesAWaitingParentItsInput)
{
    SKIP_FORKS_UNDER_SANITIZERS();
    OpenMapped();
    ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, false).c_str(), 1), ruxoNoErr);
    int fd = ruxoGetInputDescriptor();
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        auto waiter = std::async(std::launch::async, WaitPastChanges);
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::_Exit(ChildHearsOnItsOwn());
        EXPECT_EQ(ChildExitCode(child, 30), 0);
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the child woke the parent";
        ruxoUpdateSystemInfo();
        PeerPlaysNote();
        EXPECT_EQ(waiter.get(), 1) << PeerQueuedBytes(*peer) << " bytes not played by the peer";
        EXPECT_TRUE(Readable(fd));
        EXPECT_EQ(ruxoReadMessages_3c(), 1);
        EXPECT_NE(ruxoWaitForInput(0), 1) << "input that is not there";
    }
}

} // namespace
