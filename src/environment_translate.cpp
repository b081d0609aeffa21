// Translation between logical channels, routes, MIDI channels and
// connections, and the input ring, which a read fills with what the driver
// receives.
//
// Each translator delivers one mapped number per call: ruxoGetFirst starts an
// iteration, ruxoGetNext continues it while the result is ruxoMoreMappings.
// A call with a key other than the previous call's starts a new iteration.
#include "environment.h"
#include "driver.h"
#include "logging.h"

extern "C" {
MIDIEvent gInputQueue[kInputQueueSize] = {};
}

static const int kNoKey = -2;

// envRoute2Conn
static int gRouteKey = kNoKey;
static ruxoMapCell *gRouteMappings = nullptr;
// envConn2Route
static int gConnKey = kNoKey;
static ruxoMapCell *gInvRouteMappings = nullptr;
// envLChan2ConnChan
static int gLChanKey = kNoKey;
static ruxoMapCell *gLChanMappings = nullptr;
static int gRoutesExhausted = 0;
// envConnChan2LChan
static int gInConnKey = kNoKey;
static int gInChanKey = kNoKey;
static int gInvRoutesExhausted = 0;
static ruxoMapCell *gInvChanMappings = nullptr;

void envResetTranslation(void)
{
    gRouteKey = gConnKey = gLChanKey = gInConnKey = gInChanKey = kNoKey;
    gRouteMappings = gInvRouteMappings = gLChanMappings = gInvChanMappings = nullptr;
    gRoutesExhausted = gInvRoutesExhausted = 0;
}

static int UndefinedFlag(const char *self, unsigned int flag)
{
    Error("%s: undefined flag %d\n", self, int(flag));
    return ruxoUndefinedFlag;
}

// Delivers the cursor's cell and moves the cursor on.
static int DeliverCell(ruxoMapCell *&cursor, unsigned short *out)
{
    *out = cursor->index;
    cursor = cursor->next;
    return cursor != nullptr ? ruxoMoreMappings : ruxoNoMoreMappings;
}

// The common walk of envRoute2Conn and envConn2Route over one list of an
// array: route -> connections or connection -> routes.
static int WalkList(const char *self, const char *noMappings, int &curKey, ruxoMapCell *&cursor,
                    ruxoMapCell **lists, bool keyIsRoute, unsigned short key,
                    unsigned short *out, unsigned int flag)
{
    if (key != curKey) {
        curKey = key;
        cursor = nullptr;
        flag = ruxoGetFirst;
        if (EnsureMIDIEnvLimits(self, 0, keyIsRoute ? key : 0, 0, keyIsRoute ? 0 : key) != 0) {
            curKey = kNoKey;
            return ruxoOutOfBounds;
        }
    }
    if (flag == ruxoGetFirst)
        cursor = lists[key];
    else if (flag != ruxoGetNext)
        return UndefinedFlag(self, flag);
    if (cursor == nullptr) {
        Error(noMappings, self, key);
        return ruxoNoMappings;
    }
    return DeliverCell(cursor, out);
}

int envRoute2Conn(const unsigned short route, unsigned short *conn, unsigned int flag)
{
    static const char *self = "envRoute2Conn";
    return WalkList(self, "%s: no mappings for route %d\n", gRouteKey, gRouteMappings,
                    gMIDIEnv.routemap, true, route, conn, flag);
}

int envConn2Route(const unsigned short conn, unsigned short *route, unsigned int flag)
{
    static const char *self = "envConn2Route";
    return WalkList(self, "%s: no mappings for conn %d\n", gConnKey, gInvRouteMappings,
                    gMIDIEnv.invRoutemap, false, conn, route, flag);
}

