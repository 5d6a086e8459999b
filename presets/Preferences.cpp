// Reading and writing the preferences file, and the steps around them.
// The keys themselves are PrefKeys.cpp.
#include "presets/Preferences.h"

#include "library/LibraryManager.h"
#include "model/AtomicWrite.h"
#include "presets/BusTemplates.h"
#include "presets/DeliveryTemplateMigration.h"
#include "presets/PrefsPath.h"
#include "presets/PresetFileRead.h"

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>


namespace {

// Set once LoadPrefs has looked at the file (read it, or found none): only
// then may a save replace it. UI thread.
bool gPrefsRead = false;

// A preferences file holds a few hundred short lines; anything this large is
// not one of ours.
constexpr uint64_t kMaxPrefsFileBytes = 16ull * 1024 * 1024;

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

void SavePrefs() {
    if (!gPrefsRead) return;
    const std::string path = GetPrefsPath();
    if (path.empty()) return;
    const std::string text = FormatPrefsText(gUIState, gDocument, gLibraryManager.libraries);
    // The previous file stays when the write fails.
    if (!AtomicWriteFile(path, text)) std::printf("[SavePrefs] Could not write %s\n", path.c_str());
}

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
        if (!gPrefsRead) std::printf("[LoadPrefs] Could not read %s; preferences will not be saved this run\n", path.c_str());
        return;
    }
    gPrefsRead = true;

    UIState& ui = gUIState;
    PrefsReadNotes notes;
    ApplyPrefsText(text, ui, gDocument, notes);
    ApplySpatialFixup(ui, notes);


    const size_t before = ui.recentProjects.size();
    std::erase_if(ui.recentProjects, [](const std::string& project) { return !PathExists(project); });
    const bool recentsDropped = ui.recentProjects.size() != before;
    if (!ui.recentProjects.empty()) ui.recentMenuDirty = true;

    // These start every run switched off; the file keeps the user's last choice.
    ui.destructiveEQ = false;
    ui.showSpectralHeatmap = false;
    ui.spectralHeatmapDisplay = false;
    ui.mixerDeconfliction = false;

    ApplyLibraryPrefs(notes, gLibraryManager.libraries, gPendingLibraryFolders);
    // Written once everything above is applied, so the rewritten file keeps
    // the libraries' flags as the file gave them.
    if (recentsDropped) SavePrefs();
}
