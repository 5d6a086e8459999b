// The render engine's store: one CacheBlock per rendered layer, the state the
// audio thread reads to play them, and the process-wide memos the render
// uses. One global engine (gAudioEngine) for playback; offline jobs make a
// private AudioEngine, fill it with the same render functions and drop it.
//
// Locking: every change of `blocks`, the fade vectors, the delivery preview
// and a block's sample vectors happens under *engine.mutex. The global
// engine's mutex is gEngineMutex (recursive; EventsEditGuard takes it for
// model edits, so upkeep called under the guard may take it again). The
// audio thread only ever try-locks it. Functions ending in Locked expect the
// caller to hold it.
#pragma once

#include "model/Result.h"
#include "engine/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr int kOverviewBins = 2048;
// A fill's plan holds every chunk it was made of, up to this many; a fill
// of more chunks keeps no plan at all (it is drawn anew at each render), so
// a plan replayed, restored or delivered is never a fill cut short.
inline constexpr int kMaxFillChunks = 4096;
inline constexpr int kMaxSplices = 256;

// A block's peak overview: kOverviewBins peaks (a frame's value the larger
// |sample| of its channels), each kept in 16 bits as a fraction of the
// largest, which is kept exactly (the gain rules read it). A film holds one
// per layer for the timeline, so it takes half what its floats would; read
// back, a peak is within 1/100,000 of the largest of what was measured, far
// below a pixel at any height the timeline draws.
// StorePeakOverview and PeakOverviewAt (WaveformOverview.h) write and read it.
struct PeakOverview {
    uint16_t level[kOverviewBins] = {};  // peak / largest, in 65,535ths
    float largest = 0.0f;
    bool operator==(const PeakOverview&) const = default;
};

// One rendered layer. A plain value: copies and moves take every field.
struct CacheBlock {
    SampleBuffer left;   // left or mono samples at the engine's sampleRate
    SampleBuffer right;  // empty for a mono block
    int32_t stereo = 0;
    std::vector<SampleBuffer> sourceChannels;  // the file's own channels, stretched to frames
    std::vector<uint32_t> sourceChannelRoles;        // empty for a B-format source
    uint8_t hasSourceChannels = 0;
    uint8_t sourceIsBFormat = 0;

    float start = 0.0f;      // timeline seconds: startTime + deconOffset
    float startTime = 0.0f;  // the layer's start before deconfliction
    float audioSyncOffset = 0.0f;
    uint8_t hasSyncPoint = 0;
    float duration = 0.0f;  // seconds; frames / sampleRate after a pitch shift
    int32_t frames = 0;

    float gain = 1.0f;          // baseGain after the gain pass
    float baseGain = 1.0f;      // weight, layerGain and userVolume, peak-limited
    float loudnessGain = 1.0f;  // loudness normalisation, 1 when none
    float lufs = -1000.0f;      // -1000: not measured yet
    float peak = -1.0f;         // -1: not measured yet
    float eventGain = 1.0f;

    float azimuth = 0.0f, elevation = 0.0f, width = 0.0f;  // spatial placement, radians
    float weight = 0.5f;
    float bandEnergy[5] = {};
    uint32_t seed = 1;  // never 0
    float frontBack = 0.0f, spatialAmount = 1.0f;
    uint8_t hasPlacement = 0;

    int32_t group = 0;
    int32_t track = 0;
    uint8_t muted = 0;
    int32_t eventIdx = -1;

    PeakOverview overviewPeak;
    // kOverviewBins values once the overview is built. The program itself
    // never reads them, so an evicted block lets them go with its samples,
    // and restoring the samples builds them again. Sample memory, as the
    // samples are: made on the render's workers and dropped on the UI
    // thread, they would otherwise hold a worker's heap arena at its largest.
    SampleBuffer overviewRms;

    int32_t resultIndex = -1;
    uint32_t resultSerial = 0;
    uint64_t layerKey = 0;  // LayerAudioKey of the layer it was rendered from; 0 not known

    float fillGain[128] = {};
    uint8_t hasFillGain = 0;
    float fillGainSpan = 0.0f;
    float intGain[256] = {};
    uint8_t hasIntGain = 0;
    float deconGain[32] = {};
    uint8_t hasDeconGain = 0;

