// Faults of the MIDI system in the middle of a running session: the md
// calls made to fail, each while notes are queued and connections are open.
// Each case checks the message, the result, that the session works
// afterwards, and (through the fixture's vmidiReset) that no port was lost;
// the sanitizer build adds that nothing leaks.
#include "driver_fixture.h"
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kC[] = "Virtual MIDI C";
const std::string kEIO = "EIO -- I/O error";
const char *const kCalls[] = {
    "mdInit",        "mdGetName",         "mdRegister",        "mdUnRegister",
    "mdOpenInPort",  "mdOpenOutPort",     "mdClosePort",       "mdSetStampMode",
    "mdGetFd",       "mdSend",            "mdReceive",         "mdSetOrigin",
    "mdReleaseReceived", "mdLookahead",   "mdClosePorts",      "mdGetChangeFd",
    "mdDropUndelivered", "mdGetDirection", "mdLargestMessage", "mdLostServer",
    "mdPublishPort", "mdPortName",       "mdLinkPort",        "mdUnlinkPort",
    "mdFlushInput",  "mdCarryUndelivered"};

// Waits up to 5 s for a record on the interface that satisfies match.
bool DeliveredOne(const char *name, const std::function<bool(const vmidiRecord &)> &match)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    vmidiRecord records[64];
    while (std::chrono::steady_clock::now() < deadline) {
        for (int n; (n = vmidiTakeSent(name, records, 64)) > 0;)
            for (int k = 0; k < n; k++)
                if (match(records[k]))
                    return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Number of records that arrive on the interface within ms milliseconds.
int DeliveredWithin(const char *name, int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    vmidiRecord records[64];
    int total = 0;
    for (int n; (n = vmidiTakeSent(name, records, 64)) > 0;)
        total += n;
    return total;
}

// Logical channel 0 -> route 0 -> connection 0 on interface A (input and
// output, loopback on); logical channel 1 -> route 1 -> connection 1, the
// output of interface B. Notes are queued ahead when a case begins.
class Faults : public testing::Test {
protected:
    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_NO_FATAL_FAILURE(OpenSession());
    }
    void TearDown() override
    {
        for (const char *call : kCalls)
            Disarm(call);
        ruxoFlushOutput();
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);   // refused while a port is still open
    }

    static void OpenSession()
    {
        ASSERT_EQ(ruxoOpen("faults", 4, 4, 4, 16, 256), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(1, 1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(1, kB, 2), ruxoNoErr);
        unsigned int now = ruxoGetTime();
        for (unsigned char key = 40; key < 44; key++) {
            ASSERT_EQ(ruxoWriteNote_3c(0, key, 90, 0, 400, now + 20 * key - 780), ruxoNoErr);
            ASSERT_EQ(ruxoWriteNote_3c(1, key, 90, 0, 400, now + 20 * key - 780), ruxoNoErr);
        }
    }

    // A note written due now on logical channel 'lChan' reaches the output
    // of 'name'; on logical channel 0 it also comes back through the loopback
    // of A and is read on logical channel 0.
    static void SessionWorks(unsigned short lChan = 0, const char *name = kA)
    {
        static unsigned char key = 100;
        key = key < 126 ? key + 1 : 100;
        const unsigned char k = key;
        ASSERT_EQ(ruxoWriteMessage_3c(lChan, 0x90, k, 77, ruxoGetTime()), ruxoNoErr);
        ASSERT_TRUE(DeliveredOne(name, [k, lChan](const vmidiRecord &r) {
            return r.bytes[0] == (0x90 | lChan) && r.bytes[1] == k && r.bytes[2] == 77;
        })) << "note " << int(k) << " not delivered";
        if (lChan != 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int n = ruxoReadMessages_3c();
            ASSERT_GE(n, 0);
            for (int i = 0; i < n; i++) {
                unsigned short ioinfo;
                unsigned char status, d1, d2;
                unsigned int time;
                ASSERT_EQ(ruxoInputMessage_3c(i, &ioinfo, &status, &d1, &d2, &time), ruxoNoErr);
                if (status == 0x90 && d1 == k && d2 == 77) {
                    EXPECT_EQ(ioinfo, 0);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "note " << int(k) << " not read back";
    }

    static void Arm(const char *call, int skip = 0, int count = 1, long long result = -1)
    {
        ASSERT_EQ(vmidiFail(call, skip, count, result, EIO), 0);
    }
};

std::string ConnectFailed(const char *side, const char *name)
{
    return std::string("Warning: ruxoConnect: connection attempt to ") + side + " interface \"" +
           name + "\" failed: (-1)\n";
}

TEST_F(Faults, InitFailsWhileTheTableIsRefreshed)
{
    Arm("mdInit");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); }),
              "Error: mdInit: failure\n");
    SessionWorks();
    SessionWorks(1, kB);
}

