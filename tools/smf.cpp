// smf.cpp -- the Standard MIDI File reader of the tools (see smf.h).
//
// Every length in the file is checked against the bytes of its chunk before
// anything is read. Reading a file checks every track once; the events are
// then read again from the file's bytes by a cursor that merges the tracks,
// so no table of events is ever built. Running status is kept across meta and sysex events, so
// that files which rely on it there still read as meant; a valid file never
// does, so no valid file reads differently for it.
#include "smf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kDefaultTempo = 500000;                       // microseconds per quarter note
constexpr uint64_t kMaxMicros = 4294967295ull * 1000ull;          // the library's 32-bit ms clock

using Track = SmfTrackCursor;

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

uint32_t ReadBE(const unsigned char *p, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; i++)
        value = (value << 8) | p[i];
    return value;
}

// A variable-length number of at most four bytes, seven bits per byte.
bool ReadVarLen(Track &track, uint32_t &value, const char *what, std::string &error)
{
    size_t start = track.pos;
    value = 0;
    for (int i = 0; i < 4; i++) {
        if (track.pos >= track.end) {
            error = Format("truncated: track %d: %s at offset %zu runs past the end of the track",
                           track.index, what, start);
            return false;
        }
        unsigned char b = track.bytes[track.pos++];
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80))
            return true;
    }
    error = Format("malformed: track %d: %s at offset %zu is longer than 4 bytes",
                   track.index, what, start);
    return false;
}

// Reads a length and checks that that many bytes follow in the chunk.
bool ReadDataLength(Track &track, uint32_t &length, const char *what, std::string &error)
{
    size_t start = track.pos;
    if (!ReadVarLen(track, length, "length", error))
        return false;
    if (length > track.end - track.pos) {
        error = Format("truncated: track %d: %s at offset %zu declares %u bytes, %zu remain",
                       track.index, what, start, length, track.end - track.pos);
        return false;
    }
    return true;
}

SmfEvent MakeEvent(const Track &track, SmfKind kind, unsigned char status)
{
    SmfEvent event{};
    event.tick = track.tick;
    event.track = static_cast<unsigned short>(track.index);
    event.kind = kind;
    event.status = status;
    return event;
}

// Points the event at count bytes of the file, from data on.
void SetFileData(SmfEvent &event, const Track &track, const unsigned char *data, uint32_t count)
{
    event.offset = static_cast<uint32_t>(data - track.bytes);
    event.length = count;
}

int ChannelMessageDataCount(unsigned char status)
{
    unsigned char type = status & 0xF0;
    return (type == 0xC0 || type == 0xD0) ? 1 : 2;
}

bool ReadChannelMessage(Track &track, unsigned char status, SmfEvent &event, std::string &error)
{
    int count = ChannelMessageDataCount(status);
    if (static_cast<size_t>(count) > track.end - track.pos) {
        error = Format("truncated: track %d: message 0x%02X at offset %zu lacks its data bytes",
                       track.index, status, track.pos);
        return false;
    }
    event = MakeEvent(track, kSmfChannel, status);
    unsigned char data[2] = {0, 0};
    for (int i = 0; i < count; i++) {
        data[i] = track.bytes[track.pos];
        if (data[i] & 0x80) {
            error = Format("malformed: track %d: byte 0x%02X at offset %zu where a data byte of "
                           "message 0x%02X belongs", track.index, data[i], track.pos, status);
            return false;
        }
        track.pos++;
    }
    event.data1 = data[0];
    event.data2 = data[1];
    return true;
}

// While a file is checked, a sysex written as several packets (F0 ... then F7
// continuations until one ends with F7) is joined here and then kept in
// SmfFile::sysex, behind its length; its event stands at the time of its
// first packet. A cursor over the checked file takes the joined sysex from
// there in the same order.
struct Joining {
    SmfFile &file;
    std::vector<unsigned char> bytes;   // F0 and the packets so far
};

void FinishSysex(Track &track, Joining *joining)
{
    if (!track.sysexOpen)
        return;
    track.sysexOpen = false;
    if (!joining)
        return;
    uint32_t length = static_cast<uint32_t>(joining->bytes.size());
    std::vector<unsigned char> &sysex = joining->file.sysex;
    for (int shift = 24; shift >= 0; shift -= 8)
        sysex.push_back(static_cast<unsigned char>(length >> shift));
    sysex.insert(sysex.end(), joining->bytes.begin(), joining->bytes.end());
    joining->bytes.clear();
}

