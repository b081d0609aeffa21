// Mapping cells, list primitives, allocation and release of the environment,
// and the interface lookup.
#include "driver.h"
#include "environment.h"
#include "setup_faults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Base fixture for all tests of gMIDIEnv. The environment is global, so it is cleared before and
// after each test; a test then starts from zero and passes on neither cells nor tables.
class Environment : public testing::Test {
protected:
    void SetUp() override
    {
        // Armed faults are global as well and stay armed until disarmed, so one left over would
        // make the next envInit fail.
        DisarmSetupFaults();
        envClear();
    }
    void TearDown() override
    {
        DisarmSetupFaults();
        envClear();
    }
};

// Collects the cells in list order; a null list gives an empty vector. The pointers are borrowed
// from the list, and the walk ends only if the chain ends in null, so a cycle would hang the test.
std::vector<ruxoMapCell *> Cells(ruxoMapCell *list)
{
    std::vector<ruxoMapCell *> cells;
    for (; list != nullptr; list = list->next)
        cells.push_back(list);
    return cells;
}

TEST_F(Environment, InitLinksThePoolInArrayOrderAndClearsTheMaps)
{
    // The arguments are, in order, logical channels, routes, connections and cells, as the checks
    // on the max fields show.
    ASSERT_EQ(envInit(16, 1, 1, 34), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.inited, 1);
    EXPECT_EQ(gMIDIEnv.maxLChannels, 16);
    EXPECT_EQ(gMIDIEnv.maxRoutes, 1);
    EXPECT_EQ(gMIDIEnv.maxConnections, 1);
    EXPECT_EQ(gMIDIEnv.maxCells, 34);
    std::vector<ruxoMapCell *> free = Cells(gMIDIEnv.freeCells);
    ASSERT_EQ(free.size(), 34u);
    for (int i = 0; i < 34; i++) {
        // The free list starts out in the order of the array, which later tests use to predict
        // which cell is handed out next.
        EXPECT_EQ(free[i], &gMIDIEnv.cellPool[i]);
        EXPECT_EQ(free[i]->index, 0);
        EXPECT_EQ(free[i]->channel, 0);
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(gMIDIEnv.chanmap[i], nullptr);
        EXPECT_EQ(gMIDIEnv.invChanmap[i], nullptr);
    }
    EXPECT_EQ(gMIDIEnv.routemap[0], nullptr);
    EXPECT_EQ(gMIDIEnv.invRoutemap[0], nullptr);
    EXPECT_EQ(gMIDIEnv.inputConnections[0], nullptr);
    EXPECT_EQ(gMIDIEnv.outputConnections[0], nullptr);
}

// C allows a request for zero bytes to return null, so a null block of size zero must not be taken
// for a lack of memory. The environment counts as initialised but has no cell to give.
TEST_F(Environment, ZeroCapacitiesAreNoAllocationFailure)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(envInit(0, 0, 0, 0), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gMIDIEnv.inited, 1);
    EXPECT_EQ(gMIDIEnv.freeCells, nullptr);
    ruxoMapping key = {1, 0};
    ruxoMapCell *list = nullptr;
    testing::internal::CaptureStderr();
    // The pool is empty from the start, so the very first add fails.
    EXPECT_EQ(MAdd(&key, &list, kRoutemapKey), ruxoOutOfMemory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MAdd: no more free cells\n");
}

TEST_F(Environment, MaxCellsKeepsItsLow16Bits)
{
    // 65539 is 0x10003, whose low 16 bits are 3. The field shows 3 although the pool really holds
    // all 65539 cells, so maxCells can't be used to measure the pool.
    ASSERT_EQ(envInit(1, 1, 1, 65536 + 3), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.maxCells, 3);
    EXPECT_EQ(Cells(gMIDIEnv.freeCells).size(), 65539u);
}

