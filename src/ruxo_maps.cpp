// Mapping API: adds and clears mappings of the channel map and the route map
// in the environment, and sets up the standard maps.
#include "environment.h"
#include "ruxo_internal.h"

static void ClearBothMaps(void)
{
    ruxoClearChanmap();
    ruxoClearRoutemap();
}

extern "C" {

int ruxoAddChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan)
{
    if (ruxoRefuseUnlessOpen("ruxoAddChanmapMapping") != ruxoNoErr)
        return ruxoErr;
    return envAddChanmapMapping(lChan, route, chan);
}

int ruxoAddRoutemapMapping(unsigned short route, unsigned short conn)
{
    if (ruxoRefuseUnlessOpen("ruxoAddRoutemapMapping") != ruxoNoErr)
        return ruxoErr;
    return envAddRoutemapMapping(route, conn);
}

int ruxoClearChanmapMapping(unsigned short lChan, unsigned short route, unsigned short chan)
{
    if (ruxoRefuseUnlessOpen("ruxoClearChanmapMapping") != ruxoNoErr)
        return ruxoErr;
    return envClearChanmapMapping(lChan, route, chan);
}

int ruxoClearRoutemapMapping(unsigned short route, unsigned short conn)
{
    if (ruxoRefuseUnlessOpen("ruxoClearRoutemapMapping") != ruxoNoErr)
        return ruxoErr;
    return envClearRoutemapMapping(route, conn);
}

void ruxoClearChanmap(void)
{
    if (ruxoRefuseUnlessOpen("ruxoClearChanmap") == ruxoNoErr)
        envClearChanmap();
}

void ruxoClearRoutemap(void)
{
    if (ruxoRefuseUnlessOpen("ruxoClearRoutemap") == ruxoNoErr)
        envClearRoutemap();
}

// Logical channel n to channel n of route 0, route 0 to connection 0; on a
// closed library each step reports so.
int ruxoStandardMaps(void)
{
    ClearBothMaps();
    int r = ruxoNoErr;
    for (unsigned short n = 0; n < 16 && r == ruxoNoErr; n++)
        r = ruxoAddChanmapMapping(n, 0, n);
    if (r == ruxoNoErr)
        r = ruxoAddRoutemapMapping(0, 0);
    if (r == ruxoNoErr)
        return ruxoNoErr;
    ClearBothMaps();
    return ruxoErr;
}

} // extern "C"
