// Missing sources: which files of the open project no longer resolve to a
// file on disk (the rows of the library tab's "MISSING SOURCES" list, in
// UIState::missingSources), and the list of delivered base names that the
// export keeps. The relink operations themselves belong to the file identity
// registry (FileIdRegistry.h).
#pragma once

#include "model/Document.h"
#include "model/EventsStamp.h"
#include "model/UIState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FileIdRegistry;
struct LibraryManager;
struct SourceUsage;

// When the missing-sources list was last rebuilt, and what else a rebuild
// empties. UI thread.
struct MissingSourcesState {
    double nextRefreshTime = 0.0; // user-interface clock, seconds
    // Empties the print ledger's cache of manifest checks of Clip events so
    // that it is taken again. Points up: the ledger sits above this folder,
    // so the session installs it at start-up; empty means there is no such
    // cache.
    std::function<void()> clearManifestChecks;
    // The sources the project used at the last refresh, and what they were
    // gathered from: a refresh with the events and the layers as they were
    // checks the same sources on disk again without gathering them again.
    std::shared_ptr<const SourceUsage> usage;
    EventsStamp usageEvents;
    LayersStamp usageLayers;
};

extern MissingSourcesState gMissingSources;

// Rebuilds ui.panels.missingSources from every source the project uses (layers,
// their alloy partners, pinned files), at most every 2 seconds of
// ui.shell.uiClock unless forced; the sources are gathered again only when
// forced or when the events or the layers changed since. Resolving an unknown id with its last path
// registers it. Sorted by display name. UI thread; reads the layers only
// under a try-lock of the document's layersMutex (while a render job holds
// it the rows stay and a later call tries again), the libraries without
// their locks.
void UpdateMissingSources(MissingSourcesState& state, Document& document, UIState& ui, const LibraryManager& manager,
                          FileIdRegistry& registry, bool force);
void UpdateMissingSources(bool force);

// The base names of delivered files (up to and including their take stamp
// or print reference), each with the index of the first layer it was noted
// for. Appended by the export, read by its job; an AAF export empties it
// first, so that the job credits what that export delivered.
struct DeliveredNameList {
    std::mutex mutex;
    std::vector<std::pair<std::string, uint32_t>> entries; // under mutex
};

extern DeliveredNameList gDeliveredNames;

// Appends (DeliveredBaseName(name), layerIndex) unless the base is empty or
// already listed. Any thread.
void NoteDeliveredName(DeliveredNameList& list, const std::string& name, uint32_t layerIndex);
void NoteDeliveredName(const std::string& name, uint32_t layerIndex);

// Empties the list, or cuts it back to its first `count` entries (what a
// failed block had added).
void ClearDeliveredNames(DeliveredNameList& list);
void TruncateDeliveredNames(DeliveredNameList& list, size_t count);
size_t DeliveredNameCount(DeliveredNameList& list);

// The export's entry point: notes an essence file's name for the layer it
// delivers (NoteDeliveredName on gDeliveredNames).
void NormalizeSourceRecord(const std::string& essenceName, uint32_t layerIndex);

// A copy of the entries, taken under the list's lock.
std::vector<std::pair<std::string, uint32_t>> DeliveredNames(DeliveredNameList& list);
