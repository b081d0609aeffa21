// Soak: a million copies through the scheduler and the virtual MIDI system
// with random fan-out, random due times and map changes while events wait.
// Every copy must arrive exactly once, per connection in the order of due
// time and insertion, never before its due moment, and every sysex counter
// must come back to zero.
#include "driver.h"
#include "ruxo.h"
#include "ruxo_vmidi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const unsigned long long kNsPerMs = 1000000ULL;
const size_t kCopies = 1000000;          // copies to deliver in all
const int kConnections = 8;
const int kLChannels = 16;
const int kRoutes = 8;
const unsigned int kQueueSize = 4096;
const int kBatch = 200;                  // writes between drains of the capture logs
const int kWritesPerMapping = 20000;     // writes between two random map sets
const int kSysexBuffers = 32;
const unsigned int kHorizon = 11;        // the scheduler's horizon and one ms of rounding

// One copy as it must reach its connection: the due time and a key of its
// content (message bytes, or length and tag of sysex data).
struct Copy {
    unsigned long long stamp;
    unsigned long long key;
};

bool operator==(const Copy &a, const Copy &b) { return a.stamp == b.stamp && a.key == b.key; }

unsigned long long ShortKey(unsigned char status, unsigned char d1, unsigned char d2)
{
    return (unsigned long long)status << 16 | (unsigned long long)d1 << 8 | d2;
}

unsigned long long SysexKey(int length, unsigned char tag1, unsigned char tag2)
{
    return 1ULL << 40 | (unsigned long long)length << 16 | (unsigned long long)tag1 << 8 | tag2;
}

// Data 1 and data 2 of a message (or the two bytes after 0xF0 of sysex data)
// carry the serial number of its write modulo 2^13 and, in bit 6 of data 1,
// whether the write was due at once. They are the low 16 bits of its key.
const unsigned char kDueAtOnce = 0x40;

bool DueAtOnce(const Copy &copy) { return (copy.key >> 8) & kDueAtOnce; }

bool SameWrite(const Copy &a, const Copy &b)
{
    return a.stamp == b.stamp && (a.key & 0xFFFF) == (b.key & 0xFFFF);
}

void SortCopiesOfEachWrite(std::vector<Copy> &copies)
{
    for (size_t first = 0, end; first < copies.size(); first = end) {
        for (end = first + 1; end < copies.size() && SameWrite(copies[first], copies[end]);)
            end++;
        std::sort(copies.begin() + first, copies.begin() + end,
                  [](const Copy &a, const Copy &b) { return a.key < b.key; });
    }
}

std::vector<Copy> SortedByStampAndKey(std::vector<Copy> copies)
{
    std::sort(copies.begin(), copies.end(), [](const Copy &a, const Copy &b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.key < b.key;
    });
    return copies;
}

typedef std::set<std::pair<unsigned long long, unsigned long long>> CopySet;

// The copies whose order is fixed by their due times: not due at once, and
// not of a write that ended within the scheduler's horizon of its due time
// (a writer held up that long may insert a copy after later ones have left).
std::vector<Copy> WrittenAhead(const std::vector<Copy> &copies, const CopySet &late)
{
    std::vector<Copy> ahead;
    for (const Copy &copy : copies)
        if (!DueAtOnce(copy) && !late.count({copy.stamp, copy.key}))
            ahead.push_back(copy);
    return ahead;
}

// Index of the first position where the two lists differ; the length of
// the first when they are equal.
size_t FirstDifference(const std::vector<Copy> &a, const std::vector<Copy> &b)
{
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        k++;
    return k == a.size() && k == b.size() ? a.size() : k;
}

// The copies of both lists around position k, for a failure message.
std::string Around(const std::vector<Copy> &want, const std::vector<Copy> &got, size_t k)
{
    std::string text;
    char line[128];
    for (size_t j = k >= 3 ? k - 3 : 0; j < k + 4; j++) {
        auto field = [&](const std::vector<Copy> &list) {
            return j < list.size() ? std::to_string(list[j].stamp) + "/" +
                                         std::to_string(list[j].key)
                                   : std::string("-");
        };
        std::snprintf(line, sizeof line, "\n%zu: want %s got %s", j, field(want).c_str(),
                      field(got).c_str());
        text += line;
    }
    return text;
}

