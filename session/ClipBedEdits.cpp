// The Clip and Bed edits (see ClipBedEdits.h).
#include "session/ClipBedEdits.h"

#include "builder/ClipBedLayers.h"
#include "documents/EventSounds.h"
#include "engine/CacheUpkeep.h"
#include "engine/IncrementalRebuild.h"
#include "engine/Playback.h"
#include "library/DecodedAudioCache.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "library/RegionMeasures.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/FixedText.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventMoves.h"
#include "session/Placing.h"
#include "session/RenderQueue.h"

#include <mutex>
#include <utility>

namespace {

// Gives the Bed edits one check for two cases: an index outside the event list and an event of
// another shape both come back as null.
TimelineEvent* BedEvent(int32_t index) {
    Document& doc = gDocument;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return nullptr;
    TimelineEvent* e = &doc.events[static_cast<size_t>(index)];
    return e->shape == ShapeType::Bed ? e : nullptr;
}

// After a change of the Bed's lists: its layers follow inside the edit, and
// the cache renders them on a later frame.
void BedLayersChanged(EditScope& edit, int32_t index) {
    UpdateBedLayers(gDocument, index);
    edit.LayersChanged();
    QueueLayersRender(index);
}

} // namespace

bool MoveBedLayer(int32_t index, int32_t from, int32_t to) {
    TimelineEvent* e = BedEvent(index);
    const int32_t n = e ? static_cast<int32_t>(e->pinnedFiles.size()) : 0;
    // A move onto its own place is refused here, so it takes no undo step. The upper end of `to`
    // is not refused but clamped by MoveBedEntry: with 3 files, from 0 to 9 inserts at min(2, 9) =
    // 2, the last place.
    if (!e || from < 0 || from >= n || to == from || !StructuralEditAllowed())
        return false;
    EditScope edit("Move Bed layer");
    if (!edit.Held())
        return false;
    // Entry i of all four lists describes the same layer, so each list gets the same from and to;
    // moving one alone would give a file another layer's id, loop flag or weight.
    MoveBedEntry(from, to, e->pinnedFiles);
    MoveBedEntry(from, to, e->pinnedFileIds);
    MoveBedEntry(from, to, e->bedLayerLoop);
    MoveBedEntry(from, to, e->bedLayerWeight);
    BedLayersChanged(edit, index);
    return true;
}

bool ToggleBedLayerLoop(int32_t index, int32_t layer) {
    TimelineEvent* e = BedEvent(index);
    if (!e || layer < 0 || layer >= static_cast<int32_t>(e->pinnedFiles.size()) || !StructuralEditAllowed())
        return false;
    EditScope edit("Loop Bed layer");
    if (!edit.Held())
        return false;
    // The loop list may be shorter than the file list, and a missing entry counts as not looping.
    // With 3 files and one flag, toggling layer 2 grows the list to 3 and sets the new 0 to 1.
    e->bedLayerLoop.resize(e->pinnedFiles.size(), 0);
    e->bedLayerLoop[static_cast<size_t>(layer)] = e->bedLayerLoop[static_cast<size_t>(layer)] ? 0 : 1;
    BedLayersChanged(edit, index);
    return true;
}

bool RemoveBedLayer(int32_t index, int32_t layer) {
    TimelineEvent* e = BedEvent(index);
    if (!e || layer < 0 || layer >= static_cast<int32_t>(e->pinnedFiles.size()) || !StructuralEditAllowed())
        return false;
    EditScope edit("Remove Bed layer");
    if (!edit.Held())
        return false;
    // Only the file list was range-checked against `layer`. The lists beside it may be shorter, so
    // each is erased from only where it has an entry for this layer.
    const auto at = static_cast<size_t>(layer);
    e->pinnedFiles.erase(e->pinnedFiles.begin() + layer);
    if (at < e->pinnedFileIds.size())
        e->pinnedFileIds.erase(e->pinnedFileIds.begin() + layer);
    if (at < e->bedLayerLoop.size())
        e->bedLayerLoop.erase(e->bedLayerLoop.begin() + layer);
    if (at < e->bedLayerWeight.size())
        e->bedLayerWeight.erase(e->bedLayerWeight.begin() + layer);
    BedLayersChanged(edit, index);
    return true;
}

