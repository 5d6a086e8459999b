// Eviction around the playhead.
#include "engine/Eviction.h"

#include "engine/LayerRender.h"
#include "engine/LayerRestore.h"
#include "engine/Playback.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool FarFromPlayhead(double start, double duration, double playhead, double window) {
    return start + duration <= playhead - window || start >= playhead + window;
}

bool EvictsAsRendered(const AudioEngine& engine, const CacheBlock& block) {
    return engine.evictAsRendered &&
           FarFromPlayhead(block.start, block.duration, PlayheadSeconds(engine), engine.evictWindow);
}

void EvictBlockAudioLocked(AudioEngine&, CacheBlock& block) { EvictBlockAudio(block); }

void EvictBlockAudio(CacheBlock& block) {
    // The samples go back to the pool, for the next render to reuse.
    SampleBuffer().swap(block.left);
    SampleBuffer().swap(block.right);
    std::vector<SampleBuffer>().swap(block.sourceChannels);
    // Nothing reads the RMS overview of a block without samples; the peak
    // overview stays for the timeline.
    SampleBuffer().swap(block.overviewRms);
    block.hasSourceChannels = 0;
    block.evicted = 1;
}

void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    engine.lastEvictMs = ms;
    engine.longestEvictMs = std::max(engine.longestEvictMs, ms);
    engine.lastEvictRestored = restored;
    engine.lastEvictPending = pending;
}

namespace {

// Blocks walked per hold of the engine's mutex: a few microseconds, well
// inside the audio thread's try-lock.
constexpr size_t kBlocksPerHold = 32;
// Layers a pass copies for the restorer: more than it makes in a frame.
constexpr size_t kJobsAhead = 32;

// A block's samples moved out under the mutex, to be freed after it.
void TakeBlockAudio(CacheBlock& block, std::vector<SampleBuffer>& taken) {
    for (SampleBuffer* b : {&block.left, &block.right, &block.overviewRms}) taken.emplace_back().swap(*b);
    for (SampleBuffer& c : block.sourceChannels) taken.emplace_back().swap(c);
    EvictBlockAudio(block);
}

// A made block's audio into the evicted block it was made for (the engine's
// mutex held): moves only.
void MoveRestoredAudio(CacheBlock& made, CacheBlock& into) {
    into.left = std::move(made.left);
    into.right = std::move(made.right);
    into.sourceChannels = std::move(made.sourceChannels);
    into.sourceChannelRoles = std::move(made.sourceChannelRoles);
    into.hasSourceChannels = made.hasSourceChannels;
    into.sourceIsBFormat = made.sourceIsBFormat;
    into.frames = made.frames;
    into.duration = made.duration;
    into.stereo = made.stereo;
    into.overviewRms = std::move(made.overviewRms);
    into.evicted = 0;
}

// A scratch block ready to be made again at `duration`.
void ResetScratch(CacheBlock& scratch, float duration) {
    scratch.left.clear();
    scratch.right.clear();
    scratch.sourceChannels.clear();
    scratch.sourceChannelRoles.clear();
    scratch.hasSourceChannels = 0;
    scratch.sourceIsBFormat = 0;
    scratch.stereo = 0;
    scratch.frames = 0;
    scratch.duration = duration;
}

// Calls visit(index, block) for every block, the mutex held kBlocksPerHold
// blocks at a time.
template <typename Engine, typename Visit>
void WalkBlocks(Engine& engine, Visit visit) {
    for (size_t from = 0;; from += kBlocksPerHold) {
        LetAudioIn(engine);
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        const size_t n = engine.blocks.size();
        if (from >= n) return;
        for (size_t i = from; i < std::min(n, from + kBlocksPerHold); ++i) visit(i, engine.blocks[i]);
    }
}

// Moves `made` into the block that was at `index` when its render began, if
// it is still there (or `shift` places on, where the last one was found)
// and still waiting for samples, otherwise into the evicted block of that
// layer wherever it has moved (when `searchMoved`); false when it was
// removed, re-rendered or refilled, or when wanted() (asked under the mutex)
// says no. A found block updates `shift`, so blocks moved together are found
// at once. The mutex is never held over the whole block list: a block that
// moved is looked for kBlocksPerHold blocks per hold, as the pass walks them.
template <typename Wanted>
bool MoveIntoWaitingBlock(AudioEngine& engine, CacheBlock& made, size_t index, int32_t result, uint32_t serial,
                          std::ptrdiff_t& shift, bool searchMoved, Wanted wanted) {
    auto same = [&](const CacheBlock& b) { return b.evicted && b.resultIndex == result && b.resultSerial == serial; };
    enum class Found { Moved, Refused, Missing };
    auto moveAt = [&](std::ptrdiff_t first, std::ptrdiff_t second) {
        LetAudioIn(engine);
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        if (!wanted()) return Found::Refused;
        for (std::ptrdiff_t g : {first, second})
            if (g >= 0 && static_cast<size_t>(g) < engine.blocks.size() && same(engine.blocks[static_cast<size_t>(g)])) {
                shift = g - static_cast<std::ptrdiff_t>(index);
                MoveRestoredAudio(made, engine.blocks[static_cast<size_t>(g)]);
                return Found::Moved;
            }
        return Found::Missing;
    };
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(index);
    const Found found = moveAt(at + shift, at);
    if (found != Found::Missing || !searchMoved) return found == Found::Moved;
    std::ptrdiff_t seen = -1;
    WalkBlocks(engine, [&](size_t k, const CacheBlock& b) {
        if (seen < 0 && same(b)) seen = static_cast<std::ptrdiff_t>(k);
    });
    return seen >= 0 && moveAt(seen, seen) == Found::Moved;
}

} // namespace

