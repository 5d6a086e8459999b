// One built layer: a region of one sound placed on the timeline for one
// event, with its gains, fades, pitch, processing mode and alloy partners.
// A plain value; copies and moves keep the serial, which is how the render
// cache recognises the same layer after a snapshot or a reallocation. The
// gain curves, most of a layer's size, are shared between copies and
// replaced whole (LayerCurve::Set), and so are its texts (SharedText), so a
// copy costs little more than the scalar fields: no allocation, and an undo
// step holds no second copy of a curve or a name.
#pragma once

#include "model/LayerCurve.h"
#include "model/SharedText.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One alloy partner sound of a layer.
struct AlloySource {
    SharedText filepath;
    SharedText fileId;      // empty when no id has been given
    float offset = 0.0f;    // start of the used region, seconds
    float duration = 0.0f;  // length of the used region, seconds
    SharedText name;
    bool operator==(const AlloySource&) const = default;
};

// One piece of a fill layer's plan, in frames of the source. Chunks are laid
// end to end, each overlapping the previous one by its crossfade, so the
// fill's length is the sum of (l - x).
struct FillChunk {
    int32_t s = 0;  // first frame in the source
    int32_t l = 0;  // length
    int32_t x = 0;  // crossfade with the previous chunk, 0..l
    bool operator==(const FillChunk&) const = default;
};

// An earlier sound pick of a layer; fields mean what the layer's do.
struct SoundHistoryEntry {
    SharedText name;
    SharedText filepath;
    SharedText fileId;
    float sourceOffset = 0.0f;
    float sourceDuration = 0.0f;
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
    float audioSyncOffset = 0.0f;
    bool operator==(const SoundHistoryEntry&) const = default;
};

// Process-wide source of layer serials, starting at 1. Atomic because layers
// are also made on render and export worker threads.
extern std::atomic<uint32_t> gLayerSerialCounter;

// Returns the next serial (fetch-and-add; the first call of a run gives 1).
// Callers that need a copied layer to count as a new one assign this to its
// serial after copying.
uint32_t TakeLayerSerial();

inline constexpr int kLayerSoundHistoryMax = 20;

struct Result {
    uint32_t serial = TakeLayerSerial();  // not saved; new in every run
    SharedText name;
    SharedText filepath;
    SharedText fileId;  // 16 lower-case hex digits, or empty
    float sourceOffset = 0.0f;    // seconds into the source
    float sourceDuration = 0.0f;  // seconds

    // Set by whoever makes the layer (the build, a reader); placeholders here.
    float startTime = 0.0f;  // timeline seconds
    float duration = 0.0f;   // timeline seconds
    float weight = 0.0f;     // weight within its event

    float bandShares[5] = {};  // the sound's band energies as shares (saved: they place the layer)
    int32_t eventIdx = 0;      // owning event's index in Document::events (set by the maker)
    int32_t track = -1;        // absolute track; -1 not yet assigned (set by the maker)
    int32_t group = 0;         // bus index in the track layout
    int32_t groupTrack = 0;    // track within the bus
    int32_t procMode = 0;      // 1 fill, 2 plain, 3 alloy; others count as plain
    float fadeIn = 0.01f;      // seconds
    float fadeOut = 0.05f;     // seconds
    float diffuseness = 0.3f;  // not saved: steady-noise measure, 0..1
    float audioSyncOffset = 0.0f;  // sync point inside the used region, seconds
    bool syncAligned = false;      // saved: shapes the layer's fade-in
    int32_t fmt = 0;               // channel format code 0..3; non-zero renders stereo
    int32_t srcFmt = -1;           // source's format when it differs from fmt; -1 none
    bool muted = false;
    bool isSketch = false;       // not saved: placeholder without a usable source
    bool sourceMissing = false;  // not saved: set by the render engine

    // Delivery fitting's marks on its own copies of the layers; not saved.
    int8_t deliveryFoldState = 0;  // 0 placed, 1 merged, 2 fold layer, 3 unplaced
    int32_t deliveryFoldIndex = -1;
    int8_t foldPin = 0;        // 0 none, 1 never fold, 2 prefer folding with foldTarget
    int32_t foldTarget = -1;   // serial of the preferred fold partner, -1 none

    float layerGain = 1.0f;   // linear
    float userVolume = 1.0f;  // linear, 0..2
    float normGain = 1.0f;    // 0.001..8

    LayerCurve<128> fillGain;
    bool hasFillGain = false;
    LayerCurve<32> deconGain;
    bool hasDeconGain = false;
    LayerCurve<32> densityGain;  // not saved
    bool hasDensityGain = false;
    float deconOffset = 0.0f;  // seconds
    LayerCurve<256> intGain;
    bool hasIntGain = false;
    float eqGains[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    bool hasEqGains = false;

    float pitchShift = 0.0f;     // semitones, -24..24
    float pitchVarShift = 0.0f;  // semitones, -24..24
    // Found by the render engine; not saved.
    float detectedPitchHz = 0.0f;
    int32_t detectedMidiNote = -1;
    float detectedCents = 0.0f;
    float pitchStrength = 0.0f;
    float scaleShift = 0.0f;  // semitones, -6..6

    bool fillLoop = false;
    std::vector<FillChunk> fillChunks;

    AlloySource alloyMid;
    AlloySource alloyHigh;
    AlloySource alloyEnv;
    // Not saved: copied from the event and the project when the layer is built.
    LayerCurve<32> alloyWeightCurve;
    LayerCurve<32> alloyIntensityCurve;
    bool hasAlloyCurves = false;
    float alloyMorph = 1.0f;
    int32_t alloyAlgo = 2;
    float alloyTransferDepth = 0.2f;
    float alloyAttackGraft = 0.03f;  // seconds
    float alloyMicroPitch = 0.03f;
    int32_t alloyFilterBands = 10;

    // Not saved: earlier picks, oldest first, at most kLayerSoundHistoryMax;
    // the cursor is -1 while the live pick is shown.
    std::vector<SoundHistoryEntry> soundHistory;
    int32_t soundHistoryCursor = -1;

    // Member-wise (floats by value); undo snapshots share the layers that
    // compare equal.
    bool operator==(const Result&) const = default;
};

// The most one layer holds: its record and a block for every curve. For
// memory budgets counted before the layers are made (a file being read).
inline constexpr size_t kLayerBytesAtMost =
    sizeof(Result) + sizeof(float) * (decltype(Result::fillGain)::size() + decltype(Result::deconGain)::size() +
                                      decltype(Result::densityGain)::size() + decltype(Result::intGain)::size() +
                                      decltype(Result::alloyWeightCurve)::size() +
                                      decltype(Result::alloyIntensityCurve)::size());
