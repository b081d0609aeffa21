// The mapping API: adding and clearing mappings in pairs, range checks,
// warnings, clearing whole maps and the standard maps.
#include "environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Every allocation of the process goes through these, so a test can tell
// whether a stretch of code allocated.
static std::atomic<long> gAllocations{0};

// Replaces the global allocator for the whole test program, the test framework and standard
// library included, so only the difference between two readings of the counter means anything. The
// count goes up before malloc runs, so a failed request counts too.
void *operator new(std::size_t size)
{
    gAllocations++;
    // malloc may return null for a size of 0, while new must give a non-null pointer, so 0 is
    // asked for as 1 byte.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, which does the counting, so an array counts once.
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    gAllocations++;
    // A failed nothrow request hands malloc's null to the caller instead of throwing.
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
// Out of line, so that the compiler does not pair free with a new it sees.
[[gnu::noinline]] static void Release(void *p) { std::free(p); }
// Each form of delete ends in free because each form of new above takes its memory from malloc;
// replacing only some of them could pair free with a foreign allocator. The sized forms ignore the
// size, which free does not need.
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }

namespace {

// Walks the next pointers to null, so an empty list gives 0 and a list that loops back on itself
// would never end.
int Length(const ruxoMapCell *list)
{
    int n = 0;
    for (; list != nullptr; list = list->next)
        n++;
    return n;
}

int FreeCells() { return Length(gMIDIEnv.freeCells); }

ruxoMapCell *ChanList(int lChan) { return gMIDIEnv.chanmap[lChan]; }
// The inverse map is one flat array with 16 entries per route: route 1, channel 5 is entry 1 * 16
// + 5 = 21. Nothing is range checked here, and a channel of 16 would land on channel 0 of the next
// route.
ruxoMapCell *InvChanList(int route, int chan) { return gMIDIEnv.invChanmap[route * 16 + chan]; }

// Each test starts with empty maps for 16 logical channels, 4 routes and 4 connections, and a pool
// of 64 cells. One mapping takes two cells, a forward and an inverse one, so the expected free
// counts are 64 less twice the mappings held. A test that needs other sizes calls Open again.
class Mapping : public testing::Test {
protected:
    void SetUp() override { Open(16, 4, 4, 64); }
    void TearDown() override { envClear(); }
    void Open(unsigned short lChannels, unsigned short routes, unsigned short conns,
              unsigned int cells)
    {
        envClear();
        // A failed ASSERT leaves only Open, not the test that called it, which would run on
        // without an environment.
        ASSERT_EQ(envInit(lChannels, routes, conns, cells), ruxoNoErr);
    }
};

TEST_F(Mapping, EveryFunctionRefusesWithoutEnvironment)
{
    // TearDown clears once more after this, so envClear has to bear a second call in a row.
    envClear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoAddChanmapMapping(0, 0, 0), ruxoErr);
    EXPECT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoErr);
    EXPECT_EQ(ruxoClearChanmapMapping(0, 0, 0), ruxoErr);
    EXPECT_EQ(ruxoClearRoutemapMapping(0, 0), ruxoErr);
    // The two whole-map clears return nothing, so their message is the only sign of the refusal.
    ruxoClearChanmap();
    ruxoClearRoutemap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoAddChanmapMapping: MIDI Environment not initialized\n"
              "Error: ruxoAddRoutemapMapping: MIDI Environment not initialized\n"
              "Error: ruxoClearChanmapMapping: MIDI Environment not initialized\n"
              "Error: ruxoClearRoutemapMapping: MIDI Environment not initialized\n"
              "Error: ruxoClearChanmap: MIDI Environment not initialized\n"
              "Error: ruxoClearRoutemap: MIDI Environment not initialized\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoStandardMaps(), ruxoErr);
    std::string out = testing::internal::GetCapturedStderr();
    // Only the presence of the add's message is asked for, so other messages may stand around it.
    EXPECT_NE(out.find("Error: ruxoAddChanmapMapping: MIDI Environment not initialized\n"),
              std::string::npos);
}

struct RangeCase {
    unsigned short lChan, route, chan, conn;
    const char *message;   // null: in range
};

