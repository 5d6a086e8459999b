#include "engine/SampleBuffer.h"

#include "platform/PageMemory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Buffers under a page come from malloc. Every longer one comes from the
// pool, the short blocks and overviews of a render included: they are made
// on the render's workers and freed on another thread long after, and in
// the C heap they would leave each worker's arena as large as its largest
// moment (glibc gives a thread's arena back from its free lists, never from
// its top), long after the workers are gone.
bool FromMalloc(size_t bytes) { return bytes < PageBytes(); }

// Pooled sizes of a large page or more are mapped one by one; smaller ones
// are cut from slabs.
bool OwnMapping(size_t bytes) { return bytes >= kLargePageBytes; }
// A freed buffer serves a request up to this much smaller than itself.
constexpr size_t kReuseSlackDivisor = 4;
// Mappings of their own (a large page or more) whose pages went back that
// the pool keeps for reuse; beyond this the oldest are unmapped. Pieces of a
// slab always stay: unmapping them one by one would cut the slab into as
// many mappings, and given back they take no memory.
constexpr size_t kMostReturnedKept = 4096;
// Sizes below a large page are mapped about this many bytes at a time, in
// large pages, and cut into buffers: a block of a megabyte then faults in
// with its neighbour in one 2 MiB page rather than 256 pages of 4 KiB.
constexpr size_t kSlabBytes = size_t(16) << 20;
// A slab is a whole number of large pages of whole buffers where that takes
// at most this much (every pooled size takes at most 15 large pages).
constexpr size_t kMostSlabBytes = size_t(32) << 20;

// Buffers of `bytes` in one slab. Where the slab ends inside a large page,
// the system maps that page's part 4 KiB at a time, a trap a page: on a
// virtual machine the tail of a fresh slab then cost more than all its large
// pages did. So a slab ends on a large page where a whole number of buffers
// can.
size_t SlabBuffers(size_t bytes) {
    const size_t span = std::lcm(bytes, kLargePageBytes);
    if (span > kMostSlabBytes) return std::max<size_t>(1, kSlabBytes / bytes);
    return span / bytes * std::max<size_t>(1, kSlabBytes / span);
}

// Pooled sizes: whole pages, then rounded to one of eight steps per
// doubling, so that buffers of about the same length share a size and a
// freed one fits the next (at most an eighth is wasted).
size_t PooledBytes(size_t bytes) {
    const size_t page = PageBytes();
    size_t pages = (bytes + page - 1) / page;
    if (pages > 16) {
        size_t step = 1;
        while ((pages >> 3) >= 2 * step) step <<= 1;
        pages = (pages + step - 1) / step * step;
    }
    return pages * page;
}

struct Memory {
    float* data = nullptr;
    size_t bytes = 0;
    bool readsAsZeros = false;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    // Freed mappings by size: `idle` with their pages resident (newest last),
    // `returned` with their pages given back.
    std::map<size_t, std::vector<void*>> idle, returned;
    size_t inUse = 0, idleBytes = 0, returnedBytes = 0, freshTaken = 0;
    size_t returnedMappings = 0;  // of returned, those of their own
    // The largest use in each of the last upkeep passes, and in this one.
    size_t recentPeaks[kSampleMemoryNeedPasses] = {};
    size_t peak = 0;
    uint64_t passes = 0;
    int passesWithoutTake = 0;
    bool took = false;
    bool upkeepStarted = false;

    // A freed mapping of `want` bytes or a little more from `lists`, or null.
    static void* TakeFrom(std::map<size_t, std::vector<void*>>& lists, size_t want, size_t& bytes) {
        auto it = lists.lower_bound(want);
        if (it == lists.end() || it->first > want + want / kReuseSlackDivisor) return nullptr;
        void* p = it->second.back();
        bytes = it->first;
        it->second.pop_back();
        if (it->second.empty()) lists.erase(it);
        return p;
    }

    void NoteTakenLocked(size_t bytes) {
        inUse += bytes;
        peak = std::max(peak, inUse);
        took = true;
    }

    void UpkeepLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return idleBytes > 0; });
            // A whole second between passes, whatever wakes the thread
            // meanwhile: a pass per wake would age the recent peaks out
            // within one eviction and hand back what the next render is
            // about to take.
            const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (wake.wait_until(lock, next) != std::cv_status::timeout) {
            }
            lock.unlock();
            KeepSampleMemory();
            lock.lock();
        }
    }
};

Pool& ThePool();

// A process forked while another thread held the pool's lock (a buffer
// taken or given, the upkeep pass) would wait for that lock forever in the
// child, where the thread is gone: the fork waits for the lock, and the
// child starts with a lock and a condition of its own (the parent's upkeep
// thread may have been waiting on the condition, and a waiter that does not
// exist in the child would hold its next signal up for good). The child has
// no upkeep thread; it starts one of its own when it gives memory back.
void ForkPrepare() { ThePool().mutex.lock(); }
void ForkParent() { ThePool().mutex.unlock(); }
void ForkChild() {
    Pool& pool = ThePool();
    new (&pool.mutex) std::mutex;
    new (&pool.wake) std::condition_variable;
    pool.upkeepStarted = false;
}

