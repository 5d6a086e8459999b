// Reading sources for the render: decoded, channel-folded and resampled
// ranges of a file (ReadSourceCached, memoised in the decoded-audio cache),
// a file's own channels for multichannel monitoring (ReadSourceChannels), and
// the readers with handles that export and interchange use. Files are decoded
// with libsndfile; how their channels are understood is the library's
// ResolveChannelMap. Every reader returns false, never throws, for a file it
// cannot open or read.
#pragma once

#include "engine/SampleBuffer.h"
#include "library/ChannelMap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// [SECTION] Decoded-audio cache

// A decoded range at the render's rate, folded to left/right.
struct DecodedRange {
    SampleBuffer left, right;
    uint8_t stereo = 0;
    int32_t sampleRate = 0;
    int32_t frames = 0;
    int32_t fileChannels = 0;  // the file's own channel count
};

// Decoded ranges by key (path, range, rate and channel options), bounded by
// the bytes of sample data it holds: an insertion that would pass the budget
// drops the least recently used entries first. Any thread; the mutex is held
// only for lookups and insertions, never while decoding.
struct DecodedAudioCache {
    std::mutex mutex;
    size_t budgetBytes = size_t(1536) << 20;  // under mutex
    size_t bytes = 0;                          // under mutex
    std::list<std::pair<std::string, std::shared_ptr<const DecodedRange>>> order;  // most recent first
    std::unordered_map<std::string, decltype(order)::iterator> index;
    std::unordered_set<uint64_t> readOnce;  // hashes of keys read once and not kept, under mutex
};
extern DecodedAudioCache gDecodedAudioCache;

void ClearDecodedAudioCache(DecodedAudioCache& cache = gDecodedAudioCache);
void SetDecodedAudioCacheBudget(size_t bytes, DecodedAudioCache& cache = gDecodedAudioCache);
// Bytes and entries held now.
size_t DecodedAudioCacheBytes(DecodedAudioCache& cache = gDecodedAudioCache);
size_t DecodedAudioCacheEntries(DecodedAudioCache& cache = gDecodedAudioCache);

// Sound files opened for decoding by the readers below since start-up (a
// cache hit opens nothing). Any thread.
extern std::atomic<uint64_t> gSourceDecodeCount;

// [SECTION] Channel shaping

// Adds every channel of `frames` interleaved frames into left/right by role:
// 0 left, 1 right, 2 both × 0.7071, 3 (LFE) dropped, even surround and
// height roles left × 0.7071, odd ones right × 0.7071, unknown both × 1.
void FoldToStereo(const float* interleaved, int64_t frames, int32_t channels, const ClipChannelMap& map,
                  SampleBuffer& left, SampleBuffer& right);

// The order of a four-channel B-format file's channels as W, Y, Z, X (the
// order the decoders take): perm[k] is the file channel that goes to
// position k. Such a file is traditional B-format, W stored 3 dB down; the
// readers bring W to full level as they reorder it. From the file's labels; a WAVE_FORMAT_EXTENSIBLE file with the
// B-format sub-format and no labels (the ".amb" convention) holds W, X, Y, Z.
// False when the file labels some but not all four, or is neither.
bool BFormatOrderFromFile(void* sndfile, int32_t channels, int32_t perm[4]);

// [SECTION] Readers

// The one rule for where a layer's audio starts in its file, for its render
// and every way of making it again (a restore, a delivery, an AAF essence
// and its handles): frame (i64)(fileRate × offset) while that lies inside
// the file, else its first frame.
int64_t SourceFirstFrame(float offset, int32_t fileRate, int64_t fileFrames);

// When a decoded range that missed the cache is kept in it: at once, or
// only when the same range is read a second time (a layer's own range, which
// a Build mostly reads once: copying it into the cache would cost as much as
// writing the layer), or never (the range of a block that lets its samples
// go as soon as it is made: it is read again only when the playhead nears
// it, and keeping it would hold the film's sources instead of its audio).
enum class DecodedKeep { Always, OnSecondRead, Never };

