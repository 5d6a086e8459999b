// Source reading: decode, fold, resample, memoise.
#include "engine/SourceReading.h"

#include "engine/Resampler.h"
#include "engine/SampleBuffer.h"
#include "library/PaletteModes.h"
#include "library/SoundFile.h"
#include "model/UIState.h"

#include <algorithm>
#include <bit>
#include <cstdio>

DecodedAudioCache gDecodedAudioCache;
std::atomic<uint64_t> gSourceDecodeCount{0};

namespace {

constexpr float kHalfRoot2 = 0.70710677f;
constexpr double kMaxReadSeconds = 600.0;

size_t RangeBytes(const DecodedRange& r) {
    return (r.left.size() + r.right.size()) * sizeof(float);
}

void EvictOverBudgetLocked(DecodedAudioCache& cache, size_t incoming) {
    while (!cache.order.empty() && cache.bytes + incoming > cache.budgetBytes) {
        auto& last = cache.order.back();
        cache.bytes -= RangeBytes(*last.second);
        cache.index.erase(last.first);
        cache.order.pop_back();
    }
}

std::shared_ptr<const DecodedRange> FindDecoded(DecodedAudioCache& cache, const std::string& key) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.index.find(key);
    if (it == cache.index.end()) return nullptr;
    cache.order.splice(cache.order.begin(), cache.order, it->second);
    return it->second->second;
}

void StoreDecoded(DecodedAudioCache& cache, const std::string& key, std::shared_ptr<const DecodedRange> range) {
    const size_t size = RangeBytes(*range);
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (auto it = cache.index.find(key); it != cache.index.end()) {
        cache.bytes -= RangeBytes(*it->second->second);
        cache.order.erase(it->second);
        cache.index.erase(it);
    }
    if (size > cache.budgetBytes) return;  // would push out everything and still not fit
    EvictOverBudgetLocked(cache, size);
    cache.order.emplace_front(key, std::move(range));
    cache.index[key] = cache.order.begin();
    cache.bytes += size;
}

// True the first time `key` comes here (it is then remembered, not kept):
// a range read once, as a Build's layers mostly are, is not worth a copy of
// its samples. The memory of keys is bounded; forgetting them only means a
// range is kept one read later.
bool FirstReadOf(DecodedAudioCache& cache, const std::string& key) {
    constexpr size_t kRemembered = size_t(1) << 16;
    const uint64_t h = std::hash<std::string>{}(key);
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.readOnce.erase(h)) return false;
    if (cache.readOnce.size() >= kRemembered) cache.readOnce.clear();
    cache.readOnce.insert(h);
    return true;
}

// Per-thread buffers reused from read to read: fresh megabyte buffers cost a
// page fault per page on every layer, more than the decoding itself. All
// three come from the sample pool, not the C heap: a worker's heap arena
// keeps the memory of the largest buffer it ever held (glibc gives a
// thread's arena back only from its free lists, never its top), so a pass
// of reads of a few megabytes each would leave every worker's arena that
// large long after the workers are gone.
struct ReadScratch {
    SampleBuffer interleaved;
    SampleBuffer left, right;
};
ReadScratch& Scratch() {
    thread_local ReadScratch scratch;
    return scratch;
}

// Lets go of scratch buffers that one very long read made large.
void TrimScratch() {
    constexpr size_t kKeep = size_t(16) << 20;  // floats
    ReadScratch& s = Scratch();
    for (SampleBuffer* v : {&s.interleaved, &s.left, &s.right})
        if (v->capacity() > kKeep) SampleBuffer().swap(*v);
}

// An open file and the frames of [offset, offset + duration) read interleaved
// (into this thread's scratch).
struct RangeRead {
    SoundFileHandle file;
    int32_t channels = 0;
    int32_t rate = 0;
    int64_t frames = 0;
    SampleBuffer& interleaved = Scratch().interleaved;
};

// Opens path and checks it has frames and a rate.
bool OpenForRead(const std::string& path, RangeRead& read) {
    read.file = OpenSoundFile(path);
    if (!read.file) return false;
    gSourceDecodeCount.fetch_add(1, std::memory_order_relaxed);
    const SF_INFO& info = read.file.info();
    if (info.frames <= 0 || info.samplerate <= 0 || info.channels <= 0) return false;
    read.channels = info.channels;
    read.rate = info.samplerate;
    return true;
}

