// Panic: all notes off on every output connection, and hush.
#include "environment.h"

void ConnectionPanic(short) {}
extern "C" {
void ruxoAllNotesOff(void) {}
void ruxoHush(void) {}
}