void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount) {
    if (!engine.cacheReady.load()) return;
    const auto start = std::chrono::steady_clock::now();
    const double p = PlayheadSeconds(engine);
    const double W = engine.evictWindow;
    resultCount = std::min<int32_t>(resultCount, static_cast<int32_t>(results.size()));
    // Walking a long film's blocks takes the mutex hundreds of times: a
    // frame does it only when something may have changed (the playhead
    // moved on, a render, the restorer running short of blocks to make, or
    // half a second gone), not on every frame.
    if (engine.restorer) {
        const BlockRestorer::Walk& last = engine.restorer->lastWalk;
        const bool due = std::fabs(p - last.playhead) > 0.25 || last.revision != engine.revision.load() ||
                         last.blocks != engine.blockCount.load() || start - last.at > std::chrono::milliseconds(500) ||
                         (last.pending > 0 && engine.restorer->Queued() < kJobsAhead / 2);
        if (!due) {
            RecordEvictPass(engine, start, engine.restorer->TakeRestoredCount(), last.pending);
            return;
        }
    }

    struct Candidate {
        size_t block;
        int32_t result;
        uint32_t serial;
        double distance;
        float duration;
    };
    std::vector<Candidate> candidates;
    std::vector<SampleBuffer> taken;
    WalkBlocks(engine, [&](size_t i, CacheBlock& b) {
        const double s = b.start, e = static_cast<double>(b.start) + b.duration;
        if (FarFromPlayhead(b.start, b.duration, p, W)) {
            if (!b.evicted) TakeBlockAudio(b, taken);
        } else if (b.evicted && b.resultIndex >= 0 && b.resultIndex < resultCount) {
            const double d = s > p ? s - p : (e < p ? p - e : 0.0);
            candidates.push_back({i, b.resultIndex, b.resultSerial, d, b.duration});
        }
    });
    if (!engine.restorer && (!candidates.empty() || !taken.empty()))
        engine.restorer = std::make_unique<BlockRestorer>(engine);
    // The evicted samples go back to the pool on the restorer's thread: a
    // seek lets many blocks go at once, more than a frame should free.
    if (engine.restorer) engine.restorer->Discard(std::move(taken));
    if (engine.restorer) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
        std::vector<RestoreJob> jobs;
        for (const Candidate& c : candidates) {
            if (jobs.size() >= kJobsAhead) break;
            const BlockRestorer::State state = engine.restorer->StateOf(c.serial, c.block);
            if (state == BlockRestorer::State::Making) continue;
            RestoreJob& job = jobs.emplace_back();
            job.index = c.block;
            job.result = c.result;
            job.serial = c.serial;
            job.duration = c.duration;
            job.distance = c.distance;
            job.queued = state == BlockRestorer::State::Queued;
            job.revision = engine.revision.load();
            if (!job.queued) job.layer = results[static_cast<size_t>(c.result)];
        }
        engine.restorer->Ask(std::move(jobs));
        engine.restorer->lastWalk = {p, engine.revision.load(), engine.blockCount.load(), start,
                                     static_cast<int32_t>(candidates.size())};
    }
    const int32_t restored = engine.restorer ? engine.restorer->TakeRestoredCount() : 0;
    RecordEvictPass(engine, start, restored, static_cast<int32_t>(candidates.size()));
}