// Reads the range the way every cached reader does: from SourceFirstFrame,
// at most 600 s.
bool ReadRange(RangeRead& read, float offset, float duration) {
    const int64_t fileFrames = read.file.info().frames;
    const double rate = static_cast<double>(read.rate);
    const int64_t first = SourceFirstFrame(offset, read.rate, fileFrames);
    if (first >= 1 && sf_seek(read.file.get(), first, SEEK_SET) < 0) return false;
    int64_t count = std::min<int64_t>(static_cast<int64_t>(rate * kMaxReadSeconds), fileFrames - first);
    count = std::min<int64_t>(count, static_cast<int64_t>(rate * static_cast<double>(duration)));
    if (count <= 0) return false;
    // Only the frames the decoder writes are read, and none of the last
    // read's are kept if the buffer grows.
    read.interleaved.clear();
    read.interleaved.ResizeForOverwrite(static_cast<size_t>(count) * static_cast<size_t>(read.channels));
    const sf_count_t got = ReadFloatFrames(read.file, read.interleaved.data(), count);
    read.file.Close();
    if (got <= 0) return false;
    read.frames = got;
    read.interleaved.ResizeForOverwrite(static_cast<size_t>(got) * static_cast<size_t>(read.channels));
    return true;
}

// Traditional B-format (W, X, Y, Z by label, or the ".amb" convention)
// stores W 3 dB down; the AmbiX order and level every decoder here takes
// (W, Y, Z, X, W at full level) puts it back up. One rule for every reader,
// so the stereo fold, the speaker decode and the AmbiX pass-through all hear
// the same sound field. In place, four interleaved channels per frame.
void TraditionalToAmbiX(SampleBuffer& data, int64_t frames, const int32_t perm[4]) {
    constexpr float kWGain = 1.41421356f;
    for (int64_t f = 0; f < frames; ++f) {
        float* p = &data[static_cast<size_t>(f) * 4];
        const float in[4] = {p[0], p[1], p[2], p[3]};
        for (int k = 0; k < 4; ++k) p[k] = in[perm[k]];
        p[0] *= kWGain;
    }
}

int32_t ResampledLength(int64_t frames, double ratio) {
    const double n = static_cast<double>(frames) * ratio + 0.5;
    return n >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(n);
}

} // namespace

int64_t SourceFirstFrame(float offset, int32_t fileRate, int64_t fileFrames) {
    const int64_t first = static_cast<int64_t>(static_cast<double>(fileRate) * static_cast<double>(offset));
    return first >= 1 && first < fileFrames ? first : 0;
}

void ClearDecodedAudioCache(DecodedAudioCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.order.clear();
    cache.index.clear();
    cache.readOnce.clear();
    cache.bytes = 0;
}

void SetDecodedAudioCacheBudget(size_t bytes, DecodedAudioCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.budgetBytes = bytes;
    EvictOverBudgetLocked(cache, 0);
}

size_t DecodedAudioCacheBytes(DecodedAudioCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.bytes;
}

size_t DecodedAudioCacheEntries(DecodedAudioCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.order.size();
}

namespace {

// One frame of `channels` samples added into l/r by role (see FoldToStereo).
void FoldFrame(const float* frame, int32_t channels, const ClipChannelMap& map, float& l, float& r) {
    l = 0.0f;
    r = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
        const int32_t role = c < static_cast<int32_t>(map.roles.size()) ? map.roles[static_cast<size_t>(c)] : 12;
        const float s = frame[c];
        switch (role) {
            case 0: l += s; break;
            case 1: r += s; break;
            case 2: l += s * kHalfRoot2; r += s * kHalfRoot2; break;
            case 3: break;
            case 4: case 6: case 8: case 10: l += s * kHalfRoot2; break;
            case 5: case 7: case 9: case 11: r += s * kHalfRoot2; break;
            default: l += s; r += s; break;
        }
    }
}

} // namespace

