// The preferences folder.
#include "presets/PrefsPath.h"

#include "model/Paths.h"

#include <filesystem>
#include <system_error>

// Derives per-user paths from GetAppDataDir. PrefsFolderFile cuts GetPrefsPath at its last slash,
// so both follow one location, and asking for either also tries to create the folder.
std::string GetPrefsPath() {
    const std::string folder = GetAppDataDir();
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder + "/com.quillfen.prefs";
}

std::string PrefsFolderFile(const char* fileName) {
    const std::string prefs = GetPrefsPath();
    const size_t slash = prefs.find_last_of("/\\");
    if (prefs.empty() || slash == std::string::npos) return {};
    return prefs.substr(0, slash + 1) + fileName;
}