TEST_F(Faults, GetNameFailsWhileTheTableIsCompared)
{
    Arm("mdGetName");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); }),
              "Error: ruxoUpdateSystemInfo (shouldn't): 2 interfaces in system, but "
              "driverGetInterfaceInfo(0) failed.\n");
    SessionWorks();
    SessionWorks(1, kB);
}

TEST_F(Faults, GetNameFailsWhileTheTableIsRebuilt)
{
    ASSERT_GE(vmidiAddInterface(kC), 0);
    Arm("mdGetName", 1);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged); }),
              "Error: ruxoUpdateSystemInfo (shouldn't): 3 interfaces in system, but "
              "driverGetInterfaceInfo(1) failed.  Clearing interface record.\n"
              "Warning: UpdateExistingConnections: Interface \"Virtual MIDI B\" no longer "
              "existent.\nClearing output connection 1.\n");
    SessionWorks();
    // The next refresh finds B again, and it can be connected again.
    EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    EXPECT_EQ(ruxoConnect(1, kB, 2), ruxoNoErr);
    SessionWorks(1, kB);
}

TEST_F(Faults, RegisterFailsWhenTheSessionIsOpenedAgain)
{
    Arm("mdRegister");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoOpen("again", 4, 4, 4, 16, 256), ruxoErr); }),
              "Error: mdRegister(3dm) failed\n");
    ruxoEnvInfo info = {ruxoInfoMaxConnections, 0, 0};
    EXPECT_EQ(ruxoGetEnvironmentInfo(&info, 1), ruxoErr);   // closed
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    SessionWorks();
}

TEST_F(Faults, UnRegisterFailsAtClose)
{
    Arm("mdUnRegister");
    EXPECT_EQ(Stderr([] { ruxoClose(); }), "Error: mdUnregister(3dm) failed\n");
    ruxoEnvInfo info = {ruxoInfoMaxConnections, 0, 0};
    EXPECT_EQ(ruxoGetEnvironmentInfo(&info, 1), ruxoErr);   // closed
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    SessionWorks();
}

// An input attach of B to connection 2 that fails in one md call: the
// driver's message, the connect warning, ruxoErr, and the next attach works.
TEST_F(Faults, InputAttachFailsInEachOfItsCalls)
{
    const struct {
        const char *call;
        std::string message;
    } cases[] = {
        {"mdOpenInPort", "Error: driverConnect: could not open port: " + kEIO + "\n"},
        {"mdSetOrigin", "Error: driverConnect: mdSetOrigin(3dm) failed: " + kEIO + "\n"},
        {"mdGetFd", "Error: driverConnect: can't get a file descriptor: " + kEIO + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        Arm(c.call);
        EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoConnect(2, kB, 1), ruxoErr); }),
                  c.message + ConnectFailed("input", kB));
        EXPECT_EQ(ruxoConnect(2, kB, 1), ruxoNoErr);
        EXPECT_EQ(ruxoConnect(2, nullptr, 1), ruxoNoErr);
        SessionWorks();
    }
}

TEST_F(Faults, FlushInputFailsWhileInputIsFlushed)
{
    Arm("mdFlushInput");
    EXPECT_EQ(Stderr([] { ruxoFlushInput(); }),
              "Error: driverFlushInput: couldn't flush port \"Virtual MIDI A\": " + kEIO + "\n");
    SessionWorks();
}

