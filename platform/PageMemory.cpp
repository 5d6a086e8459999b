#include "platform/PageMemory.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Below this a range holds too few pages to be worth a system call.
constexpr size_t kMinimumPrefaultBytes = size_t(64) << 10;

// Cleared when the kernel does not know the request (before Linux 5.14), so
// later calls do not ask again.
std::atomic<bool> gPopulateSupported{true};

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// The whole pages inside [data, data + bytes): [begin, end).
bool WholePages(void* data, size_t bytes, uintptr_t& begin, uintptr_t& end) {
    const uintptr_t page = PageBytes();
    begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    return data && end > begin;
}

} // namespace

size_t PageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void* MapPages(size_t bytes) {
    if (bytes == 0) return nullptr;
    bytes = RoundUp(bytes, PageBytes());
    if (bytes < kLargePageBytes) {
        void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return map == MAP_FAILED ? nullptr : map;
    }
    // Over-map by one large page and trim both ends, so the range starts on
    // a large-page boundary.
    const size_t over = bytes + kLargePageBytes;
    void* map = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(map);
    const uintptr_t start = RoundUp(raw, kLargePageBytes);
    if (start > raw) munmap(map, start - raw);
    const uintptr_t tail = start + bytes, rawEnd = raw + over;
    if (rawEnd > tail) munmap(reinterpret_cast<void*>(tail), rawEnd - tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(start);
}

void UnmapPages(void* data, size_t bytes) {
    if (data && bytes) munmap(data, RoundUp(bytes, PageBytes()));
}

void PrefaultForWrite(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    uintptr_t begin = 0, end = 0;
    if (bytes < kMinimumPrefaultBytes || !gPopulateSupported.load(std::memory_order_relaxed) ||
        !WholePages(data, bytes, begin, end))
        return;
    // Only pages wholly inside the range: an allocator's own bookkeeping
    // around it is left as it is (populating never changes contents anyway).
#ifdef MADV_HUGEPAGE
    // The large pages wholly inside it are asked for as such first: a 2 MiB
    // page costs a fraction of what its 512 small pages cost to map.
    const uintptr_t largeBegin = RoundUp(begin, kLargePageBytes);
    const uintptr_t largeEnd = end & ~(kLargePageBytes - 1);
    if (largeEnd > largeBegin)
        madvise(reinterpret_cast<void*>(largeBegin), largeEnd - largeBegin, MADV_HUGEPAGE);
#endif
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        gPopulateSupported.store(false, std::memory_order_relaxed);
#else
    (void)data;
    (void)bytes;
#endif
}

void ReleasePages(void* data, size_t bytes) {
    uintptr_t begin = 0, end = 0;
    if (WholePages(data, bytes, begin, end)) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ReleaseFreeHeapPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
