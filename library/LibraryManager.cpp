// The library manager global.
#include "library/LibraryManager.h"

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
