// The Broadcast Wave writers: every audio file the program delivers is a
// 24-bit PCM WAV written by one of these, with a bext chunk that places it on
// the timeline (and, when armed, carries its print token and coding history)
// and an optional iXML chunk. The calling order inside a writer and the
// split between libsndfile and our own chunk code are at the top of
// BwfWriters.cpp.
//
// Failures: a writer returns false and records its reason with
// NoteExportFailure (ExportFailure.h; the first reason of an export wins);
// whatever the failure, no file is left at the path. A frame count below 1
// is refused silently. Callers arm gBwfOverrides (SetCodingHistory) before
// the call and clear it after, on the thread that makes the call (the
// override is per thread, so writers on different threads, such as the
// kinds of one WAV delivery, never see each other's); a long file is
// converted to PCM on up to three helper threads the writer starts and
// joins before it returns.
#pragma once

#include "engine/SampleBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sndfile.h>

// The largest data chunk a delivered WAV may have, in bytes (3 per sample).
inline constexpr uint64_t kWavDataLimitBytes = 0xFFF00000ull;

// The longest iXML text handed to libsndfile; longer texts are appended
// after the close (libsndfile writes a corrupt file above 51,200 bytes).
inline constexpr size_t kIxmlLibsndfileLimit = 49152;

// The longest iXML text a writer accepts at all: with a data chunk at its
// limit the file then still stays below 4 GiB.
inline constexpr size_t kIxmlChunkLimit = 1000000;

// The largest frame count a file of `channels` channels may have:
// kWavDataLimitBytes / (3 × channels); 0 for channels below 1.
int64_t WavFrameLimit(int32_t channels);

// The iXML text WriteBWFClipMono attaches (it has no parameter for it): set
// immediately before the call, on the thread that makes it, reset to null
// immediately after. Null: none.
extern thread_local const char* gPendingMonoIxml;

// One mono file from `frames` samples.
bool WriteBWFClipMono(const std::string& path, const float* samples, int64_t frames, int32_t sampleRate,
                      double startSeconds, const char* description);
// The same with its iXML text given, and with pcmHash the written file's PCM
// fingerprint, as WriteBWFStereo takes it.
bool WriteBWFClipMono(const std::string& path, const float* samples, int64_t frames, int32_t sampleRate,
                      double startSeconds, const char* description, std::string_view ixml, uint64_t* pcmHash);

// Samples handed to a writer while they are still being made: the writer
// (on a thread of its own) converts and writes only frames below what was
// published. The producer publishes in order and ends with every frame
// published, or abandons the file: the writer then leaves no file, notes no
// failure and returns false.
class WavFeed {
public:
    void Publish(int64_t frames) {
        ready_.store(frames);
        ready_.notify_all();
    }
    void Abandon() {
        abandoned_.store(true);
        Publish(std::numeric_limits<int64_t>::max());
    }
    bool Abandoned() const { return abandoned_.load(); }
    // Blocks until `frames` frames were published (or the file abandoned).
    void WaitFor(int64_t frames) const {
        int64_t seen = ready_.load();
        if (seen >= frames) return;
        for (int64_t most = awaited_.load(); most < frames && !awaited_.compare_exchange_weak(most, frames);) {
        }
        for (; seen < frames; seen = ready_.load()) ready_.wait(seen);
    }
    // The most frames the writer has had to wait for: past what was
    // published, it is held there and has read nothing beyond.
    int64_t Awaited() const { return awaited_.load(); }

private:
    std::atomic<int64_t> ready_{0};
    mutable std::atomic<int64_t> awaited_{0};
    std::atomic<bool> abandoned_{false};
};

// One stereo file from two separate buffers of `frames` samples each. With
// pcmHash, a written file's PCM fingerprint (ComputePcmHash's value, taken
// from the samples as they are written) goes there. With feed, the buffers
// are read only as far as the feed has published.
bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames,
                    int32_t sampleRate, double startSeconds, const char* description, std::string_view ixml,
                    uint64_t* pcmHash = nullptr, const WavFeed* feed = nullptr);

// One file of channels.size() channels; the frame count is the length of the
// first buffer (every buffer must hold at least that many). The file is
// WAVE_FORMAT_EXTENSIBLE with dwChannelMask = channelMask when `masked` and
// not `isAmbiX` (Stereo, 5.1 and 7.1 layouts), a plain WAV otherwise (7.1.4,
// AmbiX).
bool WriteBWFMulti(const std::string& path, const std::vector<SampleBuffer>& channels, uint32_t channelMask,
                   int32_t sampleRate, double startSeconds, const char* description, bool isAmbiX, bool masked,
                   std::string_view ixml, uint64_t* pcmHash = nullptr);

// The same from channelCount buffers of `frames` samples each (buffers the
// caller holds in any form, e.g. mapped memory).
bool WriteBWFMulti(const std::string& path, const float* const* channels, int32_t channelCount, int64_t frames,
                   uint32_t channelMask, int32_t sampleRate, double startSeconds, const char* description,
                   bool isAmbiX, bool masked, std::string_view ixml, uint64_t* pcmHash = nullptr);

// Makes frames [first, first + frames) of a file into channels[c][0..frames)
// (buffers the writer holds, a stage long); called in order from frame 0.
// False gives up: the writer leaves no file and notes no failure (the fill
// says why).
using WavFill = std::function<bool(int64_t first, int64_t frames, float* const* channels)>;

// One file of channelCount channels whose samples are made as they are
// written, a stage at a time: the writer holds a stage, never the file. The
// bytes are those of WriteBWFMulti (WriteBWFStereo for a plain pair,
// WriteBWFClipMono for one channel) over the same samples.
bool WriteBWFStream(const std::string& path, int32_t channelCount, int64_t frames, const WavFill& fill,
                    uint32_t channelMask, int32_t sampleRate, double startSeconds, const char* description,
                    bool isAmbiX, bool masked, std::string_view ixml, uint64_t* pcmHash = nullptr);

// Where an iXML text went: nowhere (none given), to libsndfile (up to
// kIxmlLibsndfileLimit bytes), deferred to AppendIXML after the close, or
// refused by libsndfile.
enum class IxmlPlacement { None, Attached, Deferred, Failed };

// Hands the text to libsndfile as an "iXML" chunk, or defers it. Only before
// the first frame is written: a chunk set later corrupts the file silently.
IxmlPlacement SetOrDeferIxmlChunk(SNDFILE* file, std::string_view ixml);