// Every one of the seven blocks, and the driver's port table sized with
// them, can fail; each failure gives the same total (the seven blocks').
TEST_F(Environment, FailedAllocationReportsThePlatformTotalAndLeavesNothing)
{
    const size_t pointer = sizeof(void *), cell = sizeof(ruxoMapCell);
    // Built from the sizes passed to envInit(4, 2, 3, 10) below. With 8-byte pointers and 16-byte
    // cells: 41 pointers are 328 bytes, 10 cells are 160, the last 6 pointers are 48, together
    // 536. The port table is not part of the sum.
    const int total = int(pointer * (4 + 2 * 16 + 2 + 3) + cell * 10 + pointer * 3 * 2);
    const std::string expected =
        "Error: envInit: not enough memory to allocate " + std::to_string(total) + " bytes\n";
    // The fixed number holds only for these sizes; elsewhere just the formula is checked.
    if (pointer == 8 && cell == 16) {
        EXPECT_EQ(total, 536);
    }
    for (int block = kChannelMapBlock; block <= kPortTableBlock; block++) {
        SCOPED_TRACE(block);
        // Starts each round with a working environment of other sizes and an interface table, so
        // that the failing call must also get rid of what was there before.
        ASSERT_EQ(envInit(16, 4, 4, 20), ruxoNoErr);
        gMIDIEnv.interfaces = envNewInterfaces(2);
        gMIDIEnv.interfaceList = envNewInterfaceList(2);
        gMIDIEnv.nrOfInterfaces = 2;
        // Armed after the first envInit, which has to succeed.
        FailSetupAt(SetupPoint(block));
        testing::internal::CaptureStderr();
        // Whichever block fails, the message gives the full total, not the size of that block.
        EXPECT_EQ(envInit(4, 2, 3, 10), ruxoOutOfMemory);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_EQ(gMIDIEnv.inited, 0);
        EXPECT_EQ(gMIDIEnv.cellPool, nullptr);
        EXPECT_EQ(gMIDIEnv.chanmap, nullptr);
        EXPECT_EQ(gMIDIEnv.interfaces, nullptr);
        EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 0);
        // The driver's port table goes together with the environment, so no count may survive a
        // failed init.
        EXPECT_EQ(driverPortCount(), 0);
        // The fault stays armed until disarmed.
        testing::internal::CaptureStderr();
        // This time the failure starts from an empty environment, so clearing up must also work
        // when there is nothing to release.
        EXPECT_EQ(envInit(4, 2, 3, 10), ruxoOutOfMemory);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        // Without this the envInit at the start of the next round would fail, as would the final
        // one after the loop.
        DisarmSetupFaults();
    }
    EXPECT_EQ(envInit(4, 2, 3, 10), ruxoNoErr);
}

// When an environment is already initialised, a new init throws everything away, including the
// interface table and queueSize. Compare the next test, where the table was set before the first
// init and is kept.
TEST_F(Environment, SecondInitDiscardsTheWholeEnvironment)
{
    ASSERT_EQ(envInit(16, 2, 2, 10), ruxoNoErr);
    ruxoMapping key = {1, 0};
    ASSERT_EQ(MAdd(&key, &gMIDIEnv.routemap[1], kRoutemapKey), ruxoNoErr);
    gMIDIEnv.interfaces = envNewInterfaces(1);
    gMIDIEnv.interfaceList = envNewInterfaceList(1);
    gMIDIEnv.nrOfInterfaces = 1;
    gMIDIEnv.queueSize = 100;
    // Routes grow from 2 to 3, so routemap[1] is a valid index in both environments and can be
    // checked for a leftover list.
    ASSERT_EQ(envInit(8, 3, 1, 4), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.routemap[1], nullptr);
    EXPECT_EQ(gMIDIEnv.interfaces, nullptr);
    EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 0);
    EXPECT_EQ(gMIDIEnv.queueSize, 0);
    EXPECT_EQ(gMIDIEnv.maxLChannels, 8);
    EXPECT_EQ(Cells(gMIDIEnv.freeCells).size(), 4u);
}

TEST_F(Environment, InitKeepsAnInterfaceTableReadBeforeIt)
{
    gMIDIEnv.interfaces = envNewInterfaces(1);
    gMIDIEnv.interfaceList = envNewInterfaceList(1);
    gMIDIEnv.nrOfInterfaces = 1;
    // The pointer is compared after the init, so a copied or newly allocated table would not pass.
    interface *table = gMIDIEnv.interfaces;
    ASSERT_EQ(envInit(1, 1, 1, 2), ruxoNoErr);
    EXPECT_EQ(gMIDIEnv.interfaces, table);
    EXPECT_EQ(gMIDIEnv.nrOfInterfaces, 1);
}

TEST_F(Environment, ClearOnANeverInitialisedEnvironmentLeavesEverythingZero)
{
    // The fixture has already cleared once, so this is a second clear in a row and must find
    // nothing left to release twice.
    envClear();
    MIDIEnv zero = {};
    EXPECT_EQ(std::memcmp(&gMIDIEnv, &zero, sizeof zero), 0);
}

