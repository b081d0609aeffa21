// Output through the public API on the JACK system, received by
// jack_midi_dump and by a peer client: frame-exact spacing on the channels
// and connections the maps give.
//
// How jack_midi_dump -a prints: one line per event, the frame counted from
// its own start, a colon, the bytes in hex, a description:
//   "  34976: 90 3f 40 note on  (channel  0): pitch  63, velocity  64"
#include "driver.h"
#include "jack_support.h"
#include "oserror.h"
#include "ruxo_internal.h"
#include "ruxo_vmidi.h"

namespace {

const int kNotes = 20;

class JackOutput : public JackLibrary {
protected:
    int runs = 0;

    // Logical channel 3 plays on channel 5 of connection 0, logical channel
    // 4 on channel 9 of connection 1 (the peer's input), route 2 reaches
    // connection 0.
    void SetUp() override
    {
        JackLibrary::SetUp();
        if (HasFatalFailure())
            return;
        OpenMapped();
    }

    void OpenMapped()
    {
        OpenLibrary();
        ASSERT_EQ(ruxoAddChanmapMapping(3, 0, 5), ruxoNoErr);
        ASSERT_EQ(ruxoAddChanmapMapping(4, 1, 9), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(0, 0), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(1, 1), ruxoNoErr);
        ASSERT_EQ(ruxoAddRoutemapMapping(2, 0), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(1, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
    }

    // A run: a new jack_midi_dump -a on connection 0 hears what `play`
    // writes; its events once it has ended.
    std::vector<FrameEvent> Dumped(const std::function<void()> &play)
    {
        std::string name = UniqueName("dump") + "-" + std::to_string(++runs);
        Child &dump = StartDump(name);
        // PipeWire tells the library of the new port a moment later.
        EXPECT_TRUE(WaitFor([] { return ruxoUpdateSystemInfo() == ruxoEnvChanged; }, 5));
        EXPECT_EQ(ruxoConnect(0, (name + ":input").c_str(), 2), ruxoNoErr);
        play();
        Stop(dump, SIGINT);
        std::string text = ReadFile(dump.output);
        std::vector<FrameEvent> events = ParseMidiDump(text);
        if (events.empty())
            ADD_FAILURE() << "jack_midi_dump printed:\n" << text;
        return events;
    }
};

// The due moment of library microsecond `us`: no latency is added at any
// period.
unsigned long long DueNs(unsigned long long us) { return driverOrigin() + us * 1000ull; }

// Library microseconds of library times in milliseconds.
std::vector<unsigned long long> InUs(const std::vector<unsigned int> &ms)
{
    std::vector<unsigned long long> us;
    for (unsigned int m : ms)
        us.push_back(m * 1000ull);
    return us;
}

// The error (frames) of each event's distance from the first, in frames
// counted from an unknown start, against the distance of the frames of their
// due moments.
std::vector<double> DistanceErrors(Peer &peer, const std::vector<FrameEvent> &events,
                                   const std::vector<unsigned long long> &dueUs)
{
    std::vector<double> errors;
    if (events.empty() || events.size() != dueUs.size())
        return errors;
    double first = FrameOfMoment(peer, DueNs(dueUs[0]));
    for (size_t i = 0; i < events.size(); i++)
        errors.push_back(double(events[i].frame) - double(events[0].frame) -
                         (FrameOfMoment(peer, DueNs(dueUs[i])) - first));
    return errors;
}

// Every event at the frame of its due moment by the server's own mapping of
// frames to time: absolute frames (`absolute`, those of a client of ours), or
// frames counted from an unknown start (those of jack_midi_dump), judged by
// their distance from the first. With the frame clock at its nominal rate,
// the spacing is also the nominal one, within what the server's cycle
// lengths strayed.
void ExpectFramesOfMoments(Peer &peer, const std::vector<FrameEvent> &events,
                           const std::vector<unsigned long long> &dueUs, bool absolute,
                           const char *where)
{
    ASSERT_EQ(events.size(), dueUs.size()) << where;
    bool nominal = NominalRate(peer);
    const double framesPerUs = jack_get_sample_rate(peer.client) / 1e6;
    const std::vector<double> distanceErrors = DistanceErrors(peer, events, dueUs);
    for (size_t i = 0; i < events.size(); i++) {
        if (absolute) {
            EXPECT_NEAR(double(events[i].frame), FrameOfMoment(peer, DueNs(dueUs[i])), 1.0)
                << where << " event " << i;
        } else {
            EXPECT_NEAR(distanceErrors[i], 0.0, kDistanceToleranceFrames) << where << " event " << i;
        }
        if (i > 0 && nominal) {
            double spacing = framesPerUs * double(dueUs[i] - dueUs[i - 1]);
            EXPECT_NEAR(double(events[i].frame) - double(events[i - 1].frame), spacing,
                        SpacingTolerance(peer, spacing))
                << where << " event " << i;
        }
    }
}

TEST_F(JackOutput, NotesTenMsApartArriveAt480FrameIntervalsOnTheirChannelsAndConnections)
{
    std::vector<FrameEvent> atDump, atPeer;
    std::vector<unsigned int> due;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        atDump = Dumped([&] {
            unsigned int start = ruxoGetTime() + 300;
            due.clear();
            for (int i = 0; i < kNotes; i++) {
                due.push_back(start + 10 * i);
                ASSERT_EQ(ruxoWriteMessage_3c(3, 0x90, (unsigned char)(40 + i), 100, due.back()),
                          ruxoNoErr);
                ASSERT_EQ(ruxoWriteMessage_3c(4, 0x90, (unsigned char)(80 - i), 90, due.back()),
                          ruxoNoErr);
            }
            atPeer = PeerTake(*peer, kNotes);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    }, 5, [&](int run) {
        return SlippedOnPipeWire(*peer, DistanceErrors(*peer, atDump, InUs(due)), kDistanceToleranceFrames, run);
    });

    ASSERT_EQ(atDump.size(), size_t(kNotes));
    ASSERT_EQ(atPeer.size(), size_t(kNotes));
    for (int i = 0; i < kNotes; i++) {
        EXPECT_EQ(atDump[i].bytes, Bytes({0x95, (unsigned char)(40 + i), 100})) << i;
        EXPECT_EQ(atPeer[i].bytes, Bytes({0x99, (unsigned char)(80 - i), 90})) << i;
    }
    SKIP_TIMING_UNLESS(undisturbed);
    ExpectFramesOfMoments(*peer, atDump, InUs(due), false, "jack_midi_dump");
    ExpectFramesOfMoments(*peer, atPeer, InUs(due), true, "peer");
}

TEST_F(JackOutput, NotesKeepTheirDurationToTheFrameAndSystemMessagesGoByRoute)
{
    unsigned char sysex[] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
    std::vector<FrameEvent> got;
    std::vector<unsigned int> due;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        got = Dumped([&] {
            unsigned int start = ruxoGetTime() + 300;
            due.clear();
            // Notes of 5 ms, 20 ms apart; then sysex and a clock by route.
            for (int i = 0; i < 5; i++) {
                ASSERT_EQ(ruxoWriteNote_3c(3, 60, 100, 0, 5, start + 20 * i), ruxoNoErr);
                due.push_back(start + 20 * i);
                due.push_back(start + 20 * i + 5);
            }
            ASSERT_EQ(ruxoWriteSysex(2, sizeof sysex, sysex, start + 100, nullptr), ruxoNoErr);
            ASSERT_EQ(ruxoWriteMessage_3c(2, 0xF8, 0, 0, start + 110), ruxoNoErr);
            due.push_back(start + 100);
            due.push_back(start + 110);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        });
    }, 5, [&](int run) {
        return SlippedOnPipeWire(*peer, DistanceErrors(*peer, got, InUs(due)), kDistanceToleranceFrames, run);
    });