bool SoundReadyAt(const AudioEngine& engine, double seconds, double ahead) {
    bool ready = true;
    WalkBlocks(engine, [&](size_t, const CacheBlock& b) {
        if (b.evicted && !b.muted && b.resultIndex >= 0 && b.start < seconds + ahead &&
            static_cast<double>(b.start) + b.duration > seconds)
            ready = false;
    });
    return ready;
}

bool RestoresSettled(const AudioEngine& engine) { return !engine.restorer || engine.restorer->Settled(); }

void HoldRestores(const AudioEngine& engine) {
    if (engine.restorer) engine.restorer->Hold();
}

void ReleaseRestores(const AudioEngine& engine) {
    if (engine.restorer) engine.restorer->Release();
}

BlockRestorer::BlockRestorer(AudioEngine& engine) : engine_(engine), thread_([this] { Run(); }) {}

BlockRestorer::~BlockRestorer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BlockRestorer::Ask(std::vector<RestoreJob> jobs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holds_ > 0) return;
        std::vector<RestoreJob> queue;
        queue.reserve(jobs.size());
        for (RestoreJob& job : jobs) {
            if (making_ && job.serial == makingSerial_ && job.index == makingIndex_) continue;
            if (job.queued) {
                auto was = std::find_if(queue_.begin(), queue_.end(), [&](const RestoreJob& q) {
                    return q.serial == job.serial && q.index == job.index;
                });
                // Taken meanwhile, or its layer copied before a render: the
                // next pass asks for it afresh.
                if (was == queue_.end() || was->revision != job.revision) continue;
                job.layer = std::move(was->layer);
                job.queued = false;
            }
            queue.push_back(std::move(job));
        }
        std::reverse(queue.begin(), queue.end());  // the nearest is taken first, from the back
        queue_ = std::move(queue);
    }
    wake_.notify_all();
}

BlockRestorer::State BlockRestorer::StateOf(uint32_t serial, size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (making_ && makingSerial_ == serial && makingIndex_ == index) return State::Making;
    for (const RestoreJob& q : queue_)
        if (q.serial == serial && q.index == index) return State::Queued;
    return State::None;
}

size_t BlockRestorer::Queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

bool BlockRestorer::Settled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() && !making_ && discard_.empty() && !freeing_;
}

int32_t BlockRestorer::TakeRestoredCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(restored_, 0);
}

void BlockRestorer::Discard(std::vector<SampleBuffer> samples) {
    if (samples.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (SampleBuffer& b : samples) discard_.push_back(std::move(b));
    }
    wake_.notify_all();
}

void BlockRestorer::Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++holds_;
    queue_.clear();
    wake_.wait(lock, [&] { return !making_; });
}

void BlockRestorer::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_ = std::max(0, holds_ - 1);
}

