// The virtual MIDI system through the md functions and its control API:
// what is its own (what every system keeps is in test_md_contract.cpp).
#include "md/md.h"
#include "ruxo_vmidi.h"
#include "fork_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the virtual MIDI system from both sides: the md calls act as the application, while the
// vmidi calls act as the outside world, injecting arrivals, taking the log of delivered events,
// changing the interface list and arming faults. An event given to mdSend is delivered when it
// falls due, is logged for vmidiTakeSent and, with loopback on, reaches the input ports of the
// same interface. The tests share one process-wide system, so the fixture resets it before and
// after each test. A reset is refused while a port is open, which is why opened ports are tracked
// and closed first.
const char *const kA = "Virtual MIDI A";
const char *const kB = "Virtual MIDI B";
// Stamps and clock values are in nanoseconds, so this is one millisecond: 50 * kMs is 50,000,000.
const unsigned long long kMs = 1000000ull;

// The event starts zeroed, so sysexmsg is null and marks it as a short message. With length left
// at 0, mdSend still accepts it and the delivered record reports the real size, 3 for a 0x90
// message.
MDevent ShortEvent(unsigned char status, unsigned char data1, unsigned char data2,
                   unsigned long long stamp, int length = 0)
{
    MDevent e = {};
    e.msg[0] = status;
    e.msg[1] = data1;
    e.msg[2] = data2;
    e.stamp = stamp;
    e.msglen = length;
    return e;
}