// The joined sysex that begins at the track's F0 packet, from SmfFile::sysex.
void TakeJoinedSysex(const SmfFile &file, Track &track, SmfEvent &event)
{
    event.length = ReadBE(file.sysex.data() + track.sysex, 4);
    event.offset = track.sysex + 4;
    track.sysex = event.offset + event.length;
}

// Reads a sysex or escape packet. have: false for a continuation packet,
// which is no event of its own.
bool ReadSysex(const SmfFile &file, Track &track, unsigned char status, Joining *joining,
               SmfEvent &event, bool &have, std::string &error)
{
    uint32_t length;
    if (!ReadDataLength(track, length, status == 0xF0 ? "sysex event" : "escape event", error))
        return false;
    const unsigned char *data = track.bytes + track.pos;
    track.pos += length;
    bool ends = length > 0 && data[length - 1] == 0xF7;

    have = !(status == 0xF7 && track.sysexOpen);
    if (!have) {
        if (joining)
            joining->bytes.insert(joining->bytes.end(), data, data + length);
        if (ends)
            FinishSysex(track, joining);
        return true;
    }
    if (status == 0xF7) {
        event = MakeEvent(track, kSmfEscape, status);
        SetFileData(event, track, data, length);
        return true;
    }
    FinishSysex(track, joining);
    event = MakeEvent(track, kSmfSysex, 0xF0);
    track.sysexOpen = true;
    if (joining) {
        joining->bytes.assign(1, 0xF0);
        joining->bytes.insert(joining->bytes.end(), data, data + length);
    } else {
        TakeJoinedSysex(file, track, event);
    }
    if (ends)
        FinishSysex(track, joining);
    return true;
}

// Reads one meta event; type 0x2F ends the track.
bool ReadMeta(Track &track, SmfEvent &event, std::string &error)
{
    size_t start = track.pos - 1;
    if (track.pos >= track.end) {
        error = Format("truncated: track %d: meta event at offset %zu has no type",
                       track.index, start);
        return false;
    }
    unsigned char type = track.bytes[track.pos++];
    uint32_t length;
    if (!ReadDataLength(track, length, "meta event", error))
        return false;
    const unsigned char *data = track.bytes + track.pos;
    track.pos += length;
    if (type == 0x51 && (length != 3 || ReadBE(data, 3) == 0)) {
        error = Format("malformed: track %d: tempo event at offset %zu %s", track.index, start,
                       length != 3 ? "does not have 3 bytes" : "sets a tempo of 0");
        return false;
    }
    event = MakeEvent(track, kSmfMeta, type);
    SetFileData(event, track, data, length);
    track.endOfTrack = type == 0x2F;
    return true;
}

// Reads the event after a delta time into track.next: a channel message
// (with or without its status byte), a sysex or escape packet, or a meta event.
bool ReadEventAfterDelta(const SmfFile &file, Track &track, Joining *joining, bool &have,
                         std::string &error)
{
    unsigned char b = track.bytes[track.pos];
    if (b < 0x80) {
        if (!track.running) {
            error = Format("malformed: track %d: data byte 0x%02X at offset %zu without a "
                           "status byte", track.index, b, track.pos);
            return false;
        }
        return ReadChannelMessage(track, track.running, track.next, error);
    }
    track.pos++;
    if (b < 0xF0) {
        track.running = b;
        return ReadChannelMessage(track, b, track.next, error);
    }
    if (b == 0xF0 || b == 0xF7)
        return ReadSysex(file, track, b, joining, track.next, have, error);
    if (b == 0xFF)
        return ReadMeta(track, track.next, error);
    error = Format("malformed: track %d: status 0x%02X at offset %zu does not belong in a file",
                   track.index, b, track.pos - 1);
    return false;
}

