// Channel interpretations of library files (see PaletteModes.h).
#include "library/PaletteModes.h"

#include "library/ChannelMap.h"
#include "library/SoundFile.h"
#include "model/UIState.h"

// Answers how a library file's channels are to be read, and what its layout is called.
// PublishPaletteModes swaps a finished map in under the mutex, and IntModeForName looks paths up
// in it under the same mutex. LayoutNameForFile combines that published mode with a per-path
// channel index that EnsureIndex rebuilds when channelInfoStale is set.
PaletteModeMap gPaletteModeMap;

void PublishPaletteModes(const LibraryManager& manager) {
    std::unordered_map<std::string, int32_t> modes;
    for (const SfxLibrary& library : manager.libraries) {
        for (const AnalysedSound& sound : library.files) {
            const int32_t mode = sound.mark != 0 ? sound.mark : library.paletteInterpret;
            // Mode 0 is not stored, so it cannot cancel an earlier entry: if one library gives a
            // path 3 and a later one gives 0, the path stays at 3.
            if (mode != 0) modes[sound.path] = mode;
        }
    }
    {
        std::lock_guard<std::mutex> lock(gPaletteModeMap.mutex);
        gPaletteModeMap.modes.swap(modes);
    }
    // `modes` now holds the old map and is freed here, outside the lock, so
    // a render thread never waits for a large map to be torn down.
}

int32_t IntModeForName(const std::string& path) {
    if (path.empty()) return 0;
    std::lock_guard<std::mutex> lock(gPaletteModeMap.mutex);
    if (gPaletteModeMap.modes.empty()) return 0;
    auto it = gPaletteModeMap.modes.find(path);
    return it == gPaletteModeMap.modes.end() ? 0 : it->second;
}

void EnsureIndex(LibraryManager& manager) {
    // Code that changes the libraries has to set this flag, or the labels keep coming from the old
    // index.
    if (!manager.channelInfoStale) return;
    manager.channelInfoIndex.clear();
    for (const SfxLibrary& library : manager.libraries)
        for (const AnalysedSound& sound : library.files) {
            auto [it, fresh] = manager.channelInfoIndex.try_emplace(sound.path);
            // Saves the first sound's mark before the entry is overwritten: mark 2 with 2
            // channels, followed by mark 0 with 6 channels, ends as 6 channels with mark 2.
            const int32_t mark = fresh ? sound.mark : it->second.mark;
            it->second = ChannelInfo{sound.channels, sound.channelLayout, sound.groupId, sound.groupChannel, mark};
        }
    manager.channelInfoStale = false;
}

std::string LayoutNameForFile(LibraryManager& manager, const std::string& path) {
    if (path.empty()) return {};
    EnsureIndex(manager);
    auto it = manager.channelInfoIndex.find(path);
    if (it == manager.channelInfoIndex.end()) return {};
    const ChannelInfo& info = it->second;
    // Read from the published map and not from info.mark, so a new mark shows in the label only
    // after PublishPaletteModes has run.
    const int32_t mode = IntModeForName(path);
    if (mode == 3) return "ambisonic";
    if (mode == 2) return std::to_string(info.channels) + "ch";
    int32_t code = info.channelLayout;
    // Mode 1 derives the layout again even when the file has a stored code; otherwise only the
    // code -1 leads here.
    if (code == -1 || mode == 1) {
        const ClipChannelMap map =
            ResolveChannelMap(nullptr, info.channels, gUIState.prefs.channelOrderFallback.load(), mode);
        code = ClassifyChannelLayout(info.channels, map);
    }
    return LayoutName(code, info.channels);
}
