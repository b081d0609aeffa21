// The environment record, mapping cells, list primitives, the interface
// table's arrays and the map changes behind the mapping API. The front end (src/ruxo_maps.cpp)
// checks that the environment exists before it calls them.
#include "environment.h"
#include "logging.h"
#include "setup_steps.h"

#include <cstring>

extern "C" {
// Keeps the shared environment record and edits its maps by moving cells between the free pool,
// gMIDIEnv.freeCells, and the map lists, so no edit allocates memory. Each mapping is stored
// twice, in a forward and an inverse list, which lets it be looked up from either end. The add and
// clear functions check their numbers first, because these index the list arrays directly, then
// change both halves through the list primitives. The interface functions allocate, release and
// search the interface table by way of the setup and lookup helpers.
MIDIEnv gMIDIEnv = {};
}

// ---------------------------------------------------------------------------
// Cells and lists

static bool KeyKindKnown(int keyKind) { return keyKind >= kInvChanmapKey && keyKind <= kInvRoutemapKey; }

// Chanmap cells are told apart by route and channel, all others by index.
static bool CellMatches(const ruxoMapCell *cell, const ruxoMapping *key, int keyKind)
{
    return cell->index == key->index && (keyKind != kChanmapKey || cell->channel == key->channel);
}

// Leaves next alone, since MRemoveAll clears cells while it is still walking the chain through
// them.
static void ClearCell(ruxoMapCell *cell)
{
    cell->index = 0;
    cell->channel = 0;
}

// Null means either that no cell matches or that the key kind is unknown; only the second prints
// an error.
ruxoMapCell *MFindIn(const ruxoMapping *key, ruxoMapCell *list, int keyKind)
{
    if (!KeyKindKnown(keyKind)) {
        Error("MFindIn: unrecognized key %d\n", keyKind);
        return nullptr;
    }
    for (ruxoMapCell *cell = list; cell != nullptr; cell = cell->next)
        if (CellMatches(cell, key, keyKind))
            return cell;
    return nullptr;
}

// Returns the pointer that leads to the matching cell, which is the list head or the next field of
// the cell before it. MRemove can therefore unlink the cell without a second search. The result
// holds only until the list changes.
ruxoMapCell **MFindOn(const ruxoMapping *key, ruxoMapCell **link, int keyKind)
{
    if (!KeyKindKnown(keyKind)) {
        Error("MFindOn: unrecognized key %d\n", keyKind);
        return nullptr;
    }
    if (link == nullptr)
        return nullptr;
    for (; *link != nullptr; link = &(*link)->next)
        if (CellMatches(*link, key, keyKind))
            return link;
    return nullptr;
}

// The cell must already be off its old list, because its next pointer is overwritten. With a null
// list the cell is left untouched and belongs to no list.
ruxoMapCell **MPush(ruxoMapCell *cell, ruxoMapCell **list)
{
    if (list == nullptr) {
        Warn("MPush: ignoring NULL handle.\n");
        return list;
    }
    cell->next = *list;
    *list = cell;
    return list;
}

int MAdd(const ruxoMapping *key, ruxoMapCell **list, const int keyKind)
{
    static const char *self = "MAdd";
    if (list == nullptr) {
        Warn("%s: ignoring NULL list handle\n", self);
        return ruxoNullHandle;
    }
    // A mapping already present counts as success and takes no cell, so repeating an add works
    // even when the pool is empty.
    if (MFindIn(key, *list, keyKind) != nullptr)
        return ruxoNoErr;
    if (gMIDIEnv.freeCells == nullptr) {
        Error("%s: no more free cells\n", self);
        return ruxoOutOfMemory;
    }
    // An unknown kind gets this far because MFindIn returns null for it. With an empty pool the
    // caller sees ruxoOutOfMemory instead.
    if (!KeyKindKnown(keyKind)) {
        Error("%s: unrecognized key %d\n", self, keyKind);
        return ruxoUndefinedKey;
    }
    ruxoMapCell *cell = gMIDIEnv.freeCells;
    gMIDIEnv.freeCells = cell->next;
    cell->next = nullptr;
    cell->index = key->index;
    // For the other kinds the channel stays as ClearCell left it, 0 in a recycled cell.
    if (keyKind == kChanmapKey)
        cell->channel = key->channel;
    MPush(cell, list);
    return ruxoNoErr;
}

