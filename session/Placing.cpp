// Placing recipes and chains (see Placing.h).
//
// Every placement appends its events inside one EventsEditGuard, so the audio
// thread never follows a cache block's curve pointer into event storage the
// append moved; layers are built and rendered after the guard is released.
#include "session/Placing.h"
#include "session/ClipSoundReads.h"
#include "session/EditScope.h"

#include "builder/ClipBedLayers.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "library/FileIdRegistry.h"
#include "documents/EventSounds.h"
#include "library/DecodedAudioCache.h"
#include "library/LibraryManager.h"
#include "library/RegionMeasures.h"
#include "library/SoundFile.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/EngineHooks.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/Selection.h"
#include "model/TrackLayout.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"
#include "presets/Chains.h"
#include "presets/Recipes.h"
#include "session/RenderQueue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr float kPlacedWeightCenter = 0.3f;
// The samples of its file a Clip's layer may read inside a frame: about ten
// seconds of 48 kHz stereo, a few milliseconds of decoding and resampling.
constexpr double kFrameClipSamples = 1.0e6;
constexpr size_t kMaxGroupNameChars = 63; // an event's group name buffer holds 64 bytes

// The length of the first layer of event, or the event's own when none.
float FirstLayerDuration(const Document& document, int32_t event, float fallback) {
    for (const Result& layer : document.results) {
        if (layer.eventIdx == event) return layer.duration;
    }
    return fallback;
}

void SelectOnly(UIState& ui, int32_t index) {
    ui.editing.selectedEvents.clear();
    if (index >= 0) ui.editing.selectedEvents.insert(index);
    ui.editing.primaryEvent = index;
    ui.editing.scrollToPrimary = true;
}

void SeekEngineToPlayhead(const UIState& ui) { SeekPlayhead(gAudioEngine, ui.transport.playheadTime); }

// A chain's Clip layers are rendered into the cache at once, with the
// events' gains, so the placed chain plays without a Build.
void RenderLayersNow(const std::vector<int32_t>& layers, const std::vector<float>& gains, int32_t sampleRate) {
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        DropPreviewBlocksLocked(gAudioEngine);
    }
    Document& document = gDocument;
    for (int32_t index : layers) {
        if (index < 0 || index >= static_cast<int32_t>(document.results.size())) continue;
        CacheLayerRender(gAudioEngine, document.results[static_cast<size_t>(index)], index, sampleRate, gains.data(),
                         static_cast<int32_t>(gains.size()), document.events.data(), document.scaleType,
                         document.scaleRoot, false);
    }
    FinalizeBlockGains(gAudioEngine, true);
    ValidateRenderCache();
}

// The chain's name, or "name k" for the first k = 2, 3, ... that no event's
// group uses, at most 63 characters. The name is shortened to make room for
// the number: a long name cut back to itself would never become unique.
std::string UniqueChainGroupName(const Document& document, const char (&chainName)[64]) {
    std::set<std::string> used;
    for (const TimelineEvent& event : document.events) {
        if (event.folder[0] != '\0') used.emplace(FixedText(event.folder));
    }
    const std::string base(FixedText(chainName));
    std::string name = base.substr(0, kMaxGroupNameChars);
    for (uint64_t k = 2; used.count(name); ++k) {
        const std::string suffix = std::string(" ").append(std::to_string(k));
        name = base.substr(0, kMaxGroupNameChars - std::min(suffix.size(), kMaxGroupNameChars)) + suffix;
    }
    return name;
}

// A new event from one chain entry, at time + relTime.
TimelineEvent EventFromChainEntry(const ChainEntry& entry, float time, const std::string& group) {
    const EventPreset& recipe = entry;
    TimelineEvent event;
    event.time = time + entry.relTime;
    CopyRecipeSettings(event, recipe);
    // The entry's own sync offset, which hides the recipe's.
    event.syncOffset = entry.syncOffset;
    event.gain = recipe.gain;
    event.hero = entry.hero;
    event.alloy = entry.alloy;
    event.muted = false;
    SetFixedText(event.folder, group);
    if (event.shape == ShapeType::Clip) SetFixedText(event.pinnedFile, FixedText(recipe.pinnedFile));
    return event;
}

void PlaceBedRecipe(Document& document, int32_t index) {
    TimelineEvent& event = document.events[static_cast<size_t>(index)];
    if (event.pinnedFiles.empty()) return;
    if (event.bedLayerWeight.empty()) {
        for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
            const std::string id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
            event.bedLayerWeight.push_back(
                MeasureSoundBrightness(event.pinnedFiles[i], id, &gLibraryManager.libraries, false));
        }
    }
    event.locked = true;
    UpdateBedLayers(document, index);
    QueueLayersRender(index);
}