int envLChan2ConnChan(const unsigned short lChan, unsigned short *conn, unsigned short *chan,
                      unsigned int flag)
{
    static const char *self = "envLChan2ConnChan";
    if (lChan != gLChanKey) {
        gLChanKey = lChan;
        gLChanMappings = nullptr;
        flag = ruxoGetFirst;
        if (EnsureMIDIEnvLimits(self, lChan, 0, 0, 0) != 0) {
            gLChanKey = kNoKey;
            return ruxoOutOfBounds;
        }
    }
    unsigned int routeFlag;
    if (flag == ruxoGetFirst) {
        gRoutesExhausted = 0;
        gLChanMappings = gMIDIEnv.chanmap[lChan];
        routeFlag = ruxoGetFirst;
    } else if (flag == ruxoGetNext) {
        routeFlag = gRoutesExhausted ? ruxoGetFirst : ruxoGetNext;
        gRoutesExhausted = 0;
    } else {
        return UndefinedFlag(self, flag);
    }
    if (gLChanMappings == nullptr) {
        Error("%s: no mappings for logical channel %d\n", self, lChan);
        return ruxoNoMappings;
    }
    ruxoMapCell *pair = gLChanMappings;
    int r = envRoute2Conn(pair->index, conn, routeFlag);
    if (r == ruxoMoreMappings) {
        *chan = pair->channel;
        return ruxoMoreMappings;
    }
    if (r != ruxoNoMoreMappings)
        return r;
    *chan = pair->channel;
    gRoutesExhausted = 1;
    gLChanMappings = pair->next;
    return gLChanMappings != nullptr ? ruxoMoreMappings : ruxoNoMoreMappings;
}

// Outcome of FetchDeliveringRoute when the connection's routes ran out
// without one that has logical channels; distinct from every result code.
static const int kRoutesRanOut = 1;

// Fetches routes of the connection, starting with 'flag', until one has
// logical channels for 'chan' in InvChanmap; that route's list becomes the
// cursor (ruxoMoreMappings). Routes without logical
// channels are passed over silently. kRoutesRanOut when none is left; a
// failure of the route level is handed on unchanged. *firstRoute gets the
// first route fetched.
static int FetchDeliveringRoute(unsigned short conn, unsigned short chan, unsigned int flag,
                                int *firstRoute)
{
    for (bool first = true;; first = false, flag = ruxoGetNext) {
        unsigned short route;
        int r = envConn2Route(conn, &route, flag);
        if (r != ruxoMoreMappings && r != ruxoNoMoreMappings)
            return r;
        if (first)
            *firstRoute = route;
        gInvRoutesExhausted = r == ruxoNoMoreMappings;
        gInvChanMappings = gMIDIEnv.invChanmap[route * 16 + chan];
        if (gInvChanMappings != nullptr)
            return ruxoMoreMappings;
        if (gInvRoutesExhausted)
            return kRoutesRanOut;
    }
}

// Every logical channel of every route of the connection is delivered, routes
// and lists newest first. The cursor always looks ahead to the next logical
// channel, so the last one delivered answers ruxoNoMoreMappings even when
// later routes carry nothing for the channel.
int envConnChan2LChan(const unsigned short conn, const unsigned short chan,
                      unsigned short *lChan, unsigned int flag)
{
    static const char *self = "envConnChan2LChan";
    if (conn != gInConnKey || chan != gInChanKey) {
        gInConnKey = conn;
        gInChanKey = chan;
        gInvChanMappings = nullptr;
        flag = ruxoGetFirst;
        if (EnsureMIDIEnvLimits(self, 0, 0, chan, conn) != 0) {
            gInConnKey = gInChanKey = kNoKey;
            return ruxoOutOfBounds;
        }
    }
    if (flag == ruxoGetFirst) {
        gInvRoutesExhausted = 0;
        gInvChanMappings = nullptr;
    } else if (flag != ruxoGetNext) {
        return UndefinedFlag(self, flag);
    }
    if (gInvChanMappings == nullptr) {
        // A new iteration, or a continuation after the end: the route level
        // answers, and reports when it has nothing.
        int firstRoute = kNoKey;
        int r = FetchDeliveringRoute(conn, chan, flag, &firstRoute);
        if (r == kRoutesRanOut) {
            Error("%s: no mappings for route %d and channel %d\n", self, firstRoute, chan);
            return ruxoNoMappings;
        }
        if (r != ruxoMoreMappings)
            return r;
    }
    DeliverCell(gInvChanMappings, lChan);
    if (gInvChanMappings == nullptr && !gInvRoutesExhausted) {
        int unused;
        FetchDeliveringRoute(conn, chan, ruxoGetNext, &unused);
    }
    return gInvChanMappings != nullptr ? ruxoMoreMappings : ruxoNoMoreMappings;
}

