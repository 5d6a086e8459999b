// Large buffers that start as zeros without being written.
//
// Memory the kernel has just mapped already reads as zeros; clearing it
// again only faults in every page, which on a virtual machine costs far
// more than the writes. A zeroed mapping is left as the kernel gives it:
// pages are taken when first written (2 MiB at a time where the system
// allows), and pages that are only read share the kernel's one zero page,
// so a full-length buffer that is mostly silence costs what is written
// into it.
#pragma once

#include <cstddef>

class ZeroedMemory {
public:
    ZeroedMemory() = default;
    // Throws std::bad_alloc when the system has no room for the mapping.
    explicit ZeroedMemory(size_t bytes);
    ~ZeroedMemory();
    ZeroedMemory(ZeroedMemory&& other) noexcept;
    ZeroedMemory& operator=(ZeroedMemory&& other) noexcept;
    ZeroedMemory(const ZeroedMemory&) = delete;
    ZeroedMemory& operator=(const ZeroedMemory&) = delete;

    void* data() const { return data_; }
    size_t size() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }

private:
    void* data_ = nullptr;
    size_t bytes_ = 0;
};

// `count` zero samples in a mapping of their own.
class ZeroedSamples {
public:
    ZeroedSamples() = default;
    explicit ZeroedSamples(size_t count) : memory_(count * sizeof(float)), count_(count) {}

    float* data() const { return static_cast<float*>(memory_.data()); }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    ZeroedMemory memory_;
    size_t count_ = 0;
};
