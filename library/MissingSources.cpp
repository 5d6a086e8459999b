// Missing sources and delivered names (see MissingSources.h).
#include "library/MissingSources.h"

#include "library/FileIdRegistry.h"
#include "library/IXmlChunk.h"
#include "library/LibraryManager.h"
#include "model/FixedText.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// Collects the file ids that layers, alloy parts and pinned files use, keeps those that resolve to
// no path, and publishes them as rows sorted by display name. The gathered table stays in
// MissingSourcesState with stamps of the events and layers it came from, so an unforced refresh
// that finds both unchanged only repeats the resolving and the library count. A second,
// independent part keeps delivered base names with a layer index in a list whose functions take
// its mutex. The overloads without a state or list argument work on the globals.
MissingSourcesState gMissingSources;
DeliveredNameList gDeliveredNames;

// Which events use each file id, and the last path met for it.
struct SourceUsage {
    // A set of event numbers, so an event that uses one file in several layers adds only one to
    // the row's eventCount.
    std::unordered_map<std::string, std::set<int32_t>> events;
    std::unordered_map<std::string, std::string> lastPath;
    std::vector<std::string> order; // ids in the order first met, so the rows do not depend on hashing

    // A later non-empty path replaces the earlier one, while an empty path leaves it alone:
    // "a/x.wav" followed by "" keeps "a/x.wav". GatherUsage adds layers before pinned files, so a
    // pinned path wins over a layer's path for the same id.
    void Add(const std::string& fileId, int32_t event, std::string_view path) {
        auto [it, inserted] = events.try_emplace(fileId);
        if (inserted) order.push_back(fileId);
        it->second.insert(event);
        if (!path.empty()) lastPath[fileId] = std::string(path);
    }
};

namespace {

constexpr double kRefreshIntervalSeconds = 2.0;

SourceUsage GatherUsage(const Document& document) {
    SourceUsage usage;
    for (const Result& layer : document.results) {
        if (!layer.fileId.empty()) usage.Add(layer.fileId, layer.eventIdx, layer.filepath);
        // The alloy parts count as used only in mode 3; in other modes their ids are ignored even
        // when they are filled in.
        if (layer.procMode == 3) {
            for (const AlloySource* part : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
                if (!part->fileId.empty()) usage.Add(part->fileId, layer.eventIdx, part->filepath);
            }
        }
    }
    // The index serves as the event number and goes into the same set as a layer's eventIdx, so a
    // pin and a layer with equal numbers count as one event.
    for (int32_t i = 0; i < static_cast<int32_t>(document.events.size()); ++i) {
        const TimelineEvent& event = document.events[static_cast<size_t>(i)];
        const std::string_view pinned = FixedText(event.pinnedFile);
        if (event.usePinned && !pinned.empty() && !event.pinnedFileId.empty()) {
            usage.Add(event.pinnedFileId, i, pinned);
        }
        // Paths and ids are parallel lists that may differ in length. Only complete pairs are
        // read: 3 paths with 2 ids give n = 2, which keeps both subscripts in range.
        const size_t n = std::min(event.pinnedFiles.size(), event.pinnedFileIds.size());
        for (size_t k = 0; k < n; ++k) {
            if (!event.pinnedFileIds[k].empty()) usage.Add(event.pinnedFileIds[k], i, event.pinnedFiles[k]);
        }
    }
    return usage;
}

std::string DisplayNameOf(const std::string& lastPath) {
    // Both separators are accepted whatever the platform: "C:\fx\rain.wav" is cut after the last
    // backslash and gives "rain.wav". An empty path, or one that ends in a separator, leaves no
    // name and gets the placeholder.
    size_t cut = lastPath.find_last_of("/\\");
    std::string name = cut == std::string::npos ? lastPath : lastPath.substr(cut + 1);
    return name.empty() ? std::string("(unknown file)") : name;
}

} // namespace