void FoldToStereo(const float* in, int64_t frames, int32_t channels, const ClipChannelMap& map,
                  SampleBuffer& left, SampleBuffer& right) {
    // Every frame is written once: a reused buffer that is long enough only
    // shrinks, and a fresh one is not cleared first.
    const size_t total = static_cast<size_t>(frames);
    if (channels == 2 && map.roles.size() == 2 && map.roles[0] == 0 && map.roles[1] == 1) {
        // Plain left and right, the usual file: each side is its own
        // channel added to 0, as below (a -0 sample comes out +0), with no
        // look-up per sample.
        WriteSamplePair(left, right, total, [&](float* l, float* r, size_t first, size_t count) {
            const float* pairs = in + 2 * first;
            for (size_t f = 0; f < count; ++f) {
                l[f] = 0.0f + pairs[2 * f];
                r[f] = 0.0f + pairs[2 * f + 1];
            }
        });
        return;
    }
    WriteSamplePair(left, right, total, [&](float* l, float* r, size_t first, size_t count) {
        for (size_t f = 0; f < count; ++f)
            FoldFrame(in + (first + f) * static_cast<size_t>(channels), channels, map, l[f], r[f]);
    });
}

bool BFormatOrderFromFile(void* sndfile, int32_t channels, int32_t perm[4]) {
    if (!sndfile || channels != 4) return false;
    int codes[4] = {SF_CHANNEL_MAP_INVALID, SF_CHANNEL_MAP_INVALID, SF_CHANNEL_MAP_INVALID, SF_CHANNEL_MAP_INVALID};
    SNDFILE* file = static_cast<SNDFILE*>(sndfile);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, codes, sizeof(codes)) != SF_TRUE) {
        // The ".amb" convention: WAVE_FORMAT_EXTENSIBLE with the B-format
        // sub-format and no channel labels holds W, X, Y, Z in that order.
        if (sf_command(file, SFC_WAVEX_GET_AMBISONIC, nullptr, 0) != SF_AMBISONIC_B_FORMAT) return false;
        perm[0] = 0;
        perm[1] = 2;
        perm[2] = 3;
        perm[3] = 1;
        return true;
    }
    static constexpr int kWanted[4] = {SF_CHANNEL_MAP_AMBISONIC_B_W, SF_CHANNEL_MAP_AMBISONIC_B_Y,
                                       SF_CHANNEL_MAP_AMBISONIC_B_Z, SF_CHANNEL_MAP_AMBISONIC_B_X};
    for (int k = 0; k < 4; ++k) {
        perm[k] = -1;
        for (int c = 0; c < 4; ++c)
            if (codes[c] == kWanted[k]) perm[k] = c;
        if (perm[k] < 0) return false;
    }
    return true;
}

