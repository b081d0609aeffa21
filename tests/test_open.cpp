// Open and close on the virtual MIDI system: the stages, the client name,
// refused capacities and every failing stage taken down again.
#include "output_support.h"
#include "setup_faults.h"

#include <cerrno>
#include <string>

namespace {

// Each test starts from a closed library and a reset virtual system and opens the library itself,
// because the capacities, the name and the failing stage are what it varies. TearDown runs even
// when an ASSERT leaves a test early, so no test has to clean up on its failing paths.
class Open : public testing::Test {
protected:
    void SetUp() override
    {
        // The close comes first because the reset is refused while a port is open.
        ruxoClose();
        ASSERT_EQ(vmidiReset(), 0);
    }
    void TearDown() override
    {
        // Faults still armed by a test that stopped early are removed before the close, which
        // would otherwise run into them.
        for (const char *call : {"mdInit", "mdRegister", "mdUnRegister"})
            Disarm(call);
        DisarmSetupFaults();
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);   // refused while a port is still open
    }

    // Looks at the closed state from two sides: the fields and the queue capacity must be back at
    // zero, and a call that needs an open library must be refused with its message.
    static void ExpectClosed()
    {
        EXPECT_FALSE(ruxoIsOpen());
        EXPECT_EQ(gMIDIEnv.inited, 0);
        EXPECT_EQ(gMIDIEnv.queueSize, 0);
        EXPECT_EQ(queueCapacity(), 0u);
        EXPECT_EQ(Stderr([] { ruxoFlushOutput(); }),
                  "Error: ruxoFlushOutput: MIDI Environment not initialized\n");
    }

    // The environment query writes its answer into the request's value field; a refused query is
    // reported here, since the 0 it starts with would pass for an empty heap.
    static int Cells(void)
    {
        ruxoEnvInfo request = {ruxoInfoCellsInUse, 0, 0};
        EXPECT_EQ(ruxoGetEnvironmentInfo(&request, 1), ruxoNoErr);
        return int(request.value);
    }
};

TEST_F(Open, OpenBuildsEverythingAndCloseTakesItDown)
{
    ASSERT_EQ(ruxoOpen("app", 16, 4, 4, 17, 100), ruxoNoErr);
    EXPECT_TRUE(ruxoIsOpen());
    EXPECT_EQ(gMIDIEnv.inited, 1);
    EXPECT_EQ(gMIDIEnv.queueSize, 100);
    // A mapping takes two cells, so 17 mappings give 34.
    EXPECT_EQ(gMIDIEnv.maxCells, 34);
    EXPECT_EQ(queueCapacity(), 100u);
    EXPECT_EQ(ruxoStandardMaps(), ruxoNoErr) << "17 mappings hold the standard maps";
    // The connection is left open on purpose: the close has to release its port, or the reset in
    // TearDown is refused.
    ASSERT_EQ(ruxoConnect(0, kA, 3), ruxoNoErr);
    ruxoClose();
    ExpectClosed();
    EXPECT_EQ(Stderr([] { ruxoClose(); }), "") << "a second close does nothing";
    ExpectClosed();
}

TEST_F(Open, ASystemWithoutInterfacesStillOpens)
{
    ASSERT_EQ(vmidiClear(), 0);
    EXPECT_EQ(ruxoOpen("app", 4, 4, 4, 4, 4), ruxoNoErr);
    EXPECT_TRUE(ruxoIsOpen());
}