TEST_F(Environment, ClearReleasesEverythingAndZeroesEveryField)
{
    // Fills the maps, the pool, the interface table and queueSize first. The comparison covers the
    // whole structure, so a field added later is checked without changing the test.
    ASSERT_EQ(envInit(16, 2, 2, 10), ruxoNoErr);
    gMIDIEnv.interfaces = envNewInterfaces(3);
    gMIDIEnv.interfaceList = envNewInterfaceList(3);
    gMIDIEnv.nrOfInterfaces = 3;
    gMIDIEnv.queueSize = 7;
    envClear();
    MIDIEnv zero = {};
    EXPECT_EQ(std::memcmp(&gMIDIEnv, &zero, sizeof zero), 0);
}

// ---------------------------------------------------------------------------
// Lists

class Lists : public Environment {
protected:
    void SetUp() override
    {
        // The base class clears the environment and must therefore run first; after envInit it
        // would take away the pool just made.
        Environment::SetUp();
        // The tests below count on exactly 8 cells, both when they exhaust the pool and when they
        // check that none was lost.
        ASSERT_EQ(envInit(4, 4, 4, 8), ruxoNoErr);
    }
    // A list head outside the environment's maps. Its cells still belong to the pool, so nothing
    // has to be freed here; envClear in TearDown releases them with the pool.
    ruxoMapCell *list = nullptr;
};

TEST_F(Lists, AddPutsTheNewestFirstAndFindOnReturnsTheLinkBeforeIt)
{
    ruxoMapping a = {1, 0}, b = {2, 0};
    ASSERT_EQ(MAdd(&a, &list, kRoutemapKey), ruxoNoErr);
    ASSERT_EQ(MAdd(&b, &list, kRoutemapKey), ruxoNoErr);
    ASSERT_EQ(Cells(list).size(), 2u);
    EXPECT_EQ(list->index, 2);
    EXPECT_EQ(list->next->index, 1);
    // MFindOn gives the address of the pointer that leads to the cell. For the first cell that is
    // the head itself, for a later one the next field of its predecessor, so a caller can unlink
    // without walking again.
    EXPECT_EQ(MFindOn(&a, &list, kRoutemapKey), &list->next);
    EXPECT_EQ(MFindOn(&b, &list, kRoutemapKey), &list);
    EXPECT_EQ(MFindIn(&a, list, kRoutemapKey), list->next);
    ruxoMapping missing = {3, 0};
    EXPECT_EQ(MFindIn(&missing, list, kRoutemapKey), nullptr);
    EXPECT_EQ(MFindOn(&missing, &list, kRoutemapKey), nullptr);
    // A null handle or an empty list is simply "not found" for the two find functions.
    EXPECT_EQ(MFindOn(&a, nullptr, kRoutemapKey), nullptr);
    EXPECT_EQ(MFindIn(&a, nullptr, kRoutemapKey), nullptr);
}

TEST_F(Lists, AddTakesCellsFromTheFrontOfThePool)
{
    // Only kChanmapKey stores the channel: the same key {3, 9} gives channel 9 here and channel 0
    // under kInvChanmapKey below.
    ruxoMapping key = {3, 9};
    ASSERT_EQ(MAdd(&key, &list, kChanmapKey), ruxoNoErr);
    EXPECT_EQ(list, &gMIDIEnv.cellPool[0]);
    EXPECT_EQ(list->channel, 9);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(gMIDIEnv.freeCells, &gMIDIEnv.cellPool[1]);
    // Other kinds store the index only.
    ruxoMapCell *other = nullptr;
    ASSERT_EQ(MAdd(&key, &other, kInvChanmapKey), ruxoNoErr);
    EXPECT_EQ(other->index, 3);
    EXPECT_EQ(other->channel, 0);
}

TEST_F(Lists, AddOfAPresentKeyChangesNothingEvenWithAnEmptyPool)
{
    ruxoMapping key = {1, 0};
    ASSERT_EQ(MAdd(&key, &list, kRoutemapKey), ruxoNoErr);
    ruxoMapCell *spare = nullptr;
    // One cell is in list and seven go to spare, which uses up all 8. The fill with index 1 is no
    // duplicate, since only the given list is searched.
    for (unsigned short i = 0; i < 7; i++) {
        ruxoMapping fill = {i, 0};
        ASSERT_EQ(MAdd(&fill, &spare, kRoutemapKey), ruxoNoErr);
    }
    ASSERT_EQ(gMIDIEnv.freeCells, nullptr);
    testing::internal::CaptureStderr();
    // Works only because the list is searched before a cell is taken; the other order would answer
    // ruxoOutOfMemory for a key that is already there.
    EXPECT_EQ(MAdd(&key, &list, kRoutemapKey), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Cells(list).size(), 1u);
}

