// Revert to Source and Revert to Recipe (see RevertCommands.h).
#include "session/RevertCommands.h"
#include "session/EditScope.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "ledger/DeliveredProvenance.h"
#include "library/DecodedAudioCache.h"
#include "library/FileIdRegistry.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/EventDeletion.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"

#include <cstdio>
#include <mutex>

namespace {

// Replaces a printed clip with the events it was made from, either from the print's manifest
// (RestoreFromManifest) or from the recipe kept in the clip or its file (RestoreEventFromRecipe).
// Both read their source before opening the edit, so a failed read changes nothing. They then
// remove the clip, add the events at its start time, put layers back, render into the running
// cache and select the result. The manifest path restores the stored layers and locks the events;
// the recipe path lays out clips and beds again and returns the remaining events for the caller to
// build.
bool IsClipWithSource(const Document& doc, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size())) return false;
    const TimelineEvent& event = doc.events[static_cast<size_t>(index)];
    return event.shape == ShapeType::Clip && event.pinnedFile[0] != '\0';
}

const char* Plural(int32_t count) { return count == 1 ? "" : "s"; }

// The clip goes, with its layer and blocks; the selection follows.
void RemoveClipEvent(Document& doc, UIState& ui, int32_t index) {
    // The count has to be taken before the deletion, because SyncEngineEvent is given the old
    // number of events along with the removed index.
    const int32_t before = static_cast<int32_t>(doc.events.size());
    {
        EventsEditGuard guard;
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        DeleteEvent(doc, index);
        doc.layerCount.store(static_cast<int32_t>(doc.results.size()), std::memory_order_release);
        ++doc.layersGeneration;
        SyncEngineEvent(gAudioEngine, doc, {index}, before);
    }
    // Runs after the block above has released the edit guard and the layers mutex.
    OnEventRemoved(ui, index);
}

// Each source event becomes a new event at the clip's start plus its own
// time; returns the new indices.
std::vector<int32_t> AddEventsAt(Document& doc, const std::vector<TimelineEvent>& sources, float clipStart,
                                 bool locked) {
    std::vector<int32_t> added;
    added.reserve(sources.size());
    for (const TimelineEvent& source : sources) {
        const float time = clipStart + source.time;
        int32_t index = 0;
        {
            EventsEditGuard guard;
            index = AddEvent(doc, time, source.shape, source.weightCenter);
        }
        TimelineEvent& event = doc.events[static_cast<size_t>(index)];
        // Copying the source overwrites everything AddEvent filled in, the time included, so the
        // time is set again on the next line. A source at 2.5 in a clip starting at 10 lands at
        // 12.5.
        event = source;
        event.time = time;
        // Only ever sets the lock: a source event that was already locked stays locked when the
        // caller passes false.
        if (locked) event.locked = true;
        SyncEventDerived(event);
        added.push_back(index);
    }
    return added;
}

} // namespace

// Points the selection, the primary event and the side tab at the new events, since the old
// selection named the removed clip. An empty list leaves nothing selected, with -1 as the primary
// event and no scrolling.
void ShowReplacedEvents(UIState& ui, const std::vector<int32_t>& added) {
    SeekPlayhead(gAudioEngine, ui.transport.playheadTime);
    gAudioEngine.seekPending.store(true);
    ui.editing.selectedEvents.clear();
    ui.editing.selectedEvents.insert(added.begin(), added.end());
    ui.editing.primaryEvent = added.empty() ? -1 : added.front();
    ui.editing.scrollToPrimary = !added.empty();
    ui.panels.sideTab = SideTab::Events;
    ui.project.projectDirty = true;
}

namespace {

// Keeps one row per file id. A repeat only raises the count, by one per missing layer, so two
// layers of one event using the same file count as 2; the path and name stay those of the first
// layer seen.
void AddMissingSourceRow(UIState& ui, const Result& layer) {
    for (MissingSource& row : ui.panels.missingSources) {
        if (row.fileId == layer.fileId) {
            ++row.eventCount;
            return;
        }
    }
    MissingSource row;
    row.fileId = layer.fileId;
    row.lastPath = layer.filepath;
    row.displayName = layer.name;
    row.eventCount = 1;
    row.libraryCount = 0;
    ui.panels.missingSources.push_back(std::move(row));
}

const char* LayoutName(int32_t layout) {
    switch (layout) {
    case 0: return "mono";
    case 1: return "stereo";
    case 2: return "5.1";
    case 3: return "7.1";
    default: return "?";
    }
}

// The default covers stereo (1) and also any unknown code, which is therefore compared as two
// channels.
int32_t LayoutChannels(int32_t layout) {
    switch (layout) {
    case 0: return 1;
    case 2: return 6;
    case 3: return 8;
    default: return 2;
    }
}

} // namespace

