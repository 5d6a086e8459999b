// Palettes (see Palettes.h).
#include "library/Palettes.h"

#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"
#include "library/LibrarySummary.h"
#include "library/MultiMono.h"
#include "library/PaletteModes.h"
#include "library/SoundFile.h"
#include "model/Paths.h"

#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

namespace {

bool HasLibraryNamed(const std::vector<SfxLibrary>& libraries, const std::string& name) {
    for (const SfxLibrary& library : libraries) {
        if (library.name == name) return true;
    }
    return false;
}

std::string PaletteBaseName(const std::string& projectPath, const std::string& name) {
    // A palette's name comes from recipe names, which may have arrived from
    // another machine: it is cleaned like any library name before it can
    // name an index file.
    if (std::string clean = SanitizeLibraryName(name); !clean.empty()) return clean;
    if (!projectPath.empty()) {
        std::string stem = PathStem(projectPath);
        if (!stem.empty()) return stem + " Palette";
    }
    return "Palette";
}

} // namespace

std::string UniquifyPaletteName(const std::vector<SfxLibrary>& libraries, const std::string& name) {
    if (!HasLibraryNamed(libraries, name)) return name;
    for (int k = 2; k <= 99; ++k) {
        std::string candidate = name + " " + std::to_string(k);
        if (!HasLibraryNamed(libraries, candidate)) return candidate;
    }
    return name + " " + std::to_string(static_cast<int64_t>(std::time(nullptr)) % 10000);
}

int32_t BuildProjectPalette(LibraryManager& manager, const std::vector<std::string>& paths,
                            const std::string& projectPath, const std::string& name) {
    std::vector<const std::string*> distinct;
    {
        std::unordered_set<std::string_view> seen;
        for (const std::string& path : paths) {
            if (!path.empty() && seen.insert(path).second) distinct.push_back(&path);
        }
    }
    if (distinct.empty()) return 0;

    // A later library wins for a path two libraries hold.
    std::unordered_map<std::string_view, const AnalysedSound*> known;
    for (const SfxLibrary& library : manager.libraries) {
        for (const AnalysedSound& sound : library.files) known[sound.path] = &sound;
    }

    SfxLibrary palette;
    palette.name = UniquifyPaletteName(manager.libraries, PaletteBaseName(projectPath, name));
    palette.savedPalette = true;
    palette.scanned = static_cast<int64_t>(std::time(nullptr));
    for (const std::string* path : distinct) {
        // Missing, unreadable or not a regular file: left out silently.
        if (!FileExists(*path)) continue;
        if (auto it = known.find(*path); it != known.end()) {
            palette.files.push_back(*it->second);
            continue;
        }
        AnalysedSound sound;
        if (AnalyseFile(*path, sound, nullptr)) palette.files.push_back(std::move(sound));
    }
    if (palette.files.empty()) return 0;

    GroupMultiMonoFiles(palette.files);
    BuildLibrarySummary(palette);
    const int32_t count = static_cast<int32_t>(palette.files.size());
    manager.libraries.push_back(std::move(palette));
    manager.vocabularyStale = true;
    manager.channelInfoStale = true;
    PublishPaletteModes(manager);

    // LibraryIndexPath refuses a name that could leave the folder; the
    // palette then lives in memory only, like one whose write failed.
    const SfxLibrary& added = manager.libraries.back();
    const std::string indexPath = LibraryIndexPath(manager.librariesFolder, added.name);
    if (!indexPath.empty()) {
        SaveLibraryIndexOrSay(added, indexPath);
    } else if (!manager.librariesFolder.empty()) {
        std::printf("[Library] Palette \"%s\" is not saved: its name cannot be a file name.\n", added.name.c_str());
    }
    return count;
}