void BlockRestorer::Run() {
    auto scratch = std::make_unique<CacheBlock>();  // large: kept off the stack and reused
    std::ptrdiff_t shift = 0;
    for (;;) {
        RestoreJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !discard_.empty() || (!queue_.empty() && holds_ == 0); });
            if (stopping_) return;
            if (!discard_.empty()) {
                std::vector<SampleBuffer> freed = std::move(discard_);
                discard_.clear();
                freeing_ = true;
                lock.unlock();
                freed.clear();
                lock.lock();
                freeing_ = false;
                continue;
            }
            job = std::move(queue_.back());
            queue_.pop_back();
            making_ = true;
            makingIndex_ = job.index;
            makingSerial_ = job.serial;
        }
        bool restored = false;
        try {
            ResetScratch(*scratch, job.duration);
            RestoreLayerAudio(engine_, *scratch, job.layer, std::max(1, engine_.sampleRate.load()), true);
            BuildWaveformOverview(*scratch);
            // A render since the ask may have changed the layer its copy
            // was taken from: the block waits for the next pass's ask. So
            // does a block that moved (the next pass asks for it where it
            // is now): the restorer never walks the list, and a block asked
            // for again just as it came back is not looked for over it.
            restored = MoveIntoWaitingBlock(engine_, *scratch, job.index, job.result, job.serial, shift, false, [&] {
                return engine_.cacheReady.load() && engine_.revision.load() == job.revision;
            });
        } catch (...) {
            // Out of memory, most likely: the block stays evicted and is
            // asked for again by a later pass.
        }
        if (restored) engine_.blocksRestored.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            making_ = false;
            restored_ += restored ? 1 : 0;
        }
        wake_.notify_all();
    }
}

const CacheBlock& BlockWithAudio(const AudioEngine& engine, size_t index, const std::vector<Result>& layers,
                                 CacheBlock& scratch) {
    return BlockWithAudio(engine, engine.blocks[index], layers, scratch);
}

const CacheBlock& BlockWithAudio(const AudioEngine& engine, const CacheBlock& block,
                                 const std::vector<Result>& layers, CacheBlock& scratch) {
    if (!block.evicted || block.resultIndex < 0 || static_cast<size_t>(block.resultIndex) >= layers.size())
        return block;
    // A block of the engine taken for its delivery: made once for all the
    // delivery's kinds.
    const CacheBlock* first = engine.blocks.data();
    if (engine.delivery && &block >= first && &block < first + engine.blocks.size())
        return engine.delivery->Take(static_cast<size_t>(&block - first), layers, scratch);
    MakeBlockAudio(engine, block, layers, scratch);
    return scratch;
}

void MakeBlockAudio(const AudioEngine& engine, const CacheBlock& block, const std::vector<Result>& layers,
                    CacheBlock& scratch) {
    scratch = block;
    // Each block is taken once per file: its range is not worth keeping.
    RestoreLayerAudio(engine, scratch, layers[static_cast<size_t>(block.resultIndex)],
                      std::max(1, engine.sampleRate.load()), true, DecodedKeep::Never);
    // What the block plays by stays the block's own.
    scratch.duration = block.duration;
    scratch.evicted = 0;
    engine.deliveryRemakes.fetch_add(1, std::memory_order_relaxed);
}

bool BlockHasSecondChannel(const CacheBlock& block) {
    return block.evicted ? block.stereo != 0 : !block.right.empty();
}

RespawnProbe gRespawnProbe;

void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results, const std::set<int32_t>* events) {
    // What each render needs is copied under the lock; the render runs
    // without it (the audio thread keeps playing the resident blocks), and
    // each result is swapped in under the lock, one block at a time, so the
    // audio thread never waits longer than a few moves.
    struct Waiting {
        size_t index;
        int32_t result;
        uint32_t serial;
        float duration;
    };
    std::vector<Waiting> waiting;
    int32_t rate = 1;
    {
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        rate = std::max(1, engine.sampleRate.load());
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            const CacheBlock& b = engine.blocks[i];
            if (!b.evicted || b.resultIndex < 0 || b.resultIndex >= static_cast<int32_t>(results.size())) continue;
            if (events && !events->count(b.eventIdx)) continue;
            waiting.push_back({i, b.resultIndex, b.resultSerial, b.duration});
        }
    }
    if (waiting.empty()) return;
    auto scratch = std::make_unique<CacheBlock>();  // large: kept off the stack and reused
    std::ptrdiff_t shift = 0;
    for (const Waiting& w : waiting) {
        if (gRespawnProbe) gRespawnProbe(engine, w.index);
        ResetScratch(*scratch, w.duration);
        RestoreLayerAudio(engine, *scratch, results[static_cast<size_t>(w.result)], rate, true);
        BuildWaveformOverview(*scratch);
        // Removed or re-rendered meanwhile: its own samples stand.
        MoveIntoWaitingBlock(engine, *scratch, w.index, w.result, w.serial, shift, true, [] { return true; });
    }
}

// [SECTION] A delivery's evicted blocks, made once

