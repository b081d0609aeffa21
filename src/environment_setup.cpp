// Setting up and clearing the routing environment: the blocks of the maps,
// the cell pool and the connection tables, the driver's port table sized
// with them, and the translators' and warnings' state that must not outlive
// an environment.
#include "environment.h"
#include "driver.h"
#include "logging.h"
#include "setup_steps.h"

// Size of the seven blocks of envInit on this platform, in the 32-bit
// arithmetic of the out-of-memory message.
static int EnvironmentBytes(unsigned short maxLChannels, unsigned short maxRoutes,
                            unsigned short maxConnections, unsigned int maxCells)
{
    uint32_t heads = uint32_t(maxLChannels) + 17u * maxRoutes + maxConnections;
    uint32_t bytes = heads * uint32_t(sizeof(ruxoMapCell *)) +
                     maxCells * uint32_t(sizeof(ruxoMapCell)) +
                     2u * maxConnections * uint32_t(sizeof(interface *));
    return int(bytes);
}

// Links the pool into the free list in array order.
static ruxoMapCell *LinkFreeList(ruxoMapCell *pool, unsigned int count)
{
    if (count == 0)
        return nullptr;
    for (unsigned int i = 0; i + 1 < count; i++)
        pool[i].next = &pool[i + 1];
    pool[count - 1].next = nullptr;
    return &pool[0];
}

int envInit(const unsigned short maxLChannels, const unsigned short maxRoutes,
            const unsigned short maxConnections, const unsigned int maxCells)
{
    static const char *self = "envInit";
    if (gMIDIEnv.inited)
        envClear();
    envResetTranslation();
    envForgetOutputWarnings();

    ruxoMapCell **chanmap = setupAllocateBlock<ruxoMapCell *>(kChannelMapBlock, maxLChannels);
    ruxoMapCell **invChanmap =
        setupAllocateBlock<ruxoMapCell *>(kInverseChannelMapBlock, size_t(maxRoutes) * 16);
    ruxoMapCell **routemap = setupAllocateBlock<ruxoMapCell *>(kRouteMapBlock, maxRoutes);
    ruxoMapCell **invRoutemap = setupAllocateBlock<ruxoMapCell *>(kInverseRouteMapBlock, maxConnections);
    ruxoMapCell *cellPool = setupAllocateBlock<ruxoMapCell>(kCellPoolBlock, maxCells);
    interface **inputConnections =
        setupAllocateBlock<interface *>(kInputConnectionsBlock, maxConnections);
    interface **outputConnections =
        setupAllocateBlock<interface *>(kOutputConnectionsBlock, maxConnections);

    // The driver's port table is sized with the connection tables.
    const bool allocated = chanmap && invChanmap && routemap && invRoutemap && cellPool &&
                            inputConnections && outputConnections &&
                            driverSizePorts(maxConnections);
    if (!allocated) {
        setupRelease(chanmap);
        setupRelease(invChanmap);
        setupRelease(routemap);
        setupRelease(invRoutemap);
        setupRelease(cellPool);
        setupRelease(inputConnections);
        setupRelease(outputConnections);
        envClear();
        Error("%s: not enough memory to allocate %d bytes\n", self,
              EnvironmentBytes(maxLChannels, maxRoutes, maxConnections, maxCells));
        return ruxoOutOfMemory;
    }

    gMIDIEnv.chanmap = chanmap;
    gMIDIEnv.invChanmap = invChanmap;
    gMIDIEnv.routemap = routemap;
    gMIDIEnv.invRoutemap = invRoutemap;
    gMIDIEnv.cellPool = cellPool;
    gMIDIEnv.freeCells = LinkFreeList(cellPool, maxCells);
    gMIDIEnv.inputConnections = inputConnections;
    gMIDIEnv.outputConnections = outputConnections;
    gMIDIEnv.maxLChannels = short(maxLChannels);
    gMIDIEnv.maxRoutes = short(maxRoutes);
    gMIDIEnv.maxConnections = short(maxConnections);
    gMIDIEnv.maxCells = short(maxCells & 0xFFFF);
    gMIDIEnv.inited = 1;
    return ruxoNoErr;
}

void envClear(void)
{
    setupRelease(gMIDIEnv.chanmap);
    setupRelease(gMIDIEnv.invChanmap);
    setupRelease(gMIDIEnv.routemap);
    setupRelease(gMIDIEnv.invRoutemap);
    setupRelease(gMIDIEnv.cellPool);
    envDeleteInterfaces(gMIDIEnv.interfaces);
    envDeleteInterfaceList(gMIDIEnv.interfaceList);
    setupRelease(gMIDIEnv.inputConnections);
    setupRelease(gMIDIEnv.outputConnections);
    gMIDIEnv = MIDIEnv{};
    driverSizePorts(0);
    envResetTranslation();
}
