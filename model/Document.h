// The project in memory: project settings, timeline events, built layers,
// user shapes, bus and track layout, banned files, scenes, and the little
// state the build keeps between builds. One application document, gDocument;
// free functions read and change it (the record has no methods).
#pragma once

#include "model/Result.h"
#include "model/ShapeType.h"
#include "model/TimelineEvent.h"
#include "model/TrackedList.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// [SECTION] Scale tables, indexed by Document::scaleType and scaleRoot

inline constexpr int kScaleTypeCount = 17;
inline constexpr const char* kScaleNames[kScaleTypeCount] = {
    "Off",  "Major",     "Natural Minor", "Harmonic Minor", "Dorian", "Mixolydian",
    "Pentatonic", "Minor Pentatonic", "Blues", "Whole Tone", "Chromatic", "Maj7",
    "Min7", "Dom7",      "Sus4",          "Sus2",           "Power (1-5)"};

inline constexpr int kScaleRootCount = 12;
inline constexpr const char* kScaleRootNames[kScaleRootCount] = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                 "F#", "G",  "G#", "A",  "A#", "B"};

// [SECTION] Track layout

inline constexpr int kMaxBusses = 16;
inline constexpr int kBusSlots = 8;

// One declared group of delivery tracks of a bus.
struct TrackSlot {
    int32_t n = 2;    // number of tracks
    int32_t fmt = 1;  // 0 mono, 1 stereo, 2 5.1, 3 7.1
    char label[24] = {};
};

// One bus.
struct TrackGroup {
    char name[32] = {};
    float targetLUFS = -24.0f;
    int32_t busId = -1;  // stable id; -1 for an entry not in use
    int32_t colorIdx = 0;
    TrackSlot slots[kBusSlots];
    int32_t slotCount = 0;    // 0: "Auto", the bus expands to fit every layer
    int32_t tracksInUse = 0;  // not saved: highest groupTrack + 1 of the built layers
};

// Busses are addressed by index (what a layer stores in `group`; changes when
// busses are removed) or by busId (what events and shapeHome store; never
// reused).
struct TrackLayout {
    int32_t busCount = 3;  // 1..16
    TrackGroup groups[kMaxBusses];
    int32_t busOrder[kMaxBusses] = {};  // position p shows bus busOrder[p]
    int32_t nextBusId = 3;
    int32_t shapeHome[kShapeTypeCount] = {};  // home busId per ShapeType

    // The default layout: "FX A", "FX B", "FX C" (AddDefaultFxBusses).
    TrackLayout();
};

// Resets all 16 busses and the order, then sets the three default busses:
// Spot, Scatter and Clip go to "FX A", Bloom and Contour to "FX B", Fill and
// Bed to "FX C".
void AddDefaultFxBusses(TrackLayout& layout);

// [SECTION] Scenes and user shapes

// A named time range of the picture.
struct Scene {
    char name[64] = {};
    float inTime = 0.0f;   // seconds
    float outTime = 0.0f;  // seconds
    char keywords[128] = {};  // given to the scene's events
};

// A named shape with its own default settings and curves. Only project files
// and undo snapshots bring them in; the defaults are what the reader uses for
// missing values.
struct UserShape {
    char name[64] = {};
    char keywords[256] = {};
    float defaultDuration = 2.0f;  // seconds
    float spread = 0.3f;
    float weightCenter = 0.3f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    float syncOffset = 0.0f;
    float weight[kCurvePoints] = {};
    float intensity[kCurvePoints] = {};
};

// [SECTION] Document

// A recursive mutex that a copy of its owner gets fresh and unlocked: it
// guards one object's storage, never travels with the value.
struct FreshRecursiveMutex : std::recursive_mutex {
    FreshRecursiveMutex() = default;
    FreshRecursiveMutex(const FreshRecursiveMutex&) : std::recursive_mutex() {}
    FreshRecursiveMutex& operator=(const FreshRecursiveMutex&) { return *this; }
};