// Gives -1 unless exactly one event is selected, its index is in range and it is a Clip.
int32_t SelectedClipEvent() {
    const Document& doc = gDocument;
    if (gUIState.editing.selectedEvents.size() != 1) return -1;
    const int32_t index = *gUIState.editing.selectedEvents.begin();
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size())) return -1;
    return doc.events[static_cast<size_t>(index)].shape == ShapeType::Clip ? index : -1;
}

// Empty when the source layout is unknown (negative) or equals the layer's own. Otherwise the
// channel counts pick the suffix: source 1 and layer 2 compare 2 with 6 channels and read as
// upmixed, while the reverse reads as folded.
std::string VerboseLayoutName(const Result& layer) {
    if (layer.srcFmt < 0 || layer.srcFmt == layer.fmt) return {};
    std::string text = LayoutName(layer.srcFmt);
    text += " \xE2\x86\x92 ";
    text += LayoutName(layer.fmt);
    const int32_t from = LayoutChannels(layer.srcFmt), to = LayoutChannels(layer.fmt);
    if (to > from) text += " (upmixed by the spatialiser)";
    else if (to < from) text += " (folded)";
    return text;
}

bool RestoreFromManifest(int32_t index) {
    Document& doc = gDocument;
    UIState& ui = gUIState;
    if (!IsClipWithSource(doc, index) || RefuseEditWhileBusy(ui)) return false;
    const std::string source(FixedText(doc.events[static_cast<size_t>(index)].pinnedFile));
    Manifest manifest;
    std::string why;
    if (!ReadManifest(source, manifest, &why) || manifest.results.empty()) {
        // Why nothing is reverted, where the ledger could say (a file that
        // cannot be read cannot be checked).
        if (!why.empty()) SetStatus(ui, StatusKind::Warning, std::move(why), 6.0f);
        return false;
    }

    EditScope edit("Revert to source");
    if (!edit.Held())
        return false;
    // Read before the removal, after which this index no longer names the clip.
    const float clipStart = doc.events[static_cast<size_t>(index)].time;
    RemoveClipEvent(doc, ui, index);
    // Added in manifest order, so added[k] is the project index of manifest event k; the layer
    // loop below relies on this. They come back locked, which makes PressBuild pass over them and
    // keep the restored layers.
    const std::vector<int32_t> added = AddEventsAt(doc, manifest.events, clipStart, true);

    int32_t restored = 0, missing = 0, behindLinks = 0;
    std::string layoutNote;
    {
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        for (const Result& stored : manifest.results) {
            // A layer whose event index lies outside the manifest's events has no owner here and
            // is dropped, without being counted as missing.
            if (stored.eventIdx < 0 || stored.eventIdx >= static_cast<int32_t>(added.size())) continue;
            std::string found;
            // The file id is tried first, so a file that has moved can still be found; the stored
            // path is used only when the id gives nothing and a file exists there.
            if (!stored.fileId.empty()) found = gFileIdRegistry.Resolve(stored.fileId);
            if (found.empty() && !stored.filepath.empty() && FileExists(stored.filepath)) found = stored.filepath;
            Result layer = stored;
            // A fresh serial, because queued clip renders recognise a layer by its event and
            // serial.
            layer.serial = TakeLayerSerial();
            layer.eventIdx = added[static_cast<size_t>(stored.eventIdx)];
            // Stored starts count from the manifest's t0. With the clip at 10, a stored start of
            // 62.5 and t0 at 60, the layer starts at 12.5.
            layer.startTime = clipStart + stored.startTime - manifest.t0;
            if (!found.empty()) {
                layer.filepath = found;
                layer.sourceMissing = false;
                CacheFileWaveform(found);
                ++restored;
            } else {
                // A layer without its source is still added, muted and flagged, so the restored
                // event keeps its place for it.
                layer.muted = true;
                layer.sourceMissing = true;
                ++missing;
                // Looked up by the stored serial, since the layer's own has just been replaced.
                behindLinks += manifest.sourcesBehindLinks.count(stored.serial) ? 1 : 0;
                if (!layer.fileId.empty()) AddMissingSourceRow(ui, layer);
            }
            // Only the first layer whose layout differs supplies the note on the status line.
            if (layoutNote.empty()) layoutNote = VerboseLayoutName(layer);
            doc.results.push_back(std::move(layer));
        }
        doc.hasBuild = !doc.results.empty();
        doc.layerCount.store(static_cast<int32_t>(doc.results.size()), std::memory_order_release);
        ++doc.layersGeneration;
    }
    RepackAllTracks(doc);
    RecountBusTracks(doc);
    // Rendered only after all layers are in and the tracks repacked, with the layers mutex
    // released; the cache is then validated once for all events.
    for (int32_t event : added) IncrementalRebuild(gAudioEngine, doc, event);
    ValidateRenderCache(gAudioEngine, doc);
    ShowReplacedEvents(ui, added);

    const int32_t events = static_cast<int32_t>(added.size());
    char status[256];
    if (missing == 0)
        std::snprintf(status, sizeof status, "Restored %d event%s / %d layer%s, locked", events, Plural(events),
                      restored, Plural(restored));
    else
        std::snprintf(status, sizeof status, "Restored %d event%s / %d layer%s - %d source%s not found", events,
                      Plural(events), restored, Plural(restored), missing, Plural(missing));
    std::string text = status;
    // A path cleared for where a link took it has nothing to relink: say why.
    if (behindLinks > 0)
        text += " (" + std::to_string(behindLinks) + (behindLinks == 1 ? " lies" : " lie") +
                " under a link leading outside the libraries)";
    if (!layoutNote.empty()) text += ",  delivered as " + layoutNote;
    // This machine never recorded the print: say where its record came from.
    if (manifest.fromSidecar) text += " - from the delivery's sidecar";
    SetStatus(ui, missing == 0 ? StatusKind::Success : StatusKind::Warning, std::move(text), 6.0f);
    return true;
}

