// Where a relink meets the project (see SourceRefresh.h).
#include "session/SourceRefresh.h"

#include "library/LibraryLoading.h"
#include "library/LibraryManager.h"
#include "library/MissingSources.h"
#include "library/SourcePaths.h"
#include "model/Document.h"
#include "model/Paths.h"
#include "model/EditGuard.h"
#include "model/UIState.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Layers that were silent placeholders and read again have silent blocks in
// the cache: they are rendered again from their files, on the worker once it
// is free (RebuildCacheAsync waits for it), so neither playback nor an export
// mixes silence for a layer no longer marked as a placeholder.
void RenderRevivedLayers(int32_t revived) {
    if (revived > 0)
        RebuildCacheAsync("Updating audio\xE2\x80\xA6", true);
}

// Every event: a change of any layer's path names them all.
std::vector<int32_t> AllEvents(const Document& document) {
    std::vector<int32_t> events(document.events.size());
    std::iota(events.begin(), events.end(), 0);
    return events;
}

} // namespace

bool RefreshProjectSources(bool reviveLayers) {
    Document& document = gDocument;
    if (!EditsAllowed(gUIState) || !SourceFieldsOutdated(document, reviveLayers))
        return false;
    int32_t revived = 0;
    bool changed = false;
    {
        EditScope edit(WithoutUndoStep{}, AllEvents(document));
        if (!edit.Held())
            return false;
        edit.LayersChanged();
        changed = RefreshSourceFields(document, reviveLayers, &revived) > 0;
    }
    RenderRevivedLayers(revived);
    return changed;
}

void RefreshRestoredSources() {
    Document& document = gDocument;
    if (!SourceFieldsOutdated(document))
        return;
    int32_t revived = 0;
    {
        EventsEditGuard engine;
        if (RefreshSourceFields(document, true, &revived) > 0)
            ++document.layersGeneration;
    }
    RenderRevivedLayers(revived);
}

int32_t RelinkLayersToFolder(int32_t library, std::string folder) {
    LibraryManager& manager = gLibraryManager;
    if (library < 0 || library >= static_cast<int32_t>(manager.libraries.size()))
        return 0;
    Document& document = gDocument;
    std::string old = manager.libraries[static_cast<size_t>(library)].folder;
    while (!old.empty() && old.back() == '/')
        old.pop_back();
    // The library's own files are checked before the edit takes the locks
    // the audio thread tries; nothing moves while a job owns the project.
    if (RefuseEditWhileBusy(gUIState))
        return -1;
    RelinkLibraryFolder(manager, library, folder, false);
    int32_t moved = 0, revived = 0;
    {
        EditScope edit(WithoutUndoStep{}, AllEvents(document));
        if (!edit.Held())
            return -1;
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        const auto move = [&](SharedText& path) {
            if (old.empty() || path.size() <= old.size() || path.str().compare(0, old.size(), old) != 0 ||
                path[old.size()] != '/')
                return;
            std::string candidate = folder + path.str().substr(old.size());
            if (!FileExists(candidate))
                return;
            path = std::move(candidate);
            ++moved;
        };
        for (Result& layer : document.results.Mutable()) {
            move(layer.filepath);
            move(layer.alloyMid.filepath);
            move(layer.alloyHigh.filepath);
            move(layer.alloyEnv.filepath);
            if (RevivesAsLayer(layer)) {
                layer.isSketch = false;
                layer.sourceMissing = false;
                ++revived;
            }
        }
        if (moved > 0 || revived > 0)
            edit.LayersChanged();
    }
    RenderRevivedLayers(revived);
    return moved;
}

void FinishSourceRelink(int32_t count) {
    UIState& ui = gUIState;
    RefreshProjectSources();
    UpdateMissingSources(true);
    if (count < 1) {
        SetStatus(ui, StatusKind::Warning, "No matching files found", 4.0f);
        return;
    }
    // With the worker busy the layers keep their old audio until the next rebuild.
    if (!ui.workers.busy.load())
        RebuildCacheAsync("Updating audio\xE2\x80\xA6", true);
    char text[64];
    std::snprintf(text, sizeof text, "Relinked %d file%s", count, count == 1 ? "" : "s");
    SetStatus(ui, StatusKind::Success, text, 4.0f);
}
