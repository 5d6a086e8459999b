// The library manager global.
#include "library/LibraryManager.h"

#include "library/LibraryIndex.h"
#include "model/UIState.h"

#include <cstdio>

LibraryManager gLibraryManager;

LibraryManager::LibraryManager() {
    // The channel index starts small and grows one entry per bucket; it is
    // rebuilt wholesale, so a low load factor would only waste memory.
    channelInfoIndex.max_load_factor(1.0f);
    channelInfoIndex.rehash(8);
}

LibraryManager::~LibraryManager() {
    scanning.store(false);
    refreshRunning.store(false);
    if (scanThread.joinable()) scanThread.join();
    if (refreshThread.joinable()) refreshThread.join();
}

bool SaveLibraryIndexOrSay(const SfxLibrary& library, const std::string& path) {
    std::string why;
    if (SaveLibraryIndex(library, path, why)) return true;
    if (why.empty()) why = "unknown error";
    std::printf("[Library] %s not saved to %s: %s\n", library.name.c_str(), path.c_str(), why.c_str());
    std::fflush(stdout);
    SetStatus(gUIState, StatusKind::Error, "Library \"" + library.name + "\" not saved: " + why, 8.0f);
    return false;
}
