// Message and system-exclusive printing.
#include "ruxo_internal.h"

extern "C" {
int ruxoPrintMessage_3c(FILE *, char *, unsigned short, unsigned char, unsigned char,
                        unsigned char, unsigned int) { return 0; }
int ruxoPrintMessage_el(FILE *, char *, unsigned int, unsigned int) { return 0; }
void ruxoPrintSysexData(FILE *, char *, unsigned int, const void *, unsigned int) {}
}
