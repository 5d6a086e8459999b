// The application state and the pending library folders.
#include "model/UIState.h"

UIState gUIState;
std::vector<PendingLibraryFolder> gPendingLibraryFolders;

UIState::~UIState() {
    busyCancel.store(true);
    if (busyThread.joinable())
        busyThread.join();
}
