// The Broadcast Wave writers (see BwfWriters.h).
//
// One file, in this order (all three writers):
//   1. refuse a frame count below 1 (silently) or past the 4 GB data limit
//      (decided from the frame count alone, before anything is created), and
//      an iXML text over kIxmlChunkLimit;
//   2. sf_open in write mode, 24-bit PCM (WAVE_FORMAT_EXTENSIBLE with the
//      channel map of the mask for a masked layout);
//   3. the bext record through SFC_SET_BROADCAST_INFO and the iXML text
//      through sf_set_chunk (up to 49,152 bytes), both before the first
//      frame: libsndfile refuses bext and corrupts the file for a chunk set
//      after audio;
//   4. the frames, clamped, converted to 24-bit PCM and interleaved in blocks
//      of 8,192 frames into stages of about 768 KiB (PcmStages, whose helper
//      threads convert the next stages while this one is written), each
//      stage handed to libsndfile whole (sf_write_raw: one system call per
//      stage, where sf_writef_float converts through a small buffer of its
//      own);
//   5. sf_close;
//   6. our chunk code on the closed file, in place: the bext body (libsndfile
//      always writes Version 2 and appends a coding-history line of its own),
//      a deferred iXML appended after the audio, then the mask and "fact"
//      renamed "JUNK" for an extensible file.
// Any step that fails records its reason, deletes the file and returns false:
// a file that lacks its bext, iXML or mask is not a delivered file.
#include "export/BwfWriters.h"

#include "export/BextStamp.h"
#include "export/DeliveryCommit.h"
#include "export/ExportFailure.h"
#include "export/RiffChunks.h"
#include "ledger/PcmHash.h"
#include "model/JobHold.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

thread_local const char* gPendingMonoIxml = nullptr;

namespace {

constexpr int64_t kBlockFrames = 8192;
constexpr int64_t kStageBytes = 768 << 10;  // of PCM: stays in the cache between conversion and write

struct WriterKind {
    const char* name;          // for the log
    const char* limitReason;   // the 4 GB refusal
    const char* createReason;  // sf_open failed
    const char* shortReason;   // a block was not written whole
    const char* noun;          // for the chunk failures
};

constexpr WriterKind kMonoWriter{"WriteBWFClipMono", "a clip exceeds the WAV 4 GB limit",
                                 "an essence file could not be created", "an essence file was cut short mid-write",
                                 "an essence file"};
constexpr WriterKind kStereoWriter{"WriteBWFStereo", "a stereo file exceeds the WAV 4 GB limit",
                                   "a stereo file could not be created", "a stereo file was cut short mid-write",
                                   "a stereo file"};
constexpr WriterKind kMultiWriter{"WriteBWFMulti", "a multichannel file exceeds the WAV 4 GB limit",
                                  "a multichannel file could not be created",
                                  "a multichannel file was cut short mid-write", "a multichannel file"};

// 1234567 -> "1,234,567".
std::string GroupDigits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// "<the writer's limit reason>: <file> would hold N bytes of audio (h:mm:ss at R Hz),
// over the limit of 4,293,918,720 bytes - too long for one WAV file: split
// the export by reel", the file named as it is delivered (a staged file by
// its final name).
std::string LimitReason(const WriterKind& kind, const std::string& path, int64_t frames, int32_t channels,
                        int32_t sampleRate) {
    const uint64_t bytes = static_cast<uint64_t>(frames) * 3u * static_cast<uint64_t>(channels);
    const int64_t seconds = sampleRate > 0 ? frames / sampleRate : 0;
    char length[48];
    std::snprintf(length, sizeof length, "%lld:%02lld:%02lld at %d Hz", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60), sampleRate);
    return std::string(kind.limitReason) + ": " + FileName(DeliveredNameOf(path)) + " would hold " + GroupDigits(bytes) +
           " bytes of audio (" + length + "), over the limit of " + GroupDigits(kWavDataLimitBytes) +
           " bytes - too long for one WAV file: split the export by reel";
}

