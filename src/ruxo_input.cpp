// Input API: reads into the ring and fetches by position.
#include "ruxo_internal.h"

int gInputQueueStart = 0;
int gInputQueueNrOfMessages = 0;

extern "C" {
int ruxoReadMessages_3c(void) { return ruxoErr; }
int ruxoReadMessages_el(void) { return ruxoErr; }
int ruxoInputMessage_3c(unsigned int, unsigned short *, unsigned char *, unsigned char *,
                        unsigned char *, unsigned int *) { return ruxoOutOfBounds; }
int ruxoInputMessage_el(unsigned int, unsigned int *, unsigned int *) { return ruxoOutOfBounds; }
int ruxoInputSysex(unsigned int, void **, int *) { return ruxoOutOfBounds; }
void ruxoFlushInput(void) {}
}
