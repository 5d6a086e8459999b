// What was read from sound files, kept for reuse: the first channel of each
// file a re-conform compares (AudioCache, one per plan build) and the coarse
// peak/RMS overview of every source the timeline draws (the process-wide
// waveform cache). Not the engine's bounded cache of decoded blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One file of an AudioCache.
struct AudioCacheEntry {
    std::vector<int32_t> samples; // first channel, every frame, full 32-bit scale
    int32_t sampleRate = 0;       // 0 when nothing was read
};

// The first channel of each file a re-conform compares against returned
// audio, decoded once per file however many clips refer to it. Decoded
// samples are held under a byte budget: when a new file would pass it, the
// least recently used files are let go (a later request reads them again),
// so fifty ten-minute originals do not stay in memory together. Entries are
// handed out as shared pointers, so one let go stays valid for whoever still
// holds it. Any thread: every lookup holds the cache's lock, and a file is
// decoded without it. A file that could not be read stays as an empty entry
// and is never read again by this cache.
class AudioCache {
public:
    static constexpr size_t kDefaultBudgetBytes = size_t{2} << 30;

    explicit AudioCache(size_t budgetBytes = kDefaultBudgetBytes) : budget_(budgetBytes) {}

    // The entry of path when it holds samples, else nullptr (also for an
    // empty path). Reads the file on the first request of a path, and again
    // after it was let go.
    std::shared_ptr<const AudioCacheEntry> Get(const std::string& path);

    size_t size() const;
    // Bytes of samples held now.
    size_t bytes() const;

private:
    struct Slot {
        std::shared_ptr<const AudioCacheEntry> entry; // null once let go
        bool failed = false;                          // could not be read: never tried again
        uint64_t lastUse = 0;
    };
    void EvictFor(size_t incoming); // under mutex_

    mutable std::mutex mutex_;
    std::map<std::string, Slot> entries_; // byte-wise path order; under mutex_
    size_t budget_ = kDefaultBudgetBytes;
    size_t held_ = 0;                     // under mutex_
    uint64_t clock_ = 0;                  // under mutex_
};

class SoundFileHandle;

// The first channel's samples [from, from + count) of an open file, as
// AudioCache decodes them; false when they cannot all be read. Moves the
// file's read position.
bool ReadFirstChannelRange(SoundFileHandle& file, int64_t from, int64_t count, int32_t* out);

// Coarse overview of one file: 200 bins per second, 64 to 16,000 bins.
struct WaveformOverview {
    std::vector<float> peaks; // largest absolute sample of each bin over all channels
    std::vector<float> rms;   // as long as peaks
    float duration = 0.0f;    // seconds, the whole file
    int32_t sampleRate = 0;
};

// The overviews of every source the project shows. Filled on the UI thread
// and by render jobs, read by the timeline: every lookup and insertion holds
// `mutex`. Entries are immutable once stored and handed out as shared
// pointers, so a reader keeps its overview alive without holding the lock.
struct WaveformCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const WaveformOverview>> overviews; // under mutex
};

// The program's waveform cache; built before main, emptied when a project is
// created or opened. Lock rule above.
extern WaveformCache gWaveformCache;

// Builds and stores the overview of path unless the cache already holds one.
// The file is decoded without the lock held. A file that cannot be read, has
// no sample rate or no frames is not stored, so a later call tries again.
// Any thread.
void CacheFileWaveform(const std::string& path);
void CacheFileWaveform(WaveformCache& cache, const std::string& path);

// Asks for the overview of path to be built on the overview worker unless
// the cache holds one, and returns at once: a long file takes seconds to
// read, and the timeline draws its clip without a wave until it is stored.
// Any thread.
void RequestFileWaveform(const std::string& path);
// Whether path's overview was asked for and is not stored yet.
bool FileWaveformPending(const std::string& path);
// Waits up to timeout for every overview asked for; true when none is left.
bool WaitForFileWaveforms(std::chrono::milliseconds timeout);
// Drops the overviews still waiting and joins the worker (at exit and before
// a project is replaced); the next request starts it again.
void StopFileWaveformWorker();

// The stored overview of path, or nullptr. Any thread.
std::shared_ptr<const WaveformOverview> FindWaveformOverview(const std::string& path);
std::shared_ptr<const WaveformOverview> FindWaveformOverview(WaveformCache& cache, const std::string& path);

// Empties the cache (a project was created or opened). Overviews still held
// by readers stay valid until they let go.
void ClearWaveformCache();
void ClearWaveformCache(WaveformCache& cache);

// The overview of an open file without storing it; false when the file
// cannot be read or has no rate or frames. Exposed for tests and callers
// that want one overview without the cache.
bool BuildWaveformOverview(const std::string& path, WaveformOverview& out);