// The link must lead to a cell, as a non-null result of MFindOn does; only the link itself is
// tested for null.
int MRemove(ruxoMapCell **link)
{
    if (link == nullptr) {
        Warn("MRemove: ignoring NULL list handle\n");
        return ruxoNullHandle;
    }
    // The successor has to be stored in the link before next is reset, or the rest of the list
    // would be lost.
    ruxoMapCell *cell = *link;
    *link = cell->next;
    cell->next = nullptr;
    ClearCell(cell);
    MPush(cell, &gMIDIEnv.freeCells);
    return ruxoNoErr;
}

int MRemoveAll(ruxoMapCell **list)
{
    if (list == nullptr) {
        Warn("MRemoveAll: ignoring NULL list handle\n");
        return ruxoNullHandle;
    }
    ruxoMapCell *first = *list;
    if (first == nullptr)
        return ruxoNoErr;
    *list = nullptr;
    // Walks to the last cell, clearing on the way, then splices the whole chain in front of the
    // pool. A list A, B and a pool C give the pool A, B, C.
    ruxoMapCell *last = first;
    for (;;) {
        ClearCell(last);
        if (last->next == nullptr)
            break;
        last = last->next;
    }
    last->next = gMIDIEnv.freeCells;
    gMIDIEnv.freeCells = first;
    return ruxoNoErr;
}

// ---------------------------------------------------------------------------
// Allocation

interface *envNewInterfaces(int n)
{
    // A negative count is treated as 0.
    return setupAllocateBlock<interface>(kInterfaceRecordsBlock, n < 0 ? 0 : n);
}
interface **envNewInterfaceList(int n)
{
    return setupAllocateBlock<interface *>(kInterfaceListBlock, n < 0 ? 0 : n);
}
void envDeleteInterfaces(interface *records) { setupRelease(records); }
void envDeleteInterfaceList(interface **list) { setupRelease(list); }

// A record found in the table lasts only until InstallTable replaces the table and releases the
// old records, so holders must look it up again by name, as UpdateExistingConnections does.
interface *envFindNamedInterface(const char *name, const int direction)
{
    return interfaceNamed(gMIDIEnv.interfaces, gMIDIEnv.nrOfInterfaces, name, direction);
}

// ---------------------------------------------------------------------------
// Map changes

int EnsureMIDIEnvLimits(const char *self, unsigned short lChan, unsigned short route,
                        unsigned short chan, unsigned short conn)
{
    // Only the first number out of range is reported. Zero passes every test, so callers pass 0
    // for numbers that do not apply to them. Channel 15 passes and 16 fails.
    const char *word = nullptr;
    unsigned short value = 0;
    if (lChan != 0 && lChan >= gMIDIEnv.maxLChannels)
        word = "Logical channel", value = lChan;
    else if (route != 0 && route >= gMIDIEnv.maxRoutes)
        word = "Route", value = route;
    else if (chan > 15)
        word = "Channel", value = chan;
    else if (conn != 0 && conn >= gMIDIEnv.maxConnections)
        word = "Connection", value = conn;
    if (word == nullptr)
        return 0;
    return Error("%s: %s %d out of range.\n", self, word, short(value));
}

static ruxoMapCell **InvChanmapList(unsigned short route, unsigned short chan)
{
    // Each route owns 16 consecutive lists, one per channel: route 2, channel 5 is list 37. A
    // channel above 15 would land in the next route's lists, so the limits must be checked first.
    return &gMIDIEnv.invChanmap[route * 16 + chan];
}

// Keeps the internal key error from reaching API callers; other codes, such as ruxoOutOfMemory,
// pass unchanged.
static int AddFailure(int code) { return code == ruxoUndefinedKey ? ruxoErr : code; }

// Adds both halves of one mapping, or neither: a failed inverse half takes
// the forward half back.
static int AddPair(const ruxoMapping &forwardKey, ruxoMapCell **forwardList, int forwardKind,
                   const ruxoMapping &inverseKey, ruxoMapCell **inverseList, int inverseKind)
{
    int r = MAdd(&forwardKey, forwardList, forwardKind);
    if (r != ruxoNoErr)
        return AddFailure(r);
    r = MAdd(&inverseKey, inverseList, inverseKind);
    if (r == ruxoNoErr)
        return ruxoNoErr;
    // A new mapping needs two cells. With one left, the forward half takes it, the inverse half
    // fails, and this puts the cell back in the pool.
    MRemove(MFindOn(&forwardKey, forwardList, forwardKind));
    return AddFailure(r);
}

int envAddChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan)
{
    static const char *self = "ruxoAddChanmapMapping";
    if (EnsureMIDIEnvLimits(self, lChan, route, chan, 0) != 0)
        return ruxoIllegalValue;
    // Logical channel 3 to route 2, channel 5 puts a cell {2, 5} in chanmap[3] and a cell {3, 0}
    // in invChanmap[37].
    return AddPair({route, chan}, &gMIDIEnv.chanmap[lChan], kChanmapKey,
                   {lChan, 0}, InvChanmapList(route, chan), kInvChanmapKey);
}

int envAddRoutemapMapping(unsigned short route, unsigned short conn)
{
    static const char *self = "ruxoAddRoutemapMapping";
    if (EnsureMIDIEnvLimits(self, 0, route, 0, conn) != 0)
        return ruxoIllegalValue;
    return AddPair({conn, 0}, &gMIDIEnv.routemap[route], kRoutemapKey,
                   {route, 0}, &gMIDIEnv.invRoutemap[conn], kInvRoutemapKey);
}

// Outcome of RemovePair.
enum { kPairRemoved, kForwardMissing, kInverseMissing };

// Removes both halves of one mapping. A missing forward half leaves
// everything as it was; a missing inverse half is found only after the
// forward half has gone.
static int RemovePair(const ruxoMapping &forwardKey, ruxoMapCell **forwardList, int forwardKind,
                      const ruxoMapping &inverseKey, ruxoMapCell **inverseList, int inverseKind)
{
    ruxoMapCell **link = MFindOn(&forwardKey, forwardList, forwardKind);
    if (link == nullptr)
        return kForwardMissing;
    // Unlinks the forward cell and returns it to the pool before the inverse list is searched.
    MRemove(link);
    link = MFindOn(&inverseKey, inverseList, inverseKind);
    if (link == nullptr)
        return kInverseMissing;
    MRemove(link);
    return kPairRemoved;
}

int envClearChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan)
{
    static const char *self = "ruxoClearChanmapMapping";
    if (EnsureMIDIEnvLimits(self, lChan, route, chan, 0) != 0)
        return ruxoIllegalValue;
    switch (RemovePair({route, chan}, &gMIDIEnv.chanmap[lChan], kChanmapKey, {lChan, 0},
                       InvChanmapList(route, chan), kInvChanmapKey)) {
    case kForwardMissing:
        Warn("%s: no such mapping: \n  logical channel %d -> (route %d, channel %d)\n", self,
             lChan, route, chan);
        return ruxoNullHandle;
    // The result is the same as for a missing forward half, so only the warning tells the two
    // cases apart.
    case kInverseMissing:
        Warn("%s: no such mapping: \n  (route %d, channel %d) -> logical channel %d\n", self,
             route, chan, lChan);
        return ruxoNullHandle;
    }
    return ruxoNoErr;
}

int envClearRoutemapMapping(unsigned short route, unsigned short conn)
{
    static const char *self = "ruxoClearRoutemapMapping";
    if (EnsureMIDIEnvLimits(self, 0, route, 0, conn) != 0)
        return ruxoIllegalValue;
    switch (RemovePair({conn, 0}, &gMIDIEnv.routemap[route], kRoutemapKey, {route, 0},
                       &gMIDIEnv.invRoutemap[conn], kInvRoutemapKey)) {
    case kForwardMissing:
        Warn("%s: no such mapping: \n  route %d -> connection %d\n", self, route, conn);
        return ruxoNullHandle;
    case kInverseMissing:
        Warn("%s: no such mapping: \n  connection %d -> route %d\n", self, conn, route);
        return ruxoNullHandle;
    }
    return ruxoNoErr;
}

// Returns the cells of every non-empty list of an array to the pool.
static void RemoveAllLists(ruxoMapCell **lists, int count)
{
    for (int i = 0; i < count; i++)
        if (lists[i] != nullptr)
            MRemoveAll(&lists[i]);
}

// Both directions are emptied together, so that no half of a mapping is left behind.
void envClearChanmap(void)
{
    RemoveAllLists(gMIDIEnv.chanmap, gMIDIEnv.maxLChannels);
    // The inverse map has 16 lists per route, so 4 routes mean 64 lists to visit.
    RemoveAllLists(gMIDIEnv.invChanmap, gMIDIEnv.maxRoutes * 16);
}

void envClearRoutemap(void)
{
    RemoveAllLists(gMIDIEnv.routemap, gMIDIEnv.maxRoutes);
    RemoveAllLists(gMIDIEnv.invRoutemap, gMIDIEnv.maxConnections);
}
