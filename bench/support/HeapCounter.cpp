// Counting replacement of the global operator new/delete family.
//
// The replacement is linked only into benches that use the counter, so the
// timings of every other bench are free of its atomics. A replacement
// operator new in a static library would be pulled into every binary that
// allocates (each one leaves operator new undefined until libstdc++, which
// comes last), so CMake keeps this file out of the qf_bench_support archive
// and links its object into the benches that include support/HeapCounter.h.
//
// Every form goes through malloc or aligned_alloc and is charged
// malloc_usable_size, so the sized and aligned deletes need neither the size
// nor the alignment they are given.

#include "support/HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> gHeapLive{0};
std::atomic<int64_t> gHeapPeak{0};
std::atomic<int64_t> gHeapAllocations{0};

void Charge(void* p) {
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    const int64_t bytes = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t live = gHeapLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
    while (live > peak && !gHeapPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void* TryCountedAlloc(size_t size) noexcept {
    void* p = std::malloc(size ? size : 1);
    if (p) Charge(p);
    return p;
}

void* TryCountedAlignedAlloc(size_t size, std::align_val_t align) noexcept {
    const size_t a = static_cast<size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p) Charge(p);
    return p;
}

void* CountedAlloc(size_t size) {
    void* p = TryCountedAlloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void* CountedAlignedAlloc(size_t size, std::align_val_t align) {
    void* p = TryCountedAlignedAlloc(size ? size : 1, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    gHeapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

int64_t HeapLiveBytes() { return gHeapLive.load(); }

void ResetHeapPeak() { gHeapPeak.store(gHeapLive.load()); }

int64_t HeapPeakBytes() { return gHeapPeak.load(); }

int64_t HeapAllocationCount() { return gHeapAllocations.load(); }

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void* operator new(size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return CountedAlignedAlloc(n, a); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return TryCountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return TryCountedAlloc(n); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return TryCountedAlignedAlloc(n ? n : 1, a);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return TryCountedAlignedAlloc(n ? n : 1, a);
}

void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { CountedFree(p); }