TEST_F(Mapping, EnsureLimitsReportsTheFirstValueOutOfRangeOnly)
{
    // The values are checked in the order logical channel, route, channel, connection, and the
    // first bad one ends the check: {16, 9, 16, 9} is wrong in all four but names only the logical
    // channel. Large values are refused as too big yet printed as signed 16-bit numbers: 65535
    // shows as -1, and 40000 as 40000 - 65536 = -25536.
    const RangeCase cases[] = {
        {0, 0, 0, 0, nullptr},
        {15, 3, 15, 3, nullptr},
        {16, 0, 0, 0, "Error: f: Logical channel 16 out of range.\n"},
        {16, 9, 16, 9, "Error: f: Logical channel 16 out of range.\n"},
        {0, 4, 16, 4, "Error: f: Route 4 out of range.\n"},
        {0, 0, 16, 4, "Error: f: Channel 16 out of range.\n"},
        {0, 0, 0, 4, "Error: f: Connection 4 out of range.\n"},
        {65535, 0, 0, 0, "Error: f: Logical channel -1 out of range.\n"},
        {0, 0, 0, 40000, "Error: f: Connection -25536 out of range.\n"},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lChan << ' ' << c.route << ' ' << c.chan << ' '
                                        << c.conn);
        testing::internal::CaptureStderr();
        int r = EnsureMIDIEnvLimits("f", c.lChan, c.route, c.chan, c.conn);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? c.message : "");
        EXPECT_EQ(r, c.message ? ruxoErr : 0);
    }
}