namespace {

// The decoded-audio cache's key of a range read with the channel settings in
// force now. The offset and duration are named exactly (every bit of the
// float): two offsets a frame apart are two ranges, and a range found in the
// cache is the one a read without it would decode, whatever was read before.
std::string DecodedKey(const std::string& path, float offset, float duration, int32_t sampleRate, bool stereo) {
    char tail[128];
    std::snprintf(tail, sizeof(tail), "|%08x|%08x|%d|%d|f%d|o%d|i%d", std::bit_cast<uint32_t>(offset),
                  std::bit_cast<uint32_t>(duration), sampleRate, stereo ? 1 : 0, 2,
                  gUIState.prefs.channelOrderFallback.load(), IntModeForName(path));
    return path + tail;
}

// Decodes the range into left/right, as ReadSourceCached describes, without
// the cache. fileChannels is set once the file is open.
bool DecodeSourceRange(const std::string& path, float offset, float duration, int32_t sampleRate, bool stereo,
                       SampleBuffer& left, SampleBuffer& right, int32_t& rateOut, uint8_t& stereoOut,
                       int32_t& fileChannels) {
    fileChannels = 0;
    const int32_t fallback = gUIState.prefs.channelOrderFallback.load();
    const int32_t mode = IntModeForName(path);
    RangeRead read;
    if (!OpenForRead(path, read)) return false;
    rateOut = read.rate;
    fileChannels = read.channels;
    const ClipChannelMap map = ResolveChannelMap(read.file.get(), read.channels, fallback, mode);
    int32_t perm[4];
    const bool reorder = map.ambisonic && map.fromFile && BFormatOrderFromFile(read.file.get(), read.channels, perm);
    const int32_t ch = read.channels;
    const bool wantStereo = stereo && ch >= 2 && !map.ambisonic && !map.multiMono && (ch == 2 || map.rolesKnown);
    stereoOut = wantStereo ? 1 : 0;
    if (!ReadRange(read, offset, duration)) return false;
    const int64_t frames = read.frames;
    if (reorder) TraditionalToAmbiX(read.interleaved, frames, perm);

    const bool resample = read.rate != sampleRate && sampleRate > 0;
    SampleBuffer& shapedLeft = resample ? Scratch().left : left;
    SampleBuffer& shapedRight = resample ? Scratch().right : right;
    {
    SampleBuffer& left = shapedLeft;
    SampleBuffer& right = shapedRight;
    // Every path below writes each sample once: the caller's buffers and
    // this thread's scratch are sized by their writer, in memory they hold
    // already or that the pool hands over, and never cleared first.
    left.clear();
    right.clear();
    const float* in = read.interleaved.data();
    if (wantStereo) {
        FoldToStereo(in, frames, ch, map, left, right);
    } else if (map.ambisonic) {
        if (ch == 1) {
            left.assign(in, in + frames);
        } else {
            // Two channels are mid and side. More are B-format in AmbiX
            // order and level (W, Y first): the pair of virtual microphones
            // 0.5 W ± 0.7071 Y, which keeps the ".amb" file's stereo image
            // as it always was.
            const float w = ch == 2 ? kHalfRoot2 : 0.5f;
            WriteSamplePair(left, right, static_cast<size_t>(frames), [&](float* l, float* r, size_t first, size_t count) {
                for (size_t i = 0; i < count; ++i) {
                    const float* frame = in + (first + i) * static_cast<size_t>(ch);
                    const float c0 = frame[0] * w, c1 = frame[1] * kHalfRoot2;
                    l[i] = c0 + c1;
                    r[i] = c0 - c1;
                }
            });
            stereoOut = 1;
        }
    } else if (map.rolesKnown && ch >= 3) {
        // The stereo fold's pair, summed frame by frame.
        WriteSamples(left, static_cast<size_t>(frames), [&](float* dst, size_t first, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                float l = 0.0f, r = 0.0f;
                FoldFrame(in + (first + i) * static_cast<size_t>(ch), ch, map, l, r);
                dst[i] = (l + r) * kHalfRoot2;
            }
        });
    } else {
        const float inv = 1.0f / static_cast<float>(ch);
        WriteSamples(left, static_cast<size_t>(frames), [&](float* dst, size_t first, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                const float* frame = in + (first + i) * static_cast<size_t>(ch);
                float s = 0.0f;
                for (int32_t c = 0; c < ch; ++c) s += frame[c];
                dst[i] = s * inv;
            }
        });
    }
    }

    if (resample) {
        const double ratio = static_cast<double>(sampleRate) / read.rate;
        const int32_t n = ResampledLength(frames, ratio);
        if (n < 1) return false;
        if (stereoOut && shapedRight.size() == shapedLeft.size()) {
            ResampleSincPairInto(shapedLeft.data(), shapedRight.data(), static_cast<int64_t>(shapedLeft.size()), left,
                                 right, n, 1.0 / ratio);
        } else if (stereoOut) {
            ResampleSincInto(shapedLeft.data(), static_cast<int64_t>(shapedLeft.size()), left, n, 1.0 / ratio);
            ResampleSincInto(shapedRight.data(), static_cast<int64_t>(shapedRight.size()), right, n, 1.0 / ratio);
        } else {
            ResampleSincInto(shapedLeft.data(), static_cast<int64_t>(shapedLeft.size()), left, n, 1.0 / ratio);
            right.clear();
        }
        rateOut = sampleRate;
    }
    TrimScratch();
    return !left.empty();
}

int32_t FramesOf(const SampleBuffer& left) { return static_cast<int32_t>(std::min<size_t>(left.size(), 2147483647)); }

} // namespace

