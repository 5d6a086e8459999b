// Sound references of events that need the file identity registry.
#include "documents/EventSounds.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/FixedText.h"

#include <algorithm>

namespace {

// One hook for the whole program, null until SetBedLayersUpdater is called, which is why
// AddBedSounds tests it before the call.
BedLayersUpdater gBedLayersUpdater = nullptr;

// The id the registry gives the file at path; empty when it can't be read.
std::string IdentifyFile(const std::string& path) {
    return AcquireFileId(GetFileIdRegistry(), path).fileId;
}

}  // namespace

// The resize comes first so that one index serves both lists. It also cuts surplus ids: three
// paths with five ids keep the first three. An id that is already present is kept without being
// compared with the file.
void SyncEventDerived(TimelineEvent& event) {
    event.pinnedFileIds.resize(event.pinnedFiles.size());
    for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
        if (!event.pinnedFiles[i].empty() && event.pinnedFileIds[i].empty())
            event.pinnedFileIds[i] = IdentifyFile(event.pinnedFiles[i]);
    }
    if (event.pinnedFile[0] != '\0' && event.pinnedFileId.empty())
        event.pinnedFileId = IdentifyFile(std::string(FixedText(event.pinnedFile)));
}

void CopyRecipeSettings(TimelineEvent& event, const EventPreset& recipe) {
    SetFixedText(event.keywords, FixedText(recipe.keywords));
    // A recipe file holds any number; a shape outside the table would index
    // the per-shape tables out of range, so it becomes a Spot.
    event.shape = IsValidShapeType(recipe.shape) ? static_cast<ShapeType>(recipe.shape) : ShapeType::Spot;
    event.intensityMode = recipe.intensityMode;
    event.duration = recipe.duration;
    event.spread = recipe.spread;
    event.weightCenter = recipe.weightCenter;
    event.intensityScale = recipe.intensityScale;
    event.weightOffset = recipe.weightOffset;
    event.alloyMorph = recipe.alloyMorph;
    event.pitchVariation = recipe.pitchVariation;
    event.reverbSend = recipe.reverbSend;
    event.fillLayers = recipe.fillLayers;
    event.groupOverride = recipe.groupOverride;
    event.fmtOverride = recipe.fmtOverride;
    SetFixedText(event.libFilter, FixedText(recipe.libFilter));
    // The length comes from the recipe's arrays, so the event's curves must hold at least as many
    // points.
    std::copy(std::begin(recipe.weight), std::end(recipe.weight), event.weight);
    std::copy(std::begin(recipe.intensity), std::end(recipe.intensity), event.intensity);

    // Leaving here keeps the usePinned the caller has set, and the event's clip values stay as
    // they were.
    if (event.shape != ShapeType::Clip) {
        event.locked = false;
        return;
    }
    // Set even when the recipe has no pinned list, since a Clip takes its sound from the single
    // pinnedFile.
    event.usePinned = true;
    event.locked = true;
    event.clipSourceOffset = recipe.clipSourceOffset;
    event.clipSourceDuration = recipe.clipSourceDuration;
    event.clipFadeIn = recipe.clipFadeIn;
    event.clipFadeOut = recipe.clipFadeOut;
    event.clipPitchRate = recipe.clipPitchRate;
    event.clipReverse = recipe.clipReverse;
}

void ApplyPreset(TimelineEvent& event, const EventPreset& recipe) {
    SetFixedText(event.presetName, FixedText(recipe.name));
    event.syncOffset = recipe.syncOffset;
    event.pinnedFiles = recipe.pinnedFiles;
    event.pinnedFileIds = recipe.pinnedFileIds;
    event.bedLayerLoop = recipe.bedLayerLoop;
    event.bedLayerWeight = recipe.bedLayerWeight;
    SyncEventDerived(event);
    // Must stand before CopyRecipeSettings, which switches the flag on for a Clip. In the opposite
    // order, a Clip recipe with an empty list would end with usePinned off.
    event.usePinned = !event.pinnedFiles.empty();
    CopyRecipeSettings(event, recipe);

    if (event.shape != ShapeType::Clip) return;
    // A Clip recipe without a source file leaves the event's own file and id in place. Otherwise
    // both are replaced together, so the id does not stay behind from the previous file.
    if (recipe.pinnedFile[0] != '\0') {
        SetFixedText(event.pinnedFile, FixedText(recipe.pinnedFile));
        event.pinnedFileId = recipe.pinnedFileId;
    }
    event.clipWeight = recipe.clipWeight;
}