TEST_F(Open, OpeningAnOpenLibraryStartsAfresh)
{
    ASSERT_EQ(ruxoOpen("first", 4, 4, 4, 8, 16), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
    ASSERT_EQ(ruxoConnect(0, kA, 2), ruxoNoErr);
    // Due 50 ms ahead, the event is still waiting when the second open begins, so its delivery
    // shows that reopening sends the old queue out instead of dropping it.
    ASSERT_EQ(ruxoWriteMessage_3c(0, 0xF8, 0, 0, ruxoGetTime() + 50), ruxoNoErr);
    // Every capacity differs from the first open, so a value left over from it would show in the
    // checks below.
    ASSERT_EQ(ruxoOpen("second", 8, 6, 5, 20, 32), ruxoNoErr);
    EXPECT_EQ(Delivered(kA, 1).size(), 1u) << "the earlier queue drained";
    EXPECT_EQ(Cells(), 0);
    EXPECT_EQ(gMIDIEnv.maxLChannels, 8);
    EXPECT_EQ(gMIDIEnv.maxConnections, 5);
    EXPECT_EQ(gMIDIEnv.outputConnections[0], nullptr);
    EXPECT_EQ(queueCapacity(), 32u);
    EXPECT_STREQ(ruxoClientName, "second");
}

TEST_F(Open, TheClientNameIsCopiedBoundedAndKeptAfterClose)
{
    const std::string name40(40, 'n');
    // The name buffer holds 32 bytes, the last kept for the terminator: 31 characters fit whole,
    // the 32nd is cut off, and a null name gives the default.
    const struct {
        const char *given;
        std::string stored;
    } cases[] = {
        {"ab", "ab"},
        {nullptr, "Ruxo"},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},
        {"01234567890123456789012345678901", "0123456789012345678901234567890"},
        {name40.c_str(), std::string(31, 'n')},
    };
    for (const auto &c : cases) {
        // Filling the buffer with 'x' first makes the zero check below meaningful: bytes after the
        // name are zero only if the open cleared them.
        std::fill(ruxoClientName, ruxoClientName + 32, 'x');
        ASSERT_EQ(ruxoOpen(c.given, 4, 4, 4, 4, 4), ruxoNoErr);
        ruxoClose();
        EXPECT_EQ(std::string(ruxoClientName), c.stored);
        for (size_t k = c.stored.size(); k < 32; k++)
            EXPECT_EQ(ruxoClientName[k], '\0') << "byte " << k;
    }
}

TEST_F(Open, CapacitiesOutOfRangeAreRefusedAndLeaveTheLibraryClosed)
{
    // At two cells a mapping, 16384 mappings need 32768 cells, one over the limit. 0x80000000
    // mappings need 4294967296, which is 0 in 32 bits, so the product has to be formed in a wider
    // type to be refused.
    const struct {
        unsigned short lChans, routes, conns;
        unsigned int mappings;
        const char *message;
    } cases[] = {
        {0, 4, 4, 4, "ruxoOpen: maxLChannels of 0 is out of range (1 to 32767)\n"},
        {32768, 4, 4, 4, "ruxoOpen: maxLChannels of 32768 is out of range (1 to 32767)\n"},
        {4, 0, 4, 4, "ruxoOpen: maxRoutes of 0 is out of range (1 to 32767)\n"},
        {4, 4, 0, 4, "ruxoOpen: maxConnections of 0 is out of range (1 to 32767)\n"},
        {4, 4, 65535, 4, "ruxoOpen: maxConnections of 65535 is out of range (1 to 32767)\n"},
        {4, 4, 4, 16384, "ruxoOpen: maxMappings of 16384 needs 32768 cells, more than 32767\n"},
        {4, 4, 4, 0x80000000u,
         "ruxoOpen: maxMappings of 2147483648 needs 4294967296 cells, more than 32767\n"},
    };
    for (const auto &c : cases) {
        // The library is open before every refused call, so the refusal must also take down what
        // was running.
        ASSERT_EQ(ruxoOpen("open", 4, 4, 4, 4, 4), ruxoNoErr);
        int result = 0;
        std::string errors =
            Stderr([&] { result = ruxoOpen("refused", c.lChans, c.routes, c.conns, c.mappings, 8); });
        EXPECT_EQ(result, ruxoIllegalValue);
        EXPECT_EQ(errors, std::string("Error: ") + c.message);
        // The new name is stored even though the open is refused.
        EXPECT_STREQ(ruxoClientName, "refused");
        ExpectClosed();
    }
    // The largest accepted values: 16383 mappings make 32766 cells, the highest even count within
    // 32767. A queue size of 0 is accepted too.
    EXPECT_EQ(ruxoOpen("edge", 32767, 1, 32767, 16383, 0), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.maxCells, 32766);
}

