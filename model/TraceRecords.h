// Picture-trace records: the measures of each analysed video frame, the
// picture events detected in them, and the result that holds both. Plain
// data; the project file stores them, the trace subsystem fills them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

// One analysed picture frame, nineteen measures in this order. The project
// file keeps `time` to `saturation` and `impact` to `adaptiveThr`; a frame
// read from a project has 0 in the other eight.
struct TraceFrame {
    float time = 0.0f;            // seconds on the analysis time line
    float brightness = 0.0f;      // mean luma, 0..1
    float brightnessDelta = 0.0f; // brightness minus the previous frame's
    float motion = 0.0f;          // camera-compensated picture difference
    float histogramDiff = 0.0f;   // colour-histogram change, 0..1
    float colorTemp = 0.0f;       // warm/cool balance, -1..1
    float saturation = 0.0f;      // 0..1
    float cameraMotion = 0.0f;    // size of the global shift, 0..1
    float rawMotion = 0.0f;       // uncompensated picture difference
    float foregroundMass = 0.0f;  // how concentrated the difference is, 0..1
    float panX = 0.0f;            // horizontal centre of the difference, -1..1
    float panY = 0.0f;            // vertical centre of the difference, -1..1
    float spatialSpread = 0.0f;   // spread of the difference, 0..1
    float localMotionPeak = 0.0f;
    float impact = 0.0f;          // short transient strength, 0..1
    float flow = 0.0f;            // smoothed normalised motion
    float composite = 0.0f;       // the curve events are detected on
    float adaptiveThr = 0.0f;     // local detection threshold
    float accentThr = 0.0f;       // local accent threshold
};

// One detected picture event (a suggestion the trace tab can turn into a
// timeline event).
struct TraceRecord {
    float time = 0.0f;          // seconds on the analysis time line
    int32_t type = 0;           // 0 Spot, 1 Cluster, 2 Fill
    float confidence = 0.0f;    // 0..1
    int32_t tier = 0;           // 0 normal, 1 background event or cluster head
    float suggestedDuration = 1.0f; // seconds
    int32_t suggestedShape = 0; // a ShapeType value
    float intensity = 1.0f;     // 0..1
    float suggestedGain = 1.0f;
    float suggestedSyncOffset = 0.0f; // seconds from the event's start to `time`
    float suggestedWeightCenter = 0.3f;
    float suggestedSpread = 0.3f;
    float intensityCurve[256] = {};
    bool hasCurve = false;      // intensityCurve is filled
    char keywords[128] = {};    // zero-terminated
    char presetName[64] = {};   // zero-terminated; a recipe name or empty
    bool accepted = true;
    int32_t peelLayer = 0;      // detection pass that found the event, 0..3
    // Picture measures copied from the event's frame.
    float foregroundMass = 0.0f;
    float panX = 0.0f;
    float spatialSpread = 0.0f;
    float cameraMotion = 0.0f;
    float brightness = 0.0f;
    int32_t layer = 0;          // 0 foreground, 1 background
    int32_t shotIndex = -1;     // shot the event lies in; -1 not known
    float depthSalience = 1.0f; // standing within its layer, 1 = most salient
    float compositeStrength = 1.0f;
};

// One analysed video. The application holds one; the project reader fills
// another and the opener moves it in (operator= below).
struct TraceResult {
    bool valid = false;               // a run finished or a file was loaded with content
    float duration = 0.0f;            // seconds
    float fps = 0.0f;                 // analysis frames per second
    int32_t numFrames = 0;
    float maxCompositeEnergy = 0.0f;  // largest composite; normalises displays
    float compositeDisplayScale = 1.0f;
    float thresholdDisplayScale = 1.0f;
    std::vector<TraceFrame> frames;   // index = analysis frame index
    std::vector<TraceRecord> events;  // detected events

    TraceResult() = default;
    TraceResult(const TraceResult&) = default;
    TraceResult(TraceResult&&) = default;
    TraceResult& operator=(const TraceResult&) = default;

    // Copies the header fields, then takes over the source's frame and event
    // lists (the target's old lists are released first; the source's lists
    // are left empty). Assigning to itself only copies the header.
    TraceResult& operator=(TraceResult&& other) noexcept {
        valid = other.valid;
        duration = other.duration;
        fps = other.fps;
        numFrames = other.numFrames;
        maxCompositeEnergy = other.maxCompositeEnergy;
        compositeDisplayScale = other.compositeDisplayScale;
        thresholdDisplayScale = other.thresholdDisplayScale;
        if (this != &other) {
            frames.clear();
            frames.shrink_to_fit();
            events.clear();
            events.shrink_to_fit();
            frames = std::move(other.frames);
            events = std::move(other.events);
            other.frames.clear();
            other.events.clear();
        }
        return *this;
    }
};

// Detection settings of one trace run, copied from the trace tab's settings.
// Detection reads minEventGap and adaptiveWindowSec; sensitivity is only
// recorded in the trace file.
struct TraceParams {
    float sensitivity = 0.9f;
    float minEventGap = 0.25f;      // seconds
    float adaptiveWindowSec = 4.0f; // seconds
};

// Optional learned weights and scales for detection, kept in the preferences
// under the "tm_" keys in this order. Detection uses them only when valid;
// the values here are what the preferences start from.
struct TraceModel {
    bool valid = false;
    int32_t totalSpots = 0;
    float w[5] = {0.6f, 0.4f, 0.0f, 0.0f, 0.0f};
    float defaultCompositeMean = 0.0f;
    float thresholdScale = 1.0f;
    float subtleScale = 0.45f;
    float spotCutoff = 0.5f;
    float gainA = 0.85f;
    float gainB = 0.15f;
    float weightBias = 0.0f;
    float spotDurScale = 1.0f;
    float sweepDurScale = 1.0f;
    float minGap = 0.5f;
    int32_t posCount = 0;
    float posMean[5] = {};
    int32_t negCount = 0;
    float negMean[5] = {};
};

// The state of one picture-trace run: the result it fills (the application's
// shown result), the model, and what the next frame's measurement compares
// against. The worker thread writes it; framesFed is read by detection with
// acquire ordering.
struct TraceAnalysis {
    explicit TraceAnalysis(TraceResult& shown) : result(shown) {}
    TraceAnalysis(const TraceAnalysis&) = delete;
    TraceAnalysis& operator=(const TraceAnalysis&) = delete;

    std::atomic<int32_t> framesFed{0}; // last fed frame index + 1
    TraceResult& result;
    TraceModel model;
    std::vector<uint8_t> prevPixels;       // RGBA of the last fed picture
    std::vector<float> prevHistogram;      // 24 bins
    std::vector<float> prevColumnProfile;  // luma sum per column
    std::vector<float> prevRowProfile;     // luma sum per row
    int32_t prevWidth = 0;
    int32_t prevHeight = 0;
};
