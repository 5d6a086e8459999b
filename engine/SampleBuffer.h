// Sample memory: one buffer type for every large run of samples the program
// renders, caches and delivers, and the pool the engine draws it from.
//
// A render writes hundreds of megabytes of fresh samples from several
// workers, and a Build drops the blocks of the last one just before it
// renders about as many again. Memory handed back to the system and taken
// anew is cleared by the kernel page by page, which costs more than
// resampling the audio; so every buffer of a page or more comes from a pool
// of mappings the engine owns (2 MiB pages where the system gives them),
// never from the C heap, whose per-thread arenas would keep the memory of a
// render's workers after the samples are gone. A buffer that is
// freed goes back to the pool, and the next buffer of about its size takes
// its pages as they are. The pool gives pages back to the system only when
// it holds far more than the program has needed lately, or when nothing has
// taken any for a while (an upkeep pass on a thread of its own, once a
// second while the pool holds idle memory), never at the end of each pass.
//
// Memory is not cleared when a buffer is made: resize() and assign() fill
// what they add, as std::vector's do, but memory the system has just handed
// over is known to read as zeros and is not written again, and a writer
// that overwrites every sample sizes the buffer with ResizeForOverwrite().
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

class SampleBuffer {
public:
    using value_type = float;
    using size_type = size_t;
    using iterator = float*;
    using const_iterator = const float*;
    using reference = float&;
    using const_reference = const float&;

    SampleBuffer() noexcept = default;
    explicit SampleBuffer(size_t count) { resize(count); }
    SampleBuffer(size_t count, float value) { assign(count, value); }
    SampleBuffer(std::initializer_list<float> values) { assign(values.begin(), values.end()); }
    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    SampleBuffer(It first, It last) {
        assign(first, last);
    }
    SampleBuffer(const SampleBuffer& other) { assign(other.begin(), other.end()); }
    // A copy of a plain vector's samples, for code that keeps samples of its
    // own outside the pool; spelled out, as is a copy the other way
    // (std::vector<float>(b.begin(), b.end())), so that no whole render is
    // copied unseen.
    explicit SampleBuffer(const std::vector<float>& samples) { assign(samples.begin(), samples.end()); }
    SampleBuffer(SampleBuffer&& other) noexcept { swap(other); }
    SampleBuffer& operator=(const SampleBuffer& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    SampleBuffer& operator=(SampleBuffer&& other) noexcept {
        if (this != &other) {
            SampleBuffer dropped(std::move(*this));
            swap(other);
        }
        return *this;
    }
    ~SampleBuffer() { Free(); }

    float* data() noexcept { return data_; }
    const float* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    float* begin() noexcept { return data_; }
    float* end() noexcept { return data_ + size_; }
    const float* begin() const noexcept { return data_; }
    const float* end() const noexcept { return data_ + size_; }
    const float* cbegin() const noexcept { return data_; }
    const float* cend() const noexcept { return data_ + size_; }
    float& operator[](size_t i) noexcept { return data_[i]; }
    const float& operator[](size_t i) const noexcept { return data_[i]; }
    float& front() noexcept { return data_[0]; }
    const float& front() const noexcept { return data_[0]; }
    float& back() noexcept { return data_[size_ - 1]; }
    const float& back() const noexcept { return data_[size_ - 1]; }

    void clear() noexcept { SetSize(0); }
    void reserve(size_t count) {
        if (count > capacity_) Reallocate(count);
    }
    // Gives the memory back to the pool when the buffer is empty.
    void shrink_to_fit() {
        if (size_ == 0) Free();
    }
    void resize(size_t count, float value = 0.0f) {
        if (count > size_) Fill(count, value);
        SetSize(count);
    }
    void assign(size_t count, float value) {
        SetSize(0);
        resize(count, value);
    }
    template <typename It>
    void assign(It first, It last) {
        SetSize(0);
        insert(end(), first, last);
    }
    void push_back(float value) {
        if (size_ == capacity_) Reallocate(Grown(size_ + 1));
        data_[size_] = value;
        SetSize(size_ + 1);
    }
    void pop_back() noexcept { SetSize(size_ - 1); }
    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    float* insert(const float* at, It first, It last) {
        const size_t offset = static_cast<size_t>(at - data_);
        const size_t count = static_cast<size_t>(std::distance(first, last));
        float* gap = OpenGap(offset, count);
        for (float* d = gap; first != last; ++first, ++d) *d = static_cast<float>(*first);
        return gap;
    }
    float* insert(const float* at, size_t count, float value) {
        float* gap = OpenGap(static_cast<size_t>(at - data_), count);
        for (size_t i = 0; i < count; ++i) gap[i] = value;
        return gap;
    }
    float* insert(const float* at, float value) { return insert(at, size_t(1), value); }
    float* erase(const float* first, const float* last) noexcept {
        float* to = data_ + (first - data_);
        const size_t tail = static_cast<size_t>(end() - last);
        if (first != last && tail) std::memmove(to, last, tail * sizeof(float));
        SetSize(size_ - static_cast<size_t>(last - first));
        return to;
    }
    float* erase(const float* at) noexcept { return erase(at, at + 1); }
    void swap(SampleBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(zeroFrom_, other.zeroFrom_);
    }
    friend void swap(SampleBuffer& a, SampleBuffer& b) noexcept { a.swap(b); }
    bool operator==(const SampleBuffer& other) const noexcept {
        return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_ * sizeof(float)) == 0);
    }

    // Sizes the buffer to `count` samples without writing them: those past
    // the old size hold whatever the memory held, for a writer that then
    // overwrites every one. Fresh memory is mapped for writing in one call.
    void ResizeForOverwrite(size_t count);
    // `count` zeros; memory that already reads as zeros is not written.
    void AssignZeros(size_t count) { assign(count, 0.0f); }

