// Linked into a copy of ruxo-record for its tests. The virtual MIDI system
// lives inside each process, so nothing outside can play into it: before the
// tool's main runs, a thread starts that acts out the script in RUXO_FEED as
// a device and a user would. Items are separated by ';', each timed in ms
// from the start of the process:
//   MS:INTERFACE:HEX   the bytes (hex digits) arrive at INTERFACE's input,
//                      stamped with that moment even when the thread is late
//   MS:INTERFACE:HEX*N the same, N times
//   MS:SIGINT          the process gets SIGINT, as from Ctrl-C (or SIGHUP, SIGTERM)
//   MS:FAIL:CALL       every later call of the md function CALL fails (EIO)
//   MS:FAILONCE:CALL   the next call of CALL fails, once, with ENOBUFS (as a
//                      receive does when input was lost to a full buffer)
//   MS:REMOVE:NAME     the interface NAME vanishes
//   MS:ADD:NAME        an interface NAME appears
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
    std::string action;   // a signal's name, "FAIL", "FAILONCE", "REMOVE", "ADD" or an interface
    std::string text;     // FAIL(ONCE): the call; REMOVE, ADD: the name; an interface: the bytes
};

const struct {
    const char *name;
    int number;
} kSignals[] = {{"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGTERM", SIGTERM},
                {"SIGPIPE", SIGPIPE}};

// The number of the signal an action names, 0 when it names none.
int SignalOf(const std::string &action)
{
    for (const auto &signal : kSignals)
        if (action == signal.name)
            return signal.number;
    return 0;
}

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
    if (SignalOf(rest) != 0) {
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

// Injects HEX or HEX*N into the interface's input.
void Play(const FeedItem &item, unsigned long long stamp)
{
    size_t star = item.text.find('*');
    long times = star == std::string::npos ? 1 : strtol(item.text.c_str() + star + 1, nullptr, 10);
    std::vector<unsigned char> bytes = HexBytes(item.text.substr(0, star));
    for (long i = 0; i < times; i++) {
        if (bytes.empty() || vmidiInject(item.action.c_str(), bytes.data(),
                                         static_cast<int>(bytes.size()), stamp) != 0) {
            fprintf(stderr, "feeder: cannot play %s to \"%s\"\n", item.text.c_str(),
                    item.action.c_str());
            return;
        }
    }
}

void Act(const FeedItem &item, unsigned long long stamp)
{
    int result = 0;
    if (int signal = SignalOf(item.action))
        kill(getpid(), signal);
    else if (item.action == "FAIL")
        result = vmidiFail(item.text.c_str(), 0, -1, -1, EIO);
    else if (item.action == "FAILONCE")
        result = vmidiFail(item.text.c_str(), 0, 1, -1, ENOBUFS);
    else if (item.action == "REMOVE")
        result = vmidiRemoveInterface(item.text.c_str());
    else if (item.action == "ADD")
        result = vmidiAddInterface(item.text.c_str()) < 0 ? -1 : 0;   // else its index
    else
        Play(item, stamp);
    if (result != 0)
        fprintf(stderr, "feeder: cannot %s %s\n", item.action.c_str(), item.text.c_str());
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
