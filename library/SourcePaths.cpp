// Source paths of the open project (see SourcePaths.h).
#include "library/SourcePaths.h"

#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "model/Paths.h"

#include <mutex>
#include <utility>

namespace {

// The path an id resolves to when it differs from `path`, else empty.
template <typename Text>
std::string MovedPath(const Text& path, const std::string& fileId) {
    // Without an id there is nothing to look up, so the stored path stands.
    if (fileId.empty()) return {};
    std::string current = gFileIdRegistry.Resolve(fileId);
    // An id that resolves to nothing counts as unmoved, so a lost file never blanks the path
    // stored for it.
    if (current.empty() || current == std::string_view(path)) return {};
    return current;
}

// Stopping at the shorter list keeps both reads in range: with 5 paths and 3 ids the count is 3,
// and the last two paths are left alone.
template <typename Paths, typename Ids>
size_t PairedCount(const Paths& paths, const Ids& ids) {
    return paths.size() < ids.size() ? paths.size() : ids.size();
}

} // namespace

// Such a layer names a file, unlike the placeholders a Build makes without a
// library.
bool RevivesAsLayer(const Result& layer) {
    // The cheap tests come first, so the disk is asked only about placeholders that name a path.
    return layer.isSketch && !layer.filepath.empty() && FileExists(std::string(layer.filepath));
}

// A dry run of RefreshSourceFields that stops at the first difference. Both must visit the same
// fields, or the answer here stops matching what a refresh does.
bool SourceFieldsOutdated(Document& document, bool reviveLayers) {
    {
        std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
        for (const Result& layer : std::as_const(document.results)) {
            if (!MovedPath(layer.filepath, layer.fileId).empty() ||
                !MovedPath(layer.alloyMid.filepath, layer.alloyMid.fileId).empty() ||
                !MovedPath(layer.alloyHigh.filepath, layer.alloyHigh.fileId).empty() ||
                !MovedPath(layer.alloyEnv.filepath, layer.alloyEnv.fileId).empty())
                return true;
            // Testing the stored path is enough here, since a layer whose path moved has already
            // returned true.
            if (reviveLayers && RevivesAsLayer(layer)) return true;
        }
    }
    for (const TimelineEvent& event : std::as_const(document.events)) {
        // An empty pinned file is skipped even when its id resolves, so an event without one does
        // not count as outdated.
        if (!FixedText(event.pinnedFile).empty() && !MovedPath(FixedText(event.pinnedFile), event.pinnedFileId).empty())
            return true;
        for (size_t i = 0; i < PairedCount(event.pinnedFiles, event.pinnedFileIds); ++i)
            if (!MovedPath(event.pinnedFiles[i], event.pinnedFileIds[i]).empty()) return true;
    }
    for (size_t i = 0; i < PairedCount(document.bannedFiles, document.bannedFileIds); ++i)
        if (!MovedPath(document.bannedFiles[i], document.bannedFileIds[i]).empty()) return true;
    return false;
}

// Each rewritten path adds one to the result and each revived layer one more: a placeholder whose
// source moved and now exists adds 2 here but 1 to revived.
int32_t RefreshSourceFields(Document& document, bool reviveLayers, int32_t* revived) {
    int32_t changed = 0;
    if (revived != nullptr)
        *revived = 0;
    const auto refresh = [&changed](auto& path, const std::string& fileId) {
        std::string moved = MovedPath(path, fileId);
        if (moved.empty()) return;
        path = std::move(moved);
        ++changed;
    };
    {
        std::lock_guard<std::recursive_mutex> lock(document.layersMutex);
        for (Result& layer : document.results.Mutable()) {
            refresh(layer.filepath, layer.fileId);
            refresh(layer.alloyMid.filepath, layer.alloyMid.fileId);
            refresh(layer.alloyHigh.filepath, layer.alloyHigh.fileId);
            refresh(layer.alloyEnv.filepath, layer.alloyEnv.fileId);
            // This must follow the refresh above: a placeholder whose file moved is then looked
            // for at its new path, not at the old one.
            if (reviveLayers && RevivesAsLayer(layer)) {
                layer.isSketch = false;
                layer.sourceMissing = false;
                ++changed;
                if (revived != nullptr)
                    ++*revived;
            }
        }
    }
    for (TimelineEvent& event : document.events.Mutable()) {
        // Written through SetFixedText, so the refresh helper is not used here; pinned is not read
        // again once the field is rewritten.
        const std::string_view pinned = FixedText(event.pinnedFile);
        if (!pinned.empty()) {
            const std::string moved = MovedPath(pinned, event.pinnedFileId);
            if (!moved.empty()) {
                SetFixedText(event.pinnedFile, moved);
                ++changed;
            }
        }
        for (size_t i = 0; i < PairedCount(event.pinnedFiles, event.pinnedFileIds); ++i)
            refresh(event.pinnedFiles[i], event.pinnedFileIds[i]);
    }
    // Only paths are rewritten; the length and order of both lists stay, so the pairing by index
    // still holds.
    for (size_t i = 0; i < PairedCount(document.bannedFiles, document.bannedFileIds); ++i)
        refresh(document.bannedFiles[i], document.bannedFileIds[i]);
    return changed;
}
