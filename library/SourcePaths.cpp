// Source paths of the open project (see SourcePaths.h).
#include "library/SourcePaths.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"

#include <mutex>

namespace {

template <typename Text>
void RefreshPath(Text& path, const std::string& fileId) {
    if (fileId.empty()) return;
    std::string current = gFileIdRegistry.Resolve(fileId);
    if (!current.empty() && current != path) path = std::move(current);
}

void RefreshLists(std::vector<std::string>& paths, const std::vector<std::string>& ids) {
    const size_t n = paths.size() < ids.size() ? paths.size() : ids.size();
    for (size_t i = 0; i < n; ++i) RefreshPath(paths[i], ids[i]);
}

} // namespace

void RefreshSourceFields(Document& document) {
    {
        std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
        for (Result& layer : document.results) {
            RefreshPath(layer.filepath, layer.fileId);
            RefreshPath(layer.alloyMid.filepath, layer.alloyMid.fileId);
            RefreshPath(layer.alloyHigh.filepath, layer.alloyHigh.fileId);
            RefreshPath(layer.alloyEnv.filepath, layer.alloyEnv.fileId);
        }
    }
    for (TimelineEvent& event : document.events) {
        const std::string_view pinned = FixedText(event.pinnedFile);
        if (!event.pinnedFileId.empty() && !pinned.empty()) {
            const std::string current = gFileIdRegistry.Resolve(event.pinnedFileId);
            if (!current.empty() && current != pinned) SetFixedText(event.pinnedFile, current);
        }
        RefreshLists(event.pinnedFiles, event.pinnedFileIds);
    }
    RefreshLists(document.bannedFiles, document.bannedFileIds);
}
