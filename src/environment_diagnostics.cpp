// Environment queries, consistency check and report.
#include "driver.h"
#include "environment.h"
#include "logging.h"
#include "schedule.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Problem counts of the last check, read by the report.
static short CMErrs = 0;      // Chanmap cells without InvChanmap partner
static short ICMErrs = 0;     // InvChanmap cells without Chanmap partner
static short RMErrs = 0;      // Routemap cells without InvRoutemap partner
static short IRMErrs = 0;     // InvRoutemap cells without Routemap partner
static short CM2RMErrs = 0;   // (route, channel) lists of InvChanmap whose route has no connection
static short IFErrs = 0;      // connection slots naming an interface not in the table
static short NOErrs = 0;      // connections in Routemap without an output interface

// Longest part of an interface name that one report line shows.
static const int PRINTED_NAME_LIMIT = 52;

// Zero takes the plural too, so a clean count reads "0 Errors".
static const char *Plural(int count) { return count == 1 ? "" : "s"; }

// Counts by walking the free list from its head, so the cost grows with the number of free cells.
// An empty list gives 0.
static int CountFreeCells(void)
{
    int count = 0;
    for (const ruxoMapCell *cell = gMIDIEnv.freeCells; cell; cell = cell->next)
        count++;
    return count;
}

// Derived on each call rather than kept as a counter: with a pool of 100 cells and 90 on the free
// list the result is 10. A cell taken off the free list counts as in use whether or not a map
// holds it.
static int CellsInUse(void) { return gMIDIEnv.maxCells - CountFreeCells(); }

// InvChanmap keeps 16 lists per route, one for each MIDI channel, at slot route * 16 + channel.
// Route 2 with channel 5 is slot 37, and 37 / 16 and 37 % 16 give the 2 and the 5 back.
static int RouteChannelCount(void) { return gMIDIEnv.maxRoutes * 16; }

// Cells of 'list' that have no partner in the inverse map, which 'partner'
// names for each cell.
template <typename PartnerOf>
static short CountMissingPartners(const ruxoMapCell *list, PartnerOf partner)
{
    // 'partner' is called once per cell and returns true when the opposite entry exists. An empty
    // list yields 0, so callers pass list heads without testing them.
    short missing = 0;
    for (const ruxoMapCell *cell = list; cell; cell = cell->next)
        if (!partner(*cell))
            missing++;
    return missing;
}

// Builds the key that the opposite map should hold and searches one list for it. Only the Chanmap
// lookup passes a real channel; the other three callers pass 0, because their entries are
// identified by a single number.
static bool InList(ruxoMapCell *list, unsigned short index, unsigned short channel, int keyKind)
{
    const ruxoMapping key = {index, channel};
    return MFindIn(&key, list, keyKind) != nullptr;
}

// Compares the two maps in both directions, since a cell missing on one side shows up only when
// walking the other. The counters are added to, not set, so envCheck must zero them first.
static void CheckChanmaps(const char *self)
{
    for (int lChan = 0; lChan < gMIDIEnv.maxLChannels; lChan++)
        CMErrs += CountMissingPartners(gMIDIEnv.chanmap[lChan], [&](const ruxoMapCell &cell) {
            // The cell's route and channel select the inverse list, which must contain the logical
            // channel being walked. If logical channel 7 maps to (2, 5), the list at slot 37 has
            // to hold 7. The cell's numbers are used directly as a subscript, so they must lie
            // within the environment's limits.
            return InList(gMIDIEnv.invChanmap[cell.index * 16 + cell.channel],
                          (unsigned short)lChan, 0, kInvChanmapKey);
        });
    // One warning carries the total; the individual cells are not named.
    if (CMErrs)
        Warn("%s: %d mappings in Chanmap not in InvChanmap\n", self, CMErrs);

    for (int slot = 0; slot < RouteChannelCount(); slot++)
        ICMErrs += CountMissingPartners(gMIDIEnv.invChanmap[slot], [&](const ruxoMapCell &cell) {
            // The reverse question: the slot is split back into its pair, which the logical
            // channel's own list must hold. A 7 found in slot 37 requires (2, 5) in the list of
            // logical channel 7.
            return InList(gMIDIEnv.chanmap[cell.index], (unsigned short)(slot / 16),
                          (unsigned short)(slot % 16), kChanmapKey);
        });
    if (ICMErrs)
        Warn("%s: %d mappings in InvChanmap not in Chanmap\n", self, ICMErrs);
}