// One channel's samples as 24-bit values: NaN and infinities to 0, the rest
// clamped to [-1, 1], scaled by 8,388,607 and rounded to nearest,
// ties to even, as libsndfile's lrintf does. Written so the compiler
// vectorises it: adding and taking away 2^23 rounds any |t| < 2^23 to a
// whole number in the current (nearest-even) mode, which the cast then
// takes exactly.
void Quantise(const float* in, int64_t frames, int32_t* out) {
    for (int64_t i = 0; i < frames; ++i) {
        float v = in[i];
        v = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0f;  // NaN and infinities
        v = std::min(std::max(v, -1.0f), 1.0f);
        const float t = v * 8388607.0f;
        const float magic = std::copysign(8388608.0f, t);
        out[i] = static_cast<int32_t>((t + magic) - magic);
    }
}

// Interleaves channel-major 24-bit values into little-endian PCM: each value
// is stored as 4 bytes and the next overwrites the fourth, so `out` needs one
// byte of slack. Mono and stereo, nearly every file, get the channel count
// fixed at compile time (kFixed; 0 takes `channels`): the inner loop
// unrolls and the packing costs about a fifth less.
template <int32_t kFixed>
void PackInterleaved(const int32_t* values, int64_t stride, int64_t frames, int32_t channels, uint8_t* out) {
    const int32_t count = kFixed > 0 ? kFixed : channels;
    for (int64_t i = 0; i < frames; ++i)
        for (int32_t c = 0; c < count; ++c, out += 3) std::memcpy(out, &values[c * stride + i], 4);
}

void Pack(const int32_t* values, int64_t stride, int64_t frames, int32_t channels, uint8_t* out) {
    switch (channels) {
        case 1: return PackInterleaved<1>(values, stride, frames, channels, out);
        case 2: return PackInterleaved<2>(values, stride, frames, channels, out);
        default: return PackInterleaved<0>(values, stride, frames, channels, out);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QF_PCM24_CONVERT_WIDE 1
bool WideConvertRuns() {
    static const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vbmi");
    return runs;
}

// Quantise's rule for sixteen samples.
__attribute__((target("avx512f"), always_inline)) inline __m512i QuantiseWide(__m512 v) {
    const __mmask16 finite =
        _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ);
    // The maskz forms throughout: the plain ones start from a register GCC
    // 12 warns is uninitialised.
    constexpr __mmask16 all = 0xffff;
    v = _mm512_maskz_max_ps(all, _mm512_maskz_mov_ps(finite, v), _mm512_set1_ps(-1.0f));
    v = _mm512_maskz_min_ps(all, v, _mm512_set1_ps(1.0f));
    return _mm512_maskz_cvtps_epi32(all, _mm512_mul_ps(v, _mm512_set1_ps(8388607.0f)));
}

// Quantise and PackInterleaved<2> in one pass, sixteen frames at a time, for
// a stereo pair (every bounce), where the processor has the wide registers:
// the same bytes (the conversion rounds in the current mode, as the magic
// constant does), in about a third of the time. Frames past the last whole
// sixteen go through the plain loops.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void QuantisePackStereoWide(const float* left,
                                                                                  const float* right,
                                                                                  int64_t frames, uint8_t* out) {
    alignas(64) int32_t firstHalf[16], secondHalf[16];
    alignas(64) uint8_t packIndex[64];
    for (int i = 0; i < 8; ++i) {
        firstHalf[2 * i] = i, firstHalf[2 * i + 1] = 16 + i;
        secondHalf[2 * i] = 8 + i, secondHalf[2 * i + 1] = 24 + i;
    }
    for (int i = 0; i < 64; ++i) packIndex[i] = static_cast<uint8_t>(i < 48 ? i / 3 * 4 + i % 3 : 0);
    const __m512i first = _mm512_load_si512(firstHalf), second = _mm512_load_si512(secondHalf);
    const __m512i pack = _mm512_load_si512(packIndex);
    const __mmask64 packed = _cvtu64_mask64((1ull << 48) - 1);
    int64_t i = 0;
    for (; i + 16 <= frames; i += 16, out += 96) {
        const __m512i l = QuantiseWide(_mm512_loadu_ps(left + i)), r = QuantiseWide(_mm512_loadu_ps(right + i));
        _mm512_mask_storeu_epi8(out, packed,
                                _mm512_maskz_permutexvar_epi8(packed, pack, _mm512_permutex2var_epi32(l, first, r)));
        _mm512_mask_storeu_epi8(out + 48, packed,
                                _mm512_maskz_permutexvar_epi8(packed, pack, _mm512_permutex2var_epi32(l, second, r)));
    }
    if (i < frames) {
        int32_t rest[2 * 16];
        Quantise(left + i, frames - i, rest);
        Quantise(right + i, frames - i, rest + 16);
        PackInterleaved<2>(rest, 16, frames - i, 2, out);
    }
}
#endif

