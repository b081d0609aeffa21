// smf_write.cpp -- the Standard MIDI File writer (see smf_write.h).
#include "smf_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

typedef std::vector<unsigned char> Bytes;

const unsigned char kEndOfTrack[4] = {0x00, 0xFF, 0x2F, 0x00};
const uint64_t kTrackCountOffset = 10;   // in the header chunk
const size_t kCopyPiece = 65536;
const uint32_t kLongestDelta = 0x0FFFFFFF;   // four bytes of a variable-length number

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
    out.push_back(0);   // at tick 0
    out.push_back(0xFF);
    out.push_back(type);
    PutVariable(out, length);
    out.insert(out.end(), data, data + length);
}

// The delta time from the track's last tick, which moves on to tick. A
// delta time holds at most kLongestDelta ticks: a longer one is bridged by
// empty text events, each that far after the one before.
void PutDelta(Bytes &out, uint64_t &lastTick, uint64_t tick)
{
    uint64_t delta = tick > lastTick ? tick - lastTick : 0;
    for (; delta > kLongestDelta; delta -= kLongestDelta) {
        PutVariable(out, kLongestDelta);
        out.insert(out.end(), {0xFF, 0x01, 0x00});
    }
    PutVariable(out, static_cast<uint32_t>(delta));
    lastTick = std::max(lastTick, tick);
}

void PutMessage(Bytes &out, const Bytes &message)
{
    unsigned char status = message[0];
    if (status < 0xF0) {
        out.insert(out.end(), message.begin(), message.end());
    } else if (status == 0xF0 && message.back() == 0xF7) {
        out.push_back(0xF0);
        PutVariable(out, static_cast<uint32_t>(message.size() - 1));
        out.insert(out.end(), message.begin() + 1, message.end());
    } else {
        // A track holds no other system messages: they travel as escapes.
        // So does a sysex that came without its end: as a sysex event it
        // would take the escape after it for its continuation.
        out.push_back(0xF7);
        PutVariable(out, static_cast<uint32_t>(message.size()));
        out.insert(out.end(), message.begin(), message.end());
    }
}

// The meta events at the start of a track: the tempo when given, the name
// when not empty.
Bytes TrackStart(const uint32_t *tempo, const std::string &name)
{
    Bytes out;
    if (tempo) {
        const unsigned char value[3] = {static_cast<unsigned char>(*tempo >> 16),
                                        static_cast<unsigned char>(*tempo >> 8),
                                        static_cast<unsigned char>(*tempo)};
        PutMeta(out, 0x51, value, 3);
    }
    if (!name.empty())
        PutMeta(out, 0x03, reinterpret_cast<const unsigned char *>(name.data()),
                static_cast<uint32_t>(name.size()));
    return out;
}

std::string CannotWrite(const std::string &path, int error)
{
    return path + ": cannot write: " + strerror(error);
}

