// The JACK MIDI system.
#include "md.h"