// Asks with a zero timeout, so it returns at once. The POLLIN test matters because poll also
// returns 1 for a mere error condition. A descriptor of -1 gives false, since poll ignores
// negative ones.
bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class VirtualMidi : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vmidiReset(), 0); }
    // The order matters: vmidiReset fails with EBUSY while a port is open, so the ports go first.
    // Results of these closes are ignored because some tests leave ports on a removed interface,
    // whose close reports an error. Closing an output port with far-off events still pending takes
    // as long as the close's wait bound.
    void TearDown() override
    {
        for (MDport port : open_)
            mdClosePort(port);
        mdReleaseReceived();
        EXPECT_EQ(vmidiReset(), 0);
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A
    // failed open therefore returns null to the test, and null is kept out of open_ so that
    // TearDown does not close it.
    MDport Open(const char *name, bool output)
    {
        MDport port = output ? mdOpenOutPort(name) : mdOpenInPort(name);
        EXPECT_NE(port, nullptr) << name;
        if (port)
            open_.push_back(port);
        return port;
    }
    MDport Out(const char *name = kA) { return Open(name, true); }
    MDport In(const char *name = kA) { return Open(name, false); }
    // Takes the port off the list before closing, so TearDown does not close it a second time.
    // This holds for an expected failure too, since a close that returns -1 has still released the
    // port. The port must be one that Open listed and that is not yet closed.
    void Close(MDport port, int expected = 0)
    {
        open_.erase(std::find(open_.begin(), open_.end(), port));
        EXPECT_EQ(mdClosePort(port), expected);
    }
    // The event is a copy, so its address can be passed on. A failed ASSERT here leaves this
    // helper but not the calling test, which runs on.
    void Send(MDport port, MDevent e) { ASSERT_EQ(mdSend(port, &e, 1), 1); }
    // Takes records until n have come or a generous time has passed.
    std::vector<vmidiRecord> WaitSent(const char *name, size_t n, int timeoutMs = 5000)
    {
        std::vector<vmidiRecord> all;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        vmidiRecord batch[64];
        // Taking removes records from the log, so each batch is appended to what came before. The
        // result may hold more than n records, because a batch is kept whole, or fewer after the
        // timeout, so callers check the size. It sleeps only when a take came back empty.
        while (all.size() < n && std::chrono::steady_clock::now() < end) {
            int got = vmidiTakeSent(name, batch, 64);
            all.insert(all.end(), batch, batch + got);
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return all;
    }
    // Counts and consumes at once: up to 8 records leave the log, so a second call counts just
    // what was delivered since.
    int Taken(const char *name)
    {
        vmidiRecord r[8];
        return vmidiTakeSent(name, r, 8);
    }
    // Ports the test still has to close; TearDown closes whatever is left here.
    std::vector<MDport> open_;
};

// --- Interfaces and registration

TEST_F(VirtualMidi, DefaultInterfacesAndTheirList)
{
    ASSERT_EQ(mdInit(), 2);
    EXPECT_STREQ(mdGetName(0), kA);
    EXPECT_STREQ(mdGetName(1), kB);
    // Cleared first because a successful call need not reset errno; otherwise an older value could
    // pass for the one this failure sets.
    errno = 0;
    EXPECT_EQ(mdGetName(2), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(mdGetName(-1), nullptr);

    EXPECT_EQ(vmidiAddInterface("Synth"), 2);
    EXPECT_EQ(mdInit(), 3);
    EXPECT_STREQ(mdGetName(2), "Synth");
    // Removing the first interface shifts the rest down: kB moves from index 1 to 0 and Synth from
    // 2 to 1, while the count falls from 3 to 2.
    EXPECT_EQ(vmidiRemoveInterface(kA), 0);
    EXPECT_EQ(mdInit(), 2);
    EXPECT_STREQ(mdGetName(0), kB);
    EXPECT_STREQ(mdGetName(1), "Synth");
    EXPECT_EQ(vmidiRemoveInterface(kA), -1);
    EXPECT_EQ(errno, ENOENT);

    // Clearing leaves no interface at all, whereas a reset brings the two default ones back.
    EXPECT_EQ(vmidiClear(), 0);
    EXPECT_EQ(mdInit(), 0);
    EXPECT_EQ(mdGetName(0), nullptr);
    EXPECT_EQ(vmidiReset(), 0);
    EXPECT_EQ(mdInit(), 2);
}

TEST_F(VirtualMidi, AddInterfaceRefusesBadNames)
{
    // 255 bytes is the longest name accepted; the table below tries 256.
    std::string longest(255, 'x');
    EXPECT_EQ(vmidiAddInterface(longest.c_str()), 2);
    // The null case needs its own flag because a std::string cannot hold a null pointer.
    struct Case { const char *what; std::string name; bool null; } cases[] = {
        {"empty", "", false},
        {"256 bytes", std::string(256, 'y'), false},
        {"present", kB, false},
        {"null", "", true},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(vmidiAddInterface(c.null ? nullptr : c.name.c_str()), -1) << c.what;
        EXPECT_NE(errno, 0) << c.what;
    }
    // The two defaults and the 255-byte name make three, so none of the refused names was added.
    EXPECT_EQ(mdInit(), 3);
}

TEST_F(VirtualMidi, RegistrationHandles)
{
    MDhandle first = mdRegister("Ruxo");
    MDhandle second = mdRegister("Other");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(mdUnRegister(first), 0);
    // A handle is good for one unregistration; the second try fails, and the other handle stays
    // valid meanwhile.
    EXPECT_EQ(mdUnRegister(first), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdUnRegister(second), 0);
    EXPECT_EQ(mdRegister(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VirtualMidi, OpenRefusesUnknownNames)
{
    EXPECT_EQ(mdOpenOutPort("No such"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mdOpenInPort("No such"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mdOpenInPort(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VirtualMidi, CallsOnPortsOfTheWrongKindFail)
{
    MDport out = Out();
    MDport in = In();
    // A well-formed event, so the failures that follow come from the port argument and not from
    // the message.
    MDevent e = ShortEvent(0x90, 60, 100, 0);
    EXPECT_EQ(mdSend(in, &e, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdReceive(out, &e, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdGetFd(out), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdSend(nullptr, &e, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdSend(out, nullptr, 1), -1);
    EXPECT_EQ(mdSetStampMode(out, 7), -1);
    EXPECT_EQ(errno, EINVAL);
    // 0x40 has its top bit clear, which makes it a data byte, and a short message must begin with
    // a status byte.
    MDevent data = ShortEvent(0x40, 1, 2, 0);
    EXPECT_EQ(mdSend(out, &data, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // None of the refused sends left a record, so a refusal happens before any delivery.
    EXPECT_EQ(Taken(kA), 0);
}

TEST_F(VirtualMidi, ResetRefusedWhileAPortIsOpen)
{
    // An input port on one interface is enough to block a reset or a clear of the whole system.
    MDport in = In(kB);
    EXPECT_EQ(vmidiReset(), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(vmidiClear(), -1);
    // The refused clear changed nothing: both interfaces are still listed.
    EXPECT_EQ(mdInit(), 2);
    Close(in);
    EXPECT_EQ(vmidiReset(), 0);
}

// --- Sending and delivery

TEST_F(VirtualMidi, DeliversAtTheDueMomentOnThePortsTimeLine)
{
    MDport out = Out();
    unsigned long long origin = mdNow();
    // A stamp counts from the port's origin, so the event below falls due at origin + 50 ms. The
    // record then shows that absolute time, not the relative stamp that was sent.
    ASSERT_EQ(mdSetOrigin(out, origin), 0);
    Send(out, ShortEvent(0x90, 60, 100, 50 * kMs));
    // Taken right after the send, well before the 50 ms are over, so a record here would mean an
    // early delivery.
    EXPECT_EQ(Taken(kA), 0);
    std::vector<vmidiRecord> r = WaitSent(kA, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].stamp, origin + 50 * kMs);
    EXPECT_GE(r[0].delivered, r[0].stamp);
    EXPECT_LT(r[0].delivered - r[0].stamp, 500 * kMs);
    EXPECT_EQ(r[0].bytes[0], 0x90);
    EXPECT_EQ(r[0].bytes[1], 60);
    EXPECT_EQ(r[0].bytes[2], 100);
    EXPECT_EQ(r[0].length, 3);
    EXPECT_EQ(r[0].sysex, nullptr);
}

TEST_F(VirtualMidi, DueTimeIsTakenModulo64Bits)
{
    MDport out = Out();
    // The origin lies just below the top of the 64-bit range, so origin plus stamp must wrap. With
    // a due time of 5000 the stamp due - origin becomes 6001, and adding it to ULLONG_MAX - 1000
    // gives 5000 again. A sum that saturated, or a comparison made before wrapping, would miss the
    // due time.
    unsigned long long origin = ULLONG_MAX - 1000;
    ASSERT_EQ(mdSetOrigin(out, origin), 0);
    unsigned long long due = mdNow() + 30 * kMs;
    Send(out, ShortEvent(0x80, 60, 0, due - origin));
    std::vector<vmidiRecord> r = WaitSent(kA, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].stamp, due);
    EXPECT_GE(r[0].delivered, due);
}

TEST_F(VirtualMidi, PastStampAndStampModeZeroGoAtOnce)
{
    MDport out = Out();
    unsigned long long before = mdNow();
    Send(out, ShortEvent(0xB0, 7, 90, 0));    // origin 0: long past
    vmidiRecord r[2];
    // The record is taken without waiting, so an event already due must have been delivered by the
    // time mdSend returns.
    ASSERT_EQ(vmidiTakeSent(kA, r, 2), 1);
    EXPECT_GE(r[0].delivered, before);

    ASSERT_EQ(mdSetStampMode(out, 0), 0);
    // The stamp is a minute ahead, yet in mode 0 it is ignored and the event can be taken at once.
    Send(out, ShortEvent(0xB0, 7, 91, mdNow() + 60000 * kMs));
    ASSERT_EQ(vmidiTakeSent(kA, r, 2), 1);
    EXPECT_EQ(r[0].bytes[2], 91);
}

// The second data byte names the event. They are sent in the order 1, 2, 3 but fall due in the
// order 3, 1, 2, so the log must merge both ports by absolute due time, neither by send order nor
// by raw stamp, which would put event 1 with its stamp of 0 first.
TEST_F(VirtualMidi, EachPortHasItsOwnOrigin)
{
    MDport early = Out();
    MDport late = Out();
    unsigned long long base = mdNow() + 30 * kMs;
    ASSERT_EQ(mdSetOrigin(early, base), 0);
    ASSERT_EQ(mdSetOrigin(late, base + 20 * kMs), 0);
    Send(late, ShortEvent(0x90, 1, 1, 0));          // due base + 20 ms
    Send(early, ShortEvent(0x90, 2, 1, 30 * kMs));  // due base + 30 ms
    Send(early, ShortEvent(0x90, 3, 1, 10 * kMs));  // due base + 10 ms
    std::vector<vmidiRecord> r = WaitSent(kA, 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].bytes[1], 3);
    EXPECT_EQ(r[1].bytes[1], 1);
    EXPECT_EQ(r[2].bytes[1], 2);
    EXPECT_EQ(r[1].stamp, base + 20 * kMs);
}

// A close delivers what is due soon at its stamp, and what lies beyond the
// wait's bound at once when the bound has passed.
TEST_F(VirtualMidi, CloseDeliversEverythingItAccepted)
{
    MDport out = Out();
    MDport other = Out(kB);
    unsigned long long far = mdNow() + 60000 * kMs;
    unsigned long long soon = mdNow() + 30 * kMs;
    // Sent before the event due one nanosecond earlier, so the expected order 59, 60, 62 shows
    // that the close sorts by due time and not by order of sending.
    Send(out, ShortEvent(0x80, 62, 0, far + 1));
    Send(out, ShortEvent(0x80, 60, 0, far));
    Send(out, ShortEvent(0x80, 59, 0, soon));
    Send(other, ShortEvent(0x80, 61, 0, far));
    unsigned long long before = mdNow();
    Close(out);
    vmidiRecord r[4];
    // Taken without waiting: mdClosePort returns only after everything the port accepted has been
    // delivered.
    ASSERT_EQ(vmidiTakeSent(kA, r, 4), 3);
    EXPECT_EQ(r[0].bytes[1], 59);
    EXPECT_GE(r[0].delivered, soon) << "delivered before its stamp";
    EXPECT_EQ(r[1].bytes[1], 60);
    EXPECT_EQ(r[2].bytes[1], 62);
    // The record keeps the stamp asked for even though the event went out early; the delivered
    // field tells the real moment, which lies after the close's wait bound and long before the
    // stamp.
    EXPECT_EQ(r[1].stamp, far);
    EXPECT_GE(r[1].delivered, before + CLOSE_DUE_WAIT_NS);
    EXPECT_LT(r[1].delivered, far);
    EXPECT_EQ(vmidiTakeSent(kB, r, 4), 0);    // another port keeps its schedule
    Close(other);
    EXPECT_EQ(vmidiTakeSent(kB, r, 4), 1);
}

TEST_F(VirtualMidi, CaptureLogKeepsTheNewestRecords)
{
    MDport out = Out();
    // Ten more than the log holds, so the ten oldest records must be dropped.
    const int total = 65536 + 10;
    for (int i = 0; i < total; i++)
        Send(out, ShortEvent(0xB0, (unsigned char)(i & 0x7F), (unsigned char)((i >> 7) & 0x7F), 0));
    std::vector<vmidiRecord> r(70000);
    // The buffer has room for 70000 records, so the count is set by the log's limit and not by the
    // caller's.
    ASSERT_EQ(vmidiTakeSent(kA, r.data(), (int)r.size()), 65536);
    EXPECT_EQ(r[0].bytes[1] | (r[0].bytes[2] << 7), 10);
    EXPECT_EQ(vmidiTakeSent(kA, r.data(), 1), 0);
    EXPECT_EQ(vmidiTakeSent("No such", r.data(), 1), -1);
    EXPECT_EQ(vmidiTakeSent(kA, nullptr, 1), -1);
}

// --- Loopback, input and its descriptor

TEST_F(VirtualMidi, LoopbackDeliversToTheInputSideWithTheDeliveryTime)
{
    MDport out = Out();
    MDport in = In();
    // Listens on the other interface to show that loopback stays within the interface that was
    // sent to.
    MDport inB = In(kB);
    Send(out, ShortEvent(0x90, 64, 99, 0));
    vmidiRecord sent[2];
    ASSERT_EQ(vmidiTakeSent(kA, sent, 2), 1);
    MDevent e = {};
    ASSERT_EQ(mdReceive(in, &e, 1), 1);
    EXPECT_EQ(e.msg[0], 0x90);
    EXPECT_EQ(e.msg[1], 64);
    EXPECT_EQ(e.msg[2], 99);
    EXPECT_EQ(e.sysexmsg, nullptr);
    EXPECT_EQ(e.msglen, 3);
    // The input side gets the moment of delivery as its stamp, not the stamp of 0 that was sent,
    // and it is the same value the log recorded.
    EXPECT_EQ(e.stamp, sent[0].delivered);
    EXPECT_FALSE(Readable(mdGetFd(inB)));

    // With loopback off the event is still delivered and logged, but it no longer arrives at the
    // input port.
    ASSERT_EQ(vmidiSetLoopback(kA, 0), 0);
    Send(out, ShortEvent(0x90, 65, 99, 0));
    EXPECT_EQ(vmidiTakeSent(kA, sent, 2), 1);
    EXPECT_FALSE(Readable(mdGetFd(in)));
    EXPECT_EQ(vmidiSetLoopback("No such", 1), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(VirtualMidi, InjectionStampsAndArguments)
{
    MDport in = In(kB);
    // A program change has a single data byte, so two bytes are a complete message; the third byte
    // of the received event must come out as 0.
    const unsigned char program[] = {0xC2, 5};
    unsigned long long before = mdNow();
    // A stamp of 0 asks for the current time, while any other value, such as the 12345 below, is
    // passed through unchanged.
    ASSERT_EQ(vmidiInject(kB, program, 2, 0), 0);
    ASSERT_EQ(vmidiInject(kB, program, 2, 12345), 0);
    MDevent e[2];
    ASSERT_EQ(mdReceive(in, e, 2), 2);
    EXPECT_GE(e[0].stamp, before);
    EXPECT_LE(e[0].stamp, mdNow());
    EXPECT_EQ(e[0].msglen, 2);
    EXPECT_EQ(e[0].msg[1], 5);
    EXPECT_EQ(e[0].msg[2], 0);
    EXPECT_EQ(e[1].stamp, 12345u);

    // Two malformed inputs: one starts with a data byte, the other is a note-on that lacks its
    // velocity. Neither may leave anything in the input queue, which the last check of the test
    // confirms.
    const unsigned char data[] = {0x40, 1};
    const unsigned char shortNote[] = {0x90, 60};
    EXPECT_EQ(vmidiInject("No such", program, 2, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vmidiInject(kB, nullptr, 2, 0), -1);
    EXPECT_EQ(vmidiInject(kB, program, 0, 0), -1);
    EXPECT_EQ(vmidiInject(kB, data, 2, 0), -1);
    EXPECT_EQ(vmidiInject(kB, shortNote, 2, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(Readable(mdGetFd(in)));
}

TEST_F(VirtualMidi, ArrivalsWithoutAnOpenPortWaitForTheFirstOneAndCloseDiscards)
{
    const unsigned char note[] = {0x90, 60, 100};
    ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
    MDport in = In();
    int fd = mdGetFd(in);
    // The interface held the note while no port was open, and the first port opened on it is
    // readable straight away.
    EXPECT_TRUE(Readable(fd));
    MDevent e;
    EXPECT_EQ(mdReceive(in, &e, 1), 1);
    EXPECT_FALSE(Readable(fd));

    // Reopening discards what waited at the closed port.
    ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
    Close(in);
    in = In();
    EXPECT_FALSE(Readable(mdGetFd(in)));
}

// An input queue keeps the newest 65536 arrivals, and so does an interface
// while no port is open on it: the next receive tells of the loss once
// (ENOBUFS), then the kept arrivals follow in order.
TEST_F(VirtualMidi, ArrivalsBeyondTheInputQueueAreToldOnceThenTheNewestFollow)
{
    const int kKept = 65536, kLost = 3;
    auto inject = [](const char *name) {
        for (int i = 0; i < kKept + kLost; i++) {
            // The index is spread over two data bytes below 128, so the pattern repeats every
            // 16384 arrivals. Index 300 gives 44 and 2.
            const unsigned char note[] = {0x90, (unsigned char)(i % 128), (unsigned char)(i / 128 % 128)};
            ASSERT_EQ(vmidiInject(name, note, 3, 0), 0);
        }
    };
    auto expectToldThenNewest = [](MDport in) {
        MDevent e;
        errno = 0;
        EXPECT_EQ(mdReceive(in, &e, 1), -1);
        EXPECT_EQ(errno, ENOBUFS);
        // Of 65539 arrivals, numbered from 0, the first 3 are lost, so the first one kept is
        // number 3 and the count must end at 65539.
        int next = kLost, wrong = 0;
        // Asking the descriptor first ends the loop at an empty queue, so the receive after it can
        // check for EAGAIN on its own.
        while (Readable(mdGetFd(in)) && mdReceive(in, &e, 1) == 1) {
            // The comparison binds tighter than +=, so this adds 1 for each arrival that is not
            // the expected one. Counting them yields a single failure at the end instead of one
            // for each arrival.
            wrong += e.msg[1] + 128 * e.msg[2] != next % 16384;
            next++;
        }
        EXPECT_EQ(next, kKept + kLost);
        EXPECT_EQ(wrong, 0) << "arrivals out of order";
        EXPECT_EQ(mdReceive(in, &e, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
    };
    MDport in = In(kA);
    inject(kA);
    expectToldThenNewest(in);
    inject(kB);   // no port open on it yet
    expectToldThenNewest(In(kB));
}

// --- System-exclusive ownership

TEST_F(VirtualMidi, SysexIsCopiedOnSend)
{
    MDport out = Out();
    MDport in = In();
    std::vector<unsigned char> *data = new std::vector<unsigned char>{0xF0, 0x7E, 0x01, 0xF7};
    // The three message bytes are junk on purpose: with sysexmsg set they must be ignored, and the
    // record shows 0xF0, 0, 0 instead. The stamp lies 30 ms ahead so that the caller's buffer is
    // gone before delivery, which works only if mdSend made a copy.
    MDevent e = ShortEvent(0x12, 0x34, 0x56, mdNow() + 30 * kMs);
    e.sysexmsg = data->data();
    e.msglen = 4;
    ASSERT_EQ(mdSend(out, &e, 1), 1);
    delete data;    // the caller may free its buffer at once
    std::vector<vmidiRecord> r = WaitSent(kA, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes[0], 0xF0);
    EXPECT_EQ(r[0].bytes[1], 0);
    EXPECT_EQ(r[0].bytes[2], 0);
    EXPECT_EQ(r[0].length, 4);
    ASSERT_NE(r[0].sysex, nullptr);
    EXPECT_EQ(memcmp(r[0].sysex, "\xF0\x7E\x01\xF7", 4), 0);

    MDevent got;
    ASSERT_EQ(mdReceive(in, &got, 1), 1);
    EXPECT_EQ(got.msg[0], 0xF0);
    EXPECT_EQ(got.msg[1], 0);
    EXPECT_EQ(got.msg[2], 0);
    EXPECT_EQ(got.msglen, 4);
    // This buffer belongs to the library, not to the test, and stays valid until
    // mdReleaseReceived, which TearDown calls.
    ASSERT_NE(got.sysexmsg, nullptr);
    EXPECT_EQ(memcmp(got.sysexmsg, "\xF0\x7E\x01\xF7", 4), 0);
}

// --- Removal of an interface

TEST_F(VirtualMidi, PortsOfARemovedInterfaceFailWithENODEV)
{
    MDport out = Out();
    MDport in = In();
    // Leaves an event pending a minute ahead, so the removal meets a port with undelivered output.
    Send(out, ShortEvent(0x90, 60, 1, mdNow() + 60000 * kMs));
    ASSERT_EQ(vmidiRemoveInterface(kA), 0);
    MDevent e = ShortEvent(0x90, 60, 1, 0);
    EXPECT_EQ(mdSend(out, &e, 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(mdReceive(in, &e, 1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(mdGetFd(in), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(mdSetOrigin(out, 5), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(mdSetStampMode(out, 1), -1);
    EXPECT_EQ(errno, ENODEV);
    // Opening by name gives ENOENT because the name is no longer listed; ENODEV is kept for ports
    // that were open when their interface went away.
    EXPECT_EQ(mdOpenInPort(kA), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Both closes report the lost device and still release their ports, otherwise the reset that
    // follows would fail with EBUSY.
    Close(out, -1);
    EXPECT_EQ(errno, ENODEV);
    Close(in, -1);
    EXPECT_EQ(vmidiReset(), 0);     // both released

    // A new interface of the same name is a new device.
    ASSERT_EQ(vmidiAddInterface("Again"), 2);
    MDport old = Out("Again");
    ASSERT_EQ(vmidiRemoveInterface("Again"), 0);
    ASSERT_EQ(vmidiAddInterface("Again"), 2);
    // The old port stays tied to the removed device although an interface with the same name
    // exists again.
    EXPECT_EQ(mdSend(old, &e, 1), -1);
    EXPECT_EQ(errno, ENODEV);
}

// --- Fault injection

class VirtualMidiFaults : public VirtualMidi {
protected:
    long long Call(const char *name);
    // Null until a test opens them. Call passes them on unchecked, so both must be open before a
    // call that uses them.
    MDport out_ = nullptr;
    MDport in_ = nullptr;
};

// One call of the md function of that name, its result widened.
long long VirtualMidiFaults::Call(const char *name)
{
    const unsigned char note[] = {0x90, 60, 100};
    MDevent e = ShortEvent(0x90, 60, 100, 0);
    std::string call = name;
    if (call == "mdInit")
        return mdInit();
    if (call == "mdGetName")
        return (long long)(intptr_t)mdGetName(0);
    if (call == "mdRegister") {
        MDhandle h = mdRegister("Ruxo");
        if (h)
            mdUnRegister(h);
        return (long long)(intptr_t)h;
    }
    if (call == "mdUnRegister") {
        // Registers a new handle each time, because unregistering the same one twice fails by
        // itself and would look like a fault.
        return mdUnRegister(mdRegister("Ruxo"));
    }
    if (call == "mdOpenInPort" || call == "mdOpenOutPort") {
        // Uses kB, away from the ports the test holds on kA, and closes what it opened so that no
        // port is left to block a later reset.
        MDport p = call == "mdOpenInPort" ? mdOpenInPort(kB) : mdOpenOutPort(kB);
        if (p)
            mdClosePort(p);
        return (long long)(intptr_t)p;
    }
    if (call == "mdClosePort")
        return mdClosePort(mdOpenOutPort(kB));
    if (call == "mdSetStampMode")
        return mdSetStampMode(out_, 1);
    if (call == "mdGetFd")
        return mdGetFd(in_);
    if (call == "mdSend")
        return mdSend(out_, &e, 1);
    if (call == "mdReceive") {
        // Supplies an event first, so that an unfaulted receive returns 1. After a faulted one the
        // event just stays queued.
        vmidiInject(kA, note, 3, 0);
        return mdReceive(in_, &e, 1);
    }
    if (call == "mdSetOrigin")
        return mdSetOrigin(out_, 0);
    if (call == "mdLookahead")
        return (long long)mdLookahead();
    if (call == "mdClosePorts") {
        MDport ports[] = {mdOpenOutPort(kB), mdOpenInPort(kB)};
        return mdClosePorts(ports, 2);
    }
    if (call == "mdGetChangeFd")
        return mdGetChangeFd();
    if (call == "mdDropUndelivered")
        return mdDropUndelivered(out_);
    if (call == "mdGetDirection")
        return mdGetDirection(1);
    if (call == "mdLargestMessage")
        return mdLargestMessage();
    if (call == "mdPublishPort") {
        MDport p = mdPublishPort("Published", 1);
        if (p)
            mdClosePort(p);
        return (long long)(intptr_t)p;
    }
    if (call == "mdPortName")
        return (long long)(intptr_t)mdPortName(out_);
    if (call == "mdLinkPort" || call == "mdUnlinkPort") {
        // Both calls need a port of the published kind, so one is made for the occasion and closed
        // again whatever the result.
        MDport p = mdPublishPort("Published", 1);
        int r = call == "mdLinkPort" ? mdLinkPort(p, kB) : mdUnlinkPort(p, kB);
        mdClosePort(p);
        return r;
    }
    if (call == "mdFlushInput")
        return mdFlushInput(in_);
    if (call == "mdCarryUndelivered") {
        MDport from = mdOpenOutPort(kB), to = mdOpenOutPort(kB);
        int r = mdCarryUndelivered(from, to);
        MDport both[] = {from, to};
        mdClosePorts(both, 2);
        return r;
    }
    ADD_FAILURE() << "no such call " << name;
    return 0;
}

TEST_F(VirtualMidiFaults, EveryCallFailsAfterSkipForCount)
{
    const char *const calls[] = {"mdInit", "mdGetName", "mdRegister", "mdUnRegister",
                                 "mdOpenInPort", "mdOpenOutPort", "mdClosePort",
                                 "mdSetStampMode", "mdGetFd", "mdSend", "mdReceive",
                                 "mdSetOrigin", "mdLookahead", "mdClosePorts",
                                 "mdGetChangeFd", "mdDropUndelivered", "mdGetDirection",
                                 "mdLargestMessage", "mdPublishPort", "mdPortName",
                                 "mdLinkPort", "mdUnlinkPort", "mdFlushInput",
                                 "mdCarryUndelivered"};
    // Parallel to calls: true where the function returns a pointer and so fails with null, false
    // where it returns the number given to vmidiFail. A new call needs an entry in both arrays at
    // the same position, as well as a branch in Call; the static_assert checks only that the
    // lengths agree.
    const bool pointer[] = {false, true, true, false, true, true, false, false, false,
                            false, false, false, false, false, false, false, false, false,
                            true, true, false, false, false, false};
    static_assert(std::size(calls) == std::size(pointer));
    for (size_t i = 0; i < std::size(calls); i++) {
        SCOPED_TRACE(calls[i]);
        ASSERT_EQ(vmidiReset(), 0);
        // Keeps what mdSend delivers on kA from arriving at in_.
        vmidiSetLoopback(kA, 0);
        out_ = Out();
        in_ = In();
        long long failed = pointer[i] ? 0 : -7;
        // An unfaulted call gives the result to compare with, and it must differ from the failure
        // value or the checks below would prove nothing.
        long long good = Call(calls[i]);
        ASSERT_NE(good, failed);
        // Pointers of new objects may differ from call to call.
        auto succeeded = [&](long long r) { return pointer[i] ? r != 0 : r == good; };
        // Skip 1, fail 2, return -7 and set errno to EIO: of the four calls that follow, the first
        // succeeds, the second and third fail, and the fourth succeeds again.
        ASSERT_EQ(vmidiFail(calls[i], 1, 2, -7, EIO), 0);
        EXPECT_TRUE(succeeded(Call(calls[i])));    // the one skipped
        for (int k = 0; k < 2; k++) {
            errno = 0;
            EXPECT_EQ(Call(calls[i]), failed) << k;
            EXPECT_EQ(errno, EIO) << k;
        }
        EXPECT_TRUE(succeeded(Call(calls[i])));    // count used up
        Close(out_);
        Close(in_);
        // A faulted close still released its port.
        EXPECT_EQ(vmidiReset(), 0);
    }
}

TEST_F(VirtualMidiFaults, FaultedCallsDoNothing)
{
    out_ = Out();
    in_ = In();
    // The result is 0 rather than -1, which reads as no event accepted. The checks after it show
    // that the event was neither logged nor looped back.
    ASSERT_EQ(vmidiFail("mdSend", 0, 1, 0, EAGAIN), 0);
    MDevent e = ShortEvent(0x90, 60, 100, 0);
    EXPECT_EQ(mdSend(out_, &e, 1), 0);
    EXPECT_EQ(Taken(kA), 0);
    EXPECT_FALSE(Readable(mdGetFd(in_)));

    const unsigned char note[] = {0x90, 60, 100};
    ASSERT_EQ(vmidiInject(kA, note, 3, 0), 0);
    ASSERT_EQ(vmidiFail("mdReceive", 0, 1, 0, EIO), 0);
    EXPECT_EQ(mdReceive(in_, &e, 1), 0);
    EXPECT_TRUE(Readable(mdGetFd(in_)));      // the event still waits
    EXPECT_EQ(mdReceive(in_, &e, 1), 1);

    ASSERT_EQ(vmidiFail("mdInit", 0, 1, -2, EIO), 0);
    EXPECT_EQ(mdInit(), -2);
    EXPECT_EQ(mdInit(), 2);

    // A faulted close of an output port still delivers what it accepted.
    Send(out_, ShortEvent(0x80, 60, 0, mdNow() + 60000 * kMs));
    ASSERT_EQ(vmidiFail("mdClosePort", 0, 1, -1, EIO), 0);
    // Removed from the list first: the faulted close releases the port all the same, so TearDown
    // must not close it again.
    open_.erase(std::find(open_.begin(), open_.end(), out_));
    EXPECT_EQ(mdClosePort(out_), -1);
    EXPECT_EQ(errno, EIO);
    // The event was stamped a minute ahead, so it can be here only because the failing close
    // delivered it.
    EXPECT_EQ(Taken(kA), 1);
}

// The two calls without a failure result: a faulted release keeps what was
// handed out until the next release, a faulted mdLostServer reports a
// server gone although the virtual system has none.
TEST_F(VirtualMidiFaults, ReleaseKeepsBuffersAndLostServerReportsALoss)
{
    in_ = In();
    const unsigned char dump[] = {0xF0, 0x43, 0x10, 0xF7};
    ASSERT_EQ(vmidiInject(kA, dump, 4, 0), 0);
    MDevent got;
    ASSERT_EQ(mdReceive(in_, &got, 1), 1);
    ASSERT_EQ(vmidiFail("mdReleaseReceived", 0, 1, 0, EIO), 0);
    errno = 0;
    mdReleaseReceived();
    EXPECT_EQ(errno, EIO);
    ASSERT_NE(got.sysexmsg, nullptr);
    EXPECT_EQ(memcmp(got.sysexmsg, dump, 4), 0);   // still valid: nothing was freed
    mdReleaseReceived();                            // frees it (the sanitizer sees no leak)

    EXPECT_FALSE(mdHasServer());
    ASSERT_EQ(vmidiFail("mdLostServer", 1, 1, 0, EIO), 0);
    EXPECT_EQ(mdLostServer(), nullptr);             // the one skipped
    errno = 0;
    const char *lost = mdLostServer();
    ASSERT_NE(lost, nullptr);
    EXPECT_NE(std::string(lost), "");
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(mdLostServer(), nullptr);             // count used up
    EXPECT_FALSE(mdHasServer());
}

// A close fault applies to each port closed together, and every port is
// released all the same.
TEST_F(VirtualMidiFaults, CloseFaultReachesPortsClosedTogether)
{
    MDport ports[] = {Out(), In(), Out(kB)};
    // mdClosePorts takes over all three ports, so TearDown must no longer know them.
    open_.clear();
    // Skips one close and fails the next: the first port closes normally, the second reports EIO,
    // the third closes normally, and the result of 1 matches that single failure.
    ASSERT_EQ(vmidiFail("mdClosePort", 1, 1, -1, EIO), 0);
    EXPECT_EQ(mdClosePorts(ports, 3), 1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(vmidiReset(), 0) << "a port is still open";

    // A fault of the close of them all releases them as well.
    MDport again[] = {Out(), In(kB)};
    open_.clear();
    ASSERT_EQ(vmidiFail("mdClosePorts", 0, 1, 2, EIO), 0);
    EXPECT_EQ(mdClosePorts(again, 2), 2);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(vmidiReset(), 0) << "a port is still open";
}

TEST_F(VirtualMidiFaults, ArmingReplacesAndDifferentCallsCombine)
{
    ASSERT_EQ(vmidiFail("mdInit", 0, 5, -1, EIO), 0);
    // Replaces the fault armed just above instead of adding to it: one failure with ENOMEM, then
    // success. Had both stayed armed, the next mdInit would fail with EIO.
    ASSERT_EQ(vmidiFail("mdInit", 0, 1, -1, ENOMEM), 0);
    ASSERT_EQ(vmidiFail("mdGetName", 0, -1, 0, ENODEV), 0);   // every call
    EXPECT_EQ(mdInit(), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(mdInit(), 2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mdGetName(0), nullptr);
        EXPECT_EQ(errno, ENODEV);
    }
    ASSERT_EQ(vmidiFail("mdGetName", 0, 0, 0, 0), 0);          // disarmed
    EXPECT_STREQ(mdGetName(0), kA);

    // Only successful calls use up the skip.
    ASSERT_EQ(vmidiFail("mdGetName", 1, 1, 0, EIO), 0);
    // Fails on its own because there is no index 9, so the skip is still unused. The valid call
    // for index 1 uses it up, and the one for index 0 meets the fault.
    EXPECT_EQ(mdGetName(9), nullptr);
    EXPECT_STREQ(mdGetName(1), kB);
    EXPECT_EQ(mdGetName(0), nullptr);
    EXPECT_EQ(errno, EIO);

    ASSERT_EQ(vmidiFail("mdSend", 0, -1, -1, EIO), 0);
    // Possible here because no port is open yet. The send that follows would fail if the fault on
    // mdSend had survived.
    ASSERT_EQ(vmidiReset(), 0);                                 // clears every fault
    EXPECT_EQ(mdInit(), 2);
    MDport out = Out();
    Send(out, ShortEvent(0x90, 1, 1, 0));

    EXPECT_EQ(vmidiFail("mdFrobnicate", 0, 1, -1, EIO), -1);
    EXPECT_EQ(vmidiFail(nullptr, 0, 1, -1, EIO), -1);
    EXPECT_EQ(vmidiFail("mdInit", -1, 1, -1, EIO), -1);
}

// --- Threads

TEST_F(VirtualMidi, SendingOnOneThreadWhileAnotherOpensClosesAndReads)
{
    MDport out = Out();
    MDport in = In();
    const int total = 20000;
    std::thread sender([&] {
        unsigned long long base = mdNow();
        for (int i = 0; i < total; i++) {
            // Stamps spread over 0 to 490 microseconds past base and start over every 50 events,
            // so due times keep jumping back and, as time passes base, events arrive already due.
            MDevent e = ShortEvent(0x90, (unsigned char)(i & 0x7F), 1, base + (i % 50) * 10000);
            EXPECT_EQ(mdSend(out, &e, 1), 1);
        }
    });
    int received = 0;
    const unsigned char note[] = {0x90, 1, 1};
    for (int round = 0; round < 200; round++) {
        // Each round opens, feeds, reads and closes a port on the other interface while the sender
        // runs, which would expose a lock missing between port changes and delivery.
        MDport b = mdOpenInPort(kB);
        ASSERT_NE(b, nullptr);
        vmidiInject(kB, note, 3, 0);
        MDevent e;
        EXPECT_EQ(mdReceive(b, &e, 1), 1);
        EXPECT_EQ(mdClosePort(b), 0);
        // Drains the loopback between rounds. Only this thread changes received, so it needs no
        // lock.
        while (Readable(mdGetFd(in)) && mdReceive(in, &e, 1) == 1)
            received++;
    }
    sender.join();
    std::vector<vmidiRecord> r = WaitSent(kA, total);
    EXPECT_EQ((int)r.size(), total);
    MDevent e;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The last events can still be on their way after the sender has finished, so reading goes on
    // until all have come or five seconds are over.
    while (received < total && std::chrono::steady_clock::now() < end)
        if (Readable(mdGetFd(in)) && mdReceive(in, &e, 1) == 1)
            received++;
    EXPECT_EQ(received, total);
}

TEST_F(VirtualMidi, AForkedChildDeliversOnItsOwn)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork";
#endif
#ifdef __SANITIZE_ADDRESS__
    // Under this runtime the thread the child starts sometimes never runs
    // (3 runs in 30, none in 100 of the normal build): the normal build
    // judges the child's delivery.
    GTEST_SKIP() << "AddressSanitizer's runtime does not reliably start threads in a forked child";
#endif
    MDport out = Out();
    // Pending in the parent when it forks, so the child inherits a copy that is not due for a
    // minute.
    Send(out, ShortEvent(0x90, 1, 1, mdNow() + 60000 * kMs));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the fixture's TearDown nor the rest of
    // the test program. Its exit code tells what happened: 1 for a refused send, 2 for wrong
    // records, 3 for no delivery within about five seconds.
    if (pid == 0) {
        MDevent e = ShortEvent(0x90, 2, 1, mdNow() + 20 * kMs);
        if (mdSend(out, &e, 1) != 1)
            _exit(1);
        vmidiRecord r[4];
        for (int i = 0; i < 5000; i++) {
            int n = vmidiTakeSent(kA, r, 4);
            if (n != 0)
                _exit(n == 1 && r[0].bytes[1] == 2 ? 0 : 2);
            usleep(1000);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child's copy of the system has descriptors of its own: its delivery
// of a copied event counts nothing at the parent's input port, and its
// reading of the interface list leaves the parent's change notice standing.
TEST_F(VirtualMidi, AForkedChildLeavesTheParentsDescriptorsAlone)
{
    SKIP_FORKS_UNDER_SANITIZERS();
    MDport out = Out();
    MDport in = In();
    // Due 200 ms ahead, after the fork but within the child's 400 ms sleep, so parent and child
    // each deliver their own copy.
    Send(out, ShortEvent(0x90, 1, 1, mdNow() + 200 * kMs));
    ASSERT_GE(vmidiAddInterface("Virtual MIDI C"), 0);
    ASSERT_TRUE(Readable(mdGetChangeFd()));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // mdInit must run first: reading the list of three interfaces is what quiets the child's
        // own change descriptor.
        bool ownChange = mdInit() == 3 && !Readable(mdGetChangeFd());
        bool ownInput = mdGetFd(in) >= 0 && !Readable(mdGetFd(in));
        usleep(400000);   // the copy of the pending note is delivered here too
        _exit(ownChange && ownInput ? 0 : 1);
    }
    EXPECT_EQ(ChildExitCode(pid, 10), 0);
    ASSERT_EQ(WaitSent(kA, 1).size(), 1u);
    ASSERT_TRUE(Readable(mdGetFd(in)));
    MDevent e;
    EXPECT_EQ(mdReceive(in, &e, 1), 1);
    // One receive must empty the port. Had the child's delivery been counted on a shared
    // descriptor, it would still be readable here.
    EXPECT_FALSE(Readable(mdGetFd(in))) << "the child's delivery was counted here";
    EXPECT_TRUE(Readable(mdGetChangeFd())) << "the child took the parent's change notice";
    EXPECT_EQ(vmidiRemoveInterface("Virtual MIDI C"), 0);
}

// --- System selection

TEST(MidiSystem, SelectionByName)
{
    EXPECT_STREQ(mdSystemName(), "virtual");
    EXPECT_EQ(mdSelectSystem("virtual"), 0);
    EXPECT_EQ(mdSelectSystem("no such system"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mdSelectSystem(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refused selections left the current system in place.
    EXPECT_STREQ(mdSystemName(), "virtual");
}

// A system the library knows but the build left out is told apart from a
// name no system has.
TEST(MidiSystem, JackIsSelectableExactlyWhenBuiltIn)
{
#ifdef RUXO_HAVE_JACK
    ASSERT_EQ(mdSelectSystem("jack"), 0);
    EXPECT_STREQ(mdSystemName(), "jack");
    // Switches back, because the selection holds for the whole process and other tests expect the
    // virtual system.
    EXPECT_EQ(mdSelectSystem("virtual"), 0);
#else
    EXPECT_EQ(mdSelectSystem("jack"), -1);
    EXPECT_EQ(errno, ENOTSUP);
#endif
    EXPECT_STREQ(mdSystemName(), "virtual");
}

TEST(MidiSystem, PlatformClockIsMonotonicNanoseconds)
{
    unsigned long long a = mdNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsigned long long b = vmidiNow();
    // The two readings come from different functions, so a plausible difference shows that they
    // share one clock and count in nanoseconds: a 20 ms sleep gives about 20,000,000, whereas
    // microseconds would give 20,000 and fail. The lower bound leaves some slack and the upper one
    // allows for a busy machine.
    EXPECT_GE(b - a, 15 * kMs);
    EXPECT_LT(b - a, 5000 * kMs);
}

} // namespace