TEST_F(Mapping, ZeroIsNeverComparedEvenAgainstAZeroCapacity)
{
    // With every capacity 0, a plain test of value >= capacity would refuse 0 as well; the check
    // has to let it through.
    Open(0, 0, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(EnsureMIDIEnvLimits("f", 0, 0, 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Mapping, AddRangeErrorsAreIllegalValueAndChangeNothing)
{
    testing::internal::CaptureStderr();
    // Channel 15 is the last one allowed, and this is the only call here that takes cells.
    EXPECT_EQ(ruxoAddChanmapMapping(0, 0, 15), ruxoNoErr);
    EXPECT_EQ(ruxoAddChanmapMapping(0, 0, 16), ruxoIllegalValue);
    EXPECT_EQ(ruxoAddChanmapMapping(16, 0, 0), ruxoIllegalValue);
    EXPECT_EQ(ruxoAddRoutemapMapping(4, 0), ruxoIllegalValue);
    EXPECT_EQ(ruxoAddRoutemapMapping(0, 4), ruxoIllegalValue);
    EXPECT_EQ(ruxoClearChanmapMapping(0, 0, 16), ruxoIllegalValue);
    EXPECT_EQ(ruxoClearRoutemapMapping(0, 4), ruxoIllegalValue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoAddChanmapMapping: Channel 16 out of range.\n"
              "Error: ruxoAddChanmapMapping: Logical channel 16 out of range.\n"
              "Error: ruxoAddRoutemapMapping: Route 4 out of range.\n"
              "Error: ruxoAddRoutemapMapping: Connection 4 out of range.\n"
              "Error: ruxoClearChanmapMapping: Channel 16 out of range.\n"
              "Error: ruxoClearRoutemapMapping: Connection 4 out of range.\n");
    // 64 less the two cells of the one accepted mapping: the refused calls neither took nor
    // returned a cell.
    EXPECT_EQ(FreeCells(), 62);
}

TEST_F(Mapping, AddStoresBothHalvesOnceNewestFirst)
{
    EXPECT_EQ(ruxoAddChanmapMapping(3, 1, 5), ruxoNoErr);
    // Adding the same mapping again succeeds but stores nothing, as the two lengths of 1 show.
    EXPECT_EQ(ruxoAddChanmapMapping(3, 1, 5), ruxoNoErr);
    EXPECT_EQ(Length(ChanList(3)), 1);
    EXPECT_EQ(Length(InvChanList(1, 5)), 1);
    EXPECT_EQ(ruxoAddChanmapMapping(3, 2, 5), ruxoNoErr);
    ASSERT_EQ(Length(ChanList(3)), 2);
    // In a forward list index holds the route, and the later mapping to route 2 stands ahead of
    // the one to route 1. In an inverse list index holds the logical channel, hence the 3 further
    // down.
    EXPECT_EQ(ChanList(3)->index, 2);
    EXPECT_EQ(ChanList(3)->channel, 5);
    EXPECT_EQ(ChanList(3)->next->index, 1);
    EXPECT_EQ(InvChanList(2, 5)->index, 3);

    EXPECT_EQ(ruxoAddRoutemapMapping(1, 2), ruxoNoErr);
    EXPECT_EQ(ruxoAddRoutemapMapping(1, 3), ruxoNoErr);
    EXPECT_EQ(ruxoAddRoutemapMapping(1, 3), ruxoNoErr);
    ASSERT_EQ(Length(gMIDIEnv.routemap[1]), 2);
    EXPECT_EQ(gMIDIEnv.routemap[1]->index, 3);
    EXPECT_EQ(gMIDIEnv.invRoutemap[3]->index, 1);
    EXPECT_EQ(gMIDIEnv.invRoutemap[2]->index, 1);
    // Six adds, of which two are repeats, leave four mappings of two cells each.
    EXPECT_EQ(FreeCells(), 64 - 8);
}

// With one free cell the forward half succeeds and the inverse half fails;
// the forward half is taken back.
TEST_F(Mapping, AFailedInverseHalfIsTakenBack)
{
    Open(4, 2, 2, 1);
    // Kept so that the end of the test can tell that this very cell came back to the pool.
    ruxoMapCell *only = gMIDIEnv.freeCells;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoAddChanmapMapping(1, 1, 3), ruxoOutOfMemory);
    EXPECT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoOutOfMemory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: MAdd: no more free cells\nError: MAdd: no more free cells\n");
    EXPECT_EQ(gMIDIEnv.freeCells, only);
    EXPECT_EQ(FreeCells(), 1);
    // A cell goes back with its fields zeroed, not with the route and channel it held for a
    // moment.
    EXPECT_EQ(only->index, 0);
    EXPECT_EQ(only->channel, 0);
    EXPECT_EQ(ChanList(1), nullptr);
    EXPECT_EQ(InvChanList(1, 3), nullptr);
    EXPECT_EQ(gMIDIEnv.routemap[1], nullptr);
    EXPECT_EQ(gMIDIEnv.invRoutemap[1], nullptr);
}

TEST_F(Mapping, AnEmptyPoolRefusesTheForwardHalf)
{
    Open(4, 2, 2, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoAddChanmapMapping(1, 1, 3), ruxoOutOfMemory);
    // A single message: after the forward half fails, no second complaint comes from the inverse
    // half.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MAdd: no more free cells\n");
}

TEST_F(Mapping, ClearRemovesBothHalves)
{
    ASSERT_EQ(ruxoAddChanmapMapping(3, 1, 5), ruxoNoErr);
    // Shares route 1, channel 5 with the mapping above, so both stand in one inverse list, and the
    // clear has to pick out logical channel 3 and leave 4.
    ASSERT_EQ(ruxoAddChanmapMapping(4, 1, 5), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 2), ruxoNoErr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoClearChanmapMapping(3, 1, 5), ruxoNoErr);
    EXPECT_EQ(ruxoClearRoutemapMapping(1, 2), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ChanList(3), nullptr);
    ASSERT_EQ(Length(InvChanList(1, 5)), 1);
    EXPECT_EQ(InvChanList(1, 5)->index, 4);
    EXPECT_EQ(gMIDIEnv.routemap[1], nullptr);
    EXPECT_EQ(gMIDIEnv.invRoutemap[2], nullptr);
    // Three mappings took six cells and two clears gave back four, so two stay in use.
    EXPECT_EQ(FreeCells(), 62);
}

TEST_F(Mapping, ClearingAMappingNeverAddedWarnsAboutTheForwardHalfOnly)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoClearChanmapMapping(3, 1, 5), ruxoNullHandle);
    EXPECT_EQ(ruxoClearRoutemapMapping(1, 2), ruxoNullHandle);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoClearChanmapMapping: no such mapping: \n"
              "  logical channel 3 -> (route 1, channel 5)\n"
              "Warning: ruxoClearRoutemapMapping: no such mapping: \n"
              "  route 1 -> connection 2\n");
}