bool ReplaceBedLayer(int32_t index, int32_t layer, const std::string& path) {
    TimelineEvent* e = BedEvent(index);
    if (!e || path.empty() || layer < 0 || layer >= static_cast<int32_t>(e->pinnedFiles.size()) ||
        !StructuralEditAllowed())
        return false;
    // The file is read before the edit takes the locks the audio thread tries.
    const std::string fileId = AcquireFileId(gFileIdRegistry, path).fileId;
    const float weight = MeasureSoundBrightness(path, fileId, &gLibraryManager.libraries, false);
    EditScope edit("Replace Bed layer");
    if (!edit.Held())
        return false;
    const size_t n = e->pinnedFiles.size(), at = static_cast<size_t>(layer);
    e->pinnedFiles[at] = path;
    // Growing to n first makes the write at `at` valid when ids or weights were missing; the gaps
    // get an empty id and a weight of -1. The loop list is left alone, so the new file takes over
    // the old one's loop flag.
    e->pinnedFileIds.resize(n);
    e->pinnedFileIds[at] = fileId;
    e->bedLayerWeight.resize(n, -1.0f);
    e->bedLayerWeight[at] = weight;
    BedLayersChanged(edit, index);
    return true;
}

bool AddBedLayer(int32_t index, const std::string& path) {
    if (!BedEvent(index) || path.empty() || !StructuralEditAllowed())
        return false;
    EditScope edit("Add Bed layer");
    if (!edit.Held())
        return false;
    // Unlike the other Bed edits, this one writes none of the lists itself: AddBedSounds receives
    // the event's index and a list of one path, and only the render is queued here.
    AddBedSounds(gDocument, index, {path}, &gLibraryManager);
    QueueLayersRender(index);
    return true;
}

void RebuildClipLayer(int32_t index) {
    Document& doc = gDocument;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()))
        return;
    TimelineEvent* e = &doc.events[static_cast<size_t>(index)];
    if (e->shape != ShapeType::Clip || e->pinnedFile[0] == '\0')
        return;
    {
        // The audio thread follows the blocks and a render may walk the
        // layers: the layer is replaced under both locks.
        EventsEditGuard guard;
        // This lock waits, where the drag's release only tries. Both take the events guard first
        // and the layers second; keep that order the same in each place, or two threads could
        // block each other.
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        UpdateClipLayer(doc, index);
        // The event's length comes from the first layer that belongs to it; when the rebuild left
        // none, the old duration stays.
        for (const Result& layer : doc.results)
            if (layer.eventIdx == index) {
                e->duration = layer.duration;
                break;
            }
        // Counted up while the layers are still locked, so the number and the list it stands for
        // change together.
        ++doc.layersGeneration;
    }
    // From here on both locks are released. The playhead is sought last, after the layer has been
    // rebuilt and its render asked for.
    RequestFileWaveform(std::string(FixedText(e->pinnedFile)));
    RenderClipNowOrSoon(index);
    SeekPlayhead(gAudioEngine, gUIState.transport.playheadTime);
}

bool ReplaceClipFile(int32_t index, const std::string& path) {
    Document& doc = gDocument;
    if (index < 0 || index >= static_cast<int32_t>(doc.events.size()) || path.empty() || !StructuralEditAllowed())
        return false;
    TimelineEvent& e = doc.events[static_cast<size_t>(index)];
    const std::string fileId = AcquireFileId(gFileIdRegistry, path).fileId;
    {
        // The inner braces end the edit before RebuildClipLayer runs, because that function takes
        // the locks itself and expects its caller to hold none.
        EditScope edit("Replace clip file");
        if (!edit.Held())
            return false;
        SetFixedText(e.pinnedFile, path);
        e.pinnedFileId = fileId;
        e.usePinned = true;
    }
    RebuildClipLayer(index);
    return true;
}

