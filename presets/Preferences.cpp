// Reading and writing the preferences file, and the steps around them.
// The keys themselves are PrefKeys.cpp.
#include "presets/Preferences.h"

#include "library/LibraryManager.h"
#include "model/AtomicWrite.h"
#include "model/StoreNotice.h"
#include "presets/BusTemplates.h"
#include "presets/DeliveryTemplateMigration.h"
#include "presets/PrefsPath.h"
#include "presets/PresetFileRead.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>
#include <zlib.h>


namespace {

// Set once LoadPrefs has looked at the file (read it, or found none): only
// then may a save replace it. UI thread.
bool gPrefsRead = false;

// Why the last save failed, as the user was told; empty after a save that
// worked. The same failure is told once, not at every save. UI thread.
std::string gToldSaveProblem;

// A preferences file holds a few hundred short lines; anything this large is
// not one of ours.
constexpr uint64_t kMaxPrefsFileBytes = 16ull * 1024 * 1024;

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kCheckKey = "prefsCheck=";

uint32_t Crc32(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt per call.
    while (!bytes.empty()) {
        const size_t step = std::min<size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(step));
        bytes.remove_prefix(step);
    }
    return static_cast<uint32_t>(crc);
}

std::string CheckLine(std::string_view rest) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(Crc32(rest)));
    return std::string(kCheckKey) + hex + " " + std::to_string(rest.size()) + "\n";
}

} // namespace

std::string PrefsFileText(const std::string& lines) { return CheckLine(lines) + lines; }

bool PrefsTextIsWhole(const std::string& text) {
    if (text.empty()) return true;
    if (text.back() != '\n') return false;
    if (text.compare(0, kCheckKey.size(), kCheckKey) != 0) return true;
    const size_t end = text.find('\n');
    const std::string_view rest = std::string_view(text).substr(end + 1);
    return text.compare(0, end + 1, CheckLine(rest)) == 0;
}

void SavePrefs() {
    if (!gPrefsRead) return;
    const std::string path = GetPrefsPath();
    if (path.empty()) return;
    const std::string text = PrefsFileText(FormatPrefsText(gUIState, gDocument, gLibraryManager.libraries));
    // The previous file stays when the write fails; a linked file is
    // replaced where it lives, and the link stays. A folder that cannot be
    // made gives its own reason (a read-only home), not the missing file's.
    std::string why;
    std::error_code ec;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        std::filesystem::create_directories(path.substr(0, slash), ec);
    if (ec)
        why = ec.message();
    else if (AtomicWriteFile(LinkedFilePath(path), text, why)) {
        gToldSaveProblem.clear();
        return;
    }
    const std::string problem = "Could not save the preferences to " + path + ": " + why;
    if (problem == gToldSaveProblem)
        return;
    gToldSaveProblem = problem;
    TellStoreProblem("SavePrefs", problem);
}

const std::string& PrefsSaveProblem() { return gToldSaveProblem; }

void LoadPrefs() {
    gPrefsRead = false;
    LoadBusTemplates();
    MigrateDeliveryTemplates();

    const std::string path = GetPrefsPath();
    if (path.empty()) return;  // nowhere to read or write: saves stay off
    std::string text;
    const PresetFileRead read = ReadPresetFile(path, text, kMaxPrefsFileBytes, 0);
    if (read != PresetFileRead::Ok) {
        // First run: nothing to lose. A file that is there but cannot be read
        // (or is absurdly large) is kept as it is: no save replaces it.
        bool ok = false;
        gPrefsRead = !PathPresent(path, ok) && ok;
        if (!gPrefsRead)
            TellStoreProblem("LoadPrefs", "Could not read " + path + "; preferences will not be saved this run");
        return;
    }
    gPrefsRead = true;
    if (!PrefsTextIsWhole(text)) {
        // What can be read is still used; saves may replace the file only
        // once its every byte is safe in the copy.
        std::string copy;
        gPrefsRead = KeepDamagedCopy(path, text, copy);
        const std::string what = "The preferences file " + path + " was damaged";
        if (gPrefsRead)
            TellStoreProblem("LoadPrefs", what + "; what could be read is used, and the file was kept as " + copy);
        else
            TellStoreProblem("LoadPrefs", what + " and could not be copied; preferences will not be saved this run");
    }

    UIState& ui = gUIState;
    PrefsReadNotes notes;
    ApplyPrefsText(text, ui, gDocument, notes);
    ApplySpatialFixup(ui, notes);


    const size_t before = ui.project.recentProjects.size();
    std::erase_if(ui.project.recentProjects, [](const std::string& project) { return !PathExists(project); });
    const bool recentsDropped = ui.project.recentProjects.size() != before;
    if (!ui.project.recentProjects.empty()) ui.project.recentMenuDirty = true;

    // These start every run switched off; the file keeps the user's last choice.
    ui.prefs.destructiveEQ = false;
    ui.prefs.showSpectralHeatmap = false;
    ui.timeline.spectralHeatmapDisplay = false;
    ui.prefs.mixerDeconfliction = false;

    ApplyLibraryPrefs(notes, gLibraryManager.libraries, gPendingLibraryFolders);
    // Written once everything above is applied, so the rewritten file keeps
    // the libraries' flags as the file gave them.
    if (recentsDropped) SavePrefs();
}
