// Decoded-audio cache and waveform overviews (see DecodedAudioCache.h).
//
// Both caches read through OpenSoundFile, so a FIFO or device path never
// blocks or streams forever. Reads go in bounded chunks: a header that claims
// far more frames than the file holds costs no more memory than the audio
// that is really there.
#include "library/DecodedAudioCache.h"

#include "library/SoundFile.h"
#include "library/SoundReadQueue.h"

#include <algorithm>
#include <cmath>

WaveformCache gWaveformCache;

namespace {

// Frames per libsndfile read; keeps buffers small whatever the file claims.
constexpr sf_count_t kChunkFrames = 65536;

// The first channel of every frame at the full 32-bit scale. PCM comes
// through libsndfile's integer read. Float files are read as floats and
// scaled here: libsndfile's integer read would round their samples to -1, 0
// and 1, or (with its float scaling switched on) normalise them to the
// file's peak, and either would break a comparison with the same audio
// delivered as PCM.
// Reads up to `frames` frames from the file's current position and hands
// their first channel to put(sample), chunk by chunk; returns the frames
// read (fewer at a short read).
template <class Put>
sf_count_t ReadFirstChannelFrames(SoundFileHandle& file, sf_count_t frames, Put put) {
    const int channels = file.info().channels;
    const int subformat = file.info().format & SF_FORMAT_SUBMASK;
    const bool floating = subformat == SF_FORMAT_FLOAT || subformat == SF_FORMAT_DOUBLE;
    const sf_count_t chunk = std::min(frames, kChunkFrames);
    std::vector<int> ints(floating ? 0 : static_cast<size_t>(chunk) * static_cast<size_t>(channels));
    std::vector<float> floats(floating ? static_cast<size_t>(chunk) * static_cast<size_t>(channels) : 0);
    sf_count_t left = frames;
    while (left > 0) {
        sf_count_t want = std::min(left, kChunkFrames);
        sf_count_t got = floating ? sf_readf_float(file.get(), floats.data(), want)
                                  : sf_readf_int(file.get(), ints.data(), want);
        if (got < 1)
            break;
        for (sf_count_t f = 0; f < got; ++f) {
            const size_t at = static_cast<size_t>(f) * static_cast<size_t>(channels);
            if (floating) {
                double scaled = std::round(static_cast<double>(floats[at]) * 2147483648.0);
                if (std::isnan(scaled))
                    scaled = 0.0;
                put(static_cast<int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0)));
            } else {
                put(static_cast<int32_t>(ints[at]));
            }
        }
        left -= got;
        if (got < want)
            break;
    }
    return frames - left;
}

void ReadFirstChannel(SoundFileHandle& file, AudioCacheEntry& entry) {
    ReadFirstChannelFrames(file, file.info().frames, [&](int32_t v) { entry.samples.push_back(v); });
    if (!entry.samples.empty())
        entry.sampleRate = file.info().samplerate;
}

} // namespace

bool ReadFirstChannelRange(SoundFileHandle& file, int64_t from, int64_t count, int32_t* out) {
    if (!file || from < 0 || count < 0 || file.info().channels < 1 || from > file.info().frames ||
        count > file.info().frames - from)
        return false;
    if (count == 0)
        return true;
    if (sf_seek(file.get(), static_cast<sf_count_t>(from), SEEK_SET) != static_cast<sf_count_t>(from))
        return false;
    int64_t k = 0;
    return ReadFirstChannelFrames(file, static_cast<sf_count_t>(count), [&](int32_t v) { out[k++] = v; }) == count;
}

//-----------------------------------------------------------------------------
// [SECTION] AudioCache
//-----------------------------------------------------------------------------

std::shared_ptr<const AudioCacheEntry> AudioCache::Get(const std::string& path) {
    if (path.empty())
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(path);
        if (found != entries_.end() && (found->second.failed || found->second.entry)) {
            found->second.lastUse = ++clock_;
            return found->second.entry;
        }
    }
    auto entry = std::make_shared<AudioCacheEntry>();
    {
        SoundFileHandle file = OpenSoundFile(path);
        if (file && file.info().frames >= 1 && file.info().channels >= 1)
            ReadFirstChannel(file, *entry);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = entries_[path];
    if (slot.entry) { // another thread read it meanwhile
        slot.lastUse = ++clock_;
        return slot.entry;
    }
    slot.lastUse = ++clock_;
    if (entry->samples.empty()) {
        slot.failed = true;
        return nullptr;
    }
    const size_t bytes = entry->samples.size() * sizeof(int32_t);
    EvictFor(bytes);
    slot.entry = std::move(entry);
    held_ += bytes;
    return slot.entry;
}

void AudioCache::EvictFor(size_t incoming) {
    while (held_ > 0 && held_ + incoming > budget_) {
        Slot* oldest = nullptr;
        for (auto& [path, slot] : entries_)
            if (slot.entry && (!oldest || slot.lastUse < oldest->lastUse))
                oldest = &slot;
        if (!oldest)
            break;
        held_ -= oldest->entry->samples.size() * sizeof(int32_t);
        oldest->entry.reset();
    }
}