// Never destroyed: buffers in static objects are freed after any destructor
// of it would run, and its upkeep thread runs until the process ends.
Pool& ThePool() {
    static Pool* pool = [] {
        Pool* made = new Pool;
        pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        return made;
    }();
    return *pool;
}

Memory Take(size_t bytes, bool forWriting) {
    if (FromMalloc(bytes)) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return {static_cast<float*>(p), bytes, false};
    }
    Pool& pool = ThePool();
    const size_t want = PooledBytes(bytes);
    Memory got;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        size_t have = 0;
        if (void* p = Pool::TakeFrom(pool.idle, want, have)) {
            pool.idleBytes -= have;
            got = {static_cast<float*>(p), have, false};
        } else if (void* q = Pool::TakeFrom(pool.returned, want, have)) {
            pool.returnedBytes -= have;
            if (OwnMapping(have)) --pool.returnedMappings;
            got = {static_cast<float*>(q), have, true};
            pool.freshTaken += have;
        }
        if (got.data) pool.NoteTakenLocked(got.bytes);
    }
    if (!got.data) {
        // The rest of a slab waits with the given-back mappings: mapped,
        // reading as zeros, taking no memory until written.
        const size_t count = OwnMapping(want) ? 1 : SlabBuffers(want);
        void* p = MapPages(count * want);
        if (!p) {
            ReturnIdleSampleMemory();
            p = MapPages(count * want);
        }
        if (!p) throw std::bad_alloc();
        got = {static_cast<float*>(p), want, true};
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.NoteTakenLocked(want);
        pool.freshTaken += want;
        for (size_t i = 1; i < count; ++i) pool.returned[want].push_back(static_cast<char*>(p) + i * want);
        pool.returnedBytes += (count - 1) * want;
    }
    // Pages that will fault on their first write are mapped in one call.
    if (got.readsAsZeros && forWriting) PrefaultForWrite(got.data, bytes);
    return got;
}

