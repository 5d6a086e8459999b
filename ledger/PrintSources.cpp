// Source rows of a print (see PrintSources.h).
#include "ledger/PrintSources.h"

#include "library/FileIdRegistry.h"
#include "library/LibrarySearch.h"
#include "model/FixedText.h"
#include "model/HexId.h"

void AddLayerSource(std::vector<PrintSourceRow>& rows, std::set<std::string>& seen, const std::string& fileId,
                    const std::string& path, const std::string& role, const std::vector<std::string>& libraryRoots) {
    if (fileId.empty() && path.empty()) return;
    std::string key = fileId;
    key += '\x1f';
    key += role;
    if (!seen.insert(std::move(key)).second) return;
    PrintSourceRow row;
    row.fileId = fileId;
    row.role = role;
    row.path = path;
    FileIdRecord known;
    if (!fileId.empty() && LookupFileIdentity(gFileIdRegistry, fileId, known)) {
        if (known.hash != 0) row.hash = HexId64(known.hash);
        row.size = known.size;
        if (!known.path.empty()) row.path = known.path;
    }
    row.library = LedgerLibraryName(row.path, libraryRoots);
    rows.push_back(std::move(row));
}

std::vector<PrintSourceRow> CollectLayerSources(const std::vector<Result>& layers,
                                                const std::vector<TimelineEvent>& events,
                                                const std::vector<std::string>& libraryRoots) {
    std::vector<PrintSourceRow> rows;
    std::set<std::string> seen;
    for (const Result& layer : layers) {
        AddLayerSource(rows, seen, layer.fileId, layer.filepath, "primary", libraryRoots);
        if (layer.procMode != 3) continue;
        AddLayerSource(rows, seen, layer.alloyMid.fileId, layer.alloyMid.filepath, "alloyMid", libraryRoots);
        AddLayerSource(rows, seen, layer.alloyHigh.fileId, layer.alloyHigh.filepath, "alloyHigh", libraryRoots);
        AddLayerSource(rows, seen, layer.alloyEnv.fileId, layer.alloyEnv.filepath, "alloyEnv", libraryRoots);
    }
    for (const TimelineEvent& event : events) {
        const std::string pinned(FixedText(event.pinnedFile));
        if (event.usePinned && !pinned.empty()) AddLayerSource(rows, seen, event.pinnedFileId, pinned, "pin", libraryRoots);
        for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
            const std::string id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : std::string();
            AddLayerSource(rows, seen, id, event.pinnedFiles[i], "pin", libraryRoots);
        }
    }
    return rows;
}
