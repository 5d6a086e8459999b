// A list of shared, immutable records as an undo snapshot keeps it. The
// record pointers lie in chunks of kChunkSize, and a copy of the list shares
// its chunks: setting a record in a chunk that another list also holds first
// gives this list a chunk of its own (copy on write), so a chunk is never
// changed under a list that shares it. A snapshot that differs from the one
// before it in a few records then costs a copy of the chunk table (a hundred
// entries for 25,000 records) and of the chunks those records lie in, rather
// than a new pointer for every record.
// UI thread: whether a chunk is shared is read from its use count, which no
// other thread changes (readers on other threads take chunks by address).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

template <typename T>
class SharedRecords {
public:
    static constexpr size_t kChunkSize = 256;
    using Pointer = std::shared_ptr<const T>;
    using Chunk = std::array<Pointer, kChunkSize>;

    SharedRecords() = default;
    // `count` empty records, in chunks of this list's own.
    explicit SharedRecords(size_t count) : size_(count) {
        chunks_.reserve(ChunksFor(count));
        for (size_t c = 0; c < ChunksFor(count); ++c) chunks_.push_back(std::make_shared<Chunk>());
    }
    // Every record of `block`, in order; each pointer keeps the block alive.
    explicit SharedRecords(const std::shared_ptr<std::vector<T>>& block) : SharedRecords(block ? block->size() : 0) {
        for (size_t i = 0; i < size_; ++i) (*chunks_[i / kChunkSize])[i % kChunkSize] = Pointer(block, &(*block)[i]);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Pointer& operator[](size_t i) const noexcept { return (*chunks_[i / kChunkSize])[i % kChunkSize]; }
    const Pointer& front() const noexcept { return (*this)[0]; }
    const Pointer& back() const noexcept { return (*this)[size_ - 1]; }

    // Points record i at `record`; the chunk it lies in is copied first when
    // another list holds it too.
    void Set(size_t i, Pointer record) {
        std::shared_ptr<Chunk>& chunk = chunks_[i / kChunkSize];
        if (chunk.use_count() != 1) chunk = std::make_shared<Chunk>(*chunk);
        (*chunk)[i % kChunkSize] = std::move(record);
    }

    void clear() noexcept {
        chunks_.clear();
        size_ = 0;
    }

    // Each chunk of this list that holds the same record pointers as the
    // chunk at the same place in `other` (over the same span of records) is
    // replaced by `other`'s, so the two lists share it and this one's copy
    // is freed.
    void ShareSameChunks(const SharedRecords& other) {
        const size_t chunks = std::min(chunks_.size(), other.chunks_.size());
        for (size_t c = 0; c < chunks; ++c) {
            const size_t span = ChunkSpan(c);
            if (chunks_[c] == other.chunks_[c] || span != other.ChunkSpan(c)) continue;
            if (std::equal(chunks_[c]->begin(), chunks_[c]->begin() + static_cast<std::ptrdiff_t>(span),
                           other.chunks_[c]->begin()))
                chunks_[c] = other.chunks_[c];
        }
    }

    // Chunk by chunk, for loops over many records: chunk c holds the records
    // from c * kChunkSize, ChunkSpan(c) of them, at ChunkRecords(c).
    size_t ChunkCount() const noexcept { return chunks_.size(); }
    size_t ChunkSpan(size_t c) const noexcept { return std::min(kChunkSize, size_ - c * kChunkSize); }
    const Pointer* ChunkRecords(size_t c) const noexcept { return chunks_[c]->data(); }
    // Two lists share chunk c when they give it the same address.
    const void* ChunkAddress(size_t c) const noexcept { return chunks_[c].get(); }
    // Whether no other list holds any chunk of this one.
    bool OwnsAllChunks() const noexcept {
        for (const std::shared_ptr<Chunk>& chunk : chunks_)
            if (chunk.use_count() != 1) return false;
        return true;
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Pointer;
        using difference_type = std::ptrdiff_t;
        using pointer = const Pointer*;
        using reference = const Pointer&;

        const_iterator() = default;
        const_iterator(const SharedRecords* list, size_t i) : list_(list), i_(i) {}
        reference operator*() const { return (*list_)[i_]; }
        pointer operator->() const { return &(*list_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++i_;
            return was;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

    private:
        const SharedRecords* list_ = nullptr;
        size_t i_ = 0;
    };
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }

private:
    static size_t ChunksFor(size_t count) { return (count + kChunkSize - 1) / kChunkSize; }

    std::vector<std::shared_ptr<Chunk>> chunks_;
    size_t size_ = 0;
};
