// Cost of a write and of a read against the size of the maps and the number
// of connections, from about 10 to 10,000 mapping cells. The translators
// walk linked lists and a read polls every connected input, so the costs are
// expected to grow linearly with the lists walked and the inputs polled.
//
//   bench_scaling [repetitions]
//
// write:   logical channel 0 feeds k routes, each route connection 0
//          (4k cells); one write queues k copies, due later than the
//          test lasts, into a queue with room for all of them.
// read:    the inverse of that: one message arriving on connection 0 maps
//          back to k logical channels through k routes (4k cells).
// poll:    an empty read with n connected inputs, one interface each.
#include "ruxo.h"
#include "ruxo_vmidi.h"
#include "schedule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

int DropSend(MIDIEvent *) { return ruxoNoErr; }

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Logical channel l <-> (route l, channel 0) and route l <-> connection 0,
// for l below k: 4k cells.
bool OpenFan(int k, unsigned int queueSize)
{
    ruxoClose();
    vmidiReset();
    vmidiSetLoopback("Virtual MIDI A", 0);
    if (ruxoOpen("scaling", (unsigned short)k, (unsigned short)k, 1, 2u * k, queueSize) !=
        ruxoNoErr)
        return false;
    for (int l = 0; l < k; l++)
        if (ruxoAddRoutemapMapping((unsigned short)l, 0) != ruxoNoErr ||
            ruxoAddChanmapMapping(0, (unsigned short)l, 0) != ruxoNoErr)
            return false;
    return true;
}

void WriteCost(int k, int repetitions)
{
    // Room for every copy: the queue is never full, and after the first
    // write no copy becomes the earliest, so no write wakes the scheduler.
    if (!OpenFan(k, (unsigned int)(k * repetitions))) {
        std::printf("write: open failed for k = %d\n", k);
        return;
    }
    queueSetSendHook(DropSend);
    std::vector<double> samples;
    unsigned int due = ruxoGetTime() + 100000;
    for (int r = 0; r < repetitions; r++) {
        auto start = Clock::now();
        ruxoWriteMessage_3c(0, 0xB0, 7, 100, due + (unsigned int)r);
        samples.push_back(Ns(Clock::now() - start));
    }
    ruxoFlushOutput();
    queueSetSendHook(nullptr);
    double ns = Median(samples);
    std::printf("write  cells %6d  copies %5d  ns/write %10.0f  ns/copy %6.1f\n", 4 * k, k, ns,
                ns / k);
    ruxoClose();
}

// The inverse maps are the forward ones seen from the other side: a message
// on connection 0, channel 0, reaches logical channel 0 through route 0 only.
// For k results, route l must lead to logical channel l.
bool OpenInverseFan(int k)
{
    ruxoClose();
    vmidiReset();
    if (ruxoOpen("scaling", (unsigned short)k, (unsigned short)k, 1, 2u * k, 16) != ruxoNoErr)
        return false;
    for (int l = 0; l < k; l++)
        if (ruxoAddRoutemapMapping((unsigned short)l, 0) != ruxoNoErr ||
            ruxoAddChanmapMapping((unsigned short)l, (unsigned short)l, 0) != ruxoNoErr)
            return false;
    return ruxoConnect(0, "Virtual MIDI A", 1) == ruxoNoErr;
}

void ReadCost(int k, int repetitions)
{
    if (!OpenInverseFan(k)) {
        std::printf("read: open failed for k = %d\n", k);
        return;
    }
    static const unsigned char note[] = {0x90, 60, 100};
    std::vector<double> samples;
    int entries = 0;
    for (int r = 0; r < repetitions; r++) {
        vmidiInject("Virtual MIDI A", note, 3, 0);
        auto start = Clock::now();
        entries = ruxoReadMessages_3c();
        samples.push_back(Ns(Clock::now() - start));
    }
    double ns = Median(samples);
    std::printf("read   cells %6d  entries %4d (of %5d)  ns/read %10.0f  ns/result %6.1f\n",
                4 * k, entries, k, ns, ns / k);
    ruxoClose();
}

void PollCost(int n, int repetitions)
{
    ruxoClose();
    vmidiClear();
    for (int c = 0; c < n; c++)
        vmidiAddInterface(("Input " + std::to_string(c)).c_str());
    if (ruxoOpen("scaling", 1, 1, (unsigned short)n, 1, 16) != ruxoNoErr) {
        std::printf("poll: open failed for n = %d\n", n);
        return;
    }
    for (int c = 0; c < n; c++)
        if (ruxoConnect((unsigned short)c, ("Input " + std::to_string(c)).c_str(), 1) !=
            ruxoNoErr) {
            std::printf("poll: connect failed for n = %d\n", n);
            return;
        }
    std::vector<double> samples;
    for (int r = 0; r < repetitions; r++) {
        auto start = Clock::now();
        ruxoReadMessages_3c();
        samples.push_back(Ns(Clock::now() - start));
    }
    double ns = Median(samples);
    std::printf("poll   inputs %5d  ns/read %10.0f  ns/input %6.1f\n", n, ns, ns / n);
    ruxoClose();
}

} // namespace

int main(int argc, char **argv)
{
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 200;
    if (repetitions < 1) {
        std::fprintf(stderr, "usage: bench_scaling [repetitions]\n");
        return 1;
    }
    for (int k : {3, 25, 250, 2500})
        WriteCost(k, repetitions);
    for (int k : {3, 25, 250, 2500})
        ReadCost(k, repetitions);
    for (int n : {10, 100, 1000, 10000})
        PollCost(n, repetitions);
    vmidiReset();
    return 0;
}
