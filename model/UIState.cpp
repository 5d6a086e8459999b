// The application state and the pending library folders.
#include "model/UIState.h"

UIState gUIState;
std::vector<PendingLibraryFolder> gPendingLibraryFolders;