bool ReadSourceCached(const std::string& path, float offset, float duration, int32_t sampleRate, bool stereo,
                      SampleBuffer& left, SampleBuffer& right, int32_t& rateOut, uint8_t& stereoOut,
                      DecodedKeep keep, int32_t* fileChannelsOut) {
    if (fileChannelsOut) *fileChannelsOut = 0;
    const std::string key = DecodedKey(path, offset, duration, sampleRate, stereo);
    if (auto hit = FindDecoded(gDecodedAudioCache, key)) {
        left = hit->left;
        right = hit->right;
        stereoOut = hit->stereo;
        rateOut = hit->sampleRate;
        if (fileChannelsOut) *fileChannelsOut = hit->fileChannels;
        return hit->frames > 0;
    }
    int32_t fileChannels = 0;
    const bool read = DecodeSourceRange(path, offset, duration, sampleRate, stereo, left, right, rateOut, stereoOut,
                                        fileChannels);
    if (fileChannelsOut) *fileChannelsOut = fileChannels;
    if (!read) return false;
    if (keep == DecodedKeep::Never || (keep == DecodedKeep::OnSecondRead && FirstReadOf(gDecodedAudioCache, key)))
        return true;

    auto range = std::make_shared<DecodedRange>();
    range->left = left;
    range->right = right;
    range->stereo = stereoOut;
    range->sampleRate = rateOut;
    range->frames = FramesOf(left);
    range->fileChannels = fileChannels;
    StoreDecoded(gDecodedAudioCache, key, std::move(range));
    return true;
}

std::shared_ptr<const DecodedRange> ReadSourceShared(const std::string& path, float offset, float duration,
                                                     int32_t sampleRate, bool stereo) {
    const std::string key = DecodedKey(path, offset, duration, sampleRate, stereo);
    if (auto hit = FindDecoded(gDecodedAudioCache, key)) return hit->frames > 0 ? hit : nullptr;
    auto range = std::make_shared<DecodedRange>();
    int32_t rate = 0, fileChannels = 0;
    uint8_t stereoOut = 0;
    if (!DecodeSourceRange(path, offset, duration, sampleRate, stereo, range->left, range->right, rate, stereoOut,
                           fileChannels))
        return nullptr;
    range->stereo = stereoOut;
    range->sampleRate = rate;
    range->frames = FramesOf(range->left);
    range->fileChannels = fileChannels;
    StoreDecoded(gDecodedAudioCache, key, range);
    return range;
}

bool ReadSourceChannels(const std::string& path, float offset, float duration, int32_t sampleRate,
                        std::vector<SampleBuffer>& channels, std::vector<uint32_t>& roles, uint8_t* bFormatOut) {
    if (bFormatOut) *bFormatOut = 0;
    RangeRead read;
    if (!OpenForRead(path, read)) return false;
    const ClipChannelMap map =
        ResolveChannelMap(read.file.get(), read.channels, gUIState.prefs.channelOrderFallback.load(), IntModeForName(path));
    const int32_t ch = read.channels;
    const bool bFormat = bFormatOut && map.ambisonic && ch == 4;
    if (!bFormat && ch < 3) return false;
    if (map.multiMono || ch > 12) return false;
    if (!bFormat && (map.ambisonic || !map.rolesKnown || static_cast<int32_t>(map.roles.size()) != ch)) return false;
    int32_t perm[4];
    const bool reorder = bFormat && map.fromFile && BFormatOrderFromFile(read.file.get(), ch, perm);
    if (!ReadRange(read, offset, duration)) return false;
    if (reorder) TraditionalToAmbiX(read.interleaved, read.frames, perm);

    channels.resize(static_cast<size_t>(ch));
    for (int32_t c = 0; c < ch; ++c) {
        SampleBuffer& out = channels[static_cast<size_t>(c)];
        out.ResizeForOverwrite(static_cast<size_t>(read.frames));
        for (int64_t f = 0; f < read.frames; ++f) out[static_cast<size_t>(f)] = read.interleaved[static_cast<size_t>(f * ch + c)];
    }
    TrimScratch();
    if (read.rate != sampleRate && sampleRate > 0) {
        const double ratio = static_cast<double>(sampleRate) / read.rate;
        const int32_t n = ResampledLength(read.frames, ratio);
        if (n >= 1)
            for (auto& c : channels) ResampleSinc(c, n, 1.0 / ratio);
    }
    if (bFormat) {
        roles.clear();
        *bFormatOut = 1;
    } else {
        roles.assign(map.roles.begin(), map.roles.end());
    }
    return true;
}

