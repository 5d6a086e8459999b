// A list that knows which of its records may have been written since a
// point its owner sets (Rebase): the undo history asks it, at the next push,
// which records to copy, and shares the others with the newest snapshot
// without reading them.
//
// Reading (const access, and the list as a `const std::vector<T>&`) marks
// nothing. Writing one record (non-const operator[], at, front, back) marks
// that record; anything that may write many records or reshape the list
// (non-const begin/end/data, Mutable, push_back, insert, erase, resize,
// clear, assign, ...) marks the whole list. A mark too many only costs that
// record a compare or a copy.
//
// Marks are kept per record only for the thread that set the base (the UI
// thread); a write from any other thread marks the whole list, through one
// atomic counter, so a render job may write its layers at any moment.
//
// A reference is often taken just before an edit's push and written through
// just after it, so the records marked before the base still count as
// written until the next one: a record written through a reference held
// across one base is still found (and compared). What the list cannot see
// is a reference held across two; the undo history's Debug check finds
// those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

// A tag unique to the calling thread, cheap enough to ask on every write.
inline const void* ThisThreadTag() noexcept {
    static thread_local char tag;
    return &tag;
}

template <typename T>
class TrackedList {
public:
    using value_type = T;
    using size_type = typename std::vector<T>::size_type;
    using difference_type = typename std::vector<T>::difference_type;
    using reference = T&;
    using const_reference = const T&;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;
    using reverse_iterator = typename std::vector<T>::reverse_iterator;
    using const_reverse_iterator = typename std::vector<T>::const_reverse_iterator;

    TrackedList() = default;
    TrackedList(std::vector<T> items) : items_(std::move(items)) {}
    TrackedList(std::initializer_list<T> items) : items_(items) {}
    // A copy starts with nothing known of its writes.
    TrackedList(const TrackedList& other) : items_(other.items_) {}
    TrackedList(TrackedList&& other) noexcept : items_(std::move(other.items_)) { other.MarkAll(); }
    TrackedList& operator=(const TrackedList& other) {
        MarkAll();
        if (this != &other) items_ = other.items_;
        return *this;
    }
    TrackedList& operator=(TrackedList&& other) noexcept {
        MarkAll();
        if (this != &other) {
            items_ = std::move(other.items_);
            other.MarkAll();
        }
        return *this;
    }
    TrackedList& operator=(const std::vector<T>& items) {
        MarkAll();
        items_ = items;
        return *this;
    }
    TrackedList& operator=(std::vector<T>&& items) {
        MarkAll();
        items_ = std::move(items);
        return *this;
    }
    TrackedList& operator=(std::initializer_list<T> items) {
        MarkAll();
        items_ = items;
        return *this;
    }

    // Reading.
    operator const std::vector<T>&() const noexcept { return items_; }
    const std::vector<T>& Items() const noexcept { return items_; }
    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type capacity() const noexcept { return items_.capacity(); }
    const T& operator[](size_type i) const { return items_[i]; }
    const T& at(size_type i) const { return items_.at(i); }
    const T& front() const { return items_.front(); }
    const T& back() const { return items_.back(); }
    const T* data() const noexcept { return items_.data(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
    const_reverse_iterator rend() const noexcept { return items_.rend(); }

    // Writing one record.
    T& operator[](size_type i) {
        MarkOne(i);
        return items_[i];
    }
    T& at(size_type i) {
        T& item = items_.at(i);
        MarkOne(i);
        return item;
    }
    T& front() {
        MarkOne(0);
        return items_.front();
    }
    T& back() {
        MarkOne(items_.size() - 1);
        return items_.back();
    }

    // Writing any number of records, or reshaping.
    std::vector<T>& Mutable() noexcept {
        MarkAll();
        return items_;
    }
    T* data() noexcept { return Mutable().data(); }
    iterator begin() noexcept { return Mutable().begin(); }
    iterator end() noexcept { return Mutable().end(); }
    reverse_iterator rbegin() noexcept { return Mutable().rbegin(); }
    reverse_iterator rend() noexcept { return Mutable().rend(); }
    void push_back(const T& item) { Mutable().push_back(item); }
    void push_back(T&& item) { Mutable().push_back(std::move(item)); }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        return Mutable().emplace_back(std::forward<Args>(args)...);
    }
    void pop_back() { Mutable().pop_back(); }
    template <typename... Args>
    iterator insert(const_iterator at, Args&&... args) {
        return Mutable().insert(at, std::forward<Args>(args)...);
    }
    iterator erase(const_iterator at) { return Mutable().erase(at); }
    iterator erase(const_iterator first, const_iterator last) { return Mutable().erase(first, last); }
    void resize(size_type count) { Mutable().resize(count); }
    void resize(size_type count, const T& value) { Mutable().resize(count, value); }
    void reserve(size_type count) { Mutable().reserve(count); }
    void shrink_to_fit() { Mutable().shrink_to_fit(); }
    void clear() noexcept { Mutable().clear(); }
    template <typename... Args>
    void assign(Args&&... args) {
        Mutable().assign(std::forward<Args>(args)...);
    }
    void swap(std::vector<T>& other) noexcept { Mutable().swap(other); }
    void swap(TrackedList& other) noexcept {
        other.MarkAll();
        Mutable().swap(other.items_);
    }

    friend bool operator==(const TrackedList& a, const TrackedList& b) { return a.items_ == b.items_; }
    friend bool operator==(const TrackedList& a, const std::vector<T>& b) { return a.items_ == b; }

    // The marks, for the undo history. `WritesSeen` is read before the list
    // is, and given to Rebase after: a write from another thread in between
    // then still counts against the new base.
    uint64_t WritesSeen() const noexcept { return unmarked_.load(std::memory_order_acquire); }
    // From now on the marks say what changes since the list as it is: the
    // records of `written` (ascending, in range) count as written already.
    // Called on the thread that edits the list.
    void Rebase(uint64_t writesSeen, const std::vector<size_t>& written = {}) {
        const size_t words = (items_.size() + 63) / 64;
        lastKnown_ = MarksHold() && bits_.size() == words;
        if (lastKnown_) lastBits_ = bits_;
        owner_.store(ThisThreadTag(), std::memory_order_relaxed);
        bits_.assign(words, 0);
        for (size_t i : written) bits_[i >> 6] |= uint64_t{1} << (i & 63);
        baseData_ = items_.data();
        baseSize_ = items_.size();
        base_.store(writesSeen, std::memory_order_release);
        known_ = true;
    }
    // Nothing is known of what changes from now on.
    void ForgetBase() noexcept { known_ = false; }
    // The records written since the base (or marked in the span before it),
    // ascending, into `out`; false (and `out` untouched) when the whole list
    // may have been.
    bool WrittenSinceBase(std::vector<size_t>& out) const {
        if (!MarksHold() || !lastKnown_) return false;
        out.clear();
        for (size_t w = 0; w < bits_.size(); ++w) {
            for (uint64_t word = bits_[w] | lastBits_[w]; word != 0; word &= word - 1)
                out.push_back(w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
        }
        return true;
    }

private:
    // Whether the marks still say all that was written since the base.
    bool MarksHold() const noexcept {
        return known_ && owner_.load(std::memory_order_relaxed) == ThisThreadTag() &&
               unmarked_.load(std::memory_order_acquire) == base_.load(std::memory_order_relaxed) &&
               items_.data() == baseData_ && items_.size() == baseSize_;
    }

    void MarkOne(size_type i) noexcept {
        if (owner_.load(std::memory_order_relaxed) != ThisThreadTag()) {
            unmarked_.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        if (!known_) return;
        if (i < baseSize_)
            bits_[i >> 6] |= uint64_t{1} << (i & 63);
        else
            MarkAll();
    }
    void MarkAll() noexcept {
        // Once on the editing thread: the count already differs from the
        // base until the next Rebase. Every time from another thread, so a
        // write there is never lost to a Rebase racing it.
        if (owner_.load(std::memory_order_relaxed) == ThisThreadTag() &&
            unmarked_.load(std::memory_order_relaxed) != base_.load(std::memory_order_relaxed))
            return;
        unmarked_.fetch_add(1, std::memory_order_acq_rel);
    }

    std::vector<T> items_;
    // Writes of the whole list, counted from any thread; the marks hold while
    // the count is still base_.
    std::atomic<uint64_t> unmarked_{1};
    std::atomic<uint64_t> base_{0};
    std::atomic<const void*> owner_{nullptr};
    // The editing thread's own: which records it wrote since the base, and
    // in the span before it (when that span's marks held).
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> lastBits_;
    bool lastKnown_ = false;
    const T* baseData_ = nullptr;
    size_t baseSize_ = 0;
    bool known_ = false;
};