TEST_F(Faults, OpenOutPortFailsWhenAnOutputIsReplaced)
{
    Arm("mdOpenOutPort");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoConnect(1, kB, 2), ruxoErr); }),
              "Error: driverConnect: could not open port: " + kEIO + "\n" +
                  ConnectFailed("output", kB));
    // The side is empty: copies for it vanish until it is connected again.
    DeliveredWithin(kB, 0);
    ASSERT_EQ(ruxoWriteMessage_3c(1, 0x90, 1, 1, ruxoGetTime()), ruxoNoErr);
    EXPECT_EQ(DeliveredWithin(kB, 50), 0);
    EXPECT_EQ(ruxoConnect(1, kB, 2), ruxoNoErr);
    SessionWorks(1, kB);
    SessionWorks();
}

TEST_F(Faults, ClosePortFailsOnDetach)
{
    Arm("mdClosePort");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr); }),
              "Warning: driverConnect: mdClosePort(3dm) failed: " + kEIO + "\n");
    EXPECT_EQ(ruxoConnect(1, kB, 2), ruxoNoErr);
    SessionWorks(1, kB);
}

TEST_F(Faults, ClosePortFailsAtClose)
{
    for (const char *call : {"mdClosePort", "mdClosePorts"}) {
        SCOPED_TRACE(call);
        Arm(call, 0, -1);
        EXPECT_EQ(Stderr([] { ruxoClose(); }), "");
        Disarm(call);
        EXPECT_EQ(vmidiReset(), 0);   // every port released all the same
        ASSERT_NO_FATAL_FAILURE(OpenSession());
        SessionWorks();
    }
}

TEST_F(Faults, SetStampModeFailureIsNotExamined)
{
    ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);
    Arm("mdSetStampMode");
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoConnect(1, kB, 2), ruxoNoErr); }), "");
    SessionWorks(1, kB);
}

TEST_F(Faults, SendFailureLosesOneCopyAndTheQueueGoesOn)
{
    ruxoFlushOutput();      // only the copies below are queued
    DeliveredWithin(kA, 30);   // the flushed note offs leave within a few ms
    Arm("mdSend", 1, 1, 0);
    std::string text = Stderr([] {
        unsigned int now = ruxoGetTime();
        for (unsigned char d = 1; d <= 3; d++)
            ASSERT_EQ(ruxoWriteMessage_3c(0, 0xF2, d, 0, now + 5 * d), ruxoNoErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_EQ(text, "Error: mdSend(3dm): " + kEIO + "\n");
    vmidiRecord records[8];
    ASSERT_EQ(vmidiTakeSent(kA, records, 8), 2);
    EXPECT_EQ(records[0].bytes[1], 1);
    EXPECT_EQ(records[1].bytes[1], 3);
    SessionWorks();
}

TEST_F(Faults, SendFailureOfSysexStillLowersItsCounter)
{
    static const unsigned char data[] = {0xF0, 0x7D, 1, 2, 0xF7};
    int counter = 0;
    Arm("mdSend", 0, 1, 0);
    std::string text = Stderr([&] {
        ASSERT_EQ(ruxoWriteSysex(0, sizeof data, data, ruxoGetTime(), &counter), ruxoNoErr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::atomic_ref<int>(counter).load() != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(text, "Error: mdSend(3dm): " + kEIO + "\n");
    EXPECT_EQ(std::atomic_ref<int>(counter).load(), 0);
    SessionWorks();
}

TEST_F(Faults, ReceiveFailureInvalidatesTheReadAndLosesNothing)
{
    // Only the injected messages may arrive: the session's notes (and the
    // note offs a flush keeps) no longer come back through the loopback.
    ASSERT_EQ(vmidiSetLoopback(kA, 0), 0);
    ruxoFlushInput();
    const unsigned char first[] = {0x90, 60, 1}, second[] = {0x90, 61, 2};
    ASSERT_EQ(vmidiInject(kA, first, 3, 0), 0);
    ASSERT_EQ(vmidiInject(kA, second, 3, 0), 0);
    Arm("mdReceive", 1);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoReadMessages_3c(), ruxoErr); }),
              "Error: mdReceive(3dm): " + kEIO + "\n");
    unsigned int word, time;
    EXPECT_EQ(ruxoInputMessage_el(0, &word, &time), ruxoOutOfBounds);
    // The first message was taken by the failed read; the second still waits.
    ASSERT_EQ(ruxoReadMessages_3c(), 1);
    unsigned short ioinfo;
    unsigned char status, d1, d2;
    ASSERT_EQ(ruxoInputMessage_3c(0, &ioinfo, &status, &d1, &d2, &time), ruxoNoErr);
    EXPECT_EQ(d1, 61);
    ASSERT_EQ(vmidiSetLoopback(kA, 1), 0);
    SessionWorks();
}

TEST_F(Faults, SetOriginFailsOnEveryPortWhenTimeIsSet)
{
    Arm("mdSetOrigin", 0, -1);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoSetTime(100000), ruxoErr); }),
              "Error: SetTime: mdSetOrigin(3dm) failed on 3 ports.\n");
    EXPECT_GE(ruxoGetTime(), 100000u);   // the new time holds all the same
    Disarm("mdSetOrigin");
    EXPECT_EQ(ruxoSetTime(ruxoGetTime()), ruxoNoErr);
    SessionWorks();
    SessionWorks(1, kB);
}