std::string InterfaceName(int c) { return "Soak " + std::to_string(c); }

// The maps as the test set them: lChan -> (route, channel) pairs and
// route -> connections.
struct Maps {
    std::vector<std::vector<std::pair<int, int>>> chanmap;
    std::vector<std::vector<int>> routemap;
};

// A sysex buffer that may be written again once its counter is back to 0.
struct SysexBuffer {
    unsigned char data[64];
    int counter = 0;
};

struct SysexPool {
    SysexBuffer buffers[kSysexBuffers];
    int next = 0;

    // A free buffer, or null when every one still has copies queued.
    SysexBuffer *Free()
    {
        for (int k = 0; k < kSysexBuffers; k++) {
            SysexBuffer &b = buffers[(next + k) % kSysexBuffers];
            if (std::atomic_ref<int>(b.counter).load() == 0) {
                next = (next + k + 1) % kSysexBuffers;
                return &b;
            }
        }
        return nullptr;
    }

    // Fills a free buffer with 0xF0, the two tag bytes, a pattern and 0xF7.
    SysexBuffer *Fill(int length, unsigned char tag1, unsigned char tag2)
    {
        SysexBuffer *b = Free();
        if (!b)
            return nullptr;
        b->data[0] = 0xF0;
        b->data[1] = tag1;
        b->data[2] = tag2;
        for (int k = 3; k < length - 1; k++)
            b->data[k] = k & 0x7F;
        b->data[length - 1] = 0xF7;
        return b;
    }
};