// The frames of one file as interleaved 24-bit PCM, stage by stage (whole
// blocks of kBlockFrames, about kStageBytes of PCM: small enough to stay in
// the cache until the kernel copies it). A file of more than two stages
// whose samples are all made (no feed) gets helper threads (up to three, one
// core left to the caller) that convert the stages ahead while the caller
// writes them: converting takes about as long as the kernel's copy into the
// page cache, so overlapping them brings the writer near the disk's own
// rate. Helper h converts stages h, h + H, ... into slot stage % 2H; the
// caller takes the stages in order and frees each slot when it asks for the
// next stage. Buffers are allocated once per file.
//
// With a hasher, the PCM fingerprint is taken from the same stages: by the
// caller for a short or fed file, else by a thread of its own that follows
// the caller through the stages (a slot is free again once both are done
// with it), so the hash, which cannot be split, runs beside the writes
// instead of after them.
class PcmStages {
public:
    PcmStages(const float* const* channels, int32_t count, int64_t frames, PcmHasher* hasher, const WavFeed* feed,
              const WavFill* fill = nullptr)
        : channels_(channels), count_(count), frames_(frames), feed_(feed), fill_(fill),
          stageFrames_(std::max<int64_t>(1, kStageBytes / (3 * count) / kBlockFrames) * kBlockFrames),
          stageCount_((frames + stageFrames_ - 1) / stageFrames_), hasher_(hasher) {
        // Samples still being made (a feed) come no faster than their
        // producer makes them, and converting, hashing and writing a stage
        // take a fraction of the time it took to make it: the caller does
        // all three, and no other core's cache has to fetch the samples.
        // A fill makes the samples stage by stage, in order, on the caller.
        const int64_t helpers = stageCount_ > 2 && !feed && !fill
                                    ? std::clamp<int64_t>(int64_t(std::thread::hardware_concurrency()) - 1, 1, 3)
                                    : 0;
        if (fill) {
            const size_t stage = static_cast<size_t>(std::min(stageFrames_, frames));
            made_.resize(static_cast<size_t>(count));
            for (SampleBuffer& c : made_) c.ResizeForOverwrite(stage);
            for (SampleBuffer& c : made_) madePointers_.push_back(c.data());
        }
        slots_.resize(helpers > 0 ? size_t(2 * helpers) : 1);
        const size_t bytes = static_cast<size_t>(std::min(stageFrames_, frames)) * static_cast<size_t>(count) * 3 + 1;
        for (Slot& slot : slots_) slot.bytes.resize(bytes);
        try {
            for (int64_t h = 0; h < helpers; ++h)
                helpers_.emplace_back([this, h, helpers] { RunHelper(h, helpers); });
            if (helpers > 0 && hasher_) hashThread_ = std::thread([this] { RunHasher(); });
        } catch (const std::system_error&) {
            // No thread to spare: the caller converts (and hashes) every
            // stage itself.
            StopThreads();
            helpers_.clear();
        }
        if (helpers_.empty()) values_.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(count));
    }
    ~PcmStages() { StopThreads(); }
    PcmStages(const PcmStages&) = delete;
    PcmStages& operator=(const PcmStages&) = delete;

    // The next stage (its first frame and frame count), or null after the
    // last. Valid until the next call.
    const uint8_t* Next(int64_t& firstFrame, int64_t& frames) {
        const int64_t k = next_++;
        if (k >= stageCount_) return nullptr;
        if (helpers_.empty()) {
            Convert(k, slots_[0], values_);
            firstFrame = slots_[0].first;
            frames = slots_[0].frames;
            if (hasher_) hasher_->AddPcm24(slots_[0].bytes.data(), static_cast<size_t>(frames * count_));
            return slots_[0].bytes.data();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (k > 0) Release(slots_[size_t(k - 1) % slots_.size()]);  // the caller is done with it
        Slot& slot = slots_[size_t(k) % slots_.size()];
        changed_.wait(lock, [&] { return slot.ready && slot.stage == k; });
        firstFrame = slot.first;
        frames = slot.frames;
        return slot.bytes.data();
    }

    // Whether the fill gave up (the file is to be abandoned).
    bool FillFailed() const { return fillFailed_; }

    // After the last stage was taken: waits for the hasher to reach the end.
    void FinishHash() {
        if (hashThread_.joinable()) hashThread_.join();
    }

private:
    void StopThreads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& helper : helpers_)
            if (helper.joinable()) helper.join();
        if (hashThread_.joinable()) hashThread_.join();
    }

    struct Slot {
        std::vector<uint8_t> bytes;
        int64_t stage = -1, first = 0, frames = 0;
        bool ready = false;  // under mutex_: holds a stage not every consumer is done with
        int32_t pending = 0; // under mutex_: consumers (caller, hasher) still to finish with it
    };

    // Under mutex_.
    void Release(Slot& slot) {
        if (--slot.pending > 0) return;
        slot.ready = false;
        changed_.notify_all();
    }

    void Convert(int64_t stage, Slot& slot, std::vector<int32_t>& values) {
        slot.stage = stage;
        slot.first = stage * stageFrames_;
        slot.frames = std::min(stageFrames_, frames_ - slot.first);
        if (feed_) feed_->WaitFor(slot.first + slot.frames);
        // The stage's samples: the caller's buffers at the stage's frame, or
        // the fill's, made now.
        const float* const* channels = channels_;
        int64_t first = slot.first;
        if (fill_) {
            if (!fillFailed_ && !(*fill_)(slot.first, slot.frames, madePointers_.data())) fillFailed_ = true;
            channels = madePointers_.data();
            first = 0;
        }
        uint8_t* out = slot.bytes.data();
#if QF_PCM24_CONVERT_WIDE
        if (count_ == 2 && WideConvertRuns()) {
            QuantisePackStereoWide(channels[0] + first, channels[1] + first, slot.frames, out);
            return;
        }
#endif
        for (int64_t at = 0; at < slot.frames; at += kBlockFrames) {
            const int64_t n = std::min(kBlockFrames, slot.frames - at);
            for (int32_t c = 0; c < count_; ++c)
                Quantise(channels[c] + first + at, n, values.data() + c * kBlockFrames);
            Pack(values.data(), kBlockFrames, n, count_, out);
            out += n * count_ * 3;
        }
    }

    void RunHelper(int64_t first, int64_t step) {
        std::vector<int32_t> values(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(count_));
        for (int64_t k = first; k < stageCount_; k += step) {
            Slot& slot = slots_[size_t(k) % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !slot.ready; });
                if (stop_) return;
            }
            Convert(k, slot, values);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.ready = true;
                slot.pending = hasher_ ? 2 : 1;
            }
            changed_.notify_all();
        }
    }

    void RunHasher() {
        for (int64_t k = 0; k < stageCount_; ++k) {
            Slot& slot = slots_[size_t(k) % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (slot.ready && slot.stage == k); });
                if (stop_) return;
            }
            hasher_->AddPcm24(slot.bytes.data(), static_cast<size_t>(slot.frames * count_));
            std::lock_guard<std::mutex> lock(mutex_);
            Release(slot);
        }
    }

    const float* const* channels_;
    const int32_t count_;
    const int64_t frames_;
    const WavFeed* const feed_;
    const WavFill* const fill_;
    std::vector<SampleBuffer> made_;  // a fill's stage
    std::vector<float*> madePointers_;
    bool fillFailed_ = false;
    const int64_t stageFrames_;
    const int64_t stageCount_;
    PcmHasher* const hasher_;
    int64_t next_ = 0;
    std::vector<Slot> slots_;
    std::vector<int32_t> values_;  // the caller's scratch when there is no helper
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;  // under mutex_
    std::vector<std::thread> helpers_;
    std::thread hashThread_;
};
// libsndfile's channel codes in the order of the WAVEX mask bits.
constexpr int kMaskBitChannels[18] = {
    SF_CHANNEL_MAP_LEFT,           SF_CHANNEL_MAP_RIGHT,          SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,            SF_CHANNEL_MAP_REAR_LEFT,      SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,      SF_CHANNEL_MAP_SIDE_RIGHT,     SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_CENTER, SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,  SF_CHANNEL_MAP_TOP_REAR_CENTER, SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};