    // Splice marks of a stitched (Fill) block, at most kMaxSplices, as
    // fractions of the layer's length; empty for every other block, so a
    // film's records carry none (AddSpliceMark, ClearSpliceMarks).
    std::vector<float> spliceTime;
    std::vector<float> spliceFade;
    int32_t spliceCount = 0;  // the marks held
    // The chunk plan of a fill block (AddFillChunk, ClearFillChunks); empty
    // for every other block.
    std::vector<FillChunk> fillChunks;
    int32_t fillChunkCount = 0;  // the chunks held
    uint8_t fillPlanDropped = 0; // the fill ran past kMaxFillChunks: no plan

    const float* eventCurve = nullptr;  // the owning event's intensity curve (Fill, Bed)
    int32_t eventCurveLength = 0;
    uint8_t eventCurveRaw = 0;  // 1 Bed: used unchanged; 0 Fill: mapped to 0.3..1
    float eventIntensityScale = 1.0f;
    float reverbSend = -1.0f;  // negative: the bus's send

    uint8_t evicted = 0;
};

// What playback mixes of a block, which every delivery mixes too so that
// what is delivered is what was heard. Any thread; pure.
//   BlockPlaysStereo: left and right, when the block is stereo and its right
//   channel is as long as the block; else left alone.
//   BlockSpeakerChannels: how many of the block's own source channels (at
//   most 12) a speaker mix places one by one instead of left/right: 0 when it
//   carries none, or they are shorter than the block, or a channel lacks its
//   role (a B-format set needs none).
bool BlockPlaysStereo(const CacheBlock& block);
int32_t BlockSpeakerChannels(const CacheBlock& block);

// Appends a splice mark at `time` with a crossfade `fade` long (fractions
// of the layer's length), unless the block holds kMaxSplices already.
void AddSpliceMark(CacheBlock& block, float time, float fade);
// Drops the block's splice marks.
void ClearSpliceMarks(CacheBlock& block);
// Appends a chunk to the block's plan; the chunk past kMaxFillChunks drops
// the whole plan, and nothing is added after that until it is cleared.
void AddFillChunk(CacheBlock& block, const FillChunk& chunk);
// Empties the block's plan, ready for a new one.
void ClearFillChunks(CacheBlock& block);

struct PlaybackState;
class DeliveryAudio;
class BlockRestorer;

struct AudioEngine {
    // A private engine with a mutex of its own.
    AudioEngine();
    // An engine that shares `sharedMutex` (the global engine and gEngineMutex).
    explicit AudioEngine(std::recursive_mutex& sharedMutex);
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    ~AudioEngine();

    // [block store] under *mutex
    std::vector<CacheBlock> blocks;  // in render order, not result order
    std::vector<float> blockFadeIns;   // parallel to blocks, seconds
    std::vector<float> blockFadeOuts;  // parallel to blocks, seconds
    std::vector<std::string> missingSources;  // since the last BeginCache, one per failed render

    // [delivery preview] under *mutex
    uint8_t previewActive = 0;
    std::vector<CacheBlock> previewBlocks;
    std::vector<float> previewFadeIns, previewFadeOuts;
    std::vector<uint8_t> previewReplaced;  // parallel to blocks

    // [locking and progress]
    std::recursive_mutex ownMutex;
    std::recursive_mutex* mutex = &ownMutex;
    // Set while the audio thread spins for *mutex: a thread that takes it a
    // few blocks at a time lets the audio thread in before taking it again
    // (released and taken back at once, the mutex is taken back by the same
    // thread nearly every time, and the spinning callback misses it).
    std::atomic<bool> audioWantsLock{false};
    std::atomic<int64_t> playhead{0};  // frames at sampleRate
    std::atomic<bool> playing{false};
    std::atomic<float> playFade{0.0f};
    // Gates every use of the blocks: cleared when a pass or a one-event
    // update starts, set only by the gain pass. The audio thread reads it.
    std::atomic<bool> cacheReady{false};
    std::atomic<uint32_t> blockCount{0};      // display only
    std::atomic<uint32_t> renderProgress{0};  // index + 1 of the layer last rendered by a pass
    std::atomic<uint32_t> revision{0};        // +1 per FinalizeBlockGains
    // The scale the gain pass's mix limit last put on every block: 1 where
    // the summed peaks stay under it.
    std::atomic<float> headroomScale{1.0f};

