// Output API: write functions, fan-out through the translators into the queue.
#include "ruxo_internal.h"

extern "C" {
int ruxoWriteMessage_3c(unsigned short, unsigned char, unsigned char, unsigned char,
                        unsigned int) { return ruxoErr; }
int ruxoWriteMessage_el(unsigned int, unsigned int) { return ruxoErr; }
int ruxoWriteSysex(unsigned short, int, const void *, unsigned int, int *) { return ruxoErr; }
int ruxoWriteNote_3c(unsigned short, unsigned char, unsigned char, unsigned char, unsigned int,
                     unsigned int) { return ruxoErr; }
int ruxoWriteNote_el(unsigned int, unsigned char, unsigned int, unsigned int) { return ruxoErr; }
void ruxoFlushOutput(void) {}
}
