// A fixture for tests through the public API on the virtual MIDI system:
// every test starts and ends with the library closed and the virtual system
// in its state at load.
#ifndef RUXO_TESTS_LIBRARY_FIXTURE_H
#define RUXO_TESTS_LIBRARY_FIXTURE_H

#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

class LibraryFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(vmidiReset(), 0);
    }
    void TearDown() override
    {
        ruxoClose();
        // Refused while a port is open: a port the library lost shows here.
        EXPECT_EQ(vmidiReset(), 0);
    }
};

#endif