int envCheckTranslation(const int code)
{
    switch (code) {
    case ruxoMoreMappings:
    case ruxoNoMoreMappings:
        return 0;
    case ruxoNoMappings:
    case ruxoUndefinedFlag:
    case ruxoOutOfBounds:
        return -1;
    default:
        Error("Unknown translation result code %d\n", code);
        return -1;
    }
}

// True when the el word holds the translated number; otherwise the entry
// would alias another logical channel or route, and it is left out.
static bool ElHoldsAddress(unsigned short address, bool channelMessage)
{
    const unsigned short most = channelMessage ? kElMaxLChannel : kElMaxRoute;
    if (address <= most)
        return true;
    Warn("envQueueInput: %s %d does not fit an el word (0 to %d); not stored\n",
         channelMessage ? "logical channel" : "route", address, most);
    return false;
}

// Stores one received message once per number it translates to: a channel
// message per logical channel of (connection, channel), a system message per
// route of the connection.
void envQueueInput(MIDIEvent &event, const int form, int *count, int *writeIndex)
{
    const unsigned short conn = event.ioinfo;
    const unsigned char status = eventStatus(event);
    const unsigned char data1 = eventData1(event);
    const unsigned char data2 = eventData2(event);
    const bool channelMessage = status < 0xF0;
    unsigned int flag = ruxoGetFirst;
    int r;
    do {
        r = channelMessage ? envConnChan2LChan(conn, status & 0x0F, &event.ioinfo, flag)
                           : envConn2Route(conn, &event.ioinfo, flag);
        flag = ruxoGetNext;
        if (envCheckTranslation(r) != 0)
            continue;
        if (form != 0 && !ElHoldsAddress(event.ioinfo, channelMessage))
            continue;
        MIDIEvent &entry = gInputQueue[*writeIndex];
        entry = event;
        entry.bytes = form == 0 ? eventShortWord(status, data1, data2)
                                : elEncode(event.ioinfo, status, data1, data2);
        *count += 1;
        *writeIndex = (*writeIndex + 1) % kInputQueueSize;
    } while (r == ruxoMoreMappings);
}

// The window of a read that stored received entries, the last at writeIndex
// - 1: past the ring's size only the newest entries remain, and the loss is
// reported.
static void StoreWindow(int received, int writeIndex, int *start, int *count)
{
    if (received <= kInputQueueSize) {
        *start = 0;
        *count = received;
        return;
    }
    Warn("driverAcquireMessages: %d entries in one read; the input ring keeps the newest %d, "
         "%d lost\n", received, kInputQueueSize, received - kInputQueueSize);
    *start = writeIndex;
    *count = kInputQueueSize;
}

// Each message is stored as it comes, so that the warnings of storing and
// of receiving keep the order of the messages.
static int ReceiveInto(unsigned short conn, int form, int *received, int *writeIndex)
{
    MIDIEvent event = {};
    int r;
    while ((r = driverReceive(conn, &event)) == 1)
        envQueueInput(event, form, received, writeIndex);
    return r;
}

int driverAcquireMessages(int *start, int *count, int form)
{
    int received = 0;
    int writeIndex = 0;
    bool failed = driverBeginReceive() != ruxoNoErr;
    for (int c = 0; c < gMIDIEnv.maxConnections && !failed; c++)
        failed = ReceiveInto((unsigned short)c, form, &received, &writeIndex) != ruxoNoErr;
    if (failed) {
        *start = -2;
        *count = -2;
        return ruxoErr;
    }
    StoreWindow(received, writeIndex, start, count);
    return ruxoNoErr;
}