void PlaceClipRecipe(Document& document, UIState& ui, int32_t index) {
    if (document.events[static_cast<size_t>(index)].pinnedFile[0] == '\0') return;
    UpdateClipLayer(document, index);
    TimelineEvent& event = document.events[static_cast<size_t>(index)];
    RequestFileWaveform(std::string(FixedText(event.pinnedFile)));
    event.duration = FirstLayerDuration(document, index, event.duration);
    RenderEventNow(index);
    SeekEngineToPlayhead(ui);
}

} // namespace

void RenderEventNow(int32_t event) {
    IncrementalRebuild(event);
    ValidateRenderCache();
}

bool RenderEventNowOrSoon(int32_t event) {
    const Document& doc = gDocument;
    const TrackedList<Result>& layers = doc.results;
    // What the event's layers read of their files, all of them together.
    double samples = 0.0;
    uint32_t firstSerial = 0;
    bool any = false;
    for (const Result& layer : layers) {
        if (layer.eventIdx != event) continue;
        if (!any) firstSerial = layer.serial;
        any = true;
        // A missing file renders as silence: nothing to read.
        SoundFileHandle file = OpenSoundFile(layer.filepath);
        if (!file) continue;
        const double seconds = layer.procMode == 1 ? std::max(layer.duration, layer.sourceDuration) : layer.sourceDuration;
        samples += std::max(0.0, seconds) * file.info().samplerate * file.info().channels;
    }
    if (any && samples > kFrameClipSamples) {
        QueueClipRender(event, firstSerial);
        return false;
    }
    RenderEventNow(event);
    return true;
}

bool RenderClipNowOrSoon(int32_t event) { return RenderEventNowOrSoon(event); }

void PlaceEventAtPlayhead() {
    Document& document = gDocument;
    UIState& ui = gUIState;
    EditScope edit("Add event");
    if (!edit.Held())
        return;
    int32_t index = -1;
    {
        EventsEditGuard guard;
        index = AddEvent(document, ui.transport.playheadTime, ShapeType::Bed, kPlacedWeightCenter);
    }
    if (index >= 0) document.events[static_cast<size_t>(index)].locked = true;
    SelectOnly(ui, index);
    ui.panels.sideTab = SideTab::Events;
    ui.project.projectDirty = true;
}

void PlaceRecipeAtPlayhead(int32_t recipeNumber) {
    if (recipeNumber < 0 || static_cast<size_t>(recipeNumber) >= gSavedRecipes.size()) return;
    const EventPreset& recipe = gSavedRecipes[static_cast<size_t>(recipeNumber)];
    Document& document = gDocument;
    UIState& ui = gUIState;
    EditScope edit("Place recipe");
    if (!edit.Held())
        return;
    int32_t index = -1;
    {
        EventsEditGuard guard;
        index = AddEvent(document, ui.transport.playheadTime, static_cast<ShapeType>(recipe.shape), kPlacedWeightCenter);
        if (index >= 0) {
            TimelineEvent& event = document.events[static_cast<size_t>(index)];
            ApplyPreset(event, recipe);
            event.time = ui.transport.playheadTime;
        }
    }
    SelectOnly(ui, index);
    if (index < 0) return;
    ui.panels.sideTab = SideTab::Events;
    switch (document.events[static_cast<size_t>(index)].shape) {
    case ShapeType::Bed: PlaceBedRecipe(document, index); break;
    case ShapeType::Clip: PlaceClipRecipe(document, ui, index); break;
    default: break; // layers come with the next build
    }
}

void PlaceChainAtPlayhead(int32_t chain) {
    if (chain < 0 || static_cast<size_t>(chain) >= gSavedChains.size()) return;
    EditScope edit("Place chain");
    if (!edit.Held())
        return;
    PlaceChain(gDocument, gUIState, gSavedChains[static_cast<size_t>(chain)], gUIState.transport.playheadTime);
}

