// Environment queries, consistency check and report.
#include "environment.h"

void PrintInterface(const interface *, int, FILE *) {}
extern "C" {
int ruxoCheckEnvironment(void) { return 0; }
int ruxoGetEnvironmentInfo(ruxoEnvInfo *, unsigned int) { return ruxoErr; }
int ruxoPrintEnvironment(FILE *, int) { return ruxoNoErr; }
}
