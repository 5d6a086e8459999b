// Large buffers that start as zeros without being written.
//
// Memory the kernel has just mapped already reads as zeros; clearing it
// again only faults in every page, which on a virtual machine costs far
// more than the writes. A zeroed mapping is left as the kernel gives it:
// pages are taken when first touched, 2 MiB at a time where the system
// allows, and never before. Where the system maps reads of untouched memory
// to its shared zero page, silence that is only read costs nothing either.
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
    explicit ZeroedSamples(size_t count) : memory_(count * sizeof(float)) {}

    float* data() const { return static_cast<float*>(memory_.data()); }
    size_t size() const { return memory_.size() / sizeof(float); }
    bool empty() const { return memory_.empty(); }

private:
    ZeroedMemory memory_;
};