void PlaceChain(Document& document, UIState& ui, const ChainItem& chain, float time) {
    const std::string group = UniqueChainGroupName(document, chain.name);
    const int32_t first = static_cast<int32_t>(document.events.size());
    {
        EventsEditGuard guard;
        document.events.reserve(document.events.size() + chain.entries.size());
        for (const ChainEntry& entry : chain.entries) document.events.push_back(EventFromChainEntry(entry, time, group));
    }
    const int32_t end = static_cast<int32_t>(document.events.size());
    if (ui.prefs.chainsImportAsGroup) ui.editing.linkedGroups.insert(group);

    std::vector<int32_t> clips;
    for (int32_t index = first; index < end; ++index) {
        TimelineEvent& event = document.events[static_cast<size_t>(index)];
        if (event.shape != ShapeType::Clip || event.pinnedFile[0] == '\0') continue;
        UpdateClipLayer(document, index);
        RequestFileWaveform(std::string(FixedText(event.pinnedFile)));
        event.duration = FirstLayerDuration(document, index, event.duration);
        clips.push_back(index);
    }

    if (!clips.empty()) {
        RepackAllTracks(document);
        RecountGroupTracks(document.trackLayout, document.results);
        gAudioEngine.normalizeLUFS.store(document.normalizeLUFS);
        for (int32_t bus = 0; bus < kMaxBusses && bus < 16; ++bus)
            gAudioEngine.busTargetLufs[bus] = document.trackLayout.groups[bus].targetLUFS;
        std::vector<float> gains;
        gains.reserve(document.events.size());
        for (const TimelineEvent& event : document.events) gains.push_back(event.gain);
        // Layer indices after the repack, which may have reordered them.
        std::vector<int32_t> layers;
        const std::set<int32_t> clipSet(clips.begin(), clips.end());
        for (int32_t i = 0; i < static_cast<int32_t>(document.results.size()); ++i) {
            if (clipSet.count(document.results[static_cast<size_t>(i)].eventIdx)) layers.push_back(i);
        }
        RenderLayersNow(layers, gains, ui.project.projectSampleRate);
        SeekEngineToPlayhead(ui);
    }

    ui.editing.selectedEvents.clear();
    for (int32_t index = first; index < end; ++index) ui.editing.selectedEvents.insert(index);
    if (!chain.entries.empty()) ui.editing.primaryEvent = first;
}

// [SECTION] Placing from the window

int32_t AddShapeEventAtPlayhead(int shape) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    // The undo step also marks the project changed, so the close card asks
    // before a new event could be lost.
    EditScope edit("Add event");
    if (!edit.Held())
        return -1;
    int32_t index = -1;
    {
        EventsEditGuard guard;
        index = AddEvent(doc, ui.transport.playheadTime, static_cast<ShapeType>(shape), 0.3f);
    }
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return -1;
    if (ui.timeline.sceneKeywords[0] != '\0') {
        TimelineEvent& e = doc.events[static_cast<size_t>(index)];
        static_assert(sizeof e.keywords == sizeof ui.timeline.sceneKeywords);
        std::memcpy(e.keywords, ui.timeline.sceneKeywords, sizeof e.keywords);
        e.keywords[sizeof e.keywords - 1] = '\0';
    }
    // A Fill takes the intensity mode last chosen; a scene fill's curve
    // starts level at one half.
    if (static_cast<ShapeType>(shape) == ShapeType::Fill) {
        TimelineEvent& e = doc.events[static_cast<size_t>(index)];
        e.intensityMode = static_cast<int32_t>(ui.prefs.lastIntensityMode);
        if (ui.prefs.lastIntensityMode == IntensityMode::SceneFill)
            std::fill(std::begin(e.intensity), std::end(e.intensity), 0.5f);
    }
    SelectEvent(ui, index);
    ui.project.projectDirty = true;
    return index;
}

namespace {

// One sound file as a new locked Clip event at the playhead: pinned by path
// and file id, its layer built from the file's header. The file is read
// whole on workers (its overview, and the recipe a file this program
// delivered carries), filled in on a later frame. Returns the event's index,
// or -1. The caller takes the undo step, repacks and renders.
int32_t AddClipForFile(Document& doc, const UIState& ui, const std::string& path) {
    int32_t index = -1;
    {
        EventsEditGuard guard;
        index = AddEvent(doc, ui.transport.playheadTime, ShapeType::Clip, 0.3f);
    }
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size())) return -1;
    TimelineEvent& e = doc.events[static_cast<size_t>(index)];
    SetFixedText(e.pinnedFile, path);
    e.pinnedFileId = AcquireFileId(gFileIdRegistry, path).fileId;
    e.usePinned = true;
    e.locked = true;
    ReadClipSoundLater(e);
    UpdateClipLayer(doc, index);
    float duration = std::max(e.duration, 0.1f);
    for (const Result& r : doc.results) {
        if (r.eventIdx != index) continue;
        duration = r.duration;
        break;
    }
    e.duration = duration;
    return index;
}