void PinSoundToEvent(TimelineEvent& event, const std::string& path, const std::string& fileId) {
    // When the path is already listed, the lists stay as they are and the given id is not used.
    if (!IsNameInEventList(event, path)) {
        // Ids pair with paths by position: bring the id list to the paths'
        // length first, so the new id lands beside its own path even when an
        // earlier edit left the list short.
        event.pinnedFileIds.resize(event.pinnedFiles.size());
        event.pinnedFiles.push_back(path);
        event.pinnedFileIds.push_back(fileId.empty() ? IdentifyFile(path) : fileId);
    }
    event.usePinned = !event.pinnedFiles.empty();
}

void SetBedLayersUpdater(BedLayersUpdater updater) { gBedLayersUpdater = updater; }
BedLayersUpdater InstalledBedLayersUpdater() { return gBedLayersUpdater; }

int32_t AddBedSounds(Document& document, int32_t eventIndex, const std::vector<std::string>& paths,
                     LibraryManager* libraries) {
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= document.events.size()) return 0;
    // The reference holds because nothing below adds or removes events. The updater is handed the
    // index instead, and the event is not touched after that call.
    TimelineEvent& event = document.events[static_cast<size_t>(eventIndex)];
    if (event.shape != ShapeType::Bed) return 0;

    const size_t pinnedCount = event.pinnedFiles.size();
    // All three lists are padded to the number of paths, so that the pushes below keep them
    // parallel and pinnedFileIds[i] is in range. Two paths without flags or weights get 0, 0 and
    // -1, -1. This happens even if no sound is added.
    event.pinnedFileIds.resize(pinnedCount);
    event.bedLayerLoop.resize(pinnedCount, 0);
    event.bedLayerWeight.resize(pinnedCount, -1.0f);

    FileIdRegistry& registry = GetFileIdRegistry();
    int32_t added = 0;
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        std::string id;
        uint64_t hash = 0, size = 0;
        // A file that can't be read keeps an empty id. It can still be pinned, and is then
        // compared by path alone.
        if (ComputeFileId(path, hash, size)) id = registry.AcquireId(path, hash, size).fileId;

        bool alreadyPinned = false;
        // The list grows while the loop runs, so a sound given twice in paths is added once. The
        // test for an empty id keeps two unidentified files from matching each other.
        for (size_t i = 0; i < event.pinnedFiles.size() && !alreadyPinned; ++i)
            alreadyPinned = (!id.empty() && event.pinnedFileIds[i] == id) || event.pinnedFiles[i] == path;
        if (alreadyPinned) continue;

        float weight = -1.0f;
        bool found = false;
        if (libraries) {
            for (const SfxLibrary& library : libraries->libraries) {
                for (const AnalysedSound& sound : library.files) {
                    // The first match in library order supplies the weight, whether it matches by
                    // id or by path.
                    if ((!id.empty() && sound.fileId == id) || sound.path == path) {
                        weight = std::clamp(sound.brightness, 0.0f, 1.0f);
                        found = true;
                        break;
                    }
                }
                // The break above leaves only the inner loop; this one stops the search through
                // the remaining libraries.
                if (found) break;
            }
        }
        event.pinnedFiles.push_back(path);
        event.pinnedFileIds.push_back(id);
        event.bedLayerLoop.push_back(0);
        event.bedLayerWeight.push_back(weight);
        ++added;
    }
    // Runs once after all sounds are in, when the four lists have equal length, and not at all
    // when every path was skipped.
    if (added > 0 && gBedLayersUpdater) gBedLayersUpdater(document, eventIndex);
    return added;
}

void BanFile(Document& document, const std::string& path, const std::string& fileId) {
    if (!IsBannedFile(document, path)) {
        // Same pairing rule as the pinned lists: the id goes beside its path.
        document.bannedFileIds.resize(document.bannedFiles.size());
        document.bannedFiles.push_back(path);
        document.bannedFileIds.push_back(fileId.empty() ? IdentifyFile(path) : fileId);
    }
    // Stands outside the test above so that layers added since an earlier ban are muted too. The
    // comparison is by exact path; the id plays no part.
    for (Result& layer : document.results)
        if (layer.filepath == path) layer.muted = true;
}
