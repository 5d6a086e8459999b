/*
 * Owns one private anonymous mapping, unmapped by the destructor or before move assignment takes
 * another; pointer and size move together because munmap needs both.
 */
#include "platform/ZeroedMemory.h"

#include <sys/mman.h>

#include <new>
#include <utility>

ZeroedMemory::ZeroedMemory(size_t bytes) {
    // mmap refuses a zero length, so an empty buffer holds no mapping.
    if (bytes == 0) return;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // A request only: where large pages are off, pages come 4 KiB at a time.
    madvise(map, bytes, MADV_HUGEPAGE);
#endif
    data_ = map;
    bytes_ = bytes;
}

ZeroedMemory::~ZeroedMemory() {
    if (data_) munmap(data_, bytes_);
}

ZeroedMemory::ZeroedMemory(ZeroedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ZeroedMemory& ZeroedMemory::operator=(ZeroedMemory&& other) noexcept {
    // Without this test, a self-move would unmap the range and keep its stale address.
    if (this != &other) {
        if (data_) munmap(data_, bytes_);
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}
