#include "platform/LoopWake.h"

#include "platform/FileDescriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Made on first use: every thread sees the same descriptor.
FileDescriptor& WakeDescriptor() {
    static FileDescriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd;
}

} // namespace

void WakeFrameLoop() {
    const int fd = WakeDescriptor().fd;
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never reached) already wakes the loop.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

int FrameLoopWakeFd() { return WakeDescriptor().fd; }

uint64_t DrainFrameLoopWake() {
    const int fd = WakeDescriptor().fd;
    uint64_t count = 0;
    return fd >= 0 && ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
}