namespace {

// The frames [first, last) of the file a handle reader reads, and the
// output frames of handle before the layer's own first frame: the one rule
// ReadHandleRange and HandleRangeReader share.
bool HandleRangeBounds(int32_t fileRate, int64_t fileFrames, float offset, float duration, float before, float after,
                       int32_t sampleRate, int64_t& first, int64_t& last, int32_t& preFrames) {
    const double rate = fileRate;
    // The layer's own first frame is the render's (SourceFirstFrame); the
    // handles are whole frames either side of it, so the sample at
    // preFrames is the one the layer's block starts with.
    const int64_t layerFirst = SourceFirstFrame(offset, fileRate, fileFrames);
    const double fileSeconds = static_cast<double>(fileFrames) / rate;
    const auto frames = [&](float seconds) {
        return static_cast<int64_t>(rate * std::clamp(static_cast<double>(seconds), 0.0, fileSeconds));
    };
    first = std::max<int64_t>(0, layerFirst - frames(before));
    last = std::min<int64_t>(layerFirst + frames(duration) + frames(after), fileFrames);
    preFrames = fileRate == sampleRate || sampleRate <= 0
                    ? static_cast<int32_t>(layerFirst - first)
                    : static_cast<int32_t>(static_cast<double>(layerFirst - first) * sampleRate / rate);
    return last > first;
}

// The handle readers' range, channel by channel at sampleRate.
bool ReadHandleRange(const std::string& path, float offset, float duration, float before, float after,
                     int32_t sampleRate, std::vector<std::vector<float>>& channels, int32_t& preFrames) {
    RangeRead read;
    if (!OpenForRead(path, read)) return false;
    const double rate = read.rate;
    int64_t first = 0, last = 0;
    if (!HandleRangeBounds(read.rate, read.file.info().frames, offset, duration, before, after, sampleRate, first, last, preFrames)) return false;
    if (first > 0 && sf_seek(read.file.get(), first, SEEK_SET) < 0) return false;
    const int32_t ch = read.channels;
    const int64_t count = last - first;
    read.interleaved.clear();
    read.interleaved.ResizeForOverwrite(static_cast<size_t>(count * ch));
    const sf_count_t got = ReadFloatFrames(read.file, read.interleaved.data(), count);
    if (got <= 0) return false;
    channels.assign(static_cast<size_t>(ch), std::vector<float>(static_cast<size_t>(got)));
    for (int64_t f = 0; f < got; ++f)
        for (int32_t c = 0; c < ch; ++c)
            channels[static_cast<size_t>(c)][static_cast<size_t>(f)] = read.interleaved[static_cast<size_t>(f * ch + c)];
    if (read.rate != sampleRate && sampleRate > 0) {
        const int32_t n = static_cast<int32_t>(static_cast<double>(got) * sampleRate / rate);
        for (auto& c : channels) ResampleSinc(c, n, rate / sampleRate);
    }
    return true;
}

// The mean of `count` channels into out[0..frames): the mono a handle
// reader makes of a file of any width, summed in channel order.
void MeanOfChannelsInto(const float* const* channels, size_t count, int64_t frames, float* out) {
    const float inv = count == 0 ? 0.0f : 1.0f / static_cast<float>(count);
    std::fill_n(out, frames, 0.0f);
    for (size_t c = 0; c < count; ++c)
        for (int64_t i = 0; i < frames; ++i) out[i] += channels[c][i] * inv;
}

std::vector<float> MeanOfChannels(const std::vector<std::vector<float>>& channels) {
    std::vector<float> out(channels.empty() ? 0 : channels[0].size(), 0.0f);
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    MeanOfChannelsInto(pointers.data(), pointers.size(), static_cast<int64_t>(out.size()), out.data());
    return out;
}

} // namespace

bool ReadClipAudio(const std::string& path, float offset, float duration, float handleBefore, float handleAfter,
                   int32_t sampleRate, std::vector<float>& mono, int32_t& preFrames) {
    std::vector<std::vector<float>> channels;
    if (!ReadHandleRange(path, offset, duration, handleBefore, handleAfter, sampleRate, channels, preFrames))
        return false;
    mono = MeanOfChannels(channels);
    return !mono.empty();
}

bool ReadLayerAudio(const std::string& path, float offset, float duration, float handleBefore, float handleAfter,
                    int32_t sampleRate, std::vector<std::vector<float>>& channels, int32_t& preFrames,
                    uint32_t& channelCount) {
    if (!ReadHandleRange(path, offset, duration, handleBefore, handleAfter, sampleRate, channels, preFrames))
        return false;
    channelCount = static_cast<uint32_t>(channels.size());
    return !channels.empty();
}

