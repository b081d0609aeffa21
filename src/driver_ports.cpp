// The driver's port table: per connection and direction the open port, the
// descriptor of an input port and the name of the interface (or of the
// published port) it was opened on. The environment sizes it with its
// connection tables; the connection slots hold only the interface records.
//
// The scheduler sends through the output sides: they change under the
// queue lock, and the table is sized only while no scheduler runs.
#include "driver.h"
#include "md/md.h"
#include "setup_steps.h"

#include <cstring>

namespace {

// Zeroed: no port. fd and name mean something only beside a port.
struct PortSide {
    MDport port;
    int fd;   // input sides only
    char name[ruxoInterfaceNameSize];
};

// gConnections input sides, then as many output sides; null when empty.
PortSide *gSides = nullptr;
int gConnections = 0;

PortSide *SideOf(unsigned short conn, bool input)
{
    if (conn >= gConnections)
        return nullptr;
    return &gSides[input ? conn : gConnections + conn];
}

} // namespace

bool driverSizePorts(int connections)
{
    setupRelease(gSides);
    gSides = nullptr;
    gConnections = 0;
    if (connections <= 0)
        return true;
    gSides = setupAllocateBlock<PortSide>(kPortTableBlock, 2 * size_t(connections));
    if (!gSides)
        return false;
    gConnections = connections;
    return true;
}

int driverPortCount(void) { return gConnections; }

void *driverPortOf(unsigned short conn, bool input)
{
    const PortSide *side = SideOf(conn, input);
    return side ? side->port : nullptr;
}

int driverInputFd(unsigned short conn)
{
    const PortSide *side = SideOf(conn, true);
    return side && side->port ? side->fd : -1;
}

const char *driverPortName(unsigned short conn, bool input)
{
    const PortSide *side = SideOf(conn, input);
    return side && side->port ? side->name : nullptr;
}

void driverSetPort(unsigned short conn, bool input, void *port, int fd, const char *name)
{
    PortSide *side = SideOf(conn, input);
    if (!side)
        return;
    side->port = port;
    side->fd = input ? fd : -1;
    std::strncpy(side->name, name, sizeof side->name - 1);
}

void *driverTakePort(unsigned short conn, bool input)
{
    PortSide *side = SideOf(conn, input);
    if (!side)
        return nullptr;
    void *port = side->port;
    *side = PortSide{};
    return port;
}
