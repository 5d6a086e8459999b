// One event on the timeline: where and how long it sounds, its shape and
// curves, the keywords and pinned files that choose its sounds, its bus,
// gain, placement, scene link and the Clip and Bed settings. A plain value:
// copies are deep (nested bounce sources included), moves take the lists over.
#pragma once

#include "model/ShapeType.h"

#include <cstdint>
#include <string>
#include <vector>

// Every event curve has this many points; point k sits at k/255 of the event.
inline constexpr int kCurvePoints = 256;

struct TimelineEvent {
    // Set by whoever makes the event (AddEvent or a reader); the values here
    // are only placeholders nothing reads.
    float time = 0.0f;          // start, seconds
    float duration = 0.0f;      // seconds
    float spread = 0.0f;        // 0..1
    float weightCenter = 0.0f;  // 0..1

    float intensityScale = 1.0f;  // factor on the intensity curve
    float weightOffset = 0.0f;    // added to the sampled weight
    float syncOffset = 0.0f;      // sync point after `time`, seconds
    ShapeType shape = ShapeType::Spot;
    int32_t userShapeIdx = -1;  // into Document::userShapes, -1 none

    bool locked = false;  // keeps its layers on a build
    bool muted = false;
    int8_t fmtOverride = -1;  // 0 mono, 1 stereo, -1 follow the sound
    bool hero = false;
    float gain = 1.0f;  // linear, 0..1
    bool alloy = false;
    float alloyMorph = 1.0f;
    float pitchVariation = 0.0f;  // 0..1 of +-24 semitones; 0 off
    int32_t scaleTuneOverride = 0;  // 0/1 follow the project's scale, 2 off
    float reverbSend = -1.0f;       // negative: none set
    int32_t fillLayers = 0;         // Fill: 0..24, 0 leaves it to the build
    int32_t groupOverride = -1;     // busId; -1 or an unknown id: the shape's home bus

    bool panManual = false;
    bool panKept = false;  // not saved: manual placement was switched off, keep panX/panY
    float panX = 0.0f;     // -1..1 left to right
    float panY = 1.0f;     // -1..1 back to front
    float panZ = 0.0f;     // 0..1 height

    int32_t sceneLink = -1;      // index into Document::scenes, -1 none
    int32_t sceneCrossfade = 1;  // frames, 0..120
    bool sceneFill = false;      // the background made for its linked scene

    char keywords[256] = {};
    char pinnedFile[512] = {};  // a Clip's source; older single pinned file
    std::string pinnedFileId;
    bool usePinned = false;  // not saved: derived from the pinned files
    bool exactLayers = false;
    std::vector<std::string> pinnedFiles;
    std::vector<std::string> pinnedFileIds;   // index-aligned with pinnedFiles
    std::vector<uint8_t> bedLayerLoop;        // Bed, per pinned file: 1 loop, 0 shuffle
    std::vector<float> bedLayerWeight;        // Bed, per pinned file: 0..1, -1 none set

    float clipSourceOffset = 0.0f;    // seconds
    float clipSourceDuration = 0.0f;  // seconds
    float clipFadeIn = -1.0f;         // seconds; negative: the default
    float clipFadeOut = -1.0f;        // seconds; negative: the default
    float clipPitchRate = 1.0f;
    bool clipReverse = false;
    // Not saved: a Clip whose file is still being read whole on a worker
    // (session/ClipSoundReads.h); cleared when the read is applied.
    bool soundReading = false;
    float clipWeight = -1.0f;  // negative: none set

    // The events a bounce was made from, nested to any depth.
    std::vector<TimelineEvent> bounceSource;

    char folder[64] = {};      // event group name, empty for none
    char libFilter[512] = {};  // comma list; empty all libraries, "~none~" no library
    char presetName[64] = {};  // recipe last applied
    int32_t intensityMode = 0;  // 0 follows the sync point, 1 scene fill, 2 drawn

    float weight[kCurvePoints] = {};
    float intensity[kCurvePoints] = {};
    float traceGain[kCurvePoints] = {};
    bool hasTraceGain = false;

    // Member-wise (floats by value); undo snapshots share the events that
    // compare equal.
    bool operator==(const TimelineEvent&) const = default;
};