// Sets the channel map a mask stands for, so libsndfile's header carries the
// mask from the start; FinalizeWavFile writes it in any case, so a mask that
// names other than one bit per channel is left to it.
void SetChannelMapOfMask(SNDFILE* file, uint32_t mask, int32_t channels) {
    if (std::popcount(mask) != channels || (mask >> 18) != 0) return;
    std::vector<int> map;
    for (int bit = 0; bit < 18; ++bit)
        if (mask & (1u << bit)) map.push_back(kMaskBitChannels[bit]);
    sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
}

struct WriteRequest {
    const WriterKind* kind = nullptr;
    const std::string* path = nullptr;
    const float* const* channels = nullptr;
    int32_t channelCount = 0;
    int64_t frames = 0;
    int32_t sampleRate = 0;
    double startSeconds = 0.0;
    const char* description = nullptr;
    std::string_view ixml;
    bool extensible = false;
    uint32_t mask = 0;
    uint64_t* pcmHash = nullptr;  // the PCM fingerprint, when asked for
    const WavFeed* feed = nullptr;
    const WavFill* fill = nullptr;  // makes the samples stage by stage (channels unused)
};

// Records the reason, closes and deletes the file.
bool Fail(const WriteRequest& request, SNDFILE* file, const std::string& reason) {
    NoteExportFailure(reason);
    if (file) sf_close(file);
    std::remove(request.path->c_str());
    return false;
}