void Give(void* data, size_t bytes) {
    if (!data) return;
    if (FromMalloc(bytes)) {
        std::free(data);
        return;
    }
    Pool& pool = ThePool();
    bool start = false, wake = false;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        // The upkeep thread waits for idle memory only while there is none;
        // once it has some it runs its passes by the clock.
        wake = pool.idleBytes == 0;
        pool.idle[bytes].push_back(data);
        pool.idleBytes += bytes;
        pool.inUse -= bytes;
        start = !std::exchange(pool.upkeepStarted, true);
    }
    if (start) {
        try {
            std::thread([&pool] { pool.UpkeepLoop(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare (a give runs in destructors, so nothing may
            // leave here): the memory waits in the pool, and a later give
            // tries again.
            std::lock_guard<std::mutex> lock(pool.mutex);
            pool.upkeepStarted = false;
        }
    } else if (wake) {
        pool.wake.notify_one();
    }
}

// Gives the pages of `buffers` (size, address) back to the system, buffers
// that lie next to each other in one call. A slab's buffers share large
// pages: released one by one, each release splits the large pages at its
// ends into small ones, and the memory faults back in 4 KiB at a time ever
// after (on a virtual machine each such fault costs many times the page's
// clearing); released in one range, whole large pages go and come back
// whole.
void ReleaseAdjacentTogether(std::vector<std::pair<size_t, void*>>& buffers) {
    std::sort(buffers.begin(), buffers.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 0; i < buffers.size();) {
        char* const first = static_cast<char*>(buffers[i].second);
        char* end = first + buffers[i].first;
        for (++i; i < buffers.size() && static_cast<char*>(buffers[i].second) == end; ++i) end += buffers[i].first;
        ReleasePages(first, static_cast<size_t>(end - first));
    }
}

// Moves idle mappings to the returned lists, largest first, until at most
// `keep` bytes stay idle; gives their pages back outside the lock. Returns
// whether any went.
bool ReturnIdleBeyond(Pool& pool, std::unique_lock<std::mutex>& lock, size_t keep) {
    std::vector<std::pair<size_t, void*>> going;
    while (pool.idleBytes > keep && !pool.idle.empty()) {
        // The longest idle of the largest size, as many at once as go: a
        // list of thousands of short buffers is cut once, not once a buffer.
        auto it = std::prev(pool.idle.end());
        std::vector<void*>& list = it->second;
        const size_t bytes = it->first;
        const size_t n = std::min(list.size(), (pool.idleBytes - keep + bytes - 1) / bytes);
        for (size_t i = 0; i < n; ++i) going.emplace_back(bytes, list[i]);
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
        pool.idleBytes -= n * bytes;
        if (list.empty()) pool.idle.erase(it);
    }
    if (going.empty()) return false;
    lock.unlock();
    ReleaseAdjacentTogether(going);
    lock.lock();
    std::vector<std::pair<size_t, void*>> unmapped;
    for (const auto& [bytes, p] : going) {
        if (OwnMapping(bytes)) {
            if (pool.returnedMappings >= kMostReturnedKept) {
                unmapped.emplace_back(bytes, p);
                continue;
            }
            ++pool.returnedMappings;
        }
        pool.returned[bytes].push_back(p);
        pool.returnedBytes += bytes;
    }
    if (unmapped.empty()) return true;
    lock.unlock();
    for (const auto& [bytes, p] : unmapped) UnmapPages(p, bytes);
    lock.lock();
    return true;
}

// The samples a pass gives back went with the blocks and renders that held
// them, and those blocks' records and the render's working memory were freed
// from the C heap at about the same time (on several threads, so into
// several arenas, which keep their free memory resident): that goes back in
// the same pass, outside the pool's lock, unless `quiet` is false (buffers
// were taken since the last pass: a render is running, and walking the heap
// would hold up its workers' allocations).
void ReturnIdleAndFreeHeap(Pool& pool, std::unique_lock<std::mutex>& lock, size_t keep, bool quiet) {
    if (!ReturnIdleBeyond(pool, lock, keep) || !quiet) return;
    lock.unlock();
    ReleaseFreeHeapPages();
    lock.lock();
}

// A write to a piece of a slab faults in the large page around it, its
// neighbours included, and a neighbour not yet used or already given back
// then holds memory the pool counts as given back. When everything idle
// goes back, those pages go too: the slabs' given-back pieces, in runs of
// adjacent ones, under the lock (a piece taken meanwhile would lose what
// was written into it).
void ReleaseReturnedSlabPagesLocked(Pool& pool) {
    std::vector<std::pair<size_t, void*>> pieces;
    for (const auto& [bytes, list] : pool.returned)
        if (!OwnMapping(bytes))
            for (void* p : list) pieces.emplace_back(bytes, p);
    ReleaseAdjacentTogether(pieces);
}

} // namespace

void SampleBuffer::Reallocate(size_t count, bool forWriting) {
    const Memory memory = Take(count * sizeof(float), forWriting);
    if (size_) std::memcpy(memory.data, data_, size_ * sizeof(float));
    const size_t kept = size_;
    Free();
    data_ = memory.data;
    capacity_ = memory.bytes / sizeof(float);
    size_ = kept;
    zeroFrom_ = memory.readsAsZeros ? kept : capacity_;
}

void SampleBuffer::Free() noexcept {
    Give(data_, capacity_ * sizeof(float));
    data_ = nullptr;
    size_ = capacity_ = zeroFrom_ = 0;
}

void SampleBuffer::Fill(size_t count, float value) {
    if (count > capacity_) Reallocate(Grown(count));
    const bool zeros = value == 0.0f && !std::signbit(value);
    const size_t last = zeros ? std::min(count, std::max(zeroFrom_, size_)) : count;
    for (size_t i = size_; i < last; ++i) data_[i] = value;
}

float* SampleBuffer::OpenGap(size_t offset, size_t count) {
    const size_t total = size_ + count;
    if (total > capacity_) Reallocate(Grown(total), true);
    if (offset < size_) std::memmove(data_ + offset + count, data_ + offset, (size_ - offset) * sizeof(float));
    SetSize(total);
    return data_ + offset;
}

void SampleBuffer::ResizeForOverwrite(size_t count) {
    if (count > capacity_) Reallocate(count, true);
    SetSize(count);
}

SampleMemoryUse SampleMemoryNow() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return {pool.inUse, pool.idleBytes, pool.returnedBytes, pool.freshTaken};
}

void KeepSampleMemory() {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.recentPeaks[pool.passes++ % kSampleMemoryNeedPasses] = pool.peak;
    pool.peak = pool.inUse;
    const bool quiet = !pool.took;
    pool.passesWithoutTake = pool.took ? 0 : pool.passesWithoutTake + 1;
    pool.took = false;
    const size_t need = *std::max_element(std::begin(pool.recentPeaks), std::end(pool.recentPeaks));
    // Idle memory the program may take again soon: what it used lately
    // beyond what it holds now, plus the slack.
    size_t keep = (need > pool.inUse ? need - pool.inUse : 0) + kSampleMemorySlack;
    const bool idle = pool.passesWithoutTake >= kSampleMemoryIdlePasses;
    if (idle) keep = 0;
    ReturnIdleAndFreeHeap(pool, lock, keep, quiet);
    if (idle) ReleaseReturnedSlabPagesLocked(pool);
}

void ReturnIdleSampleMemory() {
    Pool& pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    ReturnIdleAndFreeHeap(pool, lock, 0, true);
    ReleaseReturnedSlabPagesLocked(pool);
}