namespace {

namespace fs = std::filesystem;

// `folder`, or while it does not exist yet the nearest folder above it that
// does (the same volume, most likely).
std::string ExistingFolder(const std::string& folder) {
    std::error_code ec;
    fs::path p = folder.empty() ? fs::path(".") : fs::path(folder);
    while (!fs::is_directory(p, ec)) {
        if (!p.has_parent_path() || p.parent_path() == p) return ".";
        p = p.parent_path();
    }
    return p.string();
}

// A file in `folder` that has no name: it goes with its last descriptor.
// -1 when the folder takes none.
int OpenUnnamedFile(const std::string& folder) {
#ifdef O_TMPFILE
    const int fd = gDeliveryNamedScratchOnly ? -1 : open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = folder + "/" + kDeliveryScratchPrefix + "XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) unlink(name.c_str());
    return named;
}

// Moves count samples between `data` and the file at `offset` with io
// (pread or pwrite), however many calls it takes; false on an error or at
// the file's end.
template <typename Io, typename Sample>
bool MoveAll(Io io, int fd, Sample* data, uint64_t count, uint64_t offset) {
    auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Sample>, const char, char>*>(data);
    uint64_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t n = io(fd, p, left, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool Overlaps(const CacheBlock& block, double start, double end) {
    const double s = block.start, e = s + static_cast<double>(block.duration);
    return e > start && s < end;
}

bool AnyEvicted(const AudioEngine& engine) {
    return std::any_of(engine.blocks.begin(), engine.blocks.end(), [](const CacheBlock& b) { return b.evicted != 0; });
}

} // namespace

std::string DeliveryScratchFolder(const std::string& folder) { return ExistingFolder(folder); }

uint64_t DeliveryScratchBudget(uint64_t available, uint64_t deliveryBytes) {
    const uint64_t setAside = deliveryBytes + kExportFreeFloorBytes;
    return available > setAside ? (available - setAside) / 4 : 0;
}

bool gDeliveryNamedScratchOnly = false;

DeliveryAudio::DeliveryAudio(const AudioEngine& engine, const std::vector<Result>& layers, const std::string& folder,
                             double rangeStart, double rangeEnd, int32_t helpers, uint64_t deliveryBytes)
    : engine_(engine), layers_(layers), kept_(engine.blocks.size()) {
    HoldRestores(engine);  // the writers read the blocks without the lock
    // The volume is asked before the file is made: with no room beside the
    // delivery there is no file at all, not even an empty one.
    const std::string where = AnyEvicted(engine) ? ExistingFolder(folder) : std::string();
    struct statvfs info {};
    if (!where.empty() && statvfs(where.c_str(), &info) == 0)
        budget_ = DeliveryScratchBudget(static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize),
                                        deliveryBytes);
    if (budget_ > 0) fd_.fd = OpenUnnamedFile(where);
    if (fd_.fd < 0) budget_ = 0;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const CacheBlock& b = engine.blocks[i];
        if (b.evicted && !b.muted && b.frames >= 1 && b.resultIndex >= 0 &&
            static_cast<size_t>(b.resultIndex) < layers.size() && Overlaps(b, rangeStart, rangeEnd))
            ahead_.push_back(i);
    }
    engine.delivery = this;
    const size_t threads = fd_.fd < 0 ? 0 : std::min(ahead_.size(), static_cast<size_t>(std::max(0, helpers)));
    try {
        for (size_t t = 0; t < threads; ++t) helpers_.emplace_back([this] { Help(); });
    } catch (...) {
        // No thread now (system_error, or no memory for its state): the
        // helpers that did start and the writers make the blocks.
    }
}

DeliveryAudio::~DeliveryAudio() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (std::thread& t : helpers_) t.join();
    engine_.delivery = nullptr;
    ReleaseRestores(engine_);
}

int32_t DeliveryAudio::DefaultHelpers() {
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, cores - 2);
}

void DeliveryAudio::Make(size_t index, const std::vector<Result>& layers, CacheBlock& scratch) const {
    MakeBlockAudio(engine_, engine_.blocks[index], layers, scratch);
}

