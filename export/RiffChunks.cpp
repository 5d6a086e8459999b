// RIFF chunk walking and in-place patches (see RiffChunks.h). Every access is
// a positioned read or write (pread/pwrite) on a 64-bit offset, so nothing
// depends on a stream position and nothing is limited to 2 GiB.
#include "export/RiffChunks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads and patches RIFF/WAVE files in place through a Descriptor that owns the open file. The
// public functions first check the header with IsRiffWave; all but AppendIXML then let WalkChunks
// list the chunks, whose offsets tell where to read or patch. AppendIXML needs only the file's
// length, since it writes at the end. Patches never move existing data, so offsets stay valid
// through a series of writes. The patching functions count a failed close as a failed write.
constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;
// Both offsets count from the chunk's body, after its 8-byte header. The coding history is the
// last, variable part, so 602 is also the smallest body that can hold the fixed fields.
constexpr size_t kBextVersionOffset = 346;
constexpr size_t kBextCodingHistoryOffset = 602;

// Copying is deleted because two owners would close the same descriptor twice.
class Descriptor {
public:
    Descriptor(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // False when the close reports an error (a delayed write failure).
    bool Close() {
        if (fd_ < 0) return true;
        const int fd = fd_;
        // Forgotten before the close, so the destructor cannot close the number again after it may
        // have been given to another file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// pread may return fewer bytes than asked, so the loop goes on until all have arrived. The end of
// the file counts as failure: true means the buffer is full.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Loops over short writes as ReadAt does over short reads. After false, part of the data may
// already be in the file.
bool WriteAt(int fd, const void* buffer, size_t size, uint64_t offset) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Built from single bytes, so the host's byte order does not matter: 10 27 00 00 gives 16 + 39 *
// 256 = 10000.
uint32_t ReadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

bool FileLength(int fd, uint64_t& length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
    length = static_cast<uint64_t>(st.st_size);
    return true;
}

bool IsRiffWave(int fd, uint32_t* riffSize) {
    unsigned char header[12];
    if (!ReadAt(fd, header, sizeof header, 0)) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return false;
    if (riffSize) *riffSize = ReadLe32(header + 4);
    return true;
}

// The chunks after the 12-byte header up to the end of the file.
bool WalkChunks(int fd, std::vector<RiffChunk>& chunks) {
    uint64_t length = 0;
    if (!FileLength(fd, length)) return false;
    chunks.clear();
    uint64_t at = 12;
    while (at < length) {
        unsigned char header[8];
        // The loop condition keeps length - at from wrapping. One to seven stray bytes at the end
        // make the walk fail.
        if (length - at < 8 || !ReadAt(fd, header, 8, at)) return false;
        RiffChunk chunk;
        chunk.id.assign(reinterpret_cast<const char*>(header), 4);
        chunk.offset = at;
        chunk.size = ReadLe32(header + 4);
        // The sum is 64-bit, so a declared size near 0xFFFFFFFF cannot wrap and slip past the
        // length test.
        const uint64_t end = at + 8 + chunk.size;
        if (end > length) return false;
        chunks.push_back(std::move(chunk));
        // Chunks start on even offsets. One at 12 with size 5 ends at 25, so the next starts at
        // 26; if the file ends at 25, the loop simply stops.
        at = end + (end & 1);
    }
    return true;
}

} // namespace

bool ListRiffChunks(const std::string& path, std::vector<RiffChunk>& chunks, uint32_t& riffSize) {
    Descriptor file(path, O_RDONLY);
    return file && IsRiffWave(file.get(), &riffSize) && WalkChunks(file.get(), chunks);
}

bool AppendIXML(const std::string& path, const char* data, size_t length) {
    if (!data || length == 0) return false;
    Descriptor file(path, O_RDWR);
    uint32_t oldRiffSize = 0;
    if (!file || !IsRiffWave(file.get(), &oldRiffSize)) return false;
    uint64_t end = 0;
    if (!FileLength(file.get(), end) || end < 13) return false;

    const uint64_t pad = end & 1;
    // With end 1001 and length 7: one pad byte before, 8 of header, 7 of data and one pad byte
    // after give 1018, and the RIFF size becomes 1010.
    const uint64_t newEnd = end + pad + 8 + length + (length & 1);
    // Testing length by itself first catches values so large that the sum above could have
    // wrapped.
    if (length > kMaxRiffSize || newEnd - 8 > kMaxRiffSize) {
        std::printf("[Export] iXML append failed (%zu bytes) - %s would pass 4 GiB\n", length, path.c_str());
        return false;
    }
    // Byte 0 is the pad byte for a file of odd length. Starting the write at index 0 or 1 puts pad
    // and header, or the header alone, out in one go.
    unsigned char header[9] = {0, 'i', 'X', 'M', 'L'};
    PutLe32(header + 5, static_cast<uint32_t>(length));
    unsigned char riffSize[4];
    PutLe32(riffSize, static_cast<uint32_t>(newEnd - 8));
    const unsigned char zero = 0;
    // The RIFF size is written last, so until the chunk is complete the header still describes the
    // old file. The first failure skips the remaining writes.
    bool ok = WriteAt(file.get(), header + (pad ? 0 : 1), 8 + pad, end) &&
              WriteAt(file.get(), data, length, end + pad + 8) &&
              ((length & 1) == 0 || WriteAt(file.get(), &zero, 1, end + pad + 8 + length)) &&
              WriteAt(file.get(), riffSize, 4, 4);
    if (!ok) {
        // Leave the file as it was before the append.
        if (::ftruncate(file.get(), static_cast<off_t>(end)) == 0) {
            unsigned char old[4];
            PutLe32(old, oldRiffSize);
            (void)WriteAt(file.get(), old, 4, 4);
        }
    }
    // Close stands first so that it runs even when ok is already false.
    ok = file.Close() && ok;
    if (!ok) std::printf("[Export] iXML append failed (%zu bytes) - %s\n", length, path.c_str());
    return ok;
}

bool FinalizeWavFile(const std::string& path, uint32_t mask) {
    Descriptor file(path, O_RDWR);
    std::vector<RiffChunk> chunks;
    if (!file || !IsRiffWave(file.get(), nullptr) || !WalkChunks(file.get(), chunks)) return false;
    bool ok = true;
    for (const RiffChunk& chunk : chunks) {
        // Changing the identifier alone keeps the chunk's size and data in place, so readers skip
        // it and the later offsets still hold.
        if (chunk.id == "fact") {
            ok = ok && WriteAt(file.get(), "JUNK", 4, chunk.offset);
        } else if (chunk.id == "fmt " && chunk.size >= 40) {
            // The mask follows 16 bytes of basic format, 2 of extension size and 2 of valid bits,
            // hence byte 20 of the body.
            unsigned char value[4];
            PutLe32(value, mask);
            ok = ok && WriteAt(file.get(), value, 4, chunk.offset + 8 + 20);
        }
    }
    return file.Close() && ok;
}

bool PatchBextBody(const std::string& path, std::string_view codingHistory) {
    Descriptor file(path, O_RDWR);
    std::vector<RiffChunk> chunks;
    if (!file || !IsRiffWave(file.get(), nullptr) || !WalkChunks(file.get(), chunks)) return false;
    const RiffChunk* bext = nullptr;
    for (const RiffChunk& chunk : chunks)
        if (chunk.id == "bext") {
            // Points into chunks, which must not change from here on. Only the first bext chunk is
            // patched.
            bext = &chunk;
            break;
        }
    // Without the size test the subtraction below would wrap to a huge room.
    if (!bext || bext->size < kBextCodingHistoryOffset) return false;
    const size_t room = bext->size - kBextCodingHistoryOffset;
    std::string history(codingHistory);
    if (!history.empty()) history += "\r\n";
    if (history.size() > room) return false;
    // A body of 700 bytes leaves 98: a 40-byte history plus CR LF takes 42 and 56 NULs follow. A
    // text of exactly 98 fits, with no NUL after it.
    history.resize(room, '\0');
    const unsigned char version[2] = {1, 0};
    const uint64_t body = bext->offset + 8;
    const bool ok = WriteAt(file.get(), version, 2, body + kBextVersionOffset) &&
                    WriteAt(file.get(), history.data(), history.size(), body + kBextCodingHistoryOffset);
    return file.Close() && ok;
}