// An atomic counter whose copy takes the current value (the copy itself is
// not atomic with anything else; only used when a whole document is copied).
struct CopyableAtomicInt32 : std::atomic<int32_t> {
    CopyableAtomicInt32(int32_t value = 0) : std::atomic<int32_t>(value) {}
    CopyableAtomicInt32(const CopyableAtomicInt32& other) : std::atomic<int32_t>(other.load()) {}
    CopyableAtomicInt32& operator=(const CopyableAtomicInt32& other) {
        store(other.load());
        return *this;
    }
    using std::atomic<int32_t>::operator=;
};

struct Document {
    // Project settings; the names are their project-file keys.
    float totalDuration = 30.0f;   // seconds of timeline
    float fps = 24.0f;             // picture frames per second
    float startTC = 0.0f;          // timecode of the timeline's start, seconds
    float maxEventDuration = 30.0f;  // seconds; stored only, nothing else reads it
    int32_t scaleType = 0;           // kScaleNames, 0 "Off"
    int32_t scaleRoot = 0;           // kScaleRootNames, 0 "C"
    int32_t pitchShiftProb = 0;      // percent
    int32_t freqShiftIntensity = 0;  // percent
    int32_t reverseProb = 0;         // percent
    bool normalizeLUFS = true;
    int32_t alloyAlgorithm = 2;        // 0..3
    float alloyTransferDepth = 0.2f;   // 0..1
    float alloyAttackGraft = 0.03f;    // 0..0.2
    float alloyMicroPitch = 0.03f;     // 0..0.15
    int32_t alloyFilterBands = 10;     // 4..24

    // Events are addressed by their index here everywhere; deleting one
    // renumbers the layers' eventIdx. Both lists know which records were
    // written since the newest undo snapshot (model/TrackedList.h).
    TrackedList<TimelineEvent> events;
    // Built layers. Held under layersMutex while the build or the full render
    // replaces or appends them; display-only readers try-lock it and skip
    // the frame's work when it is held.
    TrackedList<Result> results;
    FreshRecursiveMutex layersMutex;
    // How many layers readers may use while a render job runs. The one field a
    // worker writes and the UI thread reads without the mutex: stored with
    // release ordering, read with acquire.
    CopyableAtomicInt32 layerCount{0};
    uint32_t layersGeneration = 0;  // +1 (wrapping) after every change of the layer list
    uint64_t trackAssignmentHash = 0;
    uint32_t trackAssignmentGeneration = 0;  // +1 whenever the hash changes
    bool hasBuild = false;

    std::vector<UserShape> userShapes;
    TrackLayout trackLayout;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;  // index-aligned with bannedFiles
    std::vector<Scene> scenes;

    // Build-thread state: the draw counter and the score memo of one build.
    // Not saved; every build and re-roll clears scoreMemoValid/List first.
    uint32_t drawCounter = 0;
    uint64_t scoreMemoList = 0;   // address of the candidate list's storage
    uint64_t scoreMemoCount = 0;  // number of candidates
    std::string scoreMemoQuery;
    std::vector<float> scoreMemoScores;
    bool scoreMemoValid = false;
};

// Whether index names one of doc's events, or one of its scenes.
inline bool HasEvent(const Document& doc, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < doc.events.size();
}
inline bool HasScene(const Document& doc, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < doc.scenes.size();
}

// The event at index, or null when there is none.
inline TimelineEvent* EventAt(Document& doc, int32_t index) {
    return HasEvent(doc, index) ? &doc.events[static_cast<size_t>(index)] : nullptr;
}

// The fingerprint of the layers' track assignment: FNV-1a over whole 32-bit
// values (the layer count, then per layer group + 1, groupTrack + 1 and
// startTime in milliseconds truncated toward zero).
uint64_t TrackAssignmentHash(const std::vector<Result>& layers);

// After a repack: stores the hash of document.results and raises
// trackAssignmentGeneration (wrapping) when it differs from the stored one,
// even when it returns to an older assignment. Returns whether it changed.
bool UpdateTrackAssignmentHash(Document& document);

// The open project. Owned by the UI thread; edits of events and layers take
// the engine's edit guard; `results` is guarded by its layersMutex while a
// build or full render rebuilds it.
extern Document gDocument;