bool ReadSourceForAAF(const std::string& path, float offset, float duration, float handleBefore,
                      float handleAfter, int32_t sampleRate, std::vector<float>& left, std::vector<float>& right,
                      int32_t& preFrames, uint8_t& stereoOut) {
    std::vector<std::vector<float>> channels;
    if (!ReadHandleRange(path, offset, duration, handleBefore, handleAfter, sampleRate, channels, preFrames))
        return false;
    stereoOut = channels.size() >= 2 ? 1 : 0;
    if (stereoOut) {
        left = std::move(channels[0]);
        right = std::move(channels[1]);
    } else {
        left = MeanOfChannels(channels);
        right.clear();
    }
    return !left.empty();
}

HandleRangeReader::HandleRangeReader() = default;
HandleRangeReader::~HandleRangeReader() = default;

bool HandleRangeReader::Open(const std::string& path, float offset, float duration, float before, float after,
                             int32_t sampleRate) {
    file_ = std::make_unique<SoundFileHandle>(OpenSoundFile(path));
    if (!*file_) return false;
    gSourceDecodeCount.fetch_add(1, std::memory_order_relaxed);
    const SF_INFO& info = file_->info();
    if (info.frames <= 0 || info.samplerate <= 0 || info.channels <= 0) return false;
    // A range the kernel resamples is made whole (every output reads taps
    // either side of it): only a range at the delivery's own rate streams.
    if (info.samplerate != sampleRate) return false;
    channels_ = info.channels;
    if (!HandleRangeBounds(info.samplerate, info.frames, offset, duration, before, after, sampleRate, first_, last_,
                           preFrames_))
        return false;
    at_ = -1;
    return true;
}

bool HandleRangeReader::Read(int64_t from, int64_t n, float* const* out) {
    if (n < 1) return true;
    if (!file_ || from < 0 || from + n > Frames()) return false;
    // Sequential slices read on; a pass that starts again seeks as the
    // whole read does, once, to its first frame.
    if (at_ != from) {
        if (sf_seek(file_->get(), first_ + from, SEEK_SET) < 0) return false;
    }
    interleaved_.ResizeForOverwrite(static_cast<size_t>(n * channels_));
    const sf_count_t got = ReadFloatFrames(*file_, interleaved_.data(), n);
    if (got != n) {
        at_ = -1;
        return false;  // a short file: the caller makes the range whole instead
    }
    at_ = from + n;
    for (int64_t f = 0; f < n; ++f)
        for (int32_t c = 0; c < channels_; ++c) out[c][f] = interleaved_[static_cast<size_t>(f * channels_ + c)];
    return true;
}

bool HandleRangeReader::ReadMono(int64_t from, int64_t n, float* out) {
    std::vector<SampleBuffer>& split = split_;
    split.resize(static_cast<size_t>(channels_));
    std::vector<float*> pointers(static_cast<size_t>(channels_));
    for (int32_t c = 0; c < channels_; ++c) {
        split[static_cast<size_t>(c)].ResizeForOverwrite(static_cast<size_t>(n));
        pointers[static_cast<size_t>(c)] = split[static_cast<size_t>(c)].data();
    }
    if (!Read(from, n, pointers.data())) return false;
    std::vector<const float*> in(pointers.begin(), pointers.end());
    MeanOfChannelsInto(in.data(), in.size(), n, out);
    return true;
}

bool HandleRangeReader::ReadChannel(int64_t from, int64_t n, int32_t channel, float* out) {
    if (channel < 0 || channel >= channels_) return false;
    split_.resize(static_cast<size_t>(channels_));
    std::vector<float*> pointers(static_cast<size_t>(channels_));
    for (int32_t c = 0; c < channels_; ++c) {
        if (c == channel) {
            pointers[static_cast<size_t>(c)] = out;
            continue;
        }
        split_[static_cast<size_t>(c)].ResizeForOverwrite(static_cast<size_t>(n));
        pointers[static_cast<size_t>(c)] = split_[static_cast<size_t>(c)].data();
    }
    return Read(from, n, pointers.data());
}
