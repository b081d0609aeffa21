// The environment record, mapping cells, list primitives, allocation and the
// mapping API.
#include "environment.h"

extern "C" {
MIDIEnv gMIDIEnv = {};
}

ruxoMapCell *MFindIn(const ruxoMapping *, ruxoMapCell *, int) { return nullptr; }
ruxoMapCell **MFindOn(const ruxoMapping *, ruxoMapCell **, int) { return nullptr; }
ruxoMapCell **MPush(ruxoMapCell *, ruxoMapCell **list) { return list; }
int MAdd(const ruxoMapping *, ruxoMapCell **, const int) { return ruxoErr; }
int MRemove(ruxoMapCell **) { return ruxoErr; }
int MRemoveAll(ruxoMapCell **) { return ruxoErr; }
int envInit(const unsigned short, const unsigned short, const unsigned short,
            const unsigned int) { return ruxoOutOfMemory; }
void envClear(void) {}
void envFailAllocation(int) {}
interface *envFindNamedInterface(const char *, const int) { return nullptr; }
int EnsureMIDIEnvLimits(const char *, unsigned short, unsigned short, unsigned short,
                        unsigned short) { return ruxoErr; }

extern "C" {
int ruxoAddChanmapMapping(unsigned short, unsigned short, unsigned short) { return ruxoErr; }
int ruxoAddRoutemapMapping(unsigned short, unsigned short) { return ruxoErr; }
int ruxoClearChanmapMapping(unsigned short, unsigned short, unsigned short) { return ruxoErr; }
int ruxoClearRoutemapMapping(unsigned short, unsigned short) { return ruxoErr; }
void ruxoClearChanmap(void) {}
void ruxoClearRoutemap(void) {}
int ruxoStandardMaps(void) { return ruxoErr; }
}