// Reads the track's next event into track.next; sets track.done instead
// when the track has no more. Sysex are joined into the file while joining
// is given (the file is being checked), else taken from it.
bool ReadNextEvent(const SmfFile &file, Track &track, Joining *joining, std::string &error)
{
    bool have = false;
    while (!have) {
        if (track.endOfTrack || track.pos >= track.end) {
            track.done = true;
            break;
        }
        uint32_t delta;
        if (!ReadVarLen(track, delta, "delta time", error))
            return false;
        track.tick += delta;
        if (track.pos >= track.end) {
            error = Format("truncated: track %d ends after a delta time at offset %zu",
                           track.index, track.pos);
            return false;
        }
        have = true;
        if (!ReadEventAfterDelta(file, track, joining, have, error))
            return false;
    }
    if (track.done)
        FinishSysex(track, joining);
    return true;
}

Track StartTrack(const SmfFile &file, const SmfTrack &chunk, int index)
{
    Track track{};
    track.bytes = file.bytes.data();
    track.pos = chunk.begin;
    track.end = chunk.end;
    track.index = index;
    track.sysex = chunk.sysex;
    return track;
}

// Checks every event of one track chunk, joining its divided sysex into the
// file; the chunk is kept for cursors.
bool CheckTrack(SmfFile &file, const SmfTrack &chunk, std::string &error)
{
    Track track = StartTrack(file, chunk, file.tracks);
    Joining joining{file, {}};
    for (;;) {
        if (!ReadNextEvent(file, track, &joining, error))
            return false;
        if (track.done)
            break;
    }
    file.chunks.push_back(chunk);
    return true;
}

bool ReadHeader(const unsigned char *bytes, size_t size, SmfFile &file, int &declaredTracks,
                size_t &firstChunk, std::string &error)
{
    if (size == 0) {
        error = "empty file";
        return false;
    }
    if (size < 4 || memcmp(bytes, "MThd", 4) != 0) {
        error = "not a Standard MIDI File (no MThd header)";
        return false;
    }
    if (size < 14) {
        error = Format("truncated: the header ends after %zu bytes", size);
        return false;
    }
    uint32_t headerLength = ReadBE(bytes + 4, 4);
    if (headerLength < 6) {
        error = Format("malformed: header length %u (at least 6)", headerLength);
        return false;
    }
    if (headerLength > size - 8) {
        error = Format("truncated: the header declares %u bytes, %zu remain", headerLength,
                       size - 8);
        return false;
    }
    unsigned format = ReadBE(bytes + 8, 2);
    unsigned tracks = ReadBE(bytes + 10, 2);
    unsigned division = ReadBE(bytes + 12, 2);
    if (format == 2) {
        error = "format 2 (independent sequences) is not supported";
        return false;
    }
    if (format > 2) {
        error = Format("malformed: unknown format %u", format);
        return false;
    }
    if (tracks == 0) {
        error = "malformed: the header declares no tracks";
        return false;
    }
    if (format == 0 && tracks != 1) {
        error = Format("malformed: format 0 with %u tracks", tracks);
        return false;
    }
    if (division & 0x8000) {
        int fps = -static_cast<signed char>(division >> 8);
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || (division & 0xFF) == 0) {
            error = Format("malformed: division 0x%04X is not a valid SMPTE division", division);
            return false;
        }
    } else if (division == 0) {
        error = "malformed: division 0";
        return false;
    }
    file.format = static_cast<int>(format);
    file.division = static_cast<int>(division);
    declaredTracks = static_cast<int>(tracks);
    firstChunk = 8 + headerLength;
    return true;
}

// Microseconds of a tick count at a tempo, in 128 bits so nothing overflows.
uint64_t TicksToMicros(uint64_t ticks, uint64_t microsPerUnit, uint64_t ticksPerUnit,
                       bool &tooLong)
{
    unsigned __int128 micros = static_cast<unsigned __int128>(ticks) * microsPerUnit / ticksPerUnit;
    if (micros > kMaxMicros) {
        tooLong = true;
        return kMaxMicros;
    }
    return static_cast<uint64_t>(micros);
}

bool Smpte(const SmfFile &file)
{
    return file.division & 0x8000;
}

// The merge order: true when track a's next event comes after track b's.
struct Later {
    const SmfCursor &cursor;
    bool operator()(int a, int b) const
    {
        const SmfEvent &x = cursor.tracks[a].next;
        const SmfEvent &y = cursor.tracks[b].next;
        return x.tick != y.tick ? x.tick > y.tick : a > b;
    }
};