TEST_F(Open, EveryFailingStageIsTakenDownAgain)
{
    // The last field tells whether the driver was already registered when the stage failed, and so
    // whether the failed open has to unregister it: false for the first two rows, true from the
    // interface table on.
    const struct {
        const char *stage;
        void (*arm)();
        int result;
        bool driverWasOpen;
    } cases[] = {
        {"environment", [] { FailSetupAt(kChannelMapBlock); }, ruxoOutOfMemory, false},
        {"driver", [] { vmidiFail("mdRegister", 0, 1, 0, EIO); }, ruxoErr, false},
        {"interface table", [] { vmidiFail("mdInit", 0, 1, -1, EIO); }, ruxoErr, true},
        {"queue slots", [] { FailSetupAt(kQueueSlotsBlock, 1); }, ruxoOutOfMemory, true},
        {"queue heap", [] { FailSetupAt(kQueueHeapBlock, 1); }, ruxoOutOfMemory, true},
        {"queue lock", [] { FailSetupAt(kQueueLock, 1); }, ruxoErr, true},
        {"scheduler thread", [] { FailSetupAt(kSchedulerThread, 1); }, ruxoErr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        ASSERT_EQ(ruxoOpen("before", 4, 4, 4, 4, 4), ruxoNoErr);
        // This port belongs to the earlier open; the failing open must close it as well, which the
        // reset further down proves.
        ASSERT_EQ(ruxoConnect(1, kB, 3), ruxoNoErr);
        // Armed only after the first open has succeeded, so that the fault strikes the second one.
        c.arm();
        // A failing unregistration reports itself: it shows that the failed
        // open did unregister.
        vmidiFail("mdUnRegister", 1, 1, -1, EIO);
        int result = 0;
        std::string errors = Stderr([&] { result = ruxoOpen("failing", 4, 4, 4, 4, 4); });
        EXPECT_EQ(result, c.result);
        // Searched for within the text, because the failing stage may write its own error to the
        // same stream.
        const bool unregistered = errors.find("Error: mdUnregister(3dm) failed\n") !=
                                  std::string::npos;
        EXPECT_EQ(unregistered, c.driverWasOpen) << errors;
        ExpectClosed();
        EXPECT_EQ(vmidiReset(), 0) << "a port of the earlier open is still open";
        // Where the driver was never registered, the armed unregistration failure was not used up;
        // it must not reach the close that follows.
        Disarm("mdUnRegister");
        DisarmSetupFaults();
        ASSERT_EQ(ruxoOpen("after", 4, 4, 4, 4, 4), ruxoNoErr) << "the library opens again";
        ruxoClose();
    }
}

// A queue that cannot be allocated, by its size or by a failing allocation,
// answers ruxoOutOfMemory with a message and leaves the library closed.
TEST_F(Open, QueueWithoutMemoryIsReportedWithItsSize)
{
    // The two huge sizes fail by themselves, the two small ones through an injected fault in
    // either block of the queue. All four must give the same message, with the size printed
    // unsigned: 0xFFFFFFFF reads 4294967295.
    const struct {
        unsigned int size;
        SetupPoint failing;   // kSetupPointCount: none
    } cases[] = {{0x7FFFFFFFu, kSetupPointCount},
                 {0xFFFFFFFFu, kSetupPointCount},
                 {4, kQueueSlotsBlock},
                 {4, kQueueHeapBlock}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        if (c.failing != kSetupPointCount)
            FailSetupAt(c.failing, 1);
        int result = 0;
        std::string errors = Stderr([&] { result = ruxoOpen("big", 4, 4, 4, 4, c.size); });
        EXPECT_EQ(result, ruxoOutOfMemory);
        EXPECT_EQ(errors, "Error: ruxoOpen: no memory for an output queue of " +
                              std::to_string(c.size) + " events\n");
        ExpectClosed();
    }
    ASSERT_EQ(ruxoOpen("after", 4, 4, 4, 4, 4), ruxoNoErr);
}

} // namespace

// The allocations of several gigabytes above must fail with a null pointer
// under the sanitizers too, as they do in the plain build.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// Each sanitizer runtime looks up its own hook by its plain C name, hence the C linkage and a
// separate function for each.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
