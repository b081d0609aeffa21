// A small tour: open on the virtual MIDI system, install mappings, and show
// what the translators deliver.
#include "ruxo.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", ruxoGetErrorString(ruxoNoErr));
    return 0;
}