std::string ChunkReason(const WriterKind& kind, const char* what) {
    return std::string(kind.noun) + "'s " + what + " could not be written";
}

bool WriteFile(const WriteRequest& r) {
    const WriterKind& kind = *r.kind;
    const std::string& path = *r.path;
    if (r.frames < 1 || r.channelCount < 1) return false;
    if (r.frames > WavFrameLimit(r.channelCount)) {
        NoteExportFailure(LimitReason(kind, path, r.frames, r.channelCount, r.sampleRate));
        std::printf("[Export] %s: %lld frames exceeds WAV 4GB limit - %s\n", kind.name,
                    static_cast<long long>(r.frames), DeliveredNameOf(path).c_str());
        return false;
    }
    if (r.ixml.size() > kIxmlChunkLimit) {
        NoteExportFailure(std::string(kind.noun) + "'s iXML text of " + GroupDigits(r.ixml.size()) +
                          " bytes is over the limit of " + GroupDigits(kIxmlChunkLimit) + " bytes");
        std::printf("[Export] %s: iXML of %zu bytes refused - %s\n", kind.name, r.ixml.size(), path.c_str());
        return false;
    }

    SF_INFO info{};
    info.samplerate = r.sampleRate;
    info.channels = r.channelCount;
    info.format = (r.extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    if (!sf_format_check(&info)) {
        NoteExportFailure(kind.createReason);
        std::printf("[Export] %s: %d channels at %d Hz cannot be written - %s\n", kind.name, r.channelCount,
                    r.sampleRate, path.c_str());
        return false;
    }
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    errno = 0;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        NoteExportFailure(DescribeDiskFull(path, kind.createReason, errno));
        std::printf("[Export] %s: could not create %s - %s\n", kind.name, path.c_str(), sf_strerror(nullptr));
        if (!existed) std::remove(path.c_str());
        return false;
    }

    SF_BROADCAST_INFO bext{};
    const std::string_view description = r.description ? r.description : "Quillfen export";
    std::memcpy(bext.description, description.data(), Utf8PrefixLength(description, sizeof bext.description));
    std::memcpy(bext.originator, "Quillfen", 8);
    const uint64_t timeReference = BwfTimeReference(r.startSeconds, r.sampleRate);
    bext.time_reference_low = static_cast<uint32_t>(timeReference);
    bext.time_reference_high = static_cast<uint32_t>(timeReference >> 32);
    bext.version = 1;
    ApplyBextStamp(bext);
    const std::string codingHistory(bext.coding_history, bext.coding_history_size);
    if (sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE) {
        std::printf("[Export] %s: BEXT timecode failed - %s\n", kind.name, path.c_str());
        return Fail(r, file, ChunkReason(kind, "bext chunk"));
    }
    if (r.extensible) SetChannelMapOfMask(file, r.mask, r.channelCount);

    const IxmlPlacement placement = SetOrDeferIxmlChunk(file, r.ixml);
    if (placement == IxmlPlacement::Failed) {
        std::printf("[Export] %s: iXML chunk refused - %s\n", kind.name, path.c_str());
        return Fail(r, file, ChunkReason(kind, "iXML chunk"));
    }

    const int32_t ch = r.channelCount;
    PcmHasher hasher;
    {
        PcmStages stages(r.channels, ch, r.frames, r.pcmHash ? &hasher : nullptr, r.feed, r.fill);
        int64_t first = 0, n = 0;
        // An abandoned feed or a fill that gives up is the producer's
        // decision (it says why), not a failure to note.
        const auto abandoned = [&] {
            if (!(r.feed && r.feed->Abandoned()) && !stages.FillFailed()) return false;
            sf_close(file);
            std::remove(path.c_str());
            return true;
        };
        while (const uint8_t* pcm = stages.Next(first, n)) {
            if (abandoned()) return false;
            const sf_count_t bytes = n * ch * 3;
            errno = 0;
            const sf_count_t written = sf_write_raw(file, pcm, bytes);
            if (written != bytes) {
                const int error = errno;
                std::printf("[Export] %s: short write at frame %lld/%lld - disk full? Deleting %s\n", kind.name,
                            static_cast<long long>(first + std::max<sf_count_t>(written, 0) / (3 * ch)),
                            static_cast<long long>(r.frames), path.c_str());
                return Fail(r, file, DescribeDiskFull(path, kind.shortReason, error));
            }
            if (first == 0) WaitWhileTestHolds(kStallExportWriteVariable);
        }
        if (abandoned()) return false;
        stages.FinishHash();
    }
    // The header is rewritten at the close; a failure there is a short write.
    errno = 0;
    if (sf_close(file) != 0) {
        const int error = errno;
        std::printf("[Export] %s: closing failed - disk full? Deleting %s\n", kind.name, path.c_str());
        return Fail(r, nullptr, DescribeDiskFull(path, kind.shortReason, error));
    }

    if (!PatchBextBody(path, codingHistory)) {
        std::printf("[Export] %s: bext rewrite failed - deleting %s\n", kind.name, path.c_str());
        return Fail(r, nullptr, ChunkReason(kind, "bext chunk"));
    }
    errno = 0;
    if (placement == IxmlPlacement::Deferred && !AppendIXML(path, r.ixml.data(), r.ixml.size())) {
        const int error = errno;
        return Fail(r, nullptr, DescribeDiskFull(path, ChunkReason(kind, "iXML chunk").c_str(), error));
    }
    if (r.extensible && !FinalizeWavFile(path, r.mask)) {
        std::printf("[Export] %s: WAV finalize (mask/fact) failed - deleting %s\n", kind.name, path.c_str());
        return Fail(r, nullptr, ChunkReason(kind, "channel mask"));
    }
    if (r.pcmHash) *r.pcmHash = hasher.Finish(static_cast<uint64_t>(r.frames), static_cast<uint32_t>(ch));
    return true;
}

} // namespace