// Same two-way comparison as CheckChanmaps, but both maps are indexed by one plain number, so no
// slot arithmetic is needed.
static void CheckRoutemaps(const char *self)
{
    for (int route = 0; route < gMIDIEnv.maxRoutes; route++)
        RMErrs += CountMissingPartners(gMIDIEnv.routemap[route], [&](const ruxoMapCell &cell) {
            // If route 4 maps to connection 1, the inverse list of connection 1 must hold 4.
            return InList(gMIDIEnv.invRoutemap[cell.index], (unsigned short)route, 0,
                          kInvRoutemapKey);
        });
    if (RMErrs)
        Warn("%s: %d mappings in Routemap not in InvRoutemap\n", self, RMErrs);

    for (int conn = 0; conn < gMIDIEnv.maxConnections; conn++)
        IRMErrs += CountMissingPartners(gMIDIEnv.invRoutemap[conn], [&](const ruxoMapCell &cell) {
            // Here the cell holds a route and the loop variable is the connection expected in that
            // route's list.
            return InList(gMIDIEnv.routemap[cell.index], (unsigned short)conn, 0, kRoutemapKey);
        });
    if (IRMErrs)
        Warn("%s: %d mappings in InvRoutemap not in Routemap\n", self, IRMErrs);
}

static void CheckRoutedChannels(const char *self)
{
    // Counting is per slot: a route with lists for two channels but an empty Routemap list adds 2.
    for (int slot = 0; slot < RouteChannelCount(); slot++)
        if (gMIDIEnv.invChanmap[slot] && !gMIDIEnv.routemap[slot / 16])
            CM2RMErrs++;
    if (CM2RMErrs)
        Warn("%s: %d routes translated by Chanmap not in Routemap\n", self, CM2RMErrs);
}

// Looks up each occupied slot by name in the current interface table. Empty slots are skipped, and
// a name held by two slots counts twice.
static short CountVanishedInterfaces(interface **connections)
{
    short vanished = 0;
    // A published side's record names our own port, which the table need
    // not list.
    for (int conn = 0; conn < gMIDIEnv.maxConnections; conn++)
        if (connections[conn] && !driverIsPublished(connections[conn]) &&
            !envFindNamedInterface(connections[conn]->name, -2))
            vanished++;
    return vanished;
}

static void CheckInterfaces(const char *self)
{
    // Assigned rather than added to, unlike the map counters. An interface connected for both
    // input and output counts once in each table.
    IFErrs = CountVanishedInterfaces(gMIDIEnv.inputConnections) +
             CountVanishedInterfaces(gMIDIEnv.outputConnections);
    if (IFErrs)
        Warn("%s: %d configured interface names not existent\n", self, IFErrs);
}

// A connection that routes map to but that has no output interface sends
// nothing of what is written to it.
static void CheckRoutedConnections(const char *self)
{
    // Counts connections, not mappings: a connection that three routes map to still adds 1.
    for (int conn = 0; conn < gMIDIEnv.maxConnections; conn++)
        if (gMIDIEnv.invRoutemap[conn] && !gMIDIEnv.outputConnections[conn])
            NOErrs++;
    if (NOErrs)
        Warn("%s: %d connections in Routemap without an output interface\n", self, NOErrs);
}