TEST_F(Lists, KeyKindsDecideWhatMatches)
{
    // The keys share the index and differ in the channel. Under kChanmapKey both parts count, so
    // two cells result; under kInvChanmapKey the second key is a duplicate of the first and adds
    // nothing.
    ruxoMapping ch5 = {1, 5}, ch6 = {1, 6};
    ASSERT_EQ(MAdd(&ch5, &list, kChanmapKey), ruxoNoErr);
    ASSERT_EQ(MAdd(&ch6, &list, kChanmapKey), ruxoNoErr);
    EXPECT_EQ(Cells(list).size(), 2u);
    ruxoMapCell *inverse = nullptr;
    ASSERT_EQ(MAdd(&ch5, &inverse, kInvChanmapKey), ruxoNoErr);
    ASSERT_EQ(MAdd(&ch6, &inverse, kInvChanmapKey), ruxoNoErr);
    EXPECT_EQ(Cells(inverse).size(), 1u);
}

TEST_F(Lists, UnknownKeyKinds)
{
    ruxoMapping key = {1, 0};
    testing::internal::CaptureStderr();
    // Two messages come from one call, since MAdd first searches the list through MFindIn, which
    // finds no match and complains, and then rejects the key itself.
    EXPECT_EQ(MAdd(&key, &list, 4), ruxoUndefinedKey);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: MFindIn: unrecognized key 4\nError: MAdd: unrecognized key 4\n");
    EXPECT_EQ(list, nullptr);
    // All 8 cells are still free, so the rejected add has not cost the pool a cell.
    EXPECT_EQ(Cells(gMIDIEnv.freeCells).size(), 8u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(MFindIn(&key, list, -1), nullptr);
    EXPECT_EQ(MFindOn(&key, &list, 7), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: MFindIn: unrecognized key -1\nError: MFindOn: unrecognized key 7\n");

    ruxoMapCell *spare = nullptr;
    for (unsigned short i = 0; i < 8; i++) {
        ruxoMapping fill = {i, 0};
        ASSERT_EQ(MAdd(&fill, &spare, kRoutemapKey), ruxoNoErr);
    }
    testing::internal::CaptureStderr();
    // With an empty pool the shortage is reported before the key kind is judged, hence
    // ruxoOutOfMemory and not ruxoUndefinedKey.
    EXPECT_EQ(MAdd(&key, &list, 4), ruxoOutOfMemory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: MFindIn: unrecognized key 4\nError: MAdd: no more free cells\n");
}

TEST_F(Lists, NullHandlesWarnAndChangeNothing)
{
    ruxoMapping key = {1, 0};
    // A cell on the stack, not from the pool, used to see that a refused MPush doesn't touch the
    // cell it was given.
    ruxoMapCell cell = {5, 5, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(MAdd(&key, nullptr, kRoutemapKey), ruxoNullHandle);
    EXPECT_EQ(MRemove(nullptr), ruxoNullHandle);
    EXPECT_EQ(MRemoveAll(nullptr), ruxoNullHandle);
    EXPECT_EQ(MPush(&cell, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: MAdd: ignoring NULL list handle\n"
              "Warning: MRemove: ignoring NULL list handle\n"
              "Warning: MRemoveAll: ignoring NULL list handle\n"
              "Warning: MPush: ignoring NULL handle.\n");
    EXPECT_EQ(cell.next, nullptr);
    EXPECT_EQ(Cells(gMIDIEnv.freeCells).size(), 8u);
}

TEST_F(Lists, RemoveReturnsTheCellClearedToTheFrontOfThePool)
{
    ruxoMapping a = {1, 7}, b = {2, 8};
    ASSERT_EQ(MAdd(&a, &list, kChanmapKey), ruxoNoErr);
    ASSERT_EQ(MAdd(&b, &list, kChanmapKey), ruxoNoErr);
    // A was added first and so stands second. The pointer is noted now because the cell can't be
    // reached through list once it is removed.
    ruxoMapCell *cellA = list->next;
    // The usual pairing: MFindOn supplies the link and MRemove bends it past the cell.
    EXPECT_EQ(MRemove(MFindOn(&a, &list, kChanmapKey)), ruxoNoErr);
    EXPECT_EQ(Cells(list).size(), 1u);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(gMIDIEnv.freeCells, cellA);
    EXPECT_EQ(cellA->index, 0);
    EXPECT_EQ(cellA->channel, 0);
    EXPECT_EQ(Cells(gMIDIEnv.freeCells).size(), 7u);
    ruxoMapping c = {3, 0};
    ASSERT_EQ(MAdd(&c, &list, kChanmapKey), ruxoNoErr);
    // The pool works last in, first out, so the cell just returned is the next one handed out.
    EXPECT_EQ(list, cellA);
}

TEST_F(Lists, RemoveAllPutsTheChainInItsOrderBeforeThePool)
{
    testing::internal::CaptureStderr();
    // An empty list is valid and silent, while a null handle draws a warning.
    EXPECT_EQ(MRemoveAll(&list), ruxoNoErr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Adding 1, 2, 3 at the front gives the chain 3, 2, 1, and this order must be found again in
    // the pool.
    for (unsigned short i = 1; i <= 3; i++) {
        ruxoMapping key = {i, i};
        ASSERT_EQ(MAdd(&key, &list, kChanmapKey), ruxoNoErr);
    }
    // Chain and pool front are recorded before the removal, which sets list to null and moves the
    // front of the pool.
    std::vector<ruxoMapCell *> chain = Cells(list);
    ruxoMapCell *oldFree = gMIDIEnv.freeCells;
    EXPECT_EQ(MRemoveAll(&list), ruxoNoErr);
    EXPECT_EQ(list, nullptr);
    std::vector<ruxoMapCell *> free = Cells(gMIDIEnv.freeCells);
    ASSERT_EQ(free.size(), 8u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(free[i], chain[i]);
        EXPECT_EQ(free[i]->index, 0);
        EXPECT_EQ(free[i]->channel, 0);
    }
    // The 3 returned cells are followed by the 5 that were still free, so the end of the chain has
    // been joined to the old front.
    EXPECT_EQ(free[3], oldFree);
}

TEST_F(Lists, PushPutsTheCellFirst)
{
    // Hand-made cells suffice, as MPush just links the cell it gets and takes nothing from the
    // pool.
    ruxoMapCell a = {1, 0, nullptr}, b = {2, 0, nullptr};
    EXPECT_EQ(MPush(&a, &list), &list);
    EXPECT_EQ(MPush(&b, &list), &list);
    EXPECT_EQ(list, &b);
    EXPECT_EQ(b.next, &a);
}

// ---------------------------------------------------------------------------
// Interface lookup

class Interfaces : public Environment {
protected:
    // Builds an interface table from name and direction pairs, with interfaceList pointing at the
    // records in the same order. Call it once per test: it overwrites the table pointers without
    // releasing an earlier table, and envClear frees only the current one.
    void Table(std::vector<std::pair<const char *, int>> records)
    {
        int n = int(records.size());
        gMIDIEnv.interfaces = envNewInterfaces(n);
        gMIDIEnv.interfaceList = envNewInterfaceList(n);
        gMIDIEnv.nrOfInterfaces = short(n);
        for (int i = 0; i < n; i++) {
            // Copies without a length check, so names in the tests must fit the record's name
            // field.
            std::strcpy(gMIDIEnv.interfaces[i].name, records[i].first);
            gMIDIEnv.interfaces[i].direction = records[i].second;
            gMIDIEnv.interfaceList[i] = &gMIDIEnv.interfaces[i];
        }
    }
};

TEST_F(Interfaces, EmptyTableFindsNothing)
{
    EXPECT_EQ(envFindNamedInterface("X", -2), nullptr);
}

TEST_F(Interfaces, DirectionMustShareABit)
{
    Table({{"A", 3}, {"X", 2}});
    interface *x = &gMIDIEnv.interfaces[1];
    // X has direction 2, and 2 & 1 is 0, so the name alone is not enough. For the calls below, 2 &
    // -2, 2 & 2 and 2 & 3 all give 2.
    EXPECT_EQ(envFindNamedInterface("X", 1), nullptr);
    EXPECT_EQ(envFindNamedInterface("X", -2), x);
    EXPECT_EQ(envFindNamedInterface("X", 2), x);
    EXPECT_EQ(envFindNamedInterface("X", 3), x);
    EXPECT_EQ(envFindNamedInterface("A", 1), &gMIDIEnv.interfaces[0]);
}

TEST_F(Interfaces, NamesCompareExactlyAndTheWalkGoesOnPastAWrongDirection)
{
    Table({{"X", 2}, {"x", 1}, {"X", 1}, {"X", 3}});
    // Record 0 has the right name but only direction 2, record 1 differs in case, so record 2 is
    // the answer. Record 3 would fit as well, but the first fit wins.
    EXPECT_EQ(envFindNamedInterface("X", 1), &gMIDIEnv.interfaces[2]);
    EXPECT_EQ(envFindNamedInterface("X", 2), &gMIDIEnv.interfaces[0]);
    // Neither a trailing space nor an empty name is treated as a match.
    EXPECT_EQ(envFindNamedInterface("X ", -2), nullptr);
    EXPECT_EQ(envFindNamedInterface("", -2), nullptr);
}

} // namespace