namespace {

// The event whose Clip layer the running trim or fade drag last changed: the
// release finds it there when a render holds the layer list.
int32_t gClipDragEvent = -1;

} // namespace

void FinishClipLayerDrag(Document& document, UIState& ui, int32_t layer) {
    // A render may hold the layers on this frame: their list, and the index
    // of the layer in it, are read only once they are free; until then the
    // drag's event waits (KeepClipReleasePending).
    int32_t event = std::exchange(gClipDragEvent, -1);
    {
        std::unique_lock<std::recursive_mutex> layers(document.layersMutex, std::try_to_lock);
        if (layers.owns_lock())
            event = layer >= 0 && layer < static_cast<int32_t>(document.results.size())
                        ? document.results[static_cast<size_t>(layer)].eventIdx
                        : -1;
    }
    // A -1 ends here too: the layer index was out of range, or the layers were taken and no drag
    // had noted an event.
    if (event < 0 || event >= static_cast<int32_t>(document.events.size()))
        return;
    // The try-lock above is already released, so a render can take the layers in between. The
    // release then returns false and the event is kept for a later frame.
    if (!FinishClipEventRelease(document, ui, event))
        KeepClipReleasePending(event);
}

bool FinishClipEventRelease(Document& document, UIState& ui, int32_t event) {
    {
        EventsEditGuard guard;
        // Tried before anything is changed, so a false return leaves the document as it was and
        // the caller can repeat the call with the same event.
        std::unique_lock<std::recursive_mutex> layers(document.layersMutex, std::try_to_lock);
        if (!layers.owns_lock())
            return false;
        UpdateClipLayer(document, event);
        RepackAllTracks(document);
    }
    IncrementalRebuild(event);
    ValidateRenderCache(gAudioEngine, document);
    SeekPlayhead(gAudioEngine, ui.transport.playheadTime);
    return true;
}

// [SECTION] Trim and fade drags of a Clip's layer

namespace {

// The event of layer i, when both exist.
bool ClipLayerEvent(const Document& doc, int32_t i, int32_t& e) {
    if (i < 0 || i >= static_cast<int32_t>(doc.results.size()))
        return false;
    // Written before it is checked, so on a false return `e` may hold an index that is no event;
    // callers must not use it then.
    e = doc.results[static_cast<size_t>(i)].eventIdx;
    return e >= 0 && e < static_cast<int32_t>(doc.events.size());
}

// Returns 0 when no overview is found or its duration is not positive, which TrimClipLayer takes
// as an unknown length.
float SourceLength(const Result& layer) {
    std::shared_ptr<const WaveformOverview> wave = FindWaveformOverview(layer.filepath);
    return wave && wave->duration > 0.0f ? wave->duration : 0.0f;
}

} // namespace