private:
    void SetSize(size_t count) noexcept {
        size_ = count;
        if (zeroFrom_ < count) zeroFrom_ = count;
    }
    size_t Grown(size_t needed) const noexcept { return needed > 2 * capacity_ ? needed : 2 * capacity_; }
    // Writes `value` over [size_, count), growing first; zeros are not
    // written where the memory already reads as zeros.
    void Fill(size_t count, float value);
    // Moves the samples from `offset` on by `count`, growing as needed, and
    // returns the gap (size_ grows by count).
    float* OpenGap(size_t offset, size_t count);
    // Room for `count` samples, the first size_ kept; `forWriting` maps fresh
    // memory for writing up to count.
    void Reallocate(size_t count, bool forWriting = false);
    void Free() noexcept;

    float* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t zeroFrom_ = 0;  // every sample from here to capacity_ reads as zero
};

// What the pool holds, in bytes.
struct SampleMemoryUse {
    size_t inUse = 0;     // held by live buffers
    size_t idle = 0;      // freed buffers' pages still resident, kept for reuse
    size_t returned = 0;  // freed buffers' pages given back, still mapped
    size_t freshTaken = 0;  // handed out in pages the system clears on first touch, since start
};
SampleMemoryUse SampleMemoryNow();

// Idle memory the pool keeps whatever the program needs: about what a
// second render pass of a small session takes anyway.
inline constexpr size_t kSampleMemorySlack = size_t(64) << 20;
// Upkeep passes over which the largest use counts as what the program
// needs, and after which a pool nothing took from is idle.
inline constexpr int kSampleMemoryNeedPasses = 10;
inline constexpr int kSampleMemoryIdlePasses = 30;

// One upkeep pass, as the pool's thread runs it once a second: idle pages
// beyond the largest use of the last kSampleMemoryNeedPasses passes (plus
// kSampleMemorySlack) go back to the system; after kSampleMemoryIdlePasses
// passes without a buffer taken, all of them.
void KeepSampleMemory();

// Gives every idle page back to the system now.
void ReturnIdleSampleMemory();

// Sets `out` to `total` samples written by fill(dst, first, count): samples
// [first, first + count) into dst. Each sample is written once, by `fill`.
template <typename Fill>
void WriteSamples(SampleBuffer& out, size_t total, Fill&& fill) {
    out.ResizeForOverwrite(total);
    fill(out.data(), size_t(0), total);
}

// The same for two buffers written side by side (a stereo pair):
// fill(dstA, dstB, first, count).
template <typename Fill>
void WriteSamplePair(SampleBuffer& a, SampleBuffer& b, size_t total, Fill&& fill) {
    a.ResizeForOverwrite(total);
    b.ResizeForOverwrite(total);
    fill(a.data(), b.data(), size_t(0), total);
}

// The same for plain vectors outside the engine's memory (cleared as they
// grow).
template <typename Fill>
void WriteSamples(std::vector<float>& out, size_t total, Fill&& fill) {
    out.resize(total);
    fill(out.data(), size_t(0), total);
}
template <typename Fill>
void WriteSamplePair(std::vector<float>& a, std::vector<float>& b, size_t total, Fill&& fill) {
    a.resize(total);
    b.resize(total);
    fill(a.data(), b.data(), size_t(0), total);
}
