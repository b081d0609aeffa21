// smf_write.cpp -- the Standard MIDI File writer (see smf_write.h).
#include "smf_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

typedef std::vector<unsigned char> Bytes;

void PutBigEndian(Bytes &out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void PutVariable(Bytes &out, uint32_t value)
{
    unsigned char groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (n-- > 0)
        out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

void PutMeta(Bytes &out, unsigned char type, const unsigned char *data, uint32_t length)
{
    out.push_back(0xFF);
    out.push_back(type);
    PutVariable(out, length);
    out.insert(out.end(), data, data + length);
}

void PutMessage(Bytes &out, const Bytes &message)
{
    if (message.empty())
        return;
    unsigned char status = message[0];
    if (status < 0xF0) {
        out.insert(out.end(), message.begin(), message.end());
    } else if (status == 0xF0) {
        out.push_back(0xF0);
        PutVariable(out, static_cast<uint32_t>(message.size() - 1));
        out.insert(out.end(), message.begin() + 1, message.end());
    } else {
        // A track holds no other system messages: they travel as escapes.
        out.push_back(0xF7);
        PutVariable(out, static_cast<uint32_t>(message.size()));
        out.insert(out.end(), message.begin(), message.end());
    }
}

struct Timed {
    uint64_t tick;
    const Bytes *message;
};

// One track chunk: the tempo when given, the name when not empty, then the
// events with their delta times.
void PutTrack(Bytes &out, const std::vector<Timed> &events, const std::string &name,
              const uint32_t *tempo)
{
    Bytes body;
    if (tempo) {
        const unsigned char value[3] = {static_cast<unsigned char>(*tempo >> 16),
                                        static_cast<unsigned char>(*tempo >> 8),
                                        static_cast<unsigned char>(*tempo)};
        body.push_back(0);
        PutMeta(body, 0x51, value, 3);
    }
    if (!name.empty()) {
        body.push_back(0);
        PutMeta(body, 0x03, reinterpret_cast<const unsigned char *>(name.data()),
                static_cast<uint32_t>(name.size()));
    }
    uint64_t last = 0;
    for (const Timed &event : events) {
        uint64_t delta = event.tick > last ? event.tick - last : 0;
        PutVariable(body, static_cast<uint32_t>(std::min<uint64_t>(delta, 0x0FFFFFFF)));
        PutMessage(body, *event.message);
        last = std::max(last, event.tick);
    }
    body.push_back(0);
    PutMeta(body, 0x2F, nullptr, 0);
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    PutBigEndian(out, static_cast<uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
}

std::vector<Timed> EventsOf(const SmfOutTrack &track)
{
    std::vector<Timed> events;
    for (const SmfOutEvent &event : track.events)
        events.push_back({event.tick, &event.bytes});
    return events;
}

} // namespace

std::vector<unsigned char> smfEncode(int format, int division, uint32_t tempo,
                                     const std::vector<SmfOutTrack> &tracks)
{
    Bytes out = {'M', 'T', 'h', 'd'};
    PutBigEndian(out, 6, 4);
    PutBigEndian(out, static_cast<uint32_t>(format), 2);
    PutBigEndian(out, static_cast<uint32_t>(format == 0 ? 1 : tracks.size() + 1), 2);
    PutBigEndian(out, static_cast<uint32_t>(division), 2);
    if (format == 0) {
        std::vector<Timed> merged;
        for (const SmfOutTrack &track : tracks) {
            std::vector<Timed> events = EventsOf(track);
            merged.insert(merged.end(), events.begin(), events.end());
        }
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Timed &a, const Timed &b) { return a.tick < b.tick; });
        PutTrack(out, merged, tracks.size() == 1 ? tracks[0].name : std::string(), &tempo);
        return out;
    }
    PutTrack(out, {}, std::string(), &tempo);
    for (const SmfOutTrack &track : tracks)
        PutTrack(out, EventsOf(track), track.name, nullptr);
    return out;
}

bool smfWrite(const char *path, const std::vector<unsigned char> &bytes, std::string &error)
{
    FILE *file = fopen(path, "wb");
    bool ok = file && (bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    int saved = errno;
    if (file && fclose(file) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        error = std::string(path) + ": cannot write: " + strerror(saved);
    return ok;
}

bool smfCheckWritable(const char *path, bool &created, std::string &error)
{
    created = false;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
        created = true;
    else if (errno == EEXIST)
        fd = open(path, O_WRONLY | O_CLOEXEC);   // no O_TRUNC: its bytes stay
    if (fd < 0) {
        error = std::string(path) + ": cannot write: " + strerror(errno);
        return false;
    }
    close(fd);
    return true;
}
