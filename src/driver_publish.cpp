// Published connections: a side of a connection that holds a port of the
// application's own, named by it, instead of a port attached to one peer.
// The driver owns the record the connection slot points at (the port's full
// name and its direction), a copy of the port's handle (the port table holds
// the port) and the interface the application asked it to be linked with. The port lives with the connection: a peer that goes
// takes only the link, which is made again when an interface of that name
// returns.
#include "driver.h"
#include "logging.h"
#include "md/md.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Published {
    interface record;        // name: the port's full name; direction 1 or 2
    MDport port = nullptr;   // the port, as the port table holds it
    std::string portName;    // the name the application gave
    std::string link;        // the interface to be linked with; empty: none
    bool linked = false;     // the link is made
    bool failed = false;     // the last attempt to make it failed (reported once)
};

std::vector<std::unique_ptr<Published>> gPublished;
// The published records by connection: [0] input sides, [1] output sides.
std::vector<interface *> gPublishedSlots[2];

Published *Find(const interface *record)
{
    if (!record)
        return nullptr;
    for (const std::unique_ptr<Published> &p : gPublished)
        if (&p->record == record)
            return p.get();
    return nullptr;
}

std::vector<interface *> &SlotsOf(bool input)
{
    std::vector<interface *> &slots = gPublishedSlots[input ? 0 : 1];
    if (slots.size() != size_t(driverPortCount()))
        slots.assign(size_t(driverPortCount()), nullptr);
    return slots;
}

// Opens the port of a new published side, ready for its record; null after
// a message.
MDport OpenPublishedPort(const char *self, const char *portName, bool input, int *fd)
{
    MDport port = mdPublishPort(portName, input ? 0 : 1);
    if (!port && driverCheckServer() != ruxoNoErr)
        return nullptr;
    if (!port) {
        Error("%s: could not publish port \"%s\": %s\n", self, portName, DescribeOSError());
        return nullptr;
    }
    const char *name = mdPortName(port);
    if (name && strlen(name) >= size_t(ruxoInterfaceNameSize)) {
        Error("%s: could not publish port \"%s\": its full name is longer than %d bytes\n", self,
              portName, int(ruxoInterfaceNameSize) - 1);
        mdClosePort(port);
        return nullptr;
    }
    const char *failed = nullptr;
    if (!name)
        failed = "mdPortName(3dm) failed";
    else if (mdSetStampMode(port, 1) == -1)
        failed = "mdSetStampMode(3dm) failed";
    else if (mdSetOrigin(port, driverOrigin()) == -1)
        failed = "mdSetOrigin(3dm) failed";
    else if (input && (*fd = mdGetFd(port)) == -1)
        failed = "can't get a file descriptor";
    else if (input && driverWatchInput(*fd) != ruxoNoErr)
        failed = "can't watch its file descriptor";
    if (!failed)
        return port;
    Error("%s: could not publish port \"%s\": %s: %s\n", self, portName, failed,
          DescribeOSError());
    mdClosePort(port);
    return nullptr;
}

// Makes the record's link; ruxoNoErr, or ruxoErr after a message (for the
// first failure in a row only).
int MakeLink(Published &p)
{
    if (mdLinkPort(p.port, p.link.c_str()) == 0) {
        p.linked = true;
        p.failed = false;
        return ruxoNoErr;
    }
    if (!p.failed && driverCheckServer() == ruxoNoErr)
        Error("driverConnect: could not link port \"%s\" with \"%s\": %s\n", p.record.name,
              p.link.c_str(), DescribeOSError());
    p.failed = true;
    p.linked = false;
    return ruxoErr;
}

} // namespace

bool driverIsPublished(const interface *record) { return Find(record) != nullptr; }

const char *driverPublishedPortName(const interface *record)
{
    Published *p = Find(record);
    return p ? p->portName.c_str() : nullptr;
}

const char *driverPublishedLink(const interface *record, bool *made)
{
    Published *p = Find(record);
    if (!p || p->link.empty())
        return nullptr;
    if (made)
        *made = p->linked;
    return p->link.c_str();
}

interface **driverPublishedConnections(bool input) { return SlotsOf(input).data(); }

int driverOpenPublished(const char *portName, bool input, DriverSide *side)
{
    static const char *self = "ruxoPublishConnection";
    if (driverCheckServer() != ruxoNoErr)
        return ruxoErr;
    int fd = -1;
    MDport port = OpenPublishedPort(self, portName, input, &fd);
    if (!port)
        return ruxoErr;
    auto p = std::make_unique<Published>();
    p->record = interface{};
    strncpy(p->record.name, mdPortName(port), sizeof p->record.name - 1);
    p->record.direction = input ? 1 : 2;
    p->port = port;
    p->portName = portName;
    side->record = &p->record;
    side->port = port;
    side->fd = fd;
    gPublished.push_back(std::move(p));
    return ruxoNoErr;
}

void driverNotePublished(unsigned short conn, bool input, interface *record)
{
    std::vector<interface *> &slots = SlotsOf(input);
    if (conn < slots.size())
        slots[conn] = Find(record) ? record : nullptr;
}

void driverReleasePublished(interface *record)
{
    for (std::vector<interface *> &slots : gPublishedSlots)
        std::replace(slots.begin(), slots.end(), record, static_cast<interface *>(nullptr));
    gPublished.erase(std::remove_if(gPublished.begin(), gPublished.end(),
                                    [record](const std::unique_ptr<Published> &p) {
                                        return &p->record == record;
                                    }),
                     gPublished.end());
}

void driverForgetPublished(void)
{
    gPublished.clear();
    for (std::vector<interface *> &slots : gPublishedSlots)
        slots.clear();
}

int driverLinkPublished(interface *record, const char *name)
{
    Published *p = Find(record);
    if (!p)
        return ruxoErr;
    if (name && p->link == name && p->linked)
        return ruxoNoErr;
    if (p->linked && mdUnlinkPort(p->port, p->link.c_str()) == -1)
        Warn("driverConnect: could not remove the link of port \"%s\" with \"%s\": %s\n",
             record->name, p->link.c_str(), DescribeOSError());
    p->link = name ? name : "";
    p->linked = false;
    p->failed = false;
    if (!name)
        return ruxoNoErr;
    int r = MakeLink(*p);
    if (r != ruxoNoErr)
        p->link.clear();
    return r;
}

void driverRelinkPublished(bool tableChanged, interface *interfaces, int count)
{
    static const char *self = "ruxoUpdateSystemInfo";
    for (const std::unique_ptr<Published> &p : gPublished) {
        if (p->link.empty())
            continue;
        if (!interfaceNamed(interfaces, count, p->link.c_str(), p->record.direction)) {
            if (p->linked)
                Warn("%s: interface \"%s\" is gone; published port \"%s\" stays and is linked "
                     "with it again when it returns\n", self, p->link.c_str(), p->record.name);
            p->linked = false;
            continue;
        }
        // A link the table shows as made may have gone and come back
        // between two looks: a changed table makes every link again.
        if (!p->linked || tableChanged)
            (void)MakeLink(*p);
    }
}