// Writes all of data at offset; false with errno set when not all of it
// was written, written telling how much was.
bool WriteAt(int fd, const void *data, size_t size, uint64_t offset, size_t &written)
{
    written = 0;
    while (written < size) {
        ssize_t n = pwrite(fd, static_cast<const unsigned char *>(data) + written, size - written,
                           static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAt(int fd, const Bytes &data, uint64_t offset)
{
    size_t written;
    return WriteAt(fd, data.data(), data.size(), offset, written);
}

uint64_t TrackEnd(const SmfStreamTrack &track)
{
    return track.eventsEnd + sizeof kEndOfTrack;
}

// Writes the chunk's length as its events and End of Track make it.
bool WriteLength(const SmfStreamTrack &track)
{
    Bytes length;
    PutBigEndian(length, static_cast<uint32_t>(TrackEnd(track) - track.chunkStart - 8), 4);
    return WriteAt(track.fd, length, track.chunkStart + 4);
}

// Writes a complete track chunk at offset: start, then End of Track.
bool StartTrack(SmfStreamTrack &track, int fd, uint64_t offset, const Bytes &start)
{
    track.fd = fd;
    track.chunkStart = offset;
    track.eventsEnd = offset + 8 + start.size();
    Bytes chunk = {'M', 'T', 'r', 'k'};
    PutBigEndian(chunk, static_cast<uint32_t>(start.size() + sizeof kEndOfTrack), 4);
    chunk.insert(chunk.end(), start.begin(), start.end());
    chunk.insert(chunk.end(), kEndOfTrack, kEndOfTrack + sizeof kEndOfTrack);
    return WriteAt(fd, chunk, offset);
}

// Keeps the room reserved behind the new file's end as large as the spools
// (so that they fit when they are appended): grows it by size before the
// file or a spool grows by as much. A file system that cannot reserve room
// is written without.
bool Reserve(SmfStream &stream, uint64_t size)
{
    if (!stream.reserving || size == 0)
        return true;
    off_t at = static_cast<off_t>(TrackEnd(stream.tracks[0]) + stream.spooled);
    if (fallocate(stream.tracks[0].fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(size)) == 0)
        return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        stream.reserving = false;
        return true;
    }
    return false;
}

// The file a target names: the one a symbolic link leads to is replaced,
// not the link.
std::string ResolvedTarget(const char *path)
{
    struct stat info;
    char resolved[PATH_MAX];
    if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && realpath(path, resolved))
        return resolved;
    return path;
}

// A new file beside the target; -1 with errno set.
int CreateBeside(const std::string &target, std::string &name)
{
    std::string pattern = target + ".part-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0)
        name = pattern;
    return fd;
}

// The mode of the file that replaces the target: the target's own, or what
// a new file gets.
mode_t ModeFor(const std::string &target)
{
    struct stat info;
    if (stat(target.c_str(), &info) == 0)
        return info.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool WriteHeader(int fd, int format, int division)
{
    Bytes header = {'M', 'T', 'h', 'd'};
    PutBigEndian(header, 6, 4);
    PutBigEndian(header, static_cast<uint32_t>(format), 2);
    PutBigEndian(header, format == 0 ? 1 : 2, 2);   // the tracks in the file so far
    PutBigEndian(header, static_cast<uint32_t>(division), 2);
    return WriteAt(fd, header, 0);
}

// Writes the header and the tracks' starts; false with errno set.
bool StartFile(SmfStream &stream, int fd, int division, uint32_t tempo,
               const std::vector<std::string> &names)
{
    if (!WriteHeader(fd, stream.format, division))
        return false;
    uint64_t offset = 14;
    if (stream.format == 1) {
        SmfStreamTrack tempoTrack;
        if (!StartTrack(tempoTrack, fd, offset, TrackStart(&tempo, std::string())))
            return false;
        offset = TrackEnd(tempoTrack);
    }
    stream.tracks.assign(names.size(), SmfStreamTrack());
    const uint32_t *firstTempo = stream.format == 0 ? &tempo : nullptr;
    if (!StartTrack(stream.tracks[0], fd, offset, TrackStart(firstTempo, names[0])))
        return false;
    uint64_t spooled = 0;
    for (size_t k = 1; k < names.size(); k++) {
        std::string spool;
        int spoolFd = CreateBeside(stream.path, spool);
        if (spoolFd < 0)
            return false;
        unlink(spool.c_str());   // it lives while it is open
        if (!StartTrack(stream.tracks[k], spoolFd, 0, TrackStart(nullptr, names[k])))
            return false;
        spooled += TrackEnd(stream.tracks[k]);
    }
    stream.reserving = names.size() > 1;
    if (!Reserve(stream, spooled))   // right behind the file's end: nothing is spooled yet
        return false;
    stream.spooled = spooled;
    return true;
}

void CloseTracks(SmfStream &stream)
{
    for (SmfStreamTrack &track : stream.tracks)
        if (track.fd >= 0)
            close(track.fd);
    stream.tracks.clear();
}

// The file ends with End of Track after the events before: what a failed
// write left behind it is cut off, and End of Track written again where it
// was (room the file already has).
void EndAtLastEvent(const SmfStreamTrack &track)
{
    size_t written;
    if (ftruncate(track.fd, static_cast<off_t>(TrackEnd(track))) == 0)
        WriteAt(track.fd, kEndOfTrack, sizeof kEndOfTrack, track.eventsEnd, written);
}

// Appends the spooled tracks to the new file; false with errno set when one
// did not fit, the file then ending with the tracks before it.
bool AppendSpools(SmfStream &stream, unsigned &tracksInFile)
{
    int fd = stream.tracks[0].fd;
    uint64_t end = TrackEnd(stream.tracks[0]);
    std::vector<unsigned char> piece(kCopyPiece);
    for (size_t k = 1; k < stream.tracks.size(); k++) {
        const SmfStreamTrack &spool = stream.tracks[k];
        uint64_t size = TrackEnd(spool);
        for (uint64_t at = 0; at < size;) {
            ssize_t n = pread(spool.fd, piece.data(), std::min<uint64_t>(kCopyPiece, size - at),
                              static_cast<off_t>(at));
            size_t written;
            if (n <= 0 || !WriteAt(fd, piece.data(), size_t(n), end + at, written)) {
                int saved = n == 0 ? EIO : errno;
                if (ftruncate(fd, static_cast<off_t>(end)) != 0)
                    saved = errno;
                errno = saved;
                return false;
            }
            at += static_cast<uint64_t>(n);
        }
        end += size;
        tracksInFile++;
    }
    return ftruncate(fd, static_cast<off_t>(end)) == 0;   // room reserved and not used goes
}

bool WriteTrackCount(int fd, unsigned tracks)
{
    Bytes count;
    PutBigEndian(count, tracks, 2);
    return WriteAt(fd, count, kTrackCountOffset);
}

// Flushes the directory's entry for a renamed file to the disk.
void SyncDirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool smfStreamOpen(SmfStream &stream, const char *path, int format, int division,
                   uint32_t tempo, const std::vector<std::string> &trackNames)
{
    stream = SmfStream();
    stream.path = ResolvedTarget(path);
    stream.format = format;
    int fd = -1;
    bool ok = access(stream.path.c_str(), F_OK) != 0 || access(stream.path.c_str(), W_OK) == 0;
    if (ok)
        fd = CreateBeside(stream.path, stream.partial);
    ok = fd >= 0 && fchmod(fd, ModeFor(stream.path)) == 0 &&
         StartFile(stream, fd, division, tempo, trackNames);
    if (ok)
        return true;
    int saved = errno;
    if (stream.tracks.empty() && fd >= 0)
        close(fd);
    smfStreamDiscard(stream);
    stream.error = CannotWrite(path, saved);
    return false;
}

bool smfStreamAppend(SmfStream &stream, size_t track, uint64_t tick,
                     const std::vector<unsigned char> &message)
{
    if (stream.stopped || track >= stream.tracks.size() || message.empty())
        return !stream.stopped;
    SmfStreamTrack &into = stream.tracks[track];
    SmfStreamTrack grown = into;
    Bytes bytes;
    PutDelta(bytes, grown.lastTick, tick);
    PutMessage(bytes, message);
    uint64_t grows = bytes.size();
    grown.eventsEnd += grows;
    bytes.insert(bytes.end(), kEndOfTrack, kEndOfTrack + sizeof kEndOfTrack);
    size_t written = 0;
    if (Reserve(stream, grows) &&
        WriteAt(into.fd, bytes.data(), bytes.size(), into.eventsEnd, written) &&
        WriteLength(grown)) {
        into = grown;
        if (track > 0)
            stream.spooled += grows;
        return true;
    }
    stream.error = CannotWrite(stream.path, errno);
    stream.stopped = true;
    if (written > 0) {
        EndAtLastEvent(into);
        WriteLength(into);
    }
    return false;
}

bool smfStreamFinish(SmfStream &stream)
{
    if (stream.tracks.empty())
        return false;
    int fd = stream.tracks[0].fd;
    unsigned tracksInFile = stream.format == 0 ? 1 : 2;
    bool appended = AppendSpools(stream, tracksInFile);
    int saved = errno;
    bool ok = (stream.format == 0 || WriteTrackCount(fd, tracksInFile)) && fsync(fd) == 0;
    if (ok && !appended)
        stream.error = CannotWrite(stream.path, saved) + "; the tracks from track " +
                       std::to_string(tracksInFile + 1) + " on did not fit";
    int failure = errno;
    stream.tracksWritten = tracksInFile;
    CloseTracks(stream);
    if (ok && rename(stream.partial.c_str(), stream.path.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        stream.error = CannotWrite(stream.path, failure) + "; the take is kept in " + stream.partial;
        return false;
    }
    SyncDirectoryOf(stream.path);
    stream.partial.clear();
    return appended;
}

void smfStreamDiscard(SmfStream &stream)
{
    CloseTracks(stream);
    if (!stream.partial.empty())
        unlink(stream.partial.c_str());
    stream.partial.clear();
}