size_t AudioCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t AudioCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

//-----------------------------------------------------------------------------
// [SECTION] Waveform overviews
//-----------------------------------------------------------------------------

bool BuildWaveformOverview(const std::string& path, WaveformOverview& out) {
    if (path.empty())
        return false;
    SoundFileHandle file = OpenSoundFile(path);
    if (!file)
        return false;
    const SF_INFO& info = file.info();
    if (info.samplerate <= 0 || info.frames < 1 || info.channels < 1)
        return false;

    const sf_count_t frames = info.frames;
    const int channels = info.channels;
    const double durationSec = static_cast<double>(frames) / info.samplerate;
    // 200 bins per second, but never fewer than 64 nor more than 16,000.
    int64_t bins = static_cast<int64_t>(durationSec * 200.0);
    bins = std::clamp<int64_t>(bins, 64, 16000);
    const sf_count_t framesPerBin = std::max<sf_count_t>(frames / bins, 1);

    WaveformOverview overview;
    overview.peaks.assign(static_cast<size_t>(bins), 0.0f);
    overview.rms.assign(static_cast<size_t>(bins), 0.0f);
    overview.duration = static_cast<float>(durationSec);
    overview.sampleRate = info.samplerate;

    const sf_count_t chunk = std::min(framesPerBin, kChunkFrames);
    std::vector<float> buffer(static_cast<size_t>(chunk) * static_cast<size_t>(channels));
    bool ended = false;
    for (int64_t bin = 0; bin < bins && !ended; ++bin) {
        sf_count_t n = std::min(frames - bin * framesPerBin, framesPerBin);
        if (n < 1)
            break;
        float peak = 0.0f;
        double sumSquares = 0.0;
        int64_t samplesRead = 0;
        // One bin may take several reads; a short read ends the file.
        while (n > 0) {
            sf_count_t want = std::min(n, chunk);
            sf_count_t got = sf_readf_float(file.get(), buffer.data(), want);
            if (got < 1) {
                ended = true;
                break;
            }
            const size_t count = static_cast<size_t>(got) * static_cast<size_t>(channels);
            for (size_t s = 0; s < count; ++s) {
                float v = buffer[s];
                peak = std::max(peak, std::fabs(v));
                sumSquares += static_cast<double>(v) * v;
            }
            samplesRead += static_cast<int64_t>(count);
            n -= got;
            if (got < want) {
                ended = true;
                break;
            }
        }
        if (samplesRead > 0) {
            overview.peaks[static_cast<size_t>(bin)] = peak;
            overview.rms[static_cast<size_t>(bin)] =
                static_cast<float>(std::sqrt(sumSquares / static_cast<double>(samplesRead)));
        }
    }
    out = std::move(overview);
    return true;
}

void CacheFileWaveform(WaveformCache& cache, const std::string& path) {
    if (path.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.overviews.count(path))
            return;
    }
    // Decoding a long file takes a while; the timeline must not wait for it.
    auto overview = std::make_shared<WaveformOverview>();
    if (!BuildWaveformOverview(path, *overview))
        return;
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Another thread may have stored the same path meanwhile: the first stays.
    cache.overviews.emplace(path, std::move(overview));
}

void CacheFileWaveform(const std::string& path) {
    CacheFileWaveform(gWaveformCache, path);
}

namespace {

SoundReadQueue& OverviewQueue() {
    static SoundReadQueue queue([](const std::string& path) { CacheFileWaveform(gWaveformCache, path); });
    return queue;
}

} // namespace

void RequestFileWaveform(const std::string& path) {
    if (path.empty() || FindWaveformOverview(gWaveformCache, path)) return;
    OverviewQueue().Ask(path);
}

bool FileWaveformPending(const std::string& path) { return !path.empty() && OverviewQueue().Pending(path); }

bool WaitForFileWaveforms(std::chrono::milliseconds timeout) { return OverviewQueue().Wait(timeout); }

void StopFileWaveformWorker() { OverviewQueue().Stop(); }

std::shared_ptr<const WaveformOverview> FindWaveformOverview(WaveformCache& cache, const std::string& path) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.overviews.find(path);
    return found == cache.overviews.end() ? nullptr : found->second;
}

std::shared_ptr<const WaveformOverview> FindWaveformOverview(const std::string& path) {
    return FindWaveformOverview(gWaveformCache, path);
}

void ClearWaveformCache(WaveformCache& cache) {
    std::unordered_map<std::string, std::shared_ptr<const WaveformOverview>> old;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        old.swap(cache.overviews);
    }
    // The overviews are freed here, outside the lock.
}

void ClearWaveformCache() {
    ClearWaveformCache(gWaveformCache);
}
