// Whole-file reads of the preset files.
#include "presets/PresetFileRead.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

// Reads a file whole into memory and, separately, tells an absent path from one whose state cannot
// be known. The size limits are applied twice, first to what fstat reports and then to the bytes
// actually read, because the file can change in between.
PresetFileRead ReadPresetFile(const std::string& path, std::string& text, uint64_t maxBytes, uint64_t minBytes) {
    text.clear();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PresetFileRead::CannotOpen;
    // O_NONBLOCK: a path swapped for a FIFO after the stat must not hang the
    // UI thread; the fstat below refuses it.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return PresetFileRead::CannotOpen;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return PresetFileRead::CannotOpen;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < minBytes || size > maxBytes) return PresetFileRead::BadSize;
    text.resize(static_cast<size_t>(size));
    size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // The buffer may grow one byte past maxBytes so that an oversized file shows itself:
            // with a limit of 100 it stops at 101, and 101 bytes read end as BadSize below.
            if (text.size() >= maxBytes + 1) break;
            text.resize(static_cast<size_t>(std::min<uint64_t>(maxBytes + 1, text.size() + 65536)));
        }
        const ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            return PresetFileRead::CannotOpen;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    if (done < minBytes || done > maxBytes) {
        text.clear();
        return PresetFileRead::BadSize;
    }
    return PresetFileRead::Ok;
}

bool PathPresent(const std::string& path, bool& ok) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        ok = true;
        return true;
    }
    // These two errors prove that nothing is there. Any other, such as a parent folder without
    // search permission, leaves the question open.
    ok = errno == ENOENT || errno == ENOTDIR;
    return false;
}