    // [mixer] mirrors of project settings and preferences; single words the
    // audio thread reads without the lock
    std::atomic<float> masterGain{1.0f};
    std::atomic<float> monitorGain{1.0f};
    std::atomic<bool> monitorMuted{false};
    std::atomic<int32_t> soloBlock{-1};
    std::atomic<float> busGain[16];
    std::atomic<bool> busMute[16];
    std::atomic<bool> busSolo[16];
    std::atomic<bool> refAudioMuted{false};
    std::atomic<bool> masterMuted{false};
    float busTargetLufs[16];  // written by render passes before rendering
    std::atomic<bool> normalizeLUFS{true};
    std::atomic<float> refGain{1.0f};
    std::atomic<bool> deconflictionOff{false};
    float evictWindow = 30.0f;  // seconds either side of the playhead
    // A render lets a new block's samples go at once when the block lies
    // outside the eviction window (FarFromPlayhead), so a Build holds the
    // audio of what plays near the playhead, not the film's. The program's
    // engine does; a private engine keeps every block it renders.
    bool evictAsRendered = false;
    std::atomic<bool> seekPending{false};

    // [output limiter]
    float limiterEnvelope = 0.0f;
    float limiterThreshold = 0.85f;
    float limiterAttack = 0.0f;   // set by BeginCache for the pass's rate
    float limiterRelease = 0.0f;
    std::atomic<float> gainReduction{0.0f};

    // [counters and eviction statistics]
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> dropouts{0};
    std::atomic<uint64_t> blocksRestored{0};
    // Evicted blocks whose audio a delivery made again (BlockWithAudio);
    // a delivery of several kinds makes each of them once (DeliveryAudio).
    mutable std::atomic<uint64_t> deliveryRemakes{0};
    // The delivery being made from these blocks, while one is.
    mutable DeliveryAudio* delivery = nullptr;
    double lastEvictMs = 0.0, longestEvictMs = 0.0;
    int32_t lastEvictRestored = 0, lastEvictPending = 0;

    std::atomic<int32_t> sampleRate{48000};

    // [playback] the reverb, monitors, meters and preview voice of a playing
    // engine (PlaybackState.h); made by InitMixerReverb, null in offline
    // engines. The renders run on the audio thread (Playback.h).
    std::unique_ptr<PlaybackState> playback;
    // The thread that brings evicted blocks near the playhead back
    // (Eviction.h), made by the first eviction pass that needs it. Last, so
    // it stops before anything it reads goes.
    std::unique_ptr<BlockRestorer> restorer;
    void Render(float* left, float* right, int32_t frames);
    void RenderInterleaved(float* out, int32_t channels, int32_t frames);
    void RenderMultichannel(float* out, int32_t channels, int32_t frames);
    bool RenderIdentNoise(float* out, int32_t channels, int32_t frames);
    void RenderAudioBlock(float* left, float* right, int32_t frames);
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// The playback engine. Owned for the whole run; its mutex is gEngineMutex.
extern AudioEngine gAudioEngine;

// Drops the delivery preview. Caller holds *engine.mutex.
void DropPreviewBlocksLocked(AudioEngine& engine);

// Moves the engine's playhead to `seconds` (atomic exchange, frames at the
// engine's rate). Any thread.
void SeekPlayhead(AudioEngine& engine, double seconds);

// [SECTION] Result memo

// Prepared audio of one layer, keyed by 32-bit values (the alloy render keys
// it by the layer's serial). Any thread; every access holds `mutex`.
struct ResultMemoEntry {
    SampleBuffer left, right;
    uint8_t stereo = 0;
    int32_t frames = 0;
};
struct ResultMemo {
    std::mutex mutex;
    std::unordered_map<uint32_t, ResultMemoEntry> entries;  // under mutex
};
extern ResultMemo gResultMemo;
void ClearResultMemo();
