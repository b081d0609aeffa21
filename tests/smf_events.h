// The events of a file that the tools' reader accepted, in time order.
#ifndef RUXO_TESTS_SMF_EVENTS_H
#define RUXO_TESTS_SMF_EVENTS_H

#include "smf.h"

#include <vector>

inline std::vector<SmfEvent> AllEvents(const SmfFile &file)
{
    std::vector<SmfEvent> events;
    SmfCursor cursor;
    smfStart(file, cursor);
    SmfEvent event;
    while (smfNext(file, cursor, event))
        events.push_back(event);
    return events;
}

#endif