int64_t WavFrameLimit(int32_t channels) {
    if (channels < 1) return 0;
    return static_cast<int64_t>(kWavDataLimitBytes / (3ull * static_cast<uint64_t>(channels)));
}

IxmlPlacement SetOrDeferIxmlChunk(SNDFILE* file, std::string_view ixml) {
    if (ixml.empty()) return IxmlPlacement::None;
    if (ixml.size() > kIxmlLibsndfileLimit) return IxmlPlacement::Deferred;
    SF_CHUNK_INFO chunk{};
    std::memcpy(chunk.id, "iXML", 4);
    chunk.id_size = 4;
    chunk.datalen = static_cast<unsigned>(ixml.size());
    chunk.data = const_cast<char*>(ixml.data());
    return sf_set_chunk(file, &chunk) == SF_ERR_NO_ERROR ? IxmlPlacement::Attached : IxmlPlacement::Failed;
}

bool WriteBWFClipMono(const std::string& path, const float* samples, int64_t frames, int32_t sampleRate,
                      double startSeconds, const char* description) {
    return WriteBWFClipMono(path, samples, frames, sampleRate, startSeconds, description,
                            gPendingMonoIxml ? std::string_view(gPendingMonoIxml) : std::string_view(), nullptr);
}

bool WriteBWFClipMono(const std::string& path, const float* samples, int64_t frames, int32_t sampleRate,
                      double startSeconds, const char* description, std::string_view ixml, uint64_t* pcmHash) {
    WriteRequest r;
    r.kind = &kMonoWriter;
    r.path = &path;
    r.channels = &samples;
    r.channelCount = samples ? 1 : 0;
    r.frames = frames;
    r.sampleRate = sampleRate;
    r.startSeconds = startSeconds;
    r.description = description;
    r.ixml = ixml;
    r.pcmHash = pcmHash;
    return WriteFile(r);
}

bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames,
                    int32_t sampleRate, double startSeconds, const char* description, std::string_view ixml,
                    uint64_t* pcmHash, const WavFeed* feed) {
    const float* channels[2] = {left, right};
    WriteRequest r;
    r.kind = &kStereoWriter;
    r.path = &path;
    r.channels = channels;
    r.channelCount = left && right ? 2 : 0;
    r.frames = frames;
    r.sampleRate = sampleRate;
    r.startSeconds = startSeconds;
    r.description = description;
    r.ixml = ixml;
    r.pcmHash = pcmHash;
    r.feed = feed;
    return WriteFile(r);
}

bool WriteBWFMulti(const std::string& path, const float* const* channels, int32_t channelCount, int64_t frames,
                   uint32_t channelMask, int32_t sampleRate, double startSeconds, const char* description,
                   bool isAmbiX, bool masked, std::string_view ixml, uint64_t* pcmHash) {
    WriteRequest r;
    r.kind = &kMultiWriter;
    r.path = &path;
    r.channels = channels;
    r.channelCount = channels ? channelCount : 0;
    r.frames = frames;
    r.sampleRate = sampleRate;
    r.startSeconds = startSeconds;
    r.description = description;
    r.ixml = ixml;
    r.extensible = masked && !isAmbiX;
    r.mask = channelMask;
    r.pcmHash = pcmHash;
    return WriteFile(r);
}

bool WriteBWFStream(const std::string& path, int32_t channelCount, int64_t frames, const WavFill& fill,
                    uint32_t channelMask, int32_t sampleRate, double startSeconds, const char* description,
                    bool isAmbiX, bool masked, std::string_view ixml, uint64_t* pcmHash) {
    WriteRequest r;
    r.extensible = masked && !isAmbiX;
    r.kind = channelCount == 1 ? &kMonoWriter : (channelCount == 2 && !r.extensible ? &kStereoWriter : &kMultiWriter);
    r.path = &path;
    r.channelCount = fill ? channelCount : 0;
    r.frames = frames;
    r.sampleRate = sampleRate;
    r.startSeconds = startSeconds;
    r.description = description;
    r.ixml = ixml;
    r.mask = channelMask;
    r.pcmHash = pcmHash;
    r.fill = &fill;
    return WriteFile(r);
}

bool WriteBWFMulti(const std::string& path, const std::vector<SampleBuffer>& channels, uint32_t channelMask,
                   int32_t sampleRate, double startSeconds, const char* description, bool isAmbiX, bool masked,
                   std::string_view ixml, uint64_t* pcmHash) {
    const int64_t frames = channels.empty() ? 0 : static_cast<int64_t>(channels[0].size());
    std::vector<const float*> pointers;
    for (const SampleBuffer& c : channels) {
        // A buffer shorter than the first would be read past its end.
        if (static_cast<int64_t>(c.size()) < frames) {
            NoteExportFailure(kMultiWriter.createReason);
            std::printf("[Export] WriteBWFMulti: channel buffers of unequal length - %s\n", path.c_str());
            return false;
        }
        pointers.push_back(c.data());
    }
    return WriteBWFMulti(path, pointers.data(), static_cast<int32_t>(pointers.size()), frames, channelMask,
                         sampleRate, startSeconds, description, isAmbiX, masked, ixml, pcmHash);
}
