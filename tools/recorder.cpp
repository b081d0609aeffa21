// recorder.cpp -- the messages of each read into tracks (see recorder.h).
#include "recorder.h"
#include "smf.h"

#include <ruxo.h>

#include <algorithm>
#include <cmath>

void recorderSetOrigin(Recorder &recorder, unsigned long long originUs)
{
    recorder.originUs = originUs / 1000 * 1000;
    recorder.origin = static_cast<uint32_t>(originUs / 1000);
    recorder.lastTime = recorder.origin;
}

void recorderStart(Recorder &recorder, const std::vector<std::string> &interfaces,
                   unsigned long long originUs, int division, double bpm)
{
    recorder.interfaces = interfaces;
    recorder.taken.clear();
    recorderSetOrigin(recorder, originUs);
    recorder.division = division;
    recorder.bpm = bpm;
    recorder.count = 0;
}

// The tick of a distance from the origin in microseconds (0 before it).
static uint64_t TickAfter(const Recorder &recorder, long long us)
{
    if (us <= 0)
        return 0;
    return static_cast<uint64_t>(
        std::llround(double(us) * recorder.division * recorder.bpm / 60000000.0));
}

uint64_t recorderTick(const Recorder &recorder, uint32_t time)
{
    return TickAfter(recorder, static_cast<int32_t>(time - recorder.origin) * 1000LL);
}

// Microseconds do not wrap: a take may last longer than 2^31 ms.
uint64_t recorderTickUs(const Recorder &recorder, unsigned long long timeUs)
{
    return TickAfter(recorder, static_cast<long long>(timeUs - recorder.originUs));
}

// The bytes of message index of the last read; empty when it cannot be
// fetched.
static std::vector<unsigned char> MessageBytes(unsigned int index, unsigned short &address,
                                               uint32_t &time, unsigned long long &timeUs)
{
    unsigned char status, data1, data2;
    unsigned int at;
    if (ruxoInputMessage_3c(index, &address, &status, &data1, &data2, &at) != ruxoNoErr ||
        ruxoInputTimeUs(index, &timeUs) != ruxoNoErr)
        return {};
    time = at;
    if (status == 0xF0) {
        void *data = nullptr;
        int length = 0;
        if (ruxoInputSysex(index, &data, &length) != ruxoNoErr || !data || length <= 0)
            return {};
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        return std::vector<unsigned char>(bytes, bytes + length);
    }
    int length = smfMessageLength(status);
    const unsigned char all[3] = {status, data1, data2};
    return std::vector<unsigned char>(all, all + (length > 0 ? length : 1));
}

int recorderTake(Recorder &recorder, int count, unsigned long long limit)
{
    int taken = 0;
    for (int i = 0; i < count && (limit == 0 || recorder.count + recorder.taken.size() < limit);
         i++) {
        unsigned short address = 0;
        uint32_t time = 0;
        unsigned long long timeUs = 0;
        std::vector<unsigned char> bytes =
            MessageBytes(static_cast<unsigned int>(i), address, time, timeUs);
        if (bytes.empty())
            continue;
        // Channel messages come on logical channel 16k + c, the others on route k.
        size_t track = bytes[0] < 0xF0 ? address / 16 : address;
        if (track >= recorder.interfaces.size())
            continue;
        recorder.taken.push_back({track, time, timeUs, std::move(bytes)});
        taken++;
    }
    return taken;
}

bool recorderOpenFile(const Recorder &recorder, const char *path, int format, SmfStream &stream)
{
    uint32_t tempo = static_cast<uint32_t>(std::llround(60000000.0 / recorder.bpm));
    // Format 0 holds every interface in its one track, named when there is one.
    std::vector<std::string> names = recorder.interfaces;
    if (format == 0)
        names = {names.size() == 1 ? names[0] : std::string()};
    return smfStreamOpen(stream, path, format, recorder.division, tempo, names);
}

bool recorderWrite(Recorder &recorder, SmfStream &stream)
{
    // In time order, also where interfaces stamp their messages apart.
    std::stable_sort(recorder.taken.begin(), recorder.taken.end(),
                     [&recorder](const RecordedMessage &a, const RecordedMessage &b) {
                         return recorderTickUs(recorder, a.timeUs) < recorderTickUs(recorder, b.timeUs);
                     });
    bool ok = true;
    for (const RecordedMessage &message : recorder.taken) {
        size_t track = stream.format == 0 ? 0 : message.track;
        ok = smfStreamAppend(stream, track, recorderTickUs(recorder, message.timeUs), message.bytes);
        if (!ok)
            break;
        recorder.lastTime = message.time;
        recorder.count++;
    }
    recorder.taken.clear();
    return ok;
}