    ASSERT_EQ(got.size(), 12u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[2 * i].bytes, Bytes({0x95, 60, 100})) << i;
        EXPECT_EQ(got[2 * i + 1].bytes, Bytes({0x85, 60, 0})) << i;
    }
    EXPECT_EQ(got[10].bytes, Bytes(sysex, sysex + sizeof sysex));
    EXPECT_EQ(got[11].bytes, Bytes({0xF8}));
    EXPECT_TRUE(PeerTake(*peer, 1, 0).empty()) << "nothing is mapped to connection 1";
    SKIP_TIMING_UNLESS(undisturbed);
    ExpectFramesOfMoments(*peer, got, InUs(due), false, "jack_midi_dump");
}

// Notes 500 frames apart, written in microseconds (10416.667 us at 48 kHz,
// which whole milliseconds cannot give), land 500 frames apart, each on the
// frame of its microsecond.
TEST_F(JackOutput, NotesWrittenInMicrosecondsLandOnTheFramesOfTheirMicroseconds)
{
    const double usPerFrame = 1e6 / jack_get_sample_rate(peer->client);
    std::vector<FrameEvent> atPeer;
    std::vector<unsigned long long> due;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        PeerTake(*peer, 0, 0);
        const unsigned long long start = ruxoGetTimeUs() + 300000;
        due.clear();
        for (int i = 0; i < kNotes; i++) {
            due.push_back(start + (unsigned long long)std::llround(500 * i * usPerFrame));
            ASSERT_EQ(ruxoWriteMessageUs_3c(4, 0x90, (unsigned char)(40 + i), 100, due.back()),
                      ruxoNoErr);
        }
        atPeer = PeerTake(*peer, kNotes);
    });
    ASSERT_EQ(atPeer.size(), size_t(kNotes));
    for (int i = 0; i < kNotes; i++)
        EXPECT_EQ(atPeer[i].bytes, Bytes({0x99, (unsigned char)(40 + i), 100})) << i;
    SKIP_TIMING_UNLESS(undisturbed);
    ExpectFramesOfMoments(*peer, atPeer, due, true, "peer");
}

