// Channel interpretations of library files: the palette-mode map that the
// render engine and the layout labels read (a file's mark, else its
// library's "Channel layout" choice), and the per-path channel index behind
// the events tab's layout labels.
#pragma once

#include "library/LibraryManager.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Path (exact) -> channel interpretation 1 Surround, 2 Discrete, 3 Ambisonic;
// files without one are absent.
struct PaletteModeMap {
    std::mutex mutex; // guards modes; the UI thread holds it only to swap in a new map
    std::unordered_map<std::string, int32_t> modes;
};

// The one map of the process. Rebuilt by PublishPaletteModes on the UI
// thread; read by render and preview threads through IntModeForName.
extern PaletteModeMap gPaletteModeMap;

// Builds the map from every library's files (a later library wins for the
// same path) and swaps it in; the old contents are freed after the lock is
// released. UI thread.
void PublishPaletteModes(const LibraryManager& manager);

// The interpretation published for exactly this path; 0 (Auto) for an empty
// or unknown path. Any thread.
int32_t IntModeForName(const std::string& path);

// Rebuilds manager.channelInfoIndex from every sound of every library (a
// later sound wins for the same path, except for the file's mark, which the
// first sound in library order gives) when channelInfoStale is set, and
// clears the flag. UI thread.
void EnsureIndex(LibraryManager& manager);

// The channel-layout label of a library sound ("5.1", "stereo", "6ch",
// "ambisonic"), or "" for a path no library holds. UI thread.
std::string LayoutNameForFile(LibraryManager& manager, const std::string& path);
