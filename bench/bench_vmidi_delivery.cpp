// Accuracy of delivery of the virtual MIDI system against the due time,
// through the md functions: lateness = delivered - (origin + stamp).
//
//   bench_vmidi_delivery [events]
//
// Two patterns: a schedule sent ahead (events due every 0.5 ms), and single
// events each sent to an idle system 2 ms before they are due.
#include "md/md.h"
#include "ruxo_vmidi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

const unsigned long long kUs = 1000ull;
const unsigned long long kMs = 1000000ull;
const char *const kInterface = "Virtual MIDI A";

MDevent NoteOn(unsigned long long stamp)
{
    MDevent e = {};
    e.msg[0] = 0x90;
    e.msg[1] = 60;
    e.msg[2] = 100;
    e.stamp = stamp;
    return e;
}

// Takes records from the capture log until n have come.
std::vector<vmidiRecord> TakeAll(size_t n)
{
    std::vector<vmidiRecord> all;
    std::vector<vmidiRecord> batch(1024);
    while (all.size() < n) {
        int got = vmidiTakeSent(kInterface, batch.data(), (int)batch.size());
        if (got < 0)
            break;
        all.insert(all.end(), batch.begin(), batch.begin() + got);
        if (got == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
}

void Report(const char *pattern, const std::vector<vmidiRecord> &records)
{
    std::vector<long long> late;
    for (const vmidiRecord &r : records)
        late.push_back((long long)(r.delivered - r.stamp));
    std::sort(late.begin(), late.end());
    size_t n = late.size();
    if (n == 0) {
        printf("%-12s no deliveries\n", pattern);
        return;
    }
    long early = std::count_if(late.begin(), late.end(), [](long long d) { return d < 0; });
    printf("%-12s events %6zu  lateness us: p50 %8.1f  p99 %8.1f  max %8.1f  early %ld\n",
           pattern, n, late[n / 2] / 1e3, late[std::min(n - 1, n * 99 / 100)] / 1e3,
           late[n - 1] / 1e3, early);
}

std::vector<vmidiRecord> ScheduleAhead(MDport out, int events)
{
    unsigned long long origin = mdNow() + 20 * kMs;
    mdSetOrigin(out, origin);
    for (int i = 0; i < events; i++) {
        MDevent e = NoteOn((unsigned long long)i * 500 * kUs);
        mdSend(out, &e, 1);
    }
    return TakeAll((size_t)events);
}

std::vector<vmidiRecord> SingleEvents(MDport out, int events)
{
    std::vector<vmidiRecord> all;
    mdSetOrigin(out, 0);
    for (int i = 0; i < events; i++) {
        MDevent e = NoteOn(mdNow() + 2 * kMs);
        mdSend(out, &e, 1);
        std::vector<vmidiRecord> one = TakeAll(1);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    int events = argc > 1 ? atoi(argv[1]) : 2000;
    if (events < 1 || vmidiReset() != 0 || vmidiSetLoopback(kInterface, 0) != 0) {
        fprintf(stderr, "usage: bench_vmidi_delivery [events]\n");
        return 1;
    }
    MDport out = mdOpenOutPort(kInterface);
    if (!out) {
        perror("mdOpenOutPort");
        return 1;
    }
    mdSetStampMode(out, 1);
    Report("ahead", ScheduleAhead(out, events));
    Report("single", SingleEvents(out, std::max(1, events / 4)));
    mdClosePort(out);
    return 0;
}