void UpdateMissingSources(MissingSourcesState& state, Document& document, UIState& ui, const LibraryManager& manager,
                          FileIdRegistry& registry, bool force) {
    if (!force && ui.shell.uiClock < state.nextRefreshTime) return;
    {
        // The layers are read only while no render job holds them; while one
        // does, the rows stay as they are and the next frame tries again.
        std::unique_lock<std::recursive_mutex> layersLock(document.layersMutex, std::try_to_lock);
        if (!layersLock.owns_lock()) return;
        // Set only once the lock is held, so a failed try does not use up the interval. A refresh
        // at clock 10.0 lets the next unforced one through at 12.0.
        state.nextRefreshTime = ui.shell.uiClock + kRefreshIntervalSeconds;
        // Both stamps are taken under the same lock as the gathering, so they describe exactly the
        // layers the table was built from.
        const EventsStamp events = EventsStampOf(document);
        const LayersStamp layers = LayersStampOf(document);
        // The null test covers the first refresh and guarantees that state.usage can be
        // dereferenced below.
        if (force || !state.usage || state.usageEvents != events || state.usageLayers != layers) {
            state.usage = std::make_shared<const SourceUsage>(GatherUsage(document));
            state.usageEvents = events;
            state.usageLayers = layers;
        }
    }
    // The layers lock is released by now; the rest works on the gathered table. The pointers in
    // missing refer to strings inside it, so state.usage must not be replaced before the rows are
    // built.
    const SourceUsage& usage = *state.usage;
    ui.panels.missingSources.clear();
    // Runs on each refresh that gets this far, also when it turns out that nothing is missing, so
    // it has to stay ahead of the early return below.
    if (state.clearManifestChecks) state.clearManifestChecks();

    // A named empty string lets lastPath below bind by reference on both branches, without a copy
    // or a dangling temporary.
    static const std::string kNoPath;
    std::vector<const std::string*> missing;
    for (const std::string& id : usage.order) {
        auto last = usage.lastPath.find(id);
        const std::string& lastPath = last == usage.lastPath.end() ? kNoPath : last->second;
        // This is more than a query: the registry is passed along and may learn an id from its
        // last path, so the call can change what later lookups find.
        if (ResolveSourcePath(registry, id, lastPath).empty()) missing.push_back(&id);
    }
    if (missing.empty()) return;

    // Seeded with the missing ids at 0, so the pass over the libraries can skip every other sound
    // with one lookup, and an id no library holds still has a count.
    std::unordered_map<std::string, int32_t> libraryCount;
    for (const std::string* id : missing) libraryCount.emplace(*id, 0);
    // Limits the count to one per library: an id on two sounds of one library and one sound of
    // another gives 2, not 3.
    std::unordered_set<std::string> countedHere;
    for (const SfxLibrary& library : manager.libraries) {
        countedHere.clear();
        for (const AnalysedSound& sound : library.files) {
            if (sound.fileId.empty()) continue;
            auto counted = libraryCount.find(sound.fileId);
            if (counted != libraryCount.end() && countedHere.insert(sound.fileId).second) ++counted->second;
        }
    }

    ui.panels.missingSources.reserve(missing.size());
    for (const std::string* id : missing) {
        auto last = usage.lastPath.find(*id);
        MissingSource row;
        row.fileId = *id;
        row.lastPath = last == usage.lastPath.end() ? std::string() : last->second;
        row.displayName = DisplayNameOf(row.lastPath);
        // at() cannot throw here, because Add puts an id into order only when it creates its
        // events entry.
        row.eventCount = static_cast<int32_t>(usage.events.at(*id).size());
        row.libraryCount = libraryCount[*id];
        ui.panels.missingSources.push_back(std::move(row));
    }
    // Stable, so rows with equal names, such as two "rain.wav" from different folders, keep the
    // order in which their ids were first met.
    std::stable_sort(ui.panels.missingSources.begin(), ui.panels.missingSources.end(),
                     [](const MissingSource& a, const MissingSource& b) { return a.displayName < b.displayName; });
}

void UpdateMissingSources(bool force) {
    UpdateMissingSources(gMissingSources, gDocument, gUIState, gLibraryManager, gFileIdRegistry, force);
}

// The first layer noted for a base stays: the same base noted for layer 4 and then for layer 9
// remains at 4. The search and the append share one lock, so two threads cannot both add the same
// base.
void NoteDeliveredName(DeliveredNameList& list, const std::string& name, uint32_t layerIndex) {
    std::string key = DeliveredBaseName(name);
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const auto& entry : list.entries) {
        if (entry.first == key) return;
    }
    list.entries.emplace_back(std::move(key), layerIndex);
}

void NoteDeliveredName(const std::string& name, uint32_t layerIndex) {
    NoteDeliveredName(gDeliveredNames, name, layerIndex);
}

void ClearDeliveredNames(DeliveredNameList& list) { TruncateDeliveredNames(list, 0); }

// Only ever shortens: with 5 entries a count of 3 keeps the first three, and a count of 8 changes
// nothing. A caller can take DeliveredNameCount beforehand and return to it later; names already
// listed at that point survive, even if they were noted again since.
void TruncateDeliveredNames(DeliveredNameList& list, size_t count) {
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.entries.size() > count) list.entries.resize(count);
}

size_t DeliveredNameCount(DeliveredNameList& list) {
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.entries.size();
}

void NormalizeSourceRecord(const std::string& essenceName, uint32_t layerIndex) {
    NoteDeliveredName(gDeliveredNames, essenceName, layerIndex);
}

std::vector<std::pair<std::string, uint32_t>> DeliveredNames(DeliveredNameList& list) {
    // The returned copy is made before the lock is released, so the caller can walk it while other
    // threads append.
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.entries;
}
