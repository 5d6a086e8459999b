// Kernel random bytes (see RandomBytes.h).
#include "platform/RandomBytes.h"

#include <cerrno>
#include <cstddef>
#include <sys/random.h>

bool RandomBytes(void* buffer, uint32_t count) {
    if (count == 0)
        return true;
    if (buffer == nullptr)
        return false;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t remaining = count;
    // getrandom may return fewer bytes than asked (large requests, signals),
    // so keep asking until the buffer is full.
    while (remaining > 0) {
        const ssize_t n = ::getrandom(out, remaining, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        out += n;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}
