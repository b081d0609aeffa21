// smf.cpp -- the Standard MIDI File reader of the tools (see smf.h).
//
// Every length in the file is checked against the bytes of its chunk before
// anything is read. Running status is kept across meta and sysex events, so
// that files which rely on it there still read as meant; a valid file never
// does, so no valid file reads differently for it.
#include "smf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr uint32_t kDefaultTempo = 500000;                       // microseconds per quarter note
constexpr uint64_t kMaxMicros = 4294967295ull * 1000ull;          // the library's 32-bit ms clock

struct Track {
    const unsigned char *bytes;   // the whole file
    size_t pos;                   // next byte to read
    size_t end;                   // one past the chunk's last byte
    int index;                    // track number for messages
};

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

uint32_t AppendData(SmfFile &file, const unsigned char *bytes, size_t count)
{
    uint32_t offset = static_cast<uint32_t>(file.data.size());
    file.data.insert(file.data.end(), bytes, bytes + count);
    return offset;
}

SmfEvent MakeEvent(uint64_t tick, const Track &track, SmfKind kind, unsigned char status)
{
    SmfEvent event{};
    event.tick = tick;
    event.track = static_cast<unsigned short>(track.index);
    event.kind = kind;
    event.status = status;
    return event;
}

int ChannelMessageDataCount(unsigned char status)
{
    unsigned char type = status & 0xF0;
    return (type == 0xC0 || type == 0xD0) ? 1 : 2;
}

bool ReadChannelMessage(Track &track, unsigned char status, uint64_t tick, SmfFile &file,
                        std::string &error)
{
    int count = ChannelMessageDataCount(status);
    if (static_cast<size_t>(count) > track.end - track.pos) {
        error = Format("truncated: track %d: message 0x%02X at offset %zu lacks its data bytes",
                       track.index, status, track.pos);
        return false;
    }
    SmfEvent event = MakeEvent(tick, track, kSmfChannel, status);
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
    file.events.push_back(event);
    return true;
}

// A sysex written as several packets (F0 ... then F7 continuations until one
// ends with F7) is joined into one event at the time of its first packet.
struct PendingSysex {
    bool open = false;
    size_t event = 0;                   // index of its event in file.events
    std::vector<unsigned char> bytes;   // F0 and the packets so far
};

void FinishSysex(PendingSysex &pending, SmfFile &file)
{
    if (!pending.open)
        return;
    SmfEvent &event = file.events[pending.event];
    event.offset = AppendData(file, pending.bytes.data(), pending.bytes.size());
    event.length = static_cast<uint32_t>(pending.bytes.size());
    pending.open = false;
    pending.bytes.clear();
}

bool ReadSysex(Track &track, unsigned char status, uint64_t tick, PendingSysex &pending,
               SmfFile &file, std::string &error)
{
    uint32_t length;
    if (!ReadDataLength(track, length, status == 0xF0 ? "sysex event" : "escape event", error))
        return false;
    const unsigned char *data = track.bytes + track.pos;
    track.pos += length;
    bool ends = length > 0 && data[length - 1] == 0xF7;

    if (status == 0xF7 && pending.open) {
        pending.bytes.insert(pending.bytes.end(), data, data + length);
        if (ends)
            FinishSysex(pending, file);
        return true;
    }
    if (status == 0xF7) {
        SmfEvent event = MakeEvent(tick, track, kSmfEscape, status);
        event.offset = AppendData(file, data, length);
        event.length = length;
        file.events.push_back(event);
        return true;
    }
    FinishSysex(pending, file);
    pending.open = true;
    pending.event = file.events.size();
    pending.bytes.assign(1, 0xF0);
    pending.bytes.insert(pending.bytes.end(), data, data + length);
    file.events.push_back(MakeEvent(tick, track, kSmfSysex, 0xF0));
    if (ends)
        FinishSysex(pending, file);
    return true;
}

// Reads one meta event; sets endOfTrack for type 0x2F.
bool ReadMeta(Track &track, uint64_t tick, SmfFile &file, bool &endOfTrack, std::string &error)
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
    SmfEvent event = MakeEvent(tick, track, kSmfMeta, type);
    event.offset = AppendData(file, data, length);
    event.length = length;
    file.events.push_back(event);
    endOfTrack = type == 0x2F;
    return true;
}