// Clips and beds get their layers laid out and rendered here. Events of other shapes are only
// collected, so the caller must build the returned indices.
std::vector<int32_t> BuildRestoredLayers(Document& doc, const std::vector<int32_t>& added) {
    std::vector<int32_t> toBuild;
    for (int32_t event : added) {
        TimelineEvent& e = doc.events[static_cast<size_t>(event)];
        if (e.shape == ShapeType::Clip) {
            bool built = false;
            {
                std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
                built = UpdateClipLayer(doc, event);
                for (const Result& layer : doc.results)
                    if (built && layer.eventIdx == event && layer.duration > 0.0f) {
                        // The event takes the length of its first layer with a positive duration,
                        // replacing the one copied from the recipe.
                        e.duration = layer.duration;
                        break;
                    }
            }
            if (built) IncrementalRebuild(gAudioEngine, doc, event);
        } else if (e.shape == ShapeType::Bed) {
            {
                std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
                UpdateBedLayers(doc, event);
            }
            IncrementalRebuild(gAudioEngine, doc, event);
        } else {
            toBuild.push_back(event);
        }
    }
    return toBuild;
}

// An empty result can mean failure or that nothing is left to build, for example when the recipe
// held only clips and beds; the restored flag tells the two apart.
std::vector<int32_t> RestoreEventFromRecipe(int32_t index, bool* restored) {
    if (restored) *restored = false;
    Document& doc = gDocument;
    UIState& ui = gUIState;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()) ||
        doc.events[static_cast<size_t>(index)].shape != ShapeType::Clip || RefuseEditWhileBusy(ui))
        return {};
    // Read into a copy: the undo step keeps the clip exactly as it was.
    TimelineEvent clip = doc.events[static_cast<size_t>(index)];
    // The recipe held in the event wins; the file is read only when that one is empty.
    if (clip.bounceSource.empty()) TryReadRecipeFromFile(clip, std::string(FixedText(clip.pinnedFile)));
    if (clip.bounceSource.empty()) return {};

    EditScope edit("Revert to recipe");
    if (!edit.Held())
        return {};
    // The local copy outlives the removed event, so its recipe and start time can still be used on
    // the next line.
    RemoveClipEvent(doc, ui, index);
    const std::vector<int32_t> added = AddEventsAt(doc, clip.bounceSource, clip.time, false);

    std::vector<int32_t> toBuild = BuildRestoredLayers(doc, added);
    RepackAllTracks(doc);
    ValidateRenderCache(gAudioEngine, doc);
    ShowReplacedEvents(ui, added);
    if (restored) *restored = true;
    return toBuild;
}