// The placed clips play at once, or (a long file) once the busy task that
// renders them ends: after one repack of the tracks.
void RenderPlacedClips(Document& doc, const std::vector<int32_t>& events) {
    RepackAllTracks(doc);
    for (int32_t index : events) RenderClipNowOrSoon(index);
}

}  // namespace

int32_t PlaceClipFile(const std::string& path) {
    const std::vector<int32_t> placed = PlaceClipFiles({path});
    return placed.empty() ? -1 : placed.front();
}

std::vector<int32_t> PlaceClipFiles(const std::vector<std::string>& paths) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (paths.empty()) return {};
    EditScope edit("Place clip");
    if (!edit.Held())
        return {};
    std::vector<int32_t> placed;
    for (const std::string& path : paths) {
        const int32_t index = AddClipForFile(doc, ui, path);
        if (index >= 0) placed.push_back(index);
    }
    if (placed.empty()) {
        SetStatus(ui, StatusKind::Error, "Could not place the clip", 3.0f);
        return {};
    }
    RenderPlacedClips(doc, placed);
    SelectEvent(ui, placed.front());
    for (int32_t index : placed) ui.editing.selectedEvents.insert(index);
    ui.editing.primaryEvent = placed.back();
    ui.project.projectDirty = true;
    return placed;
}

// A Bed just placed takes the sounds and the selection; its layers are
// loaded as a busy task on a later frame.
static int32_t FillPlacedBed(Document& doc, UIState& ui, int32_t bed, const std::vector<std::string>& paths) {
    AddBedSounds(doc, bed, paths, &gLibraryManager);
    SelectEvent(ui, bed);
    ui.project.projectDirty = true;
    QueueLayersRender(bed);
    return bed;
}

int32_t PlaceFilesAsBed(const std::vector<std::string>& paths) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    EditScope edit("Place Bed");
    if (!edit.Held())
        return -1;
    int32_t bed = -1;
    if (ui.editing.selectedEvents.size() == 1) {
        const int32_t only = *ui.editing.selectedEvents.begin();
        if (only >= 0 && only < static_cast<int32_t>(doc.events.size()) &&
            doc.events[static_cast<size_t>(only)].shape == ShapeType::Bed)
            bed = only;
    }
    if (bed < 0) {
        EventsEditGuard guard;
        bed = AddEvent(doc, ui.transport.playheadTime, ShapeType::Bed, 0.3f);
        if (bed >= 0 && bed < static_cast<int32_t>(doc.events.size())) {
            doc.events[static_cast<size_t>(bed)].duration = 0.3f;
            doc.events[static_cast<size_t>(bed)].locked = true;
        }
    }
    if (bed < 0 || bed >= static_cast<int32_t>(doc.events.size())) {
        SetStatus(ui, StatusKind::Error, "Could not place the Bed", 3.0f);
        return -1;
    }
    return FillPlacedBed(doc, ui, bed, paths);
}

int32_t PlaceFilesInScene(int32_t scene, const std::vector<std::string>& paths) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (scene < 0 || scene >= static_cast<int32_t>(doc.scenes.size()))
        return -1;
    EditScope edit("Place Bed");
    if (!edit.Held())
        return -1;
    int32_t bed = -1;
    {
        EventsEditGuard guard;
        bed = CreateSceneBed(doc, scene);
    }
    if (bed < 0)
        return -1;
    return FillPlacedBed(doc, ui, bed, paths);
}

bool AddFilesToBed(int32_t bed, const std::vector<std::string>& paths) {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (bed < 0 || bed >= static_cast<int32_t>(doc.events.size()) ||
        doc.events[static_cast<size_t>(bed)].shape != ShapeType::Bed)
        return false;
    EditScope edit("Add sounds to Bed");
    if (!edit.Held())
        return false;
    AddBedSounds(doc, bed, paths, &gLibraryManager);
    ui.project.projectDirty = true;
    QueueLayersRender(bed);
    return true;
}

bool PressLockSummary(Document& document) {
    const bool any = std::any_of(document.events.begin(), document.events.end(),
                                 [](const TimelineEvent& e) { return e.locked; });
    if (!any)
        return false;
    EditScope edit("Unlock all");
    if (!edit.Held())
        return false;
    for (TimelineEvent& e : document.events)
        e.locked = false;
    return true;
}
