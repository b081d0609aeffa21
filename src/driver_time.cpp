// The time base: library milliseconds on the platform clock.
#include "driver.h"

unsigned long long driverOrigin(void) { return 0; }
unsigned int driverLibraryTime(unsigned long long) { return 0; }
extern "C" {
unsigned int ruxoGetTime(void) { return 0; }
int ruxoSetTime(unsigned int) { return ruxoNoErr; }
int ruxoStartTimer(void) { return ruxoNoErr; }
int ruxoStopTimer(void) { return ruxoNoErr; }
}
