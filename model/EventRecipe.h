// Recipes and sound references of events: the saved settings of one event
// (`EventPreset`) and the small operations that read an event's, a layer's or
// the project's sound references without the file identity registry.
// Operations that need the registry (applying a recipe, pinning, Bed sounds,
// banning) live in documents/EventSounds.h.
#pragma once

#include "model/Document.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The saved settings of one event. The recipe file's keys carry the field
// names. A chain entry (presets) begins with exactly these fields, so
// constructing an EventPreset from one copies them.
struct EventPreset {
    char name[64] = {};
    char keywords[256] = {};
    int32_t shape = static_cast<int32_t>(ShapeType::Bloom);
    int32_t intensityMode = 0;
    float duration = 2.0f;  // seconds
    float syncOffset = 0.0f;
    float spread = 0.3f;
    float weightCenter = 0.5f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    float alloyMorph = 1.0f;
    float pitchVariation = 0.0f;
    float reverbSend = -1.0f;  // -1: not set
    float gain = 1.0f;         // kept with the recipe; ApplyPreset leaves the event's gain
    int32_t fillLayers = 0;
    int32_t groupOverride = -1;  // bus id, -1 automatic
    int8_t fmtOverride = -1;
    char pinnedFile[512] = {};   // the source file of a Clip recipe
    std::string pinnedFileId;
    char libFilter[512] = {};
    std::vector<std::string> pinnedFiles;    // Bed layers, forced picks
    std::vector<std::string> pinnedFileIds;  // index-aligned with pinnedFiles
    std::vector<uint8_t> bedLayerLoop;       // per pinned sound: loop it in a Bed
    std::vector<float> bedLayerWeight;       // per pinned sound: weight in a Bed, -1 not set
    float clipSourceOffset = 0.0f;    // seconds into the clip source
    float clipSourceDuration = 0.0f;  // seconds
    float clipFadeIn = -1.0f;         // seconds; -1 not set
    float clipFadeOut = -1.0f;        // seconds; -1 not set
    float clipPitchRate = 1.0f;
    bool clipReverse = false;
    float clipWeight = -1.0f;  // -1 not set
    float weight[kCurvePoints] = {};
    float intensity[kCurvePoints] = {};
    std::string sourcePath;  // the file the recipe was read from (its preview name derives from it)
};

// One event of a saved chain: the event's settings (its own name empty and
// its preset sync offset left at 0), then where it sits in the chain. A
// recipe constructed from an entry copies the leading EventPreset part.
struct ChainEntry : EventPreset {
    float relTime = 0.0f;     // seconds after the chain's earliest event
    float syncOffset = 0.0f;  // the event's sync offset, seconds (hides the preset's)
    bool hero = false;
    bool alloy = false;
};

// One saved chain (".qfchain"): its name, its events in file order and the
// file it was read from.
struct ChainItem {
    char name[64] = {};
    std::vector<ChainEntry> entries;
    std::string filePath;
};

// File ids as documents list them: distinct, non-empty, ascending byte order.
using FileIdSet = std::set<std::string>;

// True when path equals one of the event's pinned files (exact bytes).
bool IsNameInEventList(const TimelineEvent& event, const std::string& path);

// True when path equals one of the project's banned files (exact bytes).
bool IsBannedFile(const Document& document, const std::string& path);

// Puts an earlier pick back on a layer: name, source, region, fades and sync
// point from the entry; the layer is unmuted.
void ApplySoundRef(Result& layer, const SoundHistoryEntry& entry);

// Every file id the layers (their own and their alloy partners'), the events
// (the pinned file's and the pinned files', of every event and of its bounce
// sources at any depth) and the extra ids refer to.
FileIdSet CollectSourceFileIds(const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                               const std::vector<std::string>& bannedFileIds);

// The path a stored reference stands for: empty stays empty, an absolute
// path is returned unchanged, a relative one is joined to baseFolder (the
// project's folder) and made canonical when it exists, else returned joined.
std::string ResolveProjectPath(const std::string& path, const std::string& baseFolder);

// The shape's display name: the event's user shape's name when its index is
// valid, else the ShapeType name ("Spot" for a value outside the table).
std::string ShapeName(const Document& document, const TimelineEvent& event);