// Writes one complete line, newline included. With a null record or an undefined direction it logs
// an error and leaves the stream untouched, so a number the caller has already written stays
// without a line end.
void PrintInterface(const interface *record, int indentation, FILE *stream)
{
    static const char *self = "PrintInterface";
    if (!record) {
        Error("%s: NULL interface pointer!\n", self);
        return;
    }
    const char *arrow;
    // Each arrow string also carries the opening quote of the name; the closing one is written at
    // the very end. Resolving the arrow before any output keeps a bad direction from leaving half
    // a line.
    switch (record->direction) {
    case 1: arrow = "<-   \""; break;
    case 2: arrow = " ->  \""; break;
    case 3: arrow = "<->  \""; break;
    default:
        Error("%s: \"%s\": Undefined direction flag %d\n", self, record->name, record->direction);
        return;
    }
    std::fputs(arrow, stream);
    for (int i = 0; i < indentation; i++)
        std::fputc(' ', stream);
    // Bounded by the array size, so a name that fills the whole field without a terminator is not
    // read past its end.
    const int length = int(strnlen(record->name, sizeof record->name));
    const int shown = length < PRINTED_NAME_LIMIT ? length : PRINTED_NAME_LIMIT;
    for (int i = 0; i < shown; i++) {
        // Without the unsigned cast a byte above 127 could be negative and print as a long octal
        // number. As it is, byte 228 comes out as \344.
        const unsigned char c = (unsigned char)record->name[i];
        if (c >= 32 && c <= 126)
            std::fprintf(stream, "%c", c);
        else
            std::fprintf(stream, "\\%03o", c);
    }
    // The limit applies to bytes of the name, not to printed characters, as an escaped byte takes
    // four. A name of 60 bytes shows 52 and then "[..., 8 more chars]".
    if (length > shown)
        std::fprintf(stream, "[..., %d more chars]", length - shown);
    std::fputs("\"\n", stream);
}

// One map section: the header with its error count, then one line per
// non-empty list, 'printHead' writing the key and 'printCell' each cell.
template <typename PrintHead, typename PrintCell>
static void PrintMapSection(FILE *stream, const char *title, int errors, const char *legend,
                            ruxoMapCell *const *lists, int nrOfLists, PrintHead printHead,
                            PrintCell printCell)
{
    std::fprintf(stream, "\n%s", title);
    // The bracket appears only when the last check found errors in this map's direction.
    if (errors)
        std::fprintf(stream, " [%d Error%s]", errors, Plural(errors));
    std::fprintf(stream, ": %s\n", legend);
    for (int key = 0; key < nrOfLists; key++) {
        if (!lists[key])
            continue;
        // The key is the position in 'lists'; the callback decides how it reads, so a slot can be
        // shown as a route and channel pair.
        printHead(key);
        for (const ruxoMapCell *cell = lists[key]; cell; cell = cell->next)
            printCell(*cell);
        std::fputs("\n", stream);
    }
}

static void PrintConnections(FILE *stream, const char *title, interface **connections)
{
    std::fprintf(stream, "%s\n", title);
    // The number printed is the connection's own index, so unused connections leave gaps in the
    // numbering.
    for (int conn = 0; conn < gMIDIEnv.maxConnections; conn++) {
        if (!connections[conn])
            continue;
        std::fprintf(stream, "%3d:  ", conn);
        PrintInterface(connections[conn], 0, stream);
    }
}

// The published sides, each with the interface it is to be linked with;
// nothing when none is published.
static void PrintPublished(FILE *stream)
{
    // Delays the heading until the first record turns up, which is how the section stays absent
    // when there is none.
    bool any = false;
    for (int conn = 0; conn < gMIDIEnv.maxConnections; conn++) {
        // Input side first, then output, so a connection published both ways gives two
        // neighbouring entries with the same number.
        for (bool input : {true, false}) {
            const interface *record = driverPublishedConnections(input)[conn];
            if (!record)
                continue;
            if (!any)
                std::fprintf(stream, "Published Ports:\n");
            any = true;
            std::fprintf(stream, "%3d:  ", conn);
            PrintInterface(record, 0, stream);
            // driverPublishedLink reports through 'made' whether the link currently stands. A null
            // result means no partner to name, and the second line is dropped.
            bool made = false;
            if (const char *link = driverPublishedLink(record, &made))
                std::fprintf(stream, "      linked with \"%s\"%s\n", link,
                             made ? "" : " (when it returns)");
        }
    }
}