// A close right after writing a phrase ahead lets every note of it leave on
// the frame of its microsecond, the last one included.
TEST_F(JackOutput, CloseRightAfterWritingAheadKeepsTheFramesOfThePhrase)
{
    const int notes = 10;
    std::vector<FrameEvent> atPeer;
    std::vector<unsigned long long> due;
    unsigned long long origin = 0;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        if (!ruxoIsOpen())
            OpenMapped();
        PeerTake(*peer, 0, 0);
        origin = driverOrigin();
        // Two periods on, so that the peer has recorded the cycles around
        // the first due moment.
        const unsigned long long periodUs = 1000000ULL * jack_get_buffer_size(peer->client) /
                                            jack_get_sample_rate(peer->client);
        const unsigned long long start = ruxoGetTimeUs() + 2 * periodUs + 20000;
        due.clear();
        for (int i = 0; i < notes; i++) {
            due.push_back(start + (unsigned long long)i * 2500);
            ASSERT_EQ(ruxoWriteMessageUs_3c(4, 0x90, (unsigned char)(40 + i), 100, due.back()),
                      ruxoNoErr);
        }
        ruxoClose();
        atPeer = PeerTake(*peer, notes);
    });
    ASSERT_EQ(atPeer.size(), size_t(notes));
    for (int i = 0; i < notes; i++)
        EXPECT_EQ(atPeer[i].bytes, Bytes({0x99, (unsigned char)(40 + i), 100})) << i;
    SKIP_TIMING_UNLESS(undisturbed);
    for (int i = 0; i < notes; i++) {
        EXPECT_NEAR(double(atPeer[i].frame), FrameOfMoment(*peer, origin + due[i] * 1000), 1.0)
            << "note " << i;
    }
}

