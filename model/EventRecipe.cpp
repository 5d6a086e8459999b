// Recipes and sound references of events: the registry-free operations.
#include "model/EventRecipe.h"

#include "model/FixedText.h"

#include <filesystem>
#include <system_error>

bool IsNameInEventList(const TimelineEvent& event, const std::string& path) {
    for (const std::string& pinned : event.pinnedFiles)
        if (pinned == path) return true;
    return false;
}

bool IsBannedFile(const Document& document, const std::string& path) {
    for (const std::string& banned : document.bannedFiles)
        if (banned == path) return true;
    return false;
}

void ApplySoundRef(Result& layer, const SoundHistoryEntry& entry) {
    layer.name = entry.name;
    layer.filepath = entry.filepath;
    layer.fileId = entry.fileId;
    layer.sourceOffset = entry.sourceOffset;
    layer.sourceDuration = entry.sourceDuration;
    layer.fadeIn = entry.fadeIn;
    layer.fadeOut = entry.fadeOut;
    layer.audioSyncOffset = entry.audioSyncOffset;
    layer.muted = false;
}

FileIdSet CollectSourceFileIds(const std::vector<Result>& layers, const std::vector<TimelineEvent>& events,
                               const std::vector<std::string>& bannedFileIds) {
    FileIdSet ids;
    auto add = [&ids](const std::string& id) {
        if (!id.empty()) ids.insert(id);
    };
    for (const Result& layer : layers) {
        add(layer.fileId);
        add(layer.alloyMid.fileId);
        add(layer.alloyHigh.fileId);
        add(layer.alloyEnv.fileId);
    }
    // Bounce sources are events too, and their pinned files are collected
    // into the project's Audio folder like any other: their ids need a
    // reference as well, or a reader elsewhere could never find them again.
    // Walked with a stack, so nesting depth costs no call depth.
    std::vector<const TimelineEvent*> pending;
    for (const TimelineEvent& event : events) pending.push_back(&event);
    while (!pending.empty()) {
        const TimelineEvent& event = *pending.back();
        pending.pop_back();
        add(event.pinnedFileId);
        for (const std::string& id : event.pinnedFileIds) add(id);
        for (const TimelineEvent& source : event.bounceSource) pending.push_back(&source);
    }
    for (const std::string& id : bannedFileIds) add(id);
    return ids;
}

std::string ResolveProjectPath(const std::string& path, const std::string& baseFolder) {
    namespace fs = std::filesystem;
    if (path.empty()) return std::string();
    fs::path stored(path);
    if (stored.is_absolute()) return path;

    fs::path joined = fs::path(baseFolder) / stored;
    std::error_code ec;
    // symlink_status: a link counts as existing even when its target is gone.
    fs::file_status status = fs::symlink_status(joined, ec);
    if (ec || !fs::exists(status)) return joined.string();
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return joined.string();  // e.g. a dangling link: keep the joined text
    return canonical.string();
}

std::string ShapeName(const Document& document, const TimelineEvent& event) {
    if (event.userShapeIdx >= 0 && static_cast<size_t>(event.userShapeIdx) < document.userShapes.size())
        return std::string(FixedText(document.userShapes[static_cast<size_t>(event.userShapeIdx)].name));
    int32_t shape = static_cast<int32_t>(event.shape);
    return kShapeTypeNames[IsValidShapeType(shape) ? shape : 0];
}