TEST_F(Faults, GetDirectionFailsWhileTheTableIsCompared)
{
    Arm("mdGetDirection", 1);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoUpdateSystemInfo(), ruxoErr); }),
              "Error: ruxoUpdateSystemInfo (shouldn't): 2 interfaces in system, but "
              "driverGetInterfaceInfo(1) failed.\n");
    SessionWorks();
    SessionWorks(1, kB);
}

TEST_F(Faults, ChangeDescriptorFailsWhenTheSessionOpens)
{
    ruxoClose();
    Arm("mdGetChangeFd");
    std::string text = Stderr([] { EXPECT_EQ(ruxoOpen("faults", 4, 4, 4, 16, 256), ruxoErr); });
    EXPECT_EQ(text, "Error: mdGetChangeFd(3dm): " + kEIO + "\n");
    EXPECT_EQ(vmidiReset(), 0);   // the registration and every port given back
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    SessionWorks();
}

TEST_F(Faults, DropFailureOnAFlushIsWarnedAndTheNoteOffsStillLeave)
{
    DeliveredWithin(kA, 10);
    Arm("mdDropUndelivered");
    EXPECT_EQ(Stderr([] { ruxoFlushOutput(); }),
              "Warning: driverDropUndelivered: mdDropUndelivered(3dm) failed on \"" +
                  std::string(kA) + "\": " + kEIO + "\n");
    EXPECT_TRUE(DeliveredOne(kA, [](const vmidiRecord &r) { return (r.bytes[0] & 0xF0) == 0x80; }));
    SessionWorks();
    SessionWorks(1, kB);
}

// The limit of the selected system is checked before a sysex is queued.
TEST_F(Faults, SysexAboveTheLargestMessageIsRefused)
{
    static const unsigned char data[] = {0xF0, 0x7D, 1, 2, 0xF7};
    Arm("mdLargestMessage", 0, 1, 4);
    EXPECT_EQ(Stderr([] { EXPECT_EQ(ruxoWriteSysex(0, 5, data, ruxoGetTime(), nullptr), ruxoErr); }),
              "Error: ruxoWriteSysex: 5 bytes are more than the 4 bytes one message may hold on "
              "the virtual MIDI system\n");
    EXPECT_EQ(ruxoWriteSysex(0, 5, data, ruxoGetTime(), nullptr), ruxoNoErr);
    EXPECT_TRUE(DeliveredOne(kA, [](const vmidiRecord &r) { return r.length == 5; }));
}

// A lost server is reported once; output and refresh fail while it is gone.
TEST_F(Faults, LostServerIsReportedOnceAndRefusesOutput)
{
    Arm("mdLostServer", 0, -1);
    std::string text = Stderr([] {
        EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, 60, 1, ruxoGetTime()), ruxoErr);
        EXPECT_EQ(ruxoWriteMessage_3c(0, 0x90, 61, 1, ruxoGetTime()), ruxoErr);
    });
    EXPECT_EQ(text, "Error: the MIDI server (fault injected) went away: no MIDI comes in or "
                    "goes out any more\n");
    Disarm("mdLostServer");
    ruxoClose();
    EXPECT_EQ(vmidiReset(), 0);
    ASSERT_NO_FATAL_FAILURE(OpenSession());
    SessionWorks();
}

} // namespace