class Soak : public testing::Test {
protected:
    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(vmidiClear(), 0);
        for (int c = 0; c < kConnections; c++) {
            ASSERT_GE(vmidiAddInterface(InterfaceName(c).c_str()), 0);
            ASSERT_EQ(vmidiSetLoopback(InterfaceName(c).c_str(), 0), 0);
        }
        ASSERT_EQ(ruxoOpen("soak", kLChannels, kRoutes, kConnections, 1000, kQueueSize),
                  ruxoNoErr);
        ASSERT_EQ(ruxoSetTime(kStartTime), ruxoNoErr);   // the run crosses the wrap
        for (int c = 0; c < kConnections; c++)
            ASSERT_EQ(ruxoConnect(c, InterfaceName(c).c_str(), 2), ruxoNoErr);
        expected.resize(kConnections);
        delivered.resize(kConnections);
    }
    void TearDown() override
    {
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);
    }

    // New random maps: every logical channel feeds 1 to 3 (route, channel)
    // pairs, every route 1 to 3 connections.
    void RandomMaps()
    {
        ruxoClearChanmap();
        ruxoClearRoutemap();
        maps.chanmap.assign(kLChannels, {});
        maps.routemap.assign(kRoutes, {});
        for (int r = 0; r < kRoutes; r++) {
            std::vector<int> conns(kConnections);
            for (int c = 0; c < kConnections; c++)
                conns[c] = c;
            std::shuffle(conns.begin(), conns.end(), rng);
            conns.resize(1 + rng() % 3);
            for (int c : conns)
                ASSERT_EQ(ruxoAddRoutemapMapping(r, c), ruxoNoErr);
            maps.routemap[r] = conns;
        }
        for (int l = 0; l < kLChannels; l++) {
            int n = 1 + rng() % 3;
            while ((int)maps.chanmap[l].size() < n) {
                std::pair<int, int> pair(rng() % kRoutes, rng() % 16);
                if (std::find(maps.chanmap[l].begin(), maps.chanmap[l].end(), pair) !=
                    maps.chanmap[l].end())
                    continue;
                ASSERT_EQ(ruxoAddChanmapMapping(l, pair.first, pair.second), ruxoNoErr);
                maps.chanmap[l].push_back(pair);
            }
        }
    }

    // Library time 2^32 - 2 s at the start: times after the wrap lie 2^32 ms
    // further on the time line than their value says.
    static const unsigned int kStartTime = 0xFFFFFFFFu - 2000;

    unsigned long long Stamp(unsigned int time) const
    {
        long long ms = (long long)kStartTime + int32_t(time - kStartTime);
        return driverOrigin() + (unsigned long long)ms * kNsPerMs;
    }

    void ExpectChannelCopies(int lChan, unsigned char type, unsigned char d1, unsigned char d2,
                             unsigned int time)
    {
        for (auto [route, chan] : maps.chanmap[lChan])
            for (int c : maps.routemap[route])
                expected[c].push_back({Stamp(time), ShortKey(type | chan, d1, d2)});
    }

    void ExpectRouteCopies(int route, unsigned long long key, unsigned int time)
    {
        for (int c : maps.routemap[route])
            expected[c].push_back({Stamp(time), key});
    }


    // One random write. Most are due 20 to 60 ms ahead, beyond the
    // scheduler's horizon, so that their order of delivery is fixed by their
    // due times alone; one in ten is due now or up to 2 ms ago and leaves at
    // once, after whatever was sent before it.
    void RandomWrite(unsigned int serial)
    {
        std::vector<size_t> before;
        for (const auto &list : expected)
            before.push_back(list.size());
        unsigned int time = 0;
        bool atOnce = false;
        RandomWriteAt(serial, time, atOnce);
        if (atOnce || int32_t(time - (ruxoGetTime() + kHorizon)) > 0)
            return;
        lateWrites++;
        for (int c = 0; c < kConnections; c++)
            for (size_t k = before[c]; k < expected[c].size(); k++)
                late.insert({expected[c][k].stamp, expected[c][k].key});
    }

    void RandomWriteAt(unsigned int serial, unsigned int &time, bool &atOnce)
    {
        unsigned int now = ruxoGetTime();
        atOnce = rng() % 10 == 0;
        time = atOnce ? now - rng() % 3 : now + 20 + rng() % 41;
        unsigned char d1 = ((serial >> 7) & 0x3F) | (atOnce ? kDueAtOnce : 0);
        unsigned char d2 = serial & 0x7F;
        int kind = rng() % 100;
        if (kind < 80) {
            static const unsigned char kTypes[] = {0x80, 0x90, 0xA0, 0xB0, 0xE0};
            int lChan = rng() % kLChannels;
            unsigned char type = kTypes[rng() % 5];
            ASSERT_EQ(ruxoWriteMessage_3c(lChan, type | (rng() % 16), d1, d2, time),
                      ruxoNoErr);
            ExpectChannelCopies(lChan, type, d1, d2, time);
        } else if (kind < 90) {
            int route = rng() % kRoutes;
            ASSERT_EQ(ruxoWriteMessage_3c(route, 0xF2, d1, d2, time), ruxoNoErr);
            ExpectRouteCopies(route, ShortKey(0xF2, d1, d2), time);
        } else {
            int length = 4 + rng() % 61;   // F0, two tag bytes, ..., F7
            SysexBuffer *b = sysex.Fill(length, d1, d2);
            if (!b)
                return;
            int route = rng() % kRoutes;
            ASSERT_EQ(ruxoWriteSysex(route, length, b->data, time, &b->counter), ruxoNoErr);
            ExpectRouteCopies(route, SysexKey(length, d1, d2), time);
        }
    }

    // Moves the capture logs into delivered, checking sysex data on the way.
    void Drain()
    {
        std::vector<vmidiRecord> chunk(4096);
        for (int c = 0; c < kConnections; c++) {
            for (int got; (got = vmidiTakeSent(InterfaceName(c).c_str(), chunk.data(),
                                               (int)chunk.size())) > 0;) {
                for (int k = 0; k < got; k++) {
                    const vmidiRecord &r = chunk[k];
                    if (r.delivered < r.stamp)
                        early++;
                    maxLateNs = std::max(maxLateNs, (long long)(r.delivered - r.stamp));
                    if (r.bytes[0] == 0xF0) {
                        ASSERT_NE(r.sysex, nullptr);
                        ASSERT_EQ(r.sysex[0], 0xF0);
                        ASSERT_EQ(r.sysex[r.length - 1], 0xF7);
                        delivered[c].push_back(
                            {r.stamp, SysexKey(r.length, r.sysex[1], r.sysex[2])});
                    } else {
                        delivered[c].push_back(
                            {r.stamp, ShortKey(r.bytes[0], r.bytes[1], r.bytes[2])});
                    }
                }
                deliveredCount += (size_t)got;
            }
        }
    }

    size_t ExpectedCopies() const
    {
        size_t n = 0;
        for (const auto &list : expected)
            n += list.size();
        return n;
    }

    std::mt19937 rng{20261220};
    Maps maps;
    std::vector<std::vector<Copy>> expected;    // per connection, in writing order
    std::vector<std::vector<Copy>> delivered;   // per connection, in delivery order
    SysexPool sysex;
    size_t deliveredCount = 0;
    size_t early = 0;
    size_t lateWrites = 0;
    CopySet late;
    long long maxLateNs = 0;
};