// Replacing the interface of an output connection right after writing ahead
// carries what its old port was handed to the new one: every note is heard
// once, in order; those that fell due while the new interface was being
// connected on the old one, the rest on the new one, on their frames. (At
// long periods connecting takes longer than the hand-over horizon, so every
// note may fall due before the new interface is in place.)
TEST_F(JackOutput, ReconnectCarriesWhatWasHandedOverToTheNewInterface)
{
    const int notes = 10;
    std::vector<FrameEvent> events, old;
    std::string text;
    bool undisturbed = MeasureUntilUndisturbed(*peer, [&] {
        ASSERT_EQ(ruxoConnect(1, nullptr, 2), ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, PeerPortName(*peer, true).c_str(), 2), ruxoNoErr);
        std::string name = UniqueName("dump") + "-" + std::to_string(++runs);
        Child &dump = StartDump(name);
        EXPECT_TRUE(WaitFor([] { return ruxoUpdateSystemInfo() == ruxoEnvChanged; }, 5));
        PeerTake(*peer, 0, 0);
        // Due within the hand-over horizon: in the old port when it is replaced.
        const unsigned long long start = ruxoGetTimeUs() + 45000;
        for (int i = 0; i < notes; i++)
            ASSERT_EQ(ruxoWriteMessageUs_3c(3, 0x90, (unsigned char)(40 + i), 100,
                                            start + (unsigned long long)i * 2500),
                      ruxoNoErr);
        ASSERT_EQ(ruxoConnect(0, (name + ":input").c_str(), 2), ruxoNoErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Stop(dump, SIGINT);
        text = ReadFile(dump.output);
        events = ParseMidiDump(text);
        old = PeerTake(*peer, 0, 0);
    });
    ASSERT_EQ(old.size() + events.size(), size_t(notes)) << "each note heard once\n" << text;
    for (size_t i = 0; i < old.size(); i++)
        EXPECT_EQ(old[i].bytes, Bytes({0x95, (unsigned char)(40 + i), 100})) << i;
    for (size_t i = 0; i < events.size(); i++)
        EXPECT_EQ(events[i].bytes, Bytes({0x95, (unsigned char)(40 + old.size() + i), 100})) << i;
    SKIP_TIMING_UNLESS(undisturbed);
    const double framesPerUs = jack_get_sample_rate(peer->client) / 1e6;
    for (size_t i = 0; i < events.size(); i++) {
        if (NominalRate(*peer)) {
            double expected = double(i) * 2500 * framesPerUs;
            EXPECT_NEAR(double(events[i].frame - events[0].frame), expected,
                        SpacingTolerance(*peer, expected))
                << "note " << i;
        }
    }
}

// A sysex longer than the JACK system takes is refused when it is written,
// not dropped later; one of the largest size goes out whole.
TEST_F(JackOutput, SysexOverTheLargestMessageIsRefusedAtTheWrite)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a cycle has seen the port
    const int largest = driverLargestMessage();
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, 16384);
    Bytes message(size_t(largest) + 1, 0x55);
    message.front() = 0xF0;
    message.back() = 0xF7;
    int result = ruxoNoErr;
    testing::internal::CaptureStderr();
    result = ruxoWriteSysex(1, largest + 1, message.data(), 0, nullptr);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, ruxoErr);
    EXPECT_EQ(printed, "Error: ruxoWriteSysex: " + std::to_string(largest + 1) +
                           " bytes are more than the " + std::to_string(largest) +
                           " bytes one message may hold on the jack MIDI system\n");

    message.erase(message.begin() + 1);
    ASSERT_EQ(ruxoWriteSysex(1, largest, message.data(), ruxoGetTime(), nullptr), ruxoNoErr);
    std::vector<FrameEvent> heard = PeerTake(*peer, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, message);
}

// A send the JACK system refuses loses that event alone, with the library's
// message; the next event goes out.
TEST_F(JackOutput, RefusedSendIsReportedAndLosesOnlyItsEvent)
{
    ASSERT_EQ(vmidiFail("mdSend", 0, 1, -1, EIO), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ruxoWriteMessage_3c(4, 0x90, 61, 100, ruxoGetTime()), ruxoNoErr);
    EXPECT_EQ(ruxoWriteMessage_3c(4, 0x90, 62, 100, ruxoGetTime() + 50), ruxoNoErr);
    std::vector<FrameEvent> heard = PeerTake(*peer, 1);
    std::vector<FrameEvent> later = PeerTake(*peer, 1, 0.2);
    std::string printed = testing::internal::GetCapturedStderr();
    vmidiFail("mdSend", 0, 0, 0, 0);
    EXPECT_EQ(printed, "Error: mdSend(3dm): " + std::string(oserrorDescribe(EIO)) + "\n");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, Bytes({0x99, 62, 100}));
    EXPECT_TRUE(later.empty());
}

} // namespace
