// Source paths of the open project brought up to date from the file
// identity registry, so that a save or an export names every sound file
// where it lies now. Layers, pinned files and banned files all keep an id
// beside each path; the id wins.
#pragma once

#include "model/Document.h"

#include <cstdint>

// Whether RefreshSourceFields would change anything: a stored path whose id
// resolves elsewhere, or (with reviveLayers) a placeholder layer whose source
// reads again. Takes the registry's lock once per id, the layers' lock while
// it reads them.
bool SourceFieldsOutdated(Document& document, bool reviveLayers = true);

// Rewrites every stored source path whose file id resolves to a different
// existing path: each layer's source and alloy partners, each event's pinned
// file and pinned list, and the banned list (pairs by index; entries without
// a partner are left alone). A layer made a silent placeholder because its
// source could not be read (at open, say) is a layer again once its source
// exists: its placeholder and missing marks are cleared (unless
// reviveLayers is false), so the next render reads it; its block in the
// cache is still silent until that render, which the caller asks for when
// `revived` (the count of such layers) is above 0. Returns how many paths
// and marks changed. The caller holds the edit door (session/SourceRefresh.h);
// holds the document's layersMutex while it rewrites layers, since render
// workers read them.
int32_t RefreshSourceFields(Document& document, bool reviveLayers = true, int32_t* revived = nullptr);

// A layer the render made silent because its source could not be read, whose
// source exists again.
bool RevivesAsLayer(const Result& layer);
