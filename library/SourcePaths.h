// Source paths of the open project brought up to date from the file
// identity registry, so that a save or an export names every sound file
// where it lies now. Layers, pinned files and banned files all keep an id
// beside each path; the id wins.
#pragma once

#include "model/Document.h"

// Rewrites every stored source path whose file id resolves to a different
// existing path: each layer's source and alloy partners, each event's pinned
// file and pinned list, and the banned list (pairs by index; entries without
// a partner are left alone). UI thread; holds the document's layersMutex
// while it rewrites layers, since render workers read them.
void RefreshSourceFields(Document& document);
