// make-tune.cpp -- writes the short tune bundled with the tools: a format 1
// Standard MIDI File of about four seconds with a tempo track (one tempo
// change), a melody on MIDI channel 0 written with running status and
// note-ons of velocity 0, a bass on channel 1 with real note-offs, one
// system-exclusive message and a few meta events.
//
// usage: make-tune OUTPUT.mid
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kDivision = 480;   // ticks per quarter note

using Bytes = std::vector<unsigned char>;

void PutVarLen(Bytes &out, unsigned value)
{
    unsigned char groups[4];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value && count < 4);
    while (count > 1)
        out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void PutBE(Bytes &out, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; i--)
        out.push_back((value >> (8 * i)) & 0xFF);
}

// One track under construction: events may be added in any order; Bytes()
// orders them by tick (stable) and writes them with running status.
struct TrackWriter {
    struct Event {
        unsigned tick;
        Bytes bytes;   // status byte first
    };
    std::vector<Event> events;

    void Channel(unsigned tick, unsigned char status, unsigned char d1, int d2 = -1)
    {
        Bytes message{status, d1};
        if (d2 >= 0)
            message.push_back(static_cast<unsigned char>(d2));
        events.push_back({tick, message});
    }
    void Meta(unsigned tick, unsigned char type, const Bytes &data)
    {
        Bytes message{0xFF, type};
        PutVarLen(message, static_cast<unsigned>(data.size()));
        message.insert(message.end(), data.begin(), data.end());
        events.push_back({tick, message});
    }
    void Text(unsigned tick, unsigned char type, const char *text)
    {
        Meta(tick, type, Bytes(text, text + strlen(text)));
    }
    void Sysex(unsigned tick, const Bytes &body)   // body without F0, ending in F7
    {
        Bytes message{0xF0};
        PutVarLen(message, static_cast<unsigned>(body.size()));
        message.insert(message.end(), body.begin(), body.end());
        events.push_back({tick, message});
    }
    void Tempo(unsigned tick, unsigned microsPerQuarter)
    {
        Bytes data;
        PutBE(data, microsPerQuarter, 3);
        Meta(tick, 0x51, data);
    }
    void End(unsigned tick) { Meta(tick, 0x2F, Bytes()); }

    Bytes Serialize() const
    {
        std::vector<Event> ordered = events;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Event &a, const Event &b) { return a.tick < b.tick; });
        Bytes out;
        unsigned lastTick = 0;
        unsigned char running = 0;
        for (const Event &event : ordered) {
            PutVarLen(out, event.tick - lastTick);
            lastTick = event.tick;
            unsigned char status = event.bytes[0];
            bool channel = status < 0xF0;
            out.insert(out.end(), event.bytes.begin() + (channel && status == running),
                       event.bytes.end());
            running = channel ? status : 0;   // sysex and meta events end running status
        }
        return out;
    }
};

struct Note {
    unsigned char key;
    unsigned start;    // in eighth notes
    unsigned length;   // in eighth notes
};

constexpr unsigned kEighth = kDivision / 2;

TrackWriter ConductorTrack()
{
    TrackWriter track;
    track.Text(0, 0x03, "ruxo tune");
    track.Meta(0, 0x58, Bytes{4, 2, 24, 8});                        // 4/4
    track.Tempo(0, 500000);                                          // 120 bpm
    track.Sysex(0, Bytes{0x7E, 0x7F, 0x09, 0x01, 0xF7});             // general MIDI on
    track.Tempo(8 * kEighth, 375000);                                // 160 bpm from bar 2
    track.End(18 * kEighth);
    return track;
}

// Melody: note-offs as note-ons with velocity 0, so running status carries it.
TrackWriter MelodyTrack()
{
    static const Note kNotes[] = {
        {60, 0, 1}, {64, 1, 1}, {67, 2, 1}, {72, 3, 1}, {71, 4, 2}, {67, 6, 2},
        {69, 8, 1}, {72, 9, 1}, {76, 10, 2}, {74, 12, 1}, {71, 13, 1}, {72, 14, 4},
    };
    TrackWriter track;
    track.Text(0, 0x03, "melody");
    track.Channel(0, 0xC0, 0);
    track.Channel(0, 0xB0, 7, 100);
    for (const Note &note : kNotes) {
        track.Channel(note.start * kEighth, 0x90, note.key, 96);
        track.Channel((note.start + note.length) * kEighth - 10, 0x90, note.key, 0);
    }
    track.End(18 * kEighth);
    return track;
}

TrackWriter BassTrack()
{
    static const Note kNotes[] = {
        {36, 0, 4}, {43, 4, 4}, {41, 8, 4}, {43, 12, 2}, {36, 14, 4},
    };
    TrackWriter track;
    track.Text(0, 0x03, "bass");
    track.Channel(0, 0xC1, 33);
    for (const Note &note : kNotes) {
        track.Channel(note.start * kEighth, 0x91, note.key, 80);
        track.Channel((note.start + note.length) * kEighth - 20, 0x81, note.key, 64);
    }
    track.Channel(15 * kEighth, 0xE1, 0x00, 0x48);                  // a little pitch bend
    track.Channel(17 * kEighth, 0xE1, 0x00, 0x40);
    track.End(18 * kEighth);
    return track;
}

void PutChunk(Bytes &out, const char *type, const Bytes &body)
{
    out.insert(out.end(), type, type + 4);
    PutBE(out, static_cast<unsigned>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
}

Bytes Tune()
{
    const TrackWriter tracks[] = {ConductorTrack(), MelodyTrack(), BassTrack()};
    Bytes file;
    Bytes header;
    PutBE(header, 1, 2);                                             // format 1
    PutBE(header, sizeof tracks / sizeof tracks[0], 2);
    PutBE(header, kDivision, 2);
    PutChunk(file, "MThd", header);
    for (const TrackWriter &track : tracks)
        PutChunk(file, "MTrk", track.Serialize());
    return file;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: make-tune OUTPUT.mid\n");
        return 2;
    }
    Bytes tune = Tune();
    FILE *out = fopen(argv[1], "wb");
    if (!out) {
        fprintf(stderr, "make-tune: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    bool ok = fwrite(tune.data(), 1, tune.size(), out) == tune.size();
    ok = (fclose(out) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "make-tune: %s: write failed: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
