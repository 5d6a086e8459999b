// Sample memory handed from one render pass to the next.
#include "engine/SampleRecycling.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Vectors waiting for reuse, by capacity.
struct Recycled {
    std::mutex mutex;
    std::multimap<size_t, std::vector<float>> byCapacity;
};

Recycled& ThePool() {
    static Recycled pool;
    return pool;
}

size_t BytesOf(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

std::atomic<int32_t> gScopes{0};

// Below this a vector is not worth keeping: small buffers come from the
// allocator's own free lists without faulting.
constexpr size_t kSmallestKept = size_t(64) << 10;

// Frees every vector waiting (outside the pool's lock). Like the blocks a
// pass drops, they go back to the allocator, for the next render to reuse;
// only eviction asks for memory to be handed back to the system.
void FreeWaiting() {
    std::multimap<size_t, std::vector<float>> dropped;
    Recycled& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    dropped.swap(pool.byCapacity);
}

} // namespace

SampleRecyclingScope::SampleRecyclingScope() { gScopes.fetch_add(1); }

SampleRecyclingScope::~SampleRecyclingScope() {
    if (gScopes.fetch_sub(1) == 1) FreeWaiting();
}

void RecycleBlockSamples(std::vector<CacheBlock>& blocks) {
    const bool keep = gScopes.load() > 0;
    FreeWaiting();
    std::multimap<size_t, std::vector<float>> taken;
    for (CacheBlock& b : blocks)
        for (std::vector<float>* v : {&b.left, &b.right}) {
            if (keep && BytesOf(*v) >= kSmallestKept) taken.emplace(v->capacity(), std::move(*v));
            *v = std::vector<float>();
        }
    Recycled& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.byCapacity.merge(taken);
}

bool TakeRecycledSamples(std::vector<float>& out, size_t length) {
    if (out.capacity() >= length || length * sizeof(float) < kSmallestKept) return false;
    std::vector<float> found;
    {
        Recycled& pool = ThePool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        auto it = pool.byCapacity.lower_bound(length);
        if (it == pool.byCapacity.end() || it->first > length + length / 8) return false;
        found = std::move(it->second);
        pool.byCapacity.erase(it);
    }
    out.swap(found);
    return true;
}
