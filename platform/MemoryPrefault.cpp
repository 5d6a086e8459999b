#include "platform/MemoryPrefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Below this a range holds too few pages to be worth a system call.
constexpr size_t kMinimumBytes = size_t(64) << 10;

// Cleared when the kernel does not know the request (before Linux 5.14), so
// later calls do not ask again.
std::atomic<bool> gSupported{true};

} // namespace

void PrefaultForWrite(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!data || bytes < kMinimumBytes || !gSupported.load(std::memory_order_relaxed)) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin) return;
    // Only pages wholly inside the range: the allocator's own bookkeeping
    // around it is left as it is (populating never changes contents anyway).
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        gSupported.store(false, std::memory_order_relaxed);
#else
    (void)data;
    (void)bytes;
#endif
}
