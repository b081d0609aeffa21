/* Compiles the public header as C and calls a few functions through it. */
#include "ruxo.h"
#include "ruxo_state.h"
#include "ruxo_vmidi.h"

#include <string.h>

int main(void)
{
    ruxoEnvInfo info = {ruxoInfoMaxLChannels, 0, 0};
    (void)info;
    if (ruxoVersion() != 0x01030000u)
        return 1;
    if (strcmp(ruxoGetErrorString(ruxoNoErr), "ruxoNoErr") != 0)
        return 2;
    if (gMIDIEnv.inited != 0 || gInputQueue[0].length != 0 || gControlSema != 0)
        return 3;
    return 0;
}