void Enqueue(SmfCursor &cursor, int track)
{
    if (cursor.tracks[track].done)
        return;
    cursor.heap.push_back(track);
    std::push_heap(cursor.heap.begin(), cursor.heap.end(), Later{cursor});
}

// The time of the next event in merge order, and the tempo it sets.
void ApplyTempo(const SmfFile &file, SmfCursor &cursor, SmfEvent &event)
{
    event.micros = cursor.lastMicros + TicksToMicros(event.tick - cursor.lastTick, cursor.tempo,
                                                     cursor.ticksPerUnit, cursor.tooLong);
    if (event.micros > kMaxMicros)
        cursor.tooLong = true;
    if (!Smpte(file) && event.kind == kSmfMeta && event.status == 0x51) {
        cursor.lastTick = event.tick;
        cursor.lastMicros = event.micros;
        cursor.tempo = ReadBE(smfEventData(file, event), 3);
    }
}

// Reads the merged events once: their number, the time of the last, and a
// refusal of a file that lasts beyond the library's clock.
bool CheckTimes(SmfFile &file, std::string &error)
{
    SmfCursor cursor;
    smfStart(file, cursor);
    SmfEvent event;
    while (smfNext(file, cursor, event)) {
        if (cursor.tooLong) {
            error = Format("malformed: track %d: an event lies more than 49 days after the start",
                           event.track);
            return false;
        }
        file.eventCount++;
        file.lengthMicros = event.micros;
    }
    return true;
}

// Checks the file in file.bytes; on failure the file is left empty.
bool ParseBytes(SmfFile &file, std::string &error)
{
    const unsigned char *bytes = file.bytes.data();
    const size_t size = file.bytes.size();
    int declaredTracks = 0;
    size_t pos = 0;
    bool ok = ReadHeader(bytes, size, file, declaredTracks, pos, error);
    while (ok && file.tracks < declaredTracks) {
        if (size - pos < 8) {
            error = pos == size
                ? Format("truncated: %d of %d tracks present", file.tracks, declaredTracks)
                : Format("truncated: chunk header at offset %zu", pos);
            ok = false;
            break;
        }
        uint32_t length = ReadBE(bytes + pos + 4, 4);
        if (length > size - pos - 8) {
            error = Format("truncated: chunk at offset %zu declares %u bytes, %zu remain", pos,
                           length, size - pos - 8);
            ok = false;
            break;
        }
        if (memcmp(bytes + pos, "MTrk", 4) == 0) {
            SmfTrack chunk{static_cast<uint32_t>(pos + 8), static_cast<uint32_t>(pos + 8 + length),
                           static_cast<uint32_t>(file.sysex.size())};
            ok = CheckTrack(file, chunk, error);
            file.tracks++;
        }
        pos += 8 + static_cast<size_t>(length);   // chunks of other types are skipped
    }
    ok = ok && CheckTimes(file, error);
    if (!ok)
        file = SmfFile{};
    return ok;
}

} // namespace

int smfMessageLength(unsigned char status)
{
    if (status < 0x80)
        return 0;
    if (status < 0xF0)
        return ChannelMessageDataCount(status) + 1;
    static const int kSystemLengths[16] = {0, 2, 3, 2, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1};
    return kSystemLengths[status & 0x0F];
}

// The first F7 at or after a sysex start at i, or count when there is none:
// the one sought before when it lies at or after i (no F7 lies between).
static uint32_t SysexEnd(SmfMessageCursor &c, uint32_t i)
{
    if (!c.endSought || c.sysexEnd < i) {
        const void *end = memchr(c.bytes + i, 0xF7, c.count - i);
        c.sysexEnd = end ? static_cast<uint32_t>(static_cast<const unsigned char *>(end) - c.bytes)
                         : c.count;
        c.endSought = true;
    }
    return c.sysexEnd;
}

// The length of the complete message at the cursor, or 0 when none begins there.
static uint32_t CompleteMessageLength(SmfMessageCursor &c)
{
    const unsigned char *bytes = c.bytes;
    const uint32_t i = c.pos;
    if (bytes[i] == 0xF0) {
        uint32_t end = SysexEnd(c, i);
        return end < c.count ? end - i + 1 : 0;
    }
    uint32_t length = static_cast<uint32_t>(smfMessageLength(bytes[i]));
    if (length > c.count - i)
        return 0;
    for (uint32_t k = 1; k < length; k++)
        if (bytes[i + k] & 0x80)
            return 0;
    return length;
}