// Called for levels 1 and 2. Level 1 shows the forward maps only, so errors counted in an inverse
// map then appear in the summary but in no section header.
static void PrintMaps(FILE *stream, int level)
{
    auto printIndexCell = [stream](const ruxoMapCell &cell) {
        std::fprintf(stream, "%3d ", cell.index);
    };
    auto printNumberHead = [stream](int key) { std::fprintf(stream, "%3d -> ", key); };
    PrintMapSection(stream, "Channel Map", CMErrs, "logical channel -> {(route, channel)}+",
                    gMIDIEnv.chanmap, gMIDIEnv.maxLChannels, printNumberHead,
                    [stream](const ruxoMapCell &cell) {
                        std::fprintf(stream, "(%3d, %3d) ", cell.index, cell.channel);
                    });
    if (level == 2)
        PrintMapSection(stream, "Inverse Channel Map", ICMErrs,
                        "(route, channel) -> {logical channel}+", gMIDIEnv.invChanmap,
                        RouteChannelCount(),
                        [stream](int slot) {
                            std::fprintf(stream, "(%3d, %3d) -> ", slot / 16, slot % 16);
                        },
                        printIndexCell);
    PrintMapSection(stream, "Route Map", RMErrs, "route -> {connection}+", gMIDIEnv.routemap,
                    gMIDIEnv.maxRoutes, printNumberHead, printIndexCell);
    if (level == 2)
        PrintMapSection(stream, "Inverse Route Map", IRMErrs, "connection -> {route}+",
                        gMIDIEnv.invRoutemap, gMIDIEnv.maxConnections, printNumberHead,
                        printIndexCell);
}

// Answers a batch in place. Each request carries its own result, and the function itself returns
// ruxoNoErr even if some selectors were unknown, so callers must look at every result.
int envGetInfo(ruxoEnvInfo *requests, unsigned int count)
{
    static const char *self = "ruxoGetEnvironmentInfo";
    for (unsigned int i = 0; i < count; i++) {
        ruxoEnvInfo &request = requests[i];
        request.result = ruxoNoErr;
        switch (request.selector) {
        case ruxoInfoMaxLChannels: request.value = gMIDIEnv.maxLChannels; break;
        case ruxoInfoMaxRoutes: request.value = gMIDIEnv.maxRoutes; break;
        case ruxoInfoMaxConnections: request.value = gMIDIEnv.maxConnections; break;
        case ruxoInfoMaxCells: request.value = gMIDIEnv.maxCells; break;
        // Walks the free list for each such request, unlike the selectors that just read a field.
        case ruxoInfoCellsInUse: request.value = CellsInUse(); break;
        case ruxoInfoQueueSize: request.value = gMIDIEnv.queueSize; break;
        case ruxoInfoNrOfInterfaces: request.value = gMIDIEnv.nrOfInterfaces; break;
        case ruxoInfoInterfaceList:
            // Pointer answers travel as integers and refer to the live tables, not to copies.
            // Those of the environment become stale once envClear or a new envInit releases the
            // blocks.
            request.value = reinterpret_cast<intptr_t>(gMIDIEnv.interfaceList);
            break;
        case ruxoInfoInputConnections:
            request.value = reinterpret_cast<intptr_t>(gMIDIEnv.inputConnections);
            break;
        case ruxoInfoOutputConnections:
            request.value = reinterpret_cast<intptr_t>(gMIDIEnv.outputConnections);
            break;
        case ruxoInfoChanmap: request.value = reinterpret_cast<intptr_t>(gMIDIEnv.chanmap); break;
        case ruxoInfoInvChanmap:
            request.value = reinterpret_cast<intptr_t>(gMIDIEnv.invChanmap);
            break;
        case ruxoInfoRoutemap: request.value = reinterpret_cast<intptr_t>(gMIDIEnv.routemap); break;
        case ruxoInfoInvRoutemap:
            request.value = reinterpret_cast<intptr_t>(gMIDIEnv.invRoutemap);
            break;
        case ruxoInfoSchedulerPriority: request.value = queueSchedulerPriority(); break;
        case ruxoInfoPublishedInputs:
            request.value = reinterpret_cast<intptr_t>(driverPublishedConnections(true));
            break;
        case ruxoInfoPublishedOutputs:
            request.value = reinterpret_cast<intptr_t>(driverPublishedConnections(false));
            break;
        default:
            // The request's value is left as the caller had it, and the loop goes on with the next
            // request.
            Warn("%s: unknown selector %d\n", self, request.selector);
            request.result = ruxoUnknownSelector;
            break;
        }
    }
    return ruxoNoErr;
}

