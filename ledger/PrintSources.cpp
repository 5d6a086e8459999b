// Source rows of a print (see PrintSources.h).
#include "ledger/PrintSources.h"

#include "library/FileIdRegistry.h"
#include "library/LibrarySearch.h"
#include "model/FixedText.h"
#include "model/HexId.h"

#include <algorithm>

// Turns layers and events into source rows and works out which of them a delivered file is of. The
// collectors walk layers first and events after, and pass each file reference to AddLayerSource,
// which drops repeats and fills in what the registry knows. The set of seen keys belongs to one
// collection, so it must start empty together with its rows. EventsOfPrint and FileContentsOfPrint
// produce lists of indices; the collectors that take such lists skip indices out of range.
void AddLayerSource(std::vector<PrintSourceRow>& rows, std::set<std::string>& seen, const std::string& fileId,
                    const std::string& path, const std::string& role, const std::vector<std::string>& libraryRoots) {
    if (fileId.empty() && path.empty()) return;
    // The separator keeps id and role from running together. Because the role is part of the key,
    // one file can have a row as "primary" and another as "pin".
    std::string key = fileId;
    key += '\x1f';
    key += role;
    if (!seen.insert(std::move(key)).second) return;
    PrintSourceRow row;
    row.fileId = fileId;
    row.role = role;
    row.path = path;
    FileIdRecord known;
    // What the registry knows wins over the caller's path, but an empty path there leaves the
    // caller's in place, and a hash of 0 leaves row.hash unset.
    if (!fileId.empty() && LookupFileIdentity(gFileIdRegistry, fileId, known)) {
        if (known.hash != 0) row.hash = HexId64(known.hash);
        row.size = known.size;
        if (!known.path.empty()) row.path = known.path;
    }
    // Taken after the registry may have replaced the path, so the library belongs to the path the
    // row ends up with.
    row.library = LedgerLibraryName(row.path, libraryRoots);
    rows.push_back(std::move(row));
}

namespace {

void AddLayerRows(std::vector<PrintSourceRow>& rows, std::set<std::string>& seen, const Result& layer,
                  const std::vector<std::string>& libraryRoots) {
    AddLayerSource(rows, seen, layer.fileId, layer.filepath, "primary", libraryRoots);
    // Only layers with procMode 3 give partner rows; in other modes the alloy fields are ignored
    // even when filled.
    if (layer.procMode != 3) return;
    AddLayerSource(rows, seen, layer.alloyMid.fileId, layer.alloyMid.filepath, "alloyMid", libraryRoots);
    AddLayerSource(rows, seen, layer.alloyHigh.fileId, layer.alloyHigh.filepath, "alloyHigh", libraryRoots);
    AddLayerSource(rows, seen, layer.alloyEnv.fileId, layer.alloyEnv.filepath, "alloyEnv", libraryRoots);
}

void AddEventRows(std::vector<PrintSourceRow>& rows, std::set<std::string>& seen, const TimelineEvent& event,
                  const std::vector<std::string>& libraryRoots) {
    const std::string pinned(FixedText(event.pinnedFile));
    // usePinned governs this single file only; the list below is added whatever its value. Both
    // use the role "pin", so a file with the same id in both places gives one row.
    if (event.usePinned && !pinned.empty()) AddLayerSource(rows, seen, event.pinnedFileId, pinned, "pin", libraryRoots);
    for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
        // The id list may be shorter than the file list; a file without its id is passed on by
        // path alone.
        const std::string id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
        AddLayerSource(rows, seen, id, event.pinnedFiles[i], "pin", libraryRoots);
    }
}

} // namespace