void smfStartMessages(const unsigned char *bytes, uint32_t count, SmfMessageCursor &cursor)
{
    cursor = SmfMessageCursor{};
    cursor.bytes = bytes;
    cursor.count = count;
}

bool smfNextMessage(SmfMessageCursor &cursor, SmfMessage &message, size_t &skipped)
{
    for (; cursor.pos < cursor.count; cursor.pos++, skipped++) {
        uint32_t length = CompleteMessageLength(cursor);
        if (length > 0) {
            message = {cursor.pos, length};
            cursor.pos += length;
            return true;
        }
    }
    return false;
}

size_t smfSplitMessages(const unsigned char *bytes, uint32_t count,
                        std::vector<SmfMessage> &messages)
{
    size_t skipped = 0;
    SmfMessageCursor cursor;
    smfStartMessages(bytes, count, cursor);
    SmfMessage message;
    while (smfNextMessage(cursor, message, skipped))
        messages.push_back(message);
    return skipped;
}

void smfStart(const SmfFile &file, SmfCursor &cursor)
{
    cursor = SmfCursor{};
    cursor.tempo = kDefaultTempo;
    cursor.ticksPerUnit = static_cast<uint64_t>(file.division);
    if (Smpte(file)) {
        // One unit is a second, in hundredths of frames so that 29 means 29.97 fps.
        int fps = -static_cast<signed char>(file.division >> 8);
        uint64_t centiFrames = fps == 29 ? 2997 : static_cast<uint64_t>(fps) * 100;
        cursor.tempo = 100000000;
        cursor.ticksPerUnit = centiFrames * static_cast<uint64_t>(file.division & 0xFF);
    }
    std::string unused;
    for (size_t i = 0; i < file.chunks.size(); i++) {
        cursor.tracks.push_back(StartTrack(file, file.chunks[i], static_cast<int>(i)));
        if (!ReadNextEvent(file, cursor.tracks.back(), nullptr, unused))
            cursor.tracks.back().done = true;
        Enqueue(cursor, static_cast<int>(i));
    }
}

bool smfNext(const SmfFile &file, SmfCursor &cursor, SmfEvent &event)
{
    if (cursor.heap.empty())
        return false;
    std::pop_heap(cursor.heap.begin(), cursor.heap.end(), Later{cursor});
    int index = cursor.heap.back();
    cursor.heap.pop_back();
    Track &track = cursor.tracks[static_cast<size_t>(index)];
    event = track.next;
    ApplyTempo(file, cursor, event);
    std::string unused;
    if (!ReadNextEvent(file, track, nullptr, unused))
        track.done = true;   // not in a checked file
    Enqueue(cursor, index);
    return true;
}

bool smfParse(const unsigned char *bytes, size_t size, SmfFile &file, std::string &error)
{
    file = SmfFile{};
    file.bytes.assign(bytes, bytes + size);
    return ParseBytes(file, error);
}

bool smfRead(const char *path, SmfFile &file, std::string &error)
{
    file = SmfFile{};
    // Without O_NONBLOCK, opening a FIFO would wait for a writer: it is
    // opened at once, and refused below as no regular file. Reads of a
    // regular file do not heed the flag.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE *stream = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!stream) {
        error = Format("%s: cannot open: %s", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        error = Format("%s: cannot read: %s", path, strerror(errno));
        fclose(stream);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = Format("%s: cannot read: %s", path,
                       S_ISDIR(info.st_mode) ? "Is a directory" : "not a regular file");
        fclose(stream);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > SMF_MAX_FILE_SIZE) {
        error = Format("%s: too large (%lld bytes; at most %zu)", path,
                       static_cast<long long>(info.st_size), SMF_MAX_FILE_SIZE);
        fclose(stream);
        return false;
    }
    file.bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = fread(file.bytes.data(), 1, file.bytes.size(), stream);
    bool failed = ferror(stream);
    fclose(stream);
    if (failed || got != file.bytes.size()) {
        error = Format("%s: cannot read: %s", path, failed ? strerror(errno) : "short read");
        file = SmfFile{};
        return false;
    }
    if (ParseBytes(file, error))
        return true;
    error = std::string(path) + ": " + error;
    return false;
}
