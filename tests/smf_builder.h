// Builders of Standard MIDI File bytes for the tests of the tools.
#ifndef RUXO_TESTS_SMF_BUILDER_H
#define RUXO_TESTS_SMF_BUILDER_H

#include <vector>

namespace smfbuild {

using Bytes = std::vector<unsigned char>;

inline void Append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes BE(unsigned value, int count)
{
    Bytes out;
    for (int i = count - 1; i >= 0; i--)
        out.push_back((value >> (8 * i)) & 0xFF);
    return out;
}

inline Bytes Header(unsigned format, unsigned tracks, unsigned division)
{
    Bytes out{'M', 'T', 'h', 'd', 0, 0, 0, 6};
    Append(out, BE(format, 2));
    Append(out, BE(tracks, 2));
    Append(out, BE(division, 2));
    return out;
}

inline Bytes Chunk(const char *type, const Bytes &body)
{
    Bytes out(type, type + 4);
    Append(out, BE(static_cast<unsigned>(body.size()), 4));
    Append(out, body);
    return out;
}

inline Bytes Track(const Bytes &body)
{
    return Chunk("MTrk", body);
}

// A format 0 file with one track holding body (offsets in it start at 22).
inline Bytes Single(const Bytes &body, unsigned division = 96)
{
    Bytes out = Header(0, 1, division);
    Append(out, Track(body));
    return out;
}

const Bytes kEnd{0x00, 0xFF, 0x2F, 0x00};

} // namespace smfbuild

#endif