// A broken pair (only the forward half present) loses its forward half and
// warns about the missing inverse half.
TEST_F(Mapping, AMissingInverseHalfIsReportedAfterTheForwardHalfIsRemoved)
{
    ASSERT_EQ(ruxoAddChanmapMapping(3, 1, 5), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 2), ruxoNoErr);
    // Empties the inverse lists directly, behind the API's back, to break both pairs; the forward
    // halves stay.
    MRemoveAll(&gMIDIEnv.invChanmap[1 * 16 + 5]);
    MRemoveAll(&gMIDIEnv.invRoutemap[2]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoClearChanmapMapping(3, 1, 5), ruxoNullHandle);
    EXPECT_EQ(ruxoClearRoutemapMapping(1, 2), ruxoNullHandle);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: ruxoClearChanmapMapping: no such mapping: \n"
              "  (route 1, channel 5) -> logical channel 3\n"
              "Warning: ruxoClearRoutemapMapping: no such mapping: \n"
              "  connection 2 -> route 1\n");
    EXPECT_EQ(ChanList(3), nullptr);
    EXPECT_EQ(gMIDIEnv.routemap[1], nullptr);
    // Two cells came back through MRemoveAll and two through the clears, which free the forward
    // half even though they return ruxoNullHandle.
    EXPECT_EQ(FreeCells(), 64);
}

TEST_F(Mapping, ClearingAWholeMapPairReturnsEveryCell)
{
    for (unsigned short l = 0; l < 16; l++)
        ASSERT_EQ(ruxoAddChanmapMapping(l, l % 4, 15 - l), ruxoNoErr);
    for (unsigned short r = 0; r < 4; r++)
        ASSERT_EQ(ruxoAddRoutemapMapping(r, 3 - r), ruxoNoErr);
    // 16 channel mappings and 4 route mappings make 20 pairs, 40 cells.
    ASSERT_EQ(FreeCells(), 64 - 40);
    ruxoClearChanmap();
    EXPECT_EQ(FreeCells(), 64 - 8);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ChanList(i), nullptr);
    for (int i = 0; i < 4 * 16; i++)
        EXPECT_EQ(gMIDIEnv.invChanmap[i], nullptr);
    // Clearing the channel maps leaves the route maps alone, which still hold the other 8 cells.
    EXPECT_NE(gMIDIEnv.routemap[0], nullptr);
    ruxoClearRoutemap();
    EXPECT_EQ(FreeCells(), 64);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(gMIDIEnv.routemap[i], nullptr);
        EXPECT_EQ(gMIDIEnv.invRoutemap[i], nullptr);
    }
}

TEST_F(Mapping, StandardMaps)
{
    // These two mappings are not part of the standard maps and have to be gone afterwards: the
    // standard maps replace what was there instead of adding to it.
    ASSERT_EQ(ruxoAddChanmapMapping(2, 3, 3), ruxoNoErr);
    ASSERT_EQ(ruxoAddRoutemapMapping(3, 1), ruxoNoErr);
    EXPECT_EQ(ruxoStandardMaps(), ruxoNoErr);
    for (int n = 0; n < 16; n++) {
        ASSERT_EQ(Length(ChanList(n)), 1);
        EXPECT_EQ(ChanList(n)->index, 0);
        EXPECT_EQ(ChanList(n)->channel, n);
        ASSERT_EQ(Length(InvChanList(0, n)), 1);
        EXPECT_EQ(InvChanList(0, n)->index, n);
    }
    EXPECT_EQ(InvChanList(3, 3), nullptr);
    ASSERT_EQ(Length(gMIDIEnv.routemap[0]), 1);
    EXPECT_EQ(gMIDIEnv.routemap[0]->index, 0);
    EXPECT_EQ(gMIDIEnv.invRoutemap[0]->index, 0);
    EXPECT_EQ(gMIDIEnv.routemap[3], nullptr);
    // 16 channel pairs and one route pair: 2 * 17 = 34 cells.
    EXPECT_EQ(FreeCells(), 64 - 34);
}

// Takes its bounds from the environment, so it fits whatever sizes the test opened with. The free
// count at the end catches a cell that left its map but never reached the pool.
void ExpectAllMapsEmpty()
{
    for (int i = 0; i < gMIDIEnv.maxLChannels; i++)
        EXPECT_EQ(gMIDIEnv.chanmap[i], nullptr);
    for (int i = 0; i < gMIDIEnv.maxRoutes * 16; i++)
        EXPECT_EQ(gMIDIEnv.invChanmap[i], nullptr);
    for (int i = 0; i < gMIDIEnv.maxRoutes; i++)
        EXPECT_EQ(gMIDIEnv.routemap[i], nullptr);
    for (int i = 0; i < gMIDIEnv.maxConnections; i++)
        EXPECT_EQ(gMIDIEnv.invRoutemap[i], nullptr);
    EXPECT_EQ(FreeCells(), gMIDIEnv.maxCells);
}

