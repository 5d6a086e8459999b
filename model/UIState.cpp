// The application state and the pending library folders.
#include "model/UIState.h"

#include "model/UndoHistory.h"

UIState gUIState;
std::vector<PendingLibraryFolder> gPendingLibraryFolders;

void SetStatus(UIState& ui, StatusKind kind, std::string text, float seconds) {
    ui.statusText = std::move(text);
    ui.statusKind = kind;
    ui.statusDuration = seconds;
}

UIState::~UIState() {
    busyCancel.store(true);
    if (busyThread.joinable())
        busyThread.join();
}

ProjectDirtyFlag& ProjectDirtyFlag::operator=(bool dirty) {
    dirty_ = dirty;
    if (dirty) ForgetUndoScope();
    return *this;
}

void ProjectDirtyFlag::KeepMarked() {
    if (!dirty_) *this = true;
}
