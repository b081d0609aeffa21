// A fixture with the environment, the driver and the interface table set up
// over the virtual MIDI system, without the output queue.
#ifndef RUXO_TESTS_DRIVER_FIXTURE_H
#define RUXO_TESTS_DRIVER_FIXTURE_H

#include "driver.h"
#include "environment.h"
#include "oserror.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>

inline const char kA[] = "Virtual MIDI A";
inline const char kB[] = "Virtual MIDI B";

// Disarms the fault of one md call.
inline void Disarm(const char *call) { vmidiFail(call, 0, 0, 0, 0); }

// The text DescribeOSError gives for an error number.
inline std::string OSText(int number) { return oserrorDescribe(number); }

class DriverFixture : public testing::Test {
protected:
    static const unsigned short kConnections = 4;

    void SetUp() override
    {
        ASSERT_EQ(vmidiReset(), 0);
        ASSERT_EQ(envInit(4, 4, kConnections, 64), ruxoNoErr);
        ASSERT_EQ(driverOpen(), ruxoNoErr);
        ASSERT_EQ(ruxoUpdateSystemInfo(), ruxoEnvChanged);
    }

    void TearDown() override
    {
        for (const char *call : {"mdInit", "mdGetName", "mdRegister", "mdUnRegister",
                                 "mdOpenInPort", "mdOpenOutPort", "mdClosePort", "mdGetFd",
                                 "mdSend", "mdReceive", "mdSetOrigin"})
            Disarm(call);
        driverClose();
        envClear();
        // Refused while a port is open: a port that the library lost track of
        // shows here.
        EXPECT_EQ(vmidiReset(), 0);
    }

    static interface *Record(const char *name) { return envFindNamedInterface(name, -2); }
    static interface *In(int c) { return gMIDIEnv.inputConnections[c]; }
    static interface *Out(int c) { return gMIDIEnv.outputConnections[c]; }

    // The driver's ports of connection c's two sides (null: none).
    static void *InPort(int c) { return driverPortOf((unsigned short)c, true); }
    static void *OutPort(int c) { return driverPortOf((unsigned short)c, false); }
    // The interface name the port of one side was opened on; "" for none.
    static std::string PortName(int c, bool input)
    {
        const char *name = driverPortName((unsigned short)c, input);
        return name ? name : "";
    }
    // True when the input side of connection c has no port and no descriptor.
    static bool InputCleared(int c)
    {
        return !InPort(c) && driverInputFd((unsigned short)c) == -1;
    }
    // What poll answers for the descriptor of connection c's input port.
    static int PollInput(int c)
    {
        struct pollfd waiting = {driverInputFd((unsigned short)c), POLLIN, 0};
        return poll(&waiting, 1, 0);
    }
};

// Runs fn with the standard error stream captured and returns what it wrote.
template <typename F> std::string Stderr(F fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

#endif
