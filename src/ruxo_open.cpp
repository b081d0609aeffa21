// Open and close: the four stages and their flags.
#include "ruxo_internal.h"

extern "C" {
int ruxoOpen(const char *, unsigned short, unsigned short, unsigned short, unsigned int,
             unsigned int) { return ruxoErr; }
void ruxoClose(void) {}
}
int ruxoIsOpen(void) { return 0; }
