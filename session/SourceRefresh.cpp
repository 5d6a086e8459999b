// Where a relink meets the project (see SourceRefresh.h).
#include "session/SourceRefresh.h"

#include "library/MissingSources.h"
#include "library/SourcePaths.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/UIState.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/Transport.h"

#include <cstdio>
#include <numeric>
#include <vector>

bool RefreshProjectSources() {
    Document& document = gDocument;
    if (!EditsAllowed(gUIState) || !SourceFieldsOutdated(document))
        return false;
    // Any event's paths or layers may change: the change names them all.
    std::vector<int32_t> events(document.events.size());
    std::iota(events.begin(), events.end(), 0);
    EditScope edit(WithoutUndoStep{}, std::move(events));
    if (!edit.Held())
        return false;
    edit.LayersChanged();
    return RefreshSourceFields(document) > 0;
}

void RefreshRestoredSources() {
    Document& document = gDocument;
    if (!SourceFieldsOutdated(document))
        return;
    EventsEditGuard engine;
    if (RefreshSourceFields(document) > 0)
        ++document.layersGeneration;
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
