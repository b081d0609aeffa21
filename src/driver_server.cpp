// The state of the MIDI system's server, below every other driver unit:
// whether it went away, reported once per registration.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <atomic>

// Set once the loss of the system's server has been reported.
static std::atomic<bool> gLossReported{false};

int driverCheckServer(void)
{
    const char *lost = mdLostServer();
    if (!lost)
        return ruxoNoErr;
    if (!gLossReported.exchange(true))
        Error("the %s went away: no MIDI comes in or goes out any more\n", lost);
    return ruxoErr;
}

void driverForgetServerLoss(void) { gLossReported.store(false); }