std::vector<int32_t> EventsOfPrint(const std::string& operation, float startTC, float durationSec,
                                   const std::vector<TimelineEvent>& events, bool& wholeSession) {
    // The prefix must stand at position 0: "export_clip" gives false, while "export_aaf" and a
    // name without the prefix give true.
    wholeSession = !(operation.rfind("export_", 0) == 0 && operation != "export_aaf");
    std::vector<int32_t> kept;
    if (wholeSession) return kept;
    for (int32_t i = 0; i < static_cast<int32_t>(events.size()); ++i) {
        const float time = events[static_cast<size_t>(i)].time;
        // Both ends count: with startTC 10 and durationSec 2, events from about 9.999 to 12.001
        // are kept. Only the start time is tested, so an event that begins earlier is left out
        // even if it would last into the range.
        if (time >= startTC - 1e-3f && time <= startTC + durationSec + 1e-3f) kept.push_back(i);
    }
    return kept;
}

PrintFileContents FileContentsOfPrint(const std::vector<int32_t>& fileLayers, const std::vector<Result>& layers,
                                      size_t eventCount) {
    PrintFileContents contents;
    for (int32_t index : fileLayers)
        if (index >= 0 && static_cast<size_t>(index) < layers.size()) contents.layers.push_back(index);
    // unique removes only neighbouring repeats, so the sort has to come first. With five layers,
    // the list 4, 1, 4, -1 becomes 1, 4.
    std::sort(contents.layers.begin(), contents.layers.end());
    contents.layers.erase(std::unique(contents.layers.begin(), contents.layers.end()), contents.layers.end());
    for (int32_t index : contents.layers) {
        // A layer whose event index is out of range stays in contents.layers and merely adds no
        // event.
        const int32_t event = layers[static_cast<size_t>(index)].eventIdx;
        if (event >= 0 && static_cast<size_t>(event) < eventCount) contents.events.push_back(event);
    }
    std::sort(contents.events.begin(), contents.events.end());
    contents.events.erase(std::unique(contents.events.begin(), contents.events.end()), contents.events.end());
    return contents;
}

std::vector<PrintSourceRow> CollectFileLayerSources(const std::vector<Result>& layers,
                                                    const std::vector<int32_t>& layerIndices,
                                                    const std::vector<std::string>& libraryRoots) {
    std::vector<PrintSourceRow> rows;
    std::set<std::string> seen;
    // Rows follow the order of layerIndices. No events are passed in, so no "pin" rows arise here.
    for (int32_t index : layerIndices)
        if (index >= 0 && static_cast<size_t>(index) < layers.size())
            AddLayerRows(rows, seen, layers[static_cast<size_t>(index)], libraryRoots);
    return rows;
}

std::vector<PrintSourceRow> CollectPrintSources(const std::vector<Result>& layers,
                                                const std::vector<TimelineEvent>& events,
                                                const std::vector<int32_t>& eventIndices,
                                                const std::vector<std::string>& libraryRoots) {
    std::vector<PrintSourceRow> rows;
    std::set<std::string> seen;
    // One flag per event lets the layers be walked once, in their own order, instead of searching
    // eventIndices for each layer.
    std::vector<bool> listed(events.size(), false);
    for (int32_t index : eventIndices)
        if (index >= 0 && static_cast<size_t>(index) < events.size()) listed[static_cast<size_t>(index)] = true;
    for (const Result& layer : layers)
        if (layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < listed.size() &&
            listed[static_cast<size_t>(layer.eventIdx)])
            AddLayerRows(rows, seen, layer, libraryRoots);
    // Pins come after the rows of all layers, in the order of eventIndices; an index listed twice
    // adds nothing new, as its keys are already in seen.
    for (int32_t index : eventIndices)
        if (index >= 0 && static_cast<size_t>(index) < events.size())
            AddEventRows(rows, seen, events[static_cast<size_t>(index)], libraryRoots);
    return rows;
}

std::vector<PrintSourceRow> CollectLayerSources(const std::vector<Result>& layers,
                                                const std::vector<TimelineEvent>& events,
                                                const std::vector<std::string>& libraryRoots) {
    std::vector<PrintSourceRow> rows;
    std::set<std::string> seen;
    // No event index is checked here, so layers that belong to no event give rows too.
    for (const Result& layer : layers) AddLayerRows(rows, seen, layer, libraryRoots);
    for (const TimelineEvent& event : events) AddEventRows(rows, seen, event, libraryRoots);
    return rows;
}