TEST_F(Mapping, StandardMapsNeedSixteenLogicalChannelsAndLeaveNothingOnFailure)
{
    Open(8, 2, 2, 64);
    // A mapping made beforehand, to show that a failure does not bring the old maps back: they end
    // up empty too.
    ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
    testing::internal::CaptureStderr();
    // The add reports a range error as ruxoIllegalValue, but the standard maps turn a failed add
    // into plain ruxoErr. Logical channel 8 is the first that does not exist here, and the single
    // message shows that the work stops there.
    EXPECT_EQ(ruxoStandardMaps(), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: ruxoAddChanmapMapping: Logical channel 8 out of range.\n");
    ExpectAllMapsEmpty();
}

TEST_F(Mapping, StandardMapsNeedThirtyFourCells)
{
    // One cell short of the 34 needed: 16 pairs fit into 32 cells, and the last pair finds a cell
    // for its forward half only.
    Open(16, 1, 1, 33);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoStandardMaps(), ruxoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MAdd: no more free cells\n");
    ExpectAllMapsEmpty();
    Open(16, 1, 1, 34);
    EXPECT_EQ(ruxoStandardMaps(), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.freeCells, nullptr);
}

bool InsidePool(const ruxoMapCell *cell)
{
    return cell >= gMIDIEnv.cellPool && cell < gMIDIEnv.cellPool + gMIDIEnv.maxCells;
}

// Counts the cells of lists[0..count-1], each of which must lie in the pool.
int CellsInsidePool(ruxoMapCell **lists, int count)
{
    int total = 0;
    for (int i = 0; i < count; i++)
        for (ruxoMapCell *cell = lists[i]; cell != nullptr; cell = cell->next, total++)
            EXPECT_TRUE(InsidePool(cell));
    return total;
}

// Allocates nothing itself, so that it can run inside the counted stretch.
void ExpectEveryListInsidePool()
{
    // The free list is passed as an array of one list, so that its cells are checked and counted
    // like those of the maps.
    int total = CellsInsidePool(gMIDIEnv.chanmap, gMIDIEnv.maxLChannels) +
                CellsInsidePool(gMIDIEnv.invChanmap, gMIDIEnv.maxRoutes * 16) +
                CellsInsidePool(gMIDIEnv.routemap, gMIDIEnv.maxRoutes) +
                CellsInsidePool(gMIDIEnv.invRoutemap, gMIDIEnv.maxConnections) +
                CellsInsidePool(&gMIDIEnv.freeCells, 1);
    // A cell lost from every list makes the sum too small, and a cell standing in two lists makes
    // it too large.
    EXPECT_EQ(total, gMIDIEnv.maxCells);
}

// Adding and removing any number of mappings only moves cells of the pool.
TEST_F(Mapping, NothingAllocatesAfterInit)
{
    // Read after SetUp has already opened an environment, so that only the allocations of the next
    // envInit count.
    long before = gAllocations;
    ASSERT_EQ(envInit(16, 8, 8, 200), ruxoNoErr);
    EXPECT_EQ(gAllocations - before, 8);   // the seven blocks and the port table

    before = gAllocations;
    // From the second round on the standard maps of the round before are still in place. A round
    // then holds at most 34 + 32 + 16 = 82 cells, well within the 200, and some adds repeat a
    // standard mapping, as in round 16, where logical channel 0 goes to route 0, channel 0 again.
    for (int round = 0; round < 50; round++) {
        for (unsigned short l = 0; l < 16; l++)
            ASSERT_EQ(ruxoAddChanmapMapping(l, (l + round) % 8, (l * 3 + round) % 16), ruxoNoErr);
        for (unsigned short r = 0; r < 8; r++)
            ASSERT_EQ(ruxoAddRoutemapMapping(r, (r + round) % 8), ruxoNoErr);
        ExpectEveryListInsidePool();
        // Removes every other channel mapping, so cells return to the pool while their neighbours
        // stay in use.
        for (unsigned short l = 0; l < 16; l += 2)
            ASSERT_EQ(ruxoClearChanmapMapping(l, (l + round) % 8, (l * 3 + round) % 16),
                      ruxoNoErr);
        // Every fifth round empties the maps through the API first; in the others the standard
        // maps have to clear the leftovers themselves.
        if (round % 5 == 4) {
            ruxoClearChanmap();
            ruxoClearRoutemap();
        }
        ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
        ExpectEveryListInsidePool();
    }
    // Counts the test's own checks as well, so anything added to the loop must not allocate
    // either.
    EXPECT_EQ(gAllocations - before, 0);
}

} // namespace