bool ReadTrack(Track &track, SmfFile &file, std::string &error)
{
    uint64_t tick = 0;
    unsigned char running = 0;
    PendingSysex pending;
    bool endOfTrack = false;
    bool ok = true;
    while (ok && !endOfTrack && track.pos < track.end) {
        uint32_t delta;
        if (!ReadVarLen(track, delta, "delta time", error)) {
            ok = false;
            break;
        }
        tick += delta;
        if (track.pos >= track.end) {
            error = Format("truncated: track %d ends after a delta time at offset %zu",
                           track.index, track.pos);
            ok = false;
            break;
        }
        unsigned char b = track.bytes[track.pos];
        if (b < 0x80) {
            if (!running) {
                error = Format("malformed: track %d: data byte 0x%02X at offset %zu without a "
                               "status byte", track.index, b, track.pos);
                ok = false;
                break;
            }
            ok = ReadChannelMessage(track, running, tick, file, error);
            continue;
        }
        track.pos++;
        if (b < 0xF0) {
            running = b;
            ok = ReadChannelMessage(track, b, tick, file, error);
        } else if (b == 0xF0 || b == 0xF7) {
            ok = ReadSysex(track, b, tick, pending, file, error);
        } else if (b == 0xFF) {
            ok = ReadMeta(track, tick, file, endOfTrack, error);
        } else {
            error = Format("malformed: track %d: status 0x%02X at offset %zu does not belong in "
                           "a file", track.index, b, track.pos - 1);
            ok = false;
        }
    }
    FinishSysex(pending, file);
    return ok;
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

bool ApplyTempoMap(SmfFile &file, std::string &error)
{
    bool smpte = file.division & 0x8000;
    uint64_t tempo = kDefaultTempo;
    uint64_t ticksPerUnit = static_cast<uint64_t>(file.division);
    if (smpte) {
        // One unit is a second, in hundredths of frames so that 29 means 29.97 fps.
        int fps = -static_cast<signed char>(file.division >> 8);
        uint64_t centiFrames = fps == 29 ? 2997 : static_cast<uint64_t>(fps) * 100;
        tempo = 100000000;
        ticksPerUnit = centiFrames * static_cast<uint64_t>(file.division & 0xFF);
    }
    uint64_t lastTick = 0, lastMicros = 0;
    bool tooLong = false;
    for (SmfEvent &event : file.events) {
        event.micros = lastMicros + TicksToMicros(event.tick - lastTick, tempo, ticksPerUnit,
                                                  tooLong);
        if (event.micros > kMaxMicros)
            tooLong = true;
        if (tooLong) {
            error = Format("malformed: track %d: an event lies more than 49 days after the start",
                           event.track);
            return false;
        }
        if (!smpte && event.kind == kSmfMeta && event.status == 0x51) {
            lastTick = event.tick;
            lastMicros = event.micros;
            tempo = ReadBE(smfEventData(file, event), 3);
        }
        file.lengthMicros = event.micros;
    }
    return true;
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

size_t smfSplitMessages(const unsigned char *bytes, uint32_t count,
                        std::vector<SmfMessage> &messages)
{
    size_t skipped = 0;
    uint32_t i = 0;
    while (i < count) {
        uint32_t length = 0;
        if (bytes[i] == 0xF0) {
            const void *end = memchr(bytes + i, 0xF7, count - i);
            if (end)
                length = static_cast<uint32_t>(static_cast<const unsigned char *>(end) - bytes) - i + 1;
        } else {
            length = static_cast<uint32_t>(smfMessageLength(bytes[i]));
            if (length > count - i)
                length = 0;
            for (uint32_t k = 1; k < length; k++)
                if (bytes[i + k] & 0x80)
                    length = 0;
        }
        if (length == 0) {
            skipped++;
            i++;
            continue;
        }
        messages.push_back({i, length});
        i += length;
    }
    return skipped;
}

bool smfParse(const unsigned char *bytes, size_t size, SmfFile &file, std::string &error)
{
    file = SmfFile{};
    int declaredTracks = 0;
    size_t pos = 0;
    if (!ReadHeader(bytes, size, file, declaredTracks, pos, error))
        return false;
    while (file.tracks < declaredTracks) {
        if (size - pos < 8) {
            error = pos == size
                ? Format("truncated: %d of %d tracks present", file.tracks, declaredTracks)
                : Format("truncated: chunk header at offset %zu", pos);
            return false;
        }
        uint32_t length = ReadBE(bytes + pos + 4, 4);
        if (length > size - pos - 8) {
            error = Format("truncated: chunk at offset %zu declares %u bytes, %zu remain", pos,
                           length, size - pos - 8);
            return false;
        }
        if (memcmp(bytes + pos, "MTrk", 4) == 0) {
            Track track{bytes, pos + 8, pos + 8 + length, file.tracks};
            if (!ReadTrack(track, file, error))
                return false;
            file.tracks++;
        }
        pos += 8 + static_cast<size_t>(length);   // chunks of other types are skipped
    }
    std::stable_sort(file.events.begin(), file.events.end(),
                     [](const SmfEvent &a, const SmfEvent &b) {
                         return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
                     });
    return ApplyTempoMap(file, error);
}

bool smfRead(const char *path, SmfFile &file, std::string &error)
{
    file = SmfFile{};
    FILE *stream = fopen(path, "rb");
    if (!stream) {
        error = Format("%s: cannot open: %s", path, strerror(errno));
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
    std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
    size_t got = fread(bytes.data(), 1, bytes.size(), stream);
    bool failed = ferror(stream);
    fclose(stream);
    if (failed || got != bytes.size()) {
        error = Format("%s: cannot read: %s", path, failed ? strerror(errno) : "short read");
        return false;
    }
    if (smfParse(bytes.data(), bytes.size(), file, error))
        return true;
    error = std::string(path) + ": " + error;
    return false;
}
