/*
 * Reads a regular file whole, sizing the string from fstat and filling it across short or
 * interrupted reads.
 */
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdint>

#include <sys/stat.h>

bool ReadWholeRegularFile(int fd, size_t cap, std::string& text) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap)
        return false;
    text.resize(static_cast<size_t>(st.st_size));
    // After a failed read text keeps its full size, so only the result tells.
    size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        used += static_cast<size_t>(n);
    }
    return true;
}