// Runs each check and returns the sum of the problem counts, 0 when nothing was found. The counts
// stay in the file's statics, where envPrint picks them up.
int envCheck(void)
{
    static const char *self = "ruxoCheckEnvironment";
    // The checks add to these counters, so a second call without the reset would report the
    // earlier problems again.
    CMErrs = ICMErrs = RMErrs = IRMErrs = CM2RMErrs = IFErrs = NOErrs = 0;
    CheckChanmaps(self);
    CheckRoutemaps(self);
    CheckRoutedChannels(self);
    (void)envUpdateSystemInfo();
    // Has to follow envUpdateSystemInfo, because the connection names are compared with the
    // interface table.
    CheckInterfaces(self);
    CheckRoutedConnections(self);
    return short(CMErrs + ICMErrs + RMErrs + IRMErrs + CM2RMErrs + IFErrs + NOErrs);
}

// Writes the whole report and always returns ruxoNoErr. An out-of-range level is pulled to the
// nearest valid one with a warning: -3 becomes 0 and 7 becomes 2.
int envPrint(FILE *stream, int level)
{
    static const char *self = "ruxoPrintEnvironment";
    if (level < 0) {
        Warn("%s: illegal verbosity level %d; assuming 0\n", self, level);
        level = 0;
    } else if (level > 2) {
        Warn("%s: illegal verbosity level %d; assuming 2\n", self, level);
        level = 2;
    }
    const int inUse = CellsInUse();

    std::fprintf(stream, "\n");
    std::fprintf(stream, "Max. Logical Channels:    %5d\n", gMIDIEnv.maxLChannels);
    std::fprintf(stream, "Max. Routes:              %5d\n", gMIDIEnv.maxRoutes);
    std::fprintf(stream, "Max. Connections:         %5d\n", gMIDIEnv.maxConnections);
    std::fprintf(stream, "Max. Mapping Cells:       %5d\n", gMIDIEnv.maxCells);
    std::fprintf(stream, "   In Use:                %5d\n", inUse);
    std::fprintf(stream, "Output Queue Size:        %5d\n", gMIDIEnv.queueSize);

    (void)envCheck();
    // These sums and the later section headers depend on the envCheck call just before; without it
    // they would show the counts of some earlier check.
    const int chanmapErrors = CMErrs + ICMErrs;
    const int routemapErrors = RMErrs + IRMErrs;
    std::fprintf(stream, "Map Consistency Check:\n");
    std::fprintf(stream, "   Channel Map:           %5d Error%s\n", chanmapErrors,
                 Plural(chanmapErrors));
    std::fprintf(stream, "   Route Map:             %5d Error%s\n", routemapErrors,
                 Plural(routemapErrors));

    // Level 0 leaves out the map listings; the summary, interfaces and connections are printed at
    // every level.
    if (level >= 1)
        PrintMaps(stream, level);

    std::fprintf(stream, "\n");
    std::fprintf(stream, "System Interfaces:        %5d\n", gMIDIEnv.nrOfInterfaces);
    // Runs after envCheck, which has called envUpdateSystemInfo, so the listing matches the table
    // that the validity count below was based on.
    for (int i = 0; i < gMIDIEnv.nrOfInterfaces; i++) {
        std::fprintf(stream, "%3d:  ", i);
        PrintInterface(&gMIDIEnv.interfaces[i], 0, stream);
    }
    // The counts for routed channels without a connection and for connections without an output
    // have no line in this report; they reach the user through the warnings and the return value
    // of envCheck.
    std::fprintf(stream, "\nInterface Validity Check: %5d Error%s\n", IFErrs, Plural(IFErrs));

    std::fprintf(stream, "\n");
    PrintConnections(stream, "Input Connections:", gMIDIEnv.inputConnections);
    PrintConnections(stream, "Output Connections:", gMIDIEnv.outputConnections);
    PrintPublished(stream);
    std::fflush(stream);
    return ruxoNoErr;
}