TEST_F(Soak, AMillionCopiesArriveOnceInOrderAndNeverEarly)
{
    unsigned int serial = 0;
    while (ExpectedCopies() < kCopies) {
        if (serial % kWritesPerMapping == 0) {
            ASSERT_NO_FATAL_FAILURE(RandomMaps());
        }
        for (int k = 0; k < kBatch; k++, serial++)
            ASSERT_NO_FATAL_FAILURE(RandomWrite(serial));
        Drain();
    }
    const size_t total = ExpectedCopies();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (deliveredCount < total && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Drain();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Drain();
    std::printf("copies %zu, latest delivery %.3f ms after its due time, %zu of %u writes "
                "ended within the horizon\n", total, maxLateNs / 1e6, lateWrites, serial);

    EXPECT_EQ(deliveredCount, total);
    EXPECT_EQ(early, 0u);
    for (int c = 0; c < kConnections; c++) {
        SCOPED_TRACE("connection " + std::to_string(c));
        // Exactly once: the same copies on both sides.
        std::vector<Copy> want = SortedByStampAndKey(expected[c]);
        std::vector<Copy> got = SortedByStampAndKey(delivered[c]);
        size_t k = FirstDifference(want, got);
        EXPECT_EQ(k, want.size()) << Around(want, got, k);
        // In order: the copies written ahead leave by due time, equal times
        // in the order they were written. Copies of one write to one
        // connection may leave in any order among themselves (their order is
        // the translator's), so both sides sort each run of them.
        want = WrittenAhead(expected[c], late);
        std::stable_sort(want.begin(), want.end(),
                         [](const Copy &a, const Copy &b) { return a.stamp < b.stamp; });
        SortCopiesOfEachWrite(want);
        got = WrittenAhead(delivered[c], late);
        SortCopiesOfEachWrite(got);
        k = FirstDifference(want, got);
        EXPECT_EQ(k, want.size()) << Around(want, got, k);
    }
    for (const SysexBuffer &b : sysex.buffers)
        EXPECT_EQ(std::atomic_ref<const int>(b.counter).load(), 0);
}

// --- The loopback: every copy comes back through the input side

// Logical channel l feeds (route l % 8, channel l) and (route (l + 3) % 8,
// channel l); route r feeds connection r, interface "Loop r" in both
// directions with loopback on. So every copy that arrives on connection K
// with channel l translates back to exactly one entry, on logical channel l
// (routes K to route K).
class LoopbackSoak : public testing::Test {
protected:
    static const int kLoops = 8;

    static std::string LoopName(int c) { return "Loop " + std::to_string(c); }

    void SetUp() override
    {
        ruxoClose();
        ASSERT_EQ(vmidiClear(), 0);
        for (int c = 0; c < kLoops; c++)
            ASSERT_GE(vmidiAddInterface(LoopName(c).c_str()), 0);
        ASSERT_EQ(ruxoOpen("loopback soak", kLChannels, kLoops, kLoops, 64, 1024), ruxoNoErr);
        ASSERT_EQ(ruxoSetTime(0xFFFFFFFFu - 1000), ruxoNoErr);   // the run crosses the wrap
        for (int c = 0; c < kLoops; c++) {
            ASSERT_EQ(ruxoConnect(c, LoopName(c).c_str(), 3), ruxoNoErr);
            ASSERT_EQ(ruxoAddRoutemapMapping(c, c), ruxoNoErr);
        }
        for (int l = 0; l < kLChannels; l++) {
            ASSERT_EQ(ruxoAddChanmapMapping(l, l % kLoops, l), ruxoNoErr);
            ASSERT_EQ(ruxoAddChanmapMapping(l, (l + 3) % kLoops, l), ruxoNoErr);
        }
    }
    void TearDown() override
    {
        ruxoClose();
        EXPECT_EQ(vmidiReset(), 0);
    }

    void RandomWrite(unsigned int serial)
    {
        unsigned int time = ruxoGetTime() + rng() % 12;
        unsigned char d1 = (serial >> 7) & 0x7F, d2 = serial & 0x7F;
        if (rng() % 10 != 0) {
            static const unsigned char kTypes[] = {0x80, 0x90, 0xA0, 0xB0, 0xE0};
            unsigned short l = rng() % kLChannels;
            unsigned char status = kTypes[rng() % 5] | l;
            ASSERT_EQ(ruxoWriteMessage_3c(l, status, d1, d2, time), ruxoNoErr);
            for (int copy = 0; copy < 2; copy++)
                expected.push_back({l, ShortKey(status, d1, d2)});
        } else if (rng() % 2) {
            unsigned short route = rng() % kLoops;
            ASSERT_EQ(ruxoWriteMessage_3c(route, 0xF2, d1, d2, time), ruxoNoErr);
            expected.push_back({route, ShortKey(0xF2, d1, d2)});
        } else {
            int length = 4 + rng() % 61;
            SysexBuffer *b = sysex.Fill(length, d1, d2);
            if (!b)
                return;
            unsigned short route = rng() % kLoops;
            ASSERT_EQ(ruxoWriteSysex(route, length, b->data, time, &b->counter), ruxoNoErr);
            expected.push_back({route, SysexKey(length, d1, d2)});
        }
    }

    // Reads until nothing waits; every entry is checked and kept.
    void ReadAll()
    {
        for (int n; (n = ruxoReadMessages_3c()) != 0;) {
            ASSERT_GT(n, 0);
            ASSERT_LT(n, 1024) << "a read may have lost entries";
            for (int i = 0; i < n; i++) {
                unsigned short ioinfo;
                unsigned char status, d1, d2;
                unsigned int time;
                ASSERT_EQ(ruxoInputMessage_3c(i, &ioinfo, &status, &d1, &d2, &time), ruxoNoErr);
                if (status != 0xF0) {
                    read.push_back({ioinfo, ShortKey(status, d1, d2)});
                    continue;
                }
                void *data;
                int length;
                ASSERT_EQ(ruxoInputSysex(i, &data, &length), ruxoNoErr);
                const unsigned char *bytes = static_cast<const unsigned char *>(data);
                ASSERT_GE(length, 4);
                ASSERT_EQ(bytes[0], 0xF0);
                ASSERT_EQ(bytes[length - 1], 0xF7);
                for (int k = 3; k < length - 1; k++)
                    ASSERT_EQ(bytes[k], k & 0x7F);
                read.push_back({ioinfo, SysexKey(length, bytes[1], bytes[2])});
            }
        }
    }

    std::mt19937 rng{1220};
    SysexPool sysex;
    std::vector<Copy> expected;   // address (logical channel or route) and key
    std::vector<Copy> read;
};

TEST_F(LoopbackSoak, AMillionCopiesComeBackThroughTheInputOnce)
{
    // Fewer copies on their way than one read holds: whatever bursts the
    // deliveries come in, no read can overflow.
    const size_t kOnTheirWay = 600;
    for (unsigned int serial = 0; expected.size() < kCopies; serial++) {
        ASSERT_NO_FATAL_FAILURE(RandomWrite(serial));
        while (expected.size() - read.size() > kOnTheirWay) {
            ASSERT_NO_FATAL_FAILURE(ReadAll());
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NO_FATAL_FAILURE(ReadAll());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NO_FATAL_FAILURE(ReadAll());
    std::vector<Copy> want = SortedByStampAndKey(expected);
    std::vector<Copy> got = SortedByStampAndKey(read);
    size_t k = FirstDifference(want, got);
    EXPECT_EQ(k, want.size()) << Around(want, got, k);
}

} // namespace
