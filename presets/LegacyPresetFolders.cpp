// The legacy preset-folder migration.
#include "presets/LegacyPresetFolders.h"

#include "model/Paths.h"
#include "presets/PresetFileRead.h"
#include "presets/TreeCopy.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <stdio.h>

namespace fs = std::filesystem;

namespace {

bool FolderIsEmpty(const std::string& folder) {
    std::error_code ec;
    return fs::is_empty(folder, ec) && !ec;
}

} // namespace

bool MoveWithoutReplacing(const std::string& from, const std::string& to, std::error_code& error) {
    error.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int why = errno;
    if (why != EXDEV) {
        error.assign(why, std::generic_category());
        return false;
    }
    // Across file systems: copy beside, then remove the original.
    // A special file fails the copy, so the original is never removed with
    // something in it that was not copied.
    if (!CopyTreeNoFollow(from, to, error, false)) {
        std::error_code ignored;
        bool ok = false;
        // Only what this call created is removed (the target did not exist).
        if (PathPresent(to, ok)) fs::remove_all(to, ignored);
        return false;
    }
    fs::remove_all(from, error);
    return true;
}

void WalkLegacyPresetFolder(std::error_code& error, const std::string& legacyFolder, const std::string& destination) {
    if (legacyFolder.empty()) return;
    const fs::file_status status = fs::status(legacyFolder, error);
    if (error || !fs::exists(status)) return;
    fs::create_directories(destination, error);
    for (fs::directory_iterator it(legacyFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string target = destination + "/" + it->path().filename().string();
        bool stateKnown = false;
        // An existing target is left alone, and so is the entry; a target
        // whose state cannot be read is never risked.
        if (PathPresent(target, stateKnown) || !stateKnown) continue;
        std::error_code moveError;
        MoveWithoutReplacing(it->path().string(), target, moveError);
    }
    if (FolderIsEmpty(legacyFolder)) fs::remove(legacyFolder, error);
}

void MigrateLegacyPresetFolders() {
    const char* home = std::getenv("HOME");
    const std::string documents = GetUserDocumentsDir();
    if (!home || documents.empty()) return;
    const std::string base = home;
    std::error_code error;
    WalkLegacyPresetFolder(error, base + "/Library/Preferences/QuillfenPresets", documents + "/Recipes");
    WalkLegacyPresetFolder(error, base + "/Library/Preferences/QuillfenGroupPresets", documents + "/Chains");

    const std::string previews = base + "/Library/Application Support/Quillfen/RecipePreviews";
    bool known = false;
    if (!PathPresent(previews, known)) return;
    const std::string recipes = documents + "/Recipes";
    fs::create_directories(recipes, error);
    for (fs::directory_iterator it(previews, error), end; !error && it != end; it.increment(error)) {
        const fs::path& entry = it->path();
        if (entry.extension() != ".wav") continue;
        const std::string target = recipes + "/" + entry.stem().string() + "_preview.wav";
        bool stateKnown = false;
        if (PathPresent(target, stateKnown) || !stateKnown) continue;
        std::error_code moveError;
        MoveWithoutReplacing(entry.string(), target, moveError);
    }
    if (FolderIsEmpty(previews)) fs::remove(previews, error);
}