// Audio of [offset, offset + duration) seconds of the file at sampleRate,
// stereo when asked and the file allows it; at most 600 s of source per
// call. True when `left` holds samples. With fileChannelsOut, the file's own
// channel count (0 when the file could not be opened).
bool ReadSourceCached(const std::string& path, float offset, float duration, int32_t sampleRate, bool stereo,
                      SampleBuffer& left, SampleBuffer& right, int32_t& rateOut, uint8_t& stereoOut,
                      DecodedKeep keep = DecodedKeep::Always, int32_t* fileChannelsOut = nullptr);

// The same range as ReadSourceCached reads it (kept in the cache at once),
// shared with the cache instead of copied into the caller's buffers: for a
// reader that only reads the samples, as a fill drawing from a whole file
// does, a hit costs no copy of the file and no memory beside the cache's.
// Null where ReadSourceCached returns false.
std::shared_ptr<const DecodedRange> ReadSourceShared(const std::string& path, float offset, float duration,
                                                     int32_t sampleRate, bool stereo);

// The file's channels one by one at sampleRate with their role codes (empty
// roles and bFormat 1 for a four-channel B-format file). False for files of
// fewer than three channels, multi-mono files, more than 12 channels, or
// channels without known roles.
bool ReadSourceChannels(const std::string& path, float offset, float duration, int32_t sampleRate,
                        std::vector<SampleBuffer>& channels, std::vector<uint32_t>& roles, uint8_t* bFormatOut);

// Readers with handles: the range [offset - handleBefore, offset + duration +
// handleAfter] within the file, resampled to sampleRate by the render's
// windowed-sinc kernel; preFrames = output frames of handle before `offset`.
bool ReadClipAudio(const std::string& path, float offset, float duration, float handleBefore, float handleAfter,
                   int32_t sampleRate, std::vector<float>& mono, int32_t& preFrames);
bool ReadLayerAudio(const std::string& path, float offset, float duration, float handleBefore, float handleAfter,
                    int32_t sampleRate, std::vector<std::vector<float>>& channels, int32_t& preFrames,
                    uint32_t& channelCount);
bool ReadSourceForAAF(const std::string& path, float offset, float duration, float handleBefore,
                      float handleAfter, int32_t sampleRate, std::vector<float>& left, std::vector<float>& right,
                      int32_t& preFrames, uint8_t& stereoOut);

// The range a handle reader reads (ReadClipAudio, ReadLayerAudio,
// ReadSourceForAAF), a slice at a time, for a writer that holds a slice and
// never the range: the same frames, preFrames and samples as those readers
// make of a file at sampleRate. Files at another rate are refused (their
// range is resampled whole), as are files that cannot be opened or whose
// range is empty; a read that comes up short (a file shorter than it says)
// fails, and the caller makes the range whole instead.
class SoundFileHandle;
class HandleRangeReader {
public:
    HandleRangeReader();
    ~HandleRangeReader();
    HandleRangeReader(const HandleRangeReader&) = delete;
    HandleRangeReader& operator=(const HandleRangeReader&) = delete;
    bool Open(const std::string& path, float offset, float duration, float before, float after, int32_t sampleRate);
    int64_t Frames() const { return last_ - first_; }
    int32_t PreFrames() const { return preFrames_; }
    int32_t Channels() const { return channels_; }
    // Frames [from, from + n) of every channel into out[c][0..n).
    bool Read(int64_t from, int64_t n, float* const* out);
    // The mean of the channels (ReadClipAudio's mono, ReadSourceForAAF's
    // mono file) of those frames.
    bool ReadMono(int64_t from, int64_t n, float* out);
    // One channel of those frames.
    bool ReadChannel(int64_t from, int64_t n, int32_t channel, float* out);

private:
    std::unique_ptr<SoundFileHandle> file_;
    int32_t channels_ = 0;
    int64_t first_ = 0, last_ = 0;
    int32_t preFrames_ = 0;
    int64_t at_ = -1;  // the next frame a read without a seek gives, -1 unknown
    SampleBuffer interleaved_;
    std::vector<SampleBuffer> split_;
};