bool DeliveryAudio::Keep(size_t index, const CacheBlock& made) {
    std::vector<const SampleBuffer*> buffers = {&made.left, &made.right};
    for (const SampleBuffer& c : made.sourceChannels) buffers.push_back(&c);
    uint64_t samples = 0;
    for (const SampleBuffer* b : buffers) samples += b->size();
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_.fd < 0 || end_ + samples * sizeof(float) > budget_) return false;
        offset = end_;
        end_ += samples * sizeof(float);
    }
    uint64_t at = offset;
    for (const SampleBuffer* b : buffers) {
        if (!MoveAll(pwrite, fd_.fd, b->data(), b->size(), at)) return false;
        at += b->size() * sizeof(float);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Kept& k = kept_[index];
    k.offset = offset;
    k.counts.clear();
    for (const SampleBuffer* b : buffers) k.counts.push_back(b->size());
    k.roles = made.sourceChannelRoles;
    k.frames = made.frames;
    k.stereo = made.stereo;
    k.hasSourceChannels = made.hasSourceChannels;
    k.sourceIsBFormat = made.sourceIsBFormat;
    return true;
}

bool DeliveryAudio::ReadBack(size_t index, CacheBlock& scratch) {
    Kept k;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        k = kept_[index];
    }
    const CacheBlock& block = engine_.blocks[index];
    scratch = block;
    if (k.counts.size() < 2) return false;
    scratch.sourceChannels.resize(k.counts.size() - 2);
    uint64_t at = k.offset;
    for (size_t c = 0; c < k.counts.size(); ++c) {
        SampleBuffer& into = c == 0 ? scratch.left : (c == 1 ? scratch.right : scratch.sourceChannels[c - 2]);
        into.ResizeForOverwrite(static_cast<size_t>(k.counts[c]));
        if (!MoveAll(pread, fd_.fd, into.data(), k.counts[c], at)) return false;
        at += k.counts[c] * sizeof(float);
    }
    scratch.sourceChannelRoles = k.roles;
    scratch.frames = k.frames;
    scratch.stereo = k.stereo;
    scratch.hasSourceChannels = k.hasSourceChannels;
    scratch.sourceIsBFormat = k.sourceIsBFormat;
    scratch.evicted = 0;
    return true;
}

const CacheBlock& DeliveryAudio::Take(size_t index, const std::vector<Result>& layers, CacheBlock& scratch) {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [&] { return kept_[index].state != State::Making; });
    const State state = kept_[index].state;
    if (state == State::Kept) {
        lock.unlock();
        if (ReadBack(index, scratch)) return scratch;
        Make(index, layers, scratch);  // the disk failed us: made as without a file
        return scratch;
    }
    if (state == State::NotKept) {
        lock.unlock();
        Make(index, layers, scratch);
        return scratch;
    }
    kept_[index].state = State::Making;
    lock.unlock();
    MakeAndKeep(index, layers, scratch);
    return scratch;
}

bool DeliveryAudio::MakeAndKeep(size_t index, const std::vector<Result>& layers, CacheBlock& scratch) {
    bool kept = false;
    try {
        Make(index, layers, scratch);
        kept = Keep(index, scratch);
    } catch (...) {
        Settle(index, false);
        throw;
    }
    Settle(index, kept);
    return kept;
}

void DeliveryAudio::Settle(size_t index, bool kept) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_[index].state = kept ? State::Kept : State::NotKept;
    }
    settled_.notify_all();
}

void DeliveryAudio::Help() {
    CacheBlock scratch;
    for (;;) {
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Blocks a writer has taken already are passed over.
            while (next_ < ahead_.size() && kept_[ahead_[next_]].state != State::Waiting) ++next_;
            if (stopping_ || next_ >= ahead_.size()) return;
            index = ahead_[next_++];
            kept_[index].state = State::Making;
        }
        bool kept = false;
        try {
            kept = MakeAndKeep(index, layers_, scratch);
        } catch (...) {
            // Out of memory, most likely: the writers make the block again
            // themselves, and meet the failure where it is reported.
        }
        if (!kept) {
            // The disk takes no more: the writers make what is left as they
            // go, and nothing is made twice ahead of them.
            std::lock_guard<std::mutex> lock(mutex_);
            next_ = ahead_.size();
            return;
        }
    }
}
