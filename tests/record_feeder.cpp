// Linked into a copy of ruxo-record for its tests. The virtual MIDI system
// lives inside each process, so nothing outside can play into it: before the
// tool's main runs, a thread starts that acts out the script in RUXO_FEED as
// a device and a user would. Items are separated by ';', each timed in ms
// from the start of the process:
//   MS:INTERFACE:HEX   the bytes (hex digits) arrive at INTERFACE's input,
//                      stamped with that moment even when the thread is late
//   MS:SIGINT          the process gets SIGINT, as from Ctrl-C
//   MS:FAIL:CALL       every later call of the md function CALL fails (EIO)
#include <ruxo_vmidi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

struct FeedItem {
    long ms = 0;
    std::string action;   // "SIGINT", "FAIL" or the name of an interface
    std::string text;     // FAIL: the call; an interface: the hex bytes
};

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + 1)
        parts.push_back(text.substr(begin, end - begin));
    parts.push_back(text.substr(begin));
    return parts;
}

bool ParseItem(const std::string &text, FeedItem &item)
{
    size_t first = text.find(':');
    if (first == std::string::npos)
        return false;
    item.ms = strtol(text.substr(0, first).c_str(), nullptr, 10);
    std::string rest = text.substr(first + 1);
    if (rest == "SIGINT") {
        item.action = rest;
        return true;
    }
    size_t last = rest.rfind(':');
    if (last == std::string::npos)
        return false;
    item.action = rest.substr(0, last);
    item.text = rest.substr(last + 1);
    return true;
}

std::vector<unsigned char> HexBytes(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return bytes;   // none: refused as a bad item
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

void Act(const FeedItem &item, unsigned long long stamp)
{
    if (item.action == "SIGINT") {
        kill(getpid(), SIGINT);
        return;
    }
    if (item.action == "FAIL") {
        if (vmidiFail(item.text.c_str(), 0, -1, -1, EIO) != 0)
            fprintf(stderr, "feeder: cannot fail %s\n", item.text.c_str());
        return;
    }
    std::vector<unsigned char> bytes = HexBytes(item.text);
    if (bytes.empty() ||
        vmidiInject(item.action.c_str(), bytes.data(), static_cast<int>(bytes.size()), stamp) != 0)
        fprintf(stderr, "feeder: cannot play %s to \"%s\"\n", item.text.c_str(),
                item.action.c_str());
}

// start: CLOCK_MONOTONIC nanoseconds, the clock of the virtual system.
void Feed(std::vector<FeedItem> items, unsigned long long start)
{
    for (const FeedItem &item : items) {
        unsigned long long at = start + static_cast<unsigned long long>(item.ms) * 1000000ULL;
        struct timespec due = {static_cast<time_t>(at / 1000000000ULL),
                               static_cast<long>(at % 1000000000ULL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        Act(item, at);
    }
}

__attribute__((constructor)) void StartFeeding()
{
    const char *script = getenv("RUXO_FEED");
    if (!script || !*script)
        return;
    std::vector<FeedItem> items;
    for (const std::string &text : Split(script, ';')) {
        FeedItem item;
        if (text.empty())
            continue;
        if (!ParseItem(text, item)) {
            fprintf(stderr, "feeder: bad item \"%s\"\n", text.c_str());
            _exit(125);
        }
        items.push_back(item);
    }
    // Signals are the tool's: the thread starts with all of them blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(Feed, std::move(items), vmidiNow()).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace
