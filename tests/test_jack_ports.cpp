// JACK ports as the library lists and attaches them: one direction per port,
// whole long names, attaching the wrong way refused with the reason, and no
// client of its own besides the registered one.
#include "jack_support.h"

#include <mutex>
#include <set>

namespace {

std::string Captured(const std::function<void()> &action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// The interface records of the open library, by name.
std::vector<ruxoInterfaceRecord> Interfaces()
{
    ruxoEnvInfo requests[2] = {{ruxoInfoNrOfInterfaces, 0, 0}, {ruxoInfoInterfaceList, 0, 0}};
    EXPECT_EQ(ruxoGetEnvironmentInfo(requests, 2), ruxoNoErr);
    auto records = reinterpret_cast<const ruxoInterfaceRecord *const *>(requests[1].value);
    std::vector<ruxoInterfaceRecord> list;
    for (intptr_t i = 0; i < requests[0].value; i++)
        list.push_back(*records[i]);
    return list;
}

int DirectionOf(const std::string &name)
{
    for (const ruxoInterfaceRecord &record : Interfaces())
        if (name == record.name)
            return record.direction;
    return 0;
}

using JackPorts = JackLibrary;

TEST_F(JackPorts, EachPortIsListedWithTheOneDirectionItServes)
{
    OpenLibrary();
    // The peer's input takes MIDI in: an output interface for us; its output
    // puts MIDI out: an input interface.
    EXPECT_EQ(DirectionOf(PeerPortName(*peer, true)), 2);
    EXPECT_EQ(DirectionOf(PeerPortName(*peer, false)), 1);
    for (const ruxoInterfaceRecord &record : Interfaces()) {
        jack_port_t *port = jack_port_by_name(peer->client, record.name);
        ASSERT_NE(port, nullptr) << record.name;
        EXPECT_EQ(record.direction, (jack_port_flags(port) & JackPortIsOutput) ? 1 : 2)
            << record.name;
    }
}

TEST_F(JackPorts, AttachingTheWrongWayIsRefusedSayingWhichWayThePortGoes)
{
    OpenLibrary();
    const std::string synth = PeerPortName(*peer, true);
    const std::string keyboard = PeerPortName(*peer, false);
    const struct {
        std::string name;
        int direction;
        std::string message;
    } cases[] = {
        {synth, 1, "Error: ruxoConnect: interface \"" + synth +
                       "\" serves output only (MIDI goes to it), not input\n"},
        {synth, 3, "Error: ruxoConnect: interface \"" + synth +
                       "\" serves output only (MIDI goes to it), not input\n"},
        {keyboard, 2, "Error: ruxoConnect: interface \"" + keyboard +
                          "\" serves input only (MIDI comes from it), not output\n"},
    };
    for (const auto &c : cases) {
        int result = ruxoNoErr;
        std::string printed = Captured([&] { result = ruxoConnect(0, c.name.c_str(), c.direction); });
        EXPECT_EQ(result, ruxoNoSuchInterface) << c.message;
        EXPECT_EQ(printed, c.message);
    }
    EXPECT_TRUE(ConnectionsOf(*peer, true).empty());
    EXPECT_TRUE(ConnectionsOf(*peer, false).empty());
}

// Names as the ALSA bridges give them are longer than 63 characters: they
// are held whole and attach both ways.
TEST_F(JackPorts, LongPortNamesAttachAndTheirNotesArrive)
{
    const std::string stem = "USB MIDI Keyboard 61 [24] (capture): USB MIDI Keyboard 61 MIDI 1";
    Peer *bridge = PeerOpen(UniqueName("a2j"), stem + " in", stem + " out");
    ASSERT_NE(bridge, nullptr);
    const std::string in = PeerPortName(*bridge, true);
    const std::string out = PeerPortName(*bridge, false);
    ASSERT_GE(in.size(), 67u);
    OpenLibrary();
    ASSERT_EQ(ruxoStandardMaps(), ruxoNoErr);
    EXPECT_EQ(ruxoConnect(0, in.c_str(), 2), ruxoNoErr);
    EXPECT_EQ(ruxoConnect(0, out.c_str(), 1), ruxoNoErr);
    // PipeWire shows new connections a moment later.
    EXPECT_TRUE(WaitFor([&] {
        return ConnectionsOf(*bridge, true).size() == 1 && ConnectionsOf(*bridge, false).size() == 1;
    }, 5));

    ASSERT_EQ(ruxoWriteMessage_3c(0, 0x90, 61, 99, 0), ruxoNoErr);
    std::vector<FrameEvent> heard = PeerTake(*bridge, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, (Bytes{0x90, 61, 99}));

    PeerPlay(*bridge, {{jack_frame_time(bridge->client) + 480, {0x92, 62, 98}}});
    unsigned short lChan = 0;
    unsigned char status = 0, data1 = 0, data2 = 0;
    unsigned int time = 0;
    EXPECT_TRUE(WaitFor([&] {
        return ruxoReadMessages_3c() == 1 &&
               ruxoInputMessage_3c(0, &lChan, &status, &data1, &data2, &time) == ruxoNoErr;
    }, 5));
    EXPECT_EQ(status, 0x92);
    EXPECT_EQ(data1, 62);
    ruxoClose();
    PeerClose(bridge);
}

// The library opens the client it registers and no other: the interfaces
// are listed through it.
TEST_F(JackPorts, OpeningBringsUpOneClientOnly)
{
    static std::mutex lock;
    static std::set<std::string> appeared;
    jack_client_t *watcher = jack_client_open(UniqueName("watch").c_str(), JackNoStartServer, nullptr);
    ASSERT_NE(watcher, nullptr);
    jack_set_client_registration_callback(watcher, [](const char *name, int registered, void *) {
        std::lock_guard<std::mutex> hold(lock);
        if (registered)
            appeared.insert(name);
    }, nullptr);
    ASSERT_EQ(jack_activate(watcher), 0);
    const std::string ours = UniqueName("Ruxo");
    ASSERT_EQ(ruxoOpen(ours.c_str(), 32, 8, 4, 64, 1024), ruxoNoErr);
    int listed = ruxoUpdateSystemInfo();
    EXPECT_TRUE(listed == ruxoNoErr || listed == ruxoEnvChanged) << listed;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // notices come late
    jack_client_close(watcher);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(appeared, std::set<std::string>{ours});
}

} // namespace
