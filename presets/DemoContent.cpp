// Demo content delivery and its marker.
#include "presets/DemoContent.h"
#include "model/TextCase.h"

#include "documents/RecentProjects.h"
#include "library/LibraryManager.h"
#include "model/AtomicWrite.h"
#include "model/Paths.h"
#include "model/UIState.h"
#include "presets/LauncherOrder.h"
#include "presets/Preferences.h"
#include "presets/PresetFileRead.h"
#include "presets/TreeCopy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerHeader = "# Quillfen demo items delivered";
constexpr const char* kDemoSubfolders[] = {"Recipes", "Chains", "Projects", "Libraries"};
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in file time
constexpr int64_t kFileTimeMinute = 600000000LL;

// Sets the modification (and access) time of path itself, not of a link's
// target.
void StampFileTime(const fs::path& path, int64_t fileTime) {
    const int64_t ticks = fileTime - kFileTimeUnixEpoch;
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ticks / 10000000);
    times[0].tv_nsec = static_cast<long>((ticks % 10000000) * 100);
    if (times[0].tv_nsec < 0) {
        times[0].tv_nsec += 1000000000L;
        times[0].tv_sec -= 1;
    }
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies one entry; special files (FIFOs, devices, sockets) are left out.
// The destination must not exist. False on any failure.
bool CopyDemoEntry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    return CopyTreeNoFollow(from, to, ec, true);
}

void StampTree(const fs::path& root, int64_t fileTime) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(root, ec))) {
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            StampFileTime(it->path(), fileTime);
    }
    StampFileTime(root, fileTime);
}

} // namespace

int64_t CurrentFileTime() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

bool ReadDeliveredDemoItems(const std::string& markerPath, std::set<std::string>& keys) {
    std::string text;
    if (ReadPresetFile(markerPath, text, kMaxPresetFileBytes, 0) != PresetFileRead::Ok) return false;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = TrimLine(text.substr(start, end - start));
        start = end + 1;
        if (first) {
            if (line != kMarkerHeader) return false;
            first = false;
            continue;
        }
        if (!line.empty()) keys.insert(line);
    }
    return !first;
}

DemoDelivery SeedDemoContent(const std::string& demoFolder, const std::string& userFolder, bool restore,
                             int64_t nowFileTime) {
    DemoDelivery result;
    std::error_code ec;
    if (userFolder.empty() || !fs::is_directory(demoFolder, ec)) return result;
    const std::string marker = userFolder + "/.demo_version";
    std::set<std::string> delivered;
    const bool markerValid = ReadDeliveredDemoItems(marker, delivered);
    const size_t knownBefore = delivered.size();
    std::vector<std::string> newProjects;

    for (const char* sub : kDemoSubfolders) {
        const fs::path demoSub = fs::path(demoFolder) / sub;
        if (!fs::is_directory(demoSub, ec)) continue;
        const fs::path userSub = fs::path(userFolder) / sub;
        fs::create_directories(userSub, ec);
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(demoSub, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            const std::string name = entry.filename().string();
            if (name.empty() || name[0] == '.') continue;
            const std::string key = std::string(sub) + "/" + name;
            if (!restore && delivered.count(key)) continue;
            const fs::path destination = userSub / name;
            bool stateKnown = false;
            if (PathPresent(destination.string(), stateKnown)) {
                delivered.insert(key);  // the user's own file stays untouched
                continue;
            }
            if (!stateKnown) continue;
            if (!CopyDemoEntry(entry, destination)) {
                std::error_code removeError;
                fs::remove_all(destination, removeError);
                continue;  // tried again at the next start
            }
            delivered.insert(key);
            StampTree(destination, nowFileTime);
            ++result.deliveredCount;
            const bool isFolder = fs::is_directory(fs::symlink_status(destination, ec));
            if (std::string(sub) == "Projects") {
                bool present = false;
                if (PathPresent((destination / (name + ".qfproj")).string(), present)) newProjects.push_back(name);
            } else if (std::string(sub) == "Libraries" && isFolder) {
                result.libraryFolders.push_back(destination.string());
            }
        }
    }

    const std::vector<std::string> ordered = LoadLauncherOrder(std::move(newProjects), demoFolder);
    for (size_t j = 0; j < ordered.size(); ++j) {
        const fs::path project = fs::path(userFolder) / "Projects" / ordered[j] / (ordered[j] + ".qfproj");
        StampFileTime(project, nowFileTime - static_cast<int64_t>(j) * kFileTimeMinute);
        result.projectFiles.push_back(project.string());
    }

    if (!markerValid || delivered.size() > knownBefore) {
        fs::create_directories(userFolder, ec);
        std::string text = std::string(kMarkerHeader) + "\n";
        for (const std::string& key : delivered) text += key + "\n";
        AtomicWriteFile(marker, text);
    }
    return result;
}

void InstallDemoContent(bool restore) {
    UIState& ui = gUIState;
    const std::string userFolder = GetUserDocumentsDir();
    if (ui.shell.programFolder.empty() || userFolder.empty()) return;
    const std::string demoFolder = ui.shell.programFolder + "/DemoContent";
    const DemoDelivery result = SeedDemoContent(demoFolder, userFolder, restore, CurrentFileTime());

    bool seededRecents = false;
    if (!ui.prefs.recentsRepaired) {
        ui.prefs.recentsRepaired = true;
        seededRecents = true;
        for (const std::string& project : ListLauncherProjects(demoFolder, userFolder)) {
            if (ui.project.recentProjects.size() >= 10) break;
            if (std::find(ui.project.recentProjects.begin(), ui.project.recentProjects.end(), project) == ui.project.recentProjects.end())
                ui.project.recentProjects.push_back(project);
        }
        ui.project.recentMenuDirty = true;
    }
    if (result.deliveredCount != 0) {
        for (const std::string& folder : result.libraryFolders) {
            const bool loaded = std::any_of(gLibraryManager.libraries.begin(), gLibraryManager.libraries.end(),
                                            [&](const SfxLibrary& lib) { return lib.folder == folder; });
            const bool waiting = std::any_of(gPendingLibraryFolders.begin(), gPendingLibraryFolders.end(),
                                             [&](const PendingLibraryFolder& p) { return p.folder == folder; });
            if (!loaded && !waiting) gPendingLibraryFolders.push_back(PendingLibraryFolder{folder, true, -1});
        }
        for (auto it = result.projectFiles.rbegin(); it != result.projectFiles.rend(); ++it) AddRecentProject(ui, *it);
        SavePrefs();
    } else if (seededRecents) {
        SavePrefs();
    }
}