void TrimClipLayer(Document& doc, int32_t layer, int32_t edge, float t, float D) {
    int32_t e = -1;
    if (!ClipLayerEvent(doc, layer, e)) return;
    Result& L = doc.results[(size_t)layer];
    TimelineEvent& E = doc.events[(size_t)e];
    const float start = L.startTime, end = start + L.duration;
    if (edge == 1) {
        const float longest = D > 0.0f ? D : 300.0f;
        // Not before the source's own start: an offset clamped at 0 with
        // the edge further left would slide the sound off its sync point.
        const float earliest = std::max({0.0f, end - longest, start - std::max(0.0f, E.clipSourceOffset)});
        // The inner min keeps the clamp's bounds in order when `earliest` lies past end - 0.01.
        // Example: start 10, duration 4, offset 1, D 6 give end 14 and earliest max(0, 8, 9) = 9,
        // so t = 7 lands on 9.
        const float s = std::clamp(t, std::min(earliest, end - 0.01f), end - 0.01f);
        const float off = std::max(0.0f, s - start + E.clipSourceOffset);
        float d = end - s;
        if (D > 0.0f) d = std::min(D - off, d);
        // The sync point keeps its place in the source. In that example with syncOffset 2, s = 9
        // gives off 0 and sync 1 + 2 - 0 = 3, so the time stays 9 + 3 = 12. Trimmed past it to s =
        // 13, off is 4, sync clamps to 0 and the time follows the edge to 13.
        const float sync = std::clamp(E.clipSourceOffset + E.syncOffset - off, 0.0f, std::max(0.0f, d));
        E.clipSourceOffset = off;
        E.clipSourceDuration = std::max(d, 0.01f);
        E.syncOffset = sync;
        E.time = s + sync;
        E.duration = d;
        L.startTime = s;
        L.sourceOffset = off;
        L.sourceDuration = d;
        L.duration = d;
    } else {
        const float remaining = D > 0.0f ? D - E.clipSourceOffset : 300.0f;
        // The outer max keeps the upper bound from falling below the clamp's lower one. Start 10,
        // offset 1 and D 6 leave 5 s of source, so the end stops at 15, or earlier at the
        // document's end.
        const float hi = std::max(start + 0.01f, std::min(doc.totalDuration, start + remaining));
        const float en = std::clamp(t, start + 0.01f, hi);
        const float d = en - start;
        const float sync = std::clamp(E.syncOffset, 0.0f, d);
        // The event's time changes only when the shorter clip cuts off its sync point: start 10,
        // sync 2, end dragged to 11 gives sync 1 and time 11.
        if (sync != E.syncOffset) E.time = start + sync;
        E.syncOffset = sync;
        E.clipSourceDuration = std::max(d, 0.01f);
        L.sourceDuration = d;
        L.duration = d;
        E.duration = d;
    }
    // Needs the new duration, so it comes last. A negative event fade means unset, and only the
    // layer gets the default: 0.4 s gives 0.008 in and 0.02 out, 4 s gives the caps 0.01 and 0.05.
    L.fadeIn = E.clipFadeIn >= 0.0f ? E.clipFadeIn : std::min(L.duration * 0.02f, 0.01f);
    L.fadeOut = E.clipFadeOut >= 0.0f ? E.clipFadeOut : std::min(L.duration * 0.05f, 0.05f);
}

void DragClipFade(Document& doc, int32_t layer, int32_t side, float t) {
    int32_t e = -1;
    if (!ClipLayerEvent(doc, layer, e)) return;
    Result& L = doc.results[(size_t)layer];
    TimelineEvent& E = doc.events[(size_t)e];
    // With 45 % for each side, two dragged fades cover at most 90 % and cannot overlap. On a 4 s
    // layer from 10, t = 13 gives a fade-in of 1.8 instead of 3.
    const float most = 0.45f * std::max(0.0f, L.duration);
    if (side == 1) {
        const float v = std::clamp(t - L.startTime, 0.0f, most);
        // Stored in the event as well, since the layer is rebuilt from it on release. A fade
        // dragged to 0 stays 0, as only negative values call for the default.
        E.clipFadeIn = L.fadeIn = v;
    } else {
        const float v = std::clamp(L.startTime + L.duration - t, 0.0f, most);
        E.clipFadeOut = L.fadeOut = v;
    }
}

void DragClipLayer(Document& document, UIState& ui, int32_t layer, bool fade, int32_t side, float t) {
    if (layer < 0 || layer >= static_cast<int32_t>(document.results.size()))
        return;
    EditScope edit(ContinueGesture{}, document, ui.project.projectDirty, {});
    if (!edit.Held())
        return;
    gClipDragEvent = document.results[static_cast<size_t>(layer)].eventIdx;
    // The source length is looked up on every trim frame, so the real limit replaces the 300 s one
    // as soon as an overview is found.
    if (fade)
        DragClipFade(document, layer, side, t);
    else
        TrimClipLayer(document, layer, side, t, SourceLength(document.results[static_cast<size_t>(layer)]));
    edit.LayersChanged(); // the lanes redraw the block from its new fields
}
