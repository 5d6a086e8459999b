// The application state and the pending library folders.
#include "model/UIState.h"

#include "model/EditGuard.h"
#include "model/UndoHistory.h"

UIState gUIState;
std::vector<PendingLibraryFolder> gPendingLibraryFolders;

void SetStatus(UIState& ui, StatusKind kind, std::string text, float seconds) {
    ui.project.statusText = std::move(text);
    ui.project.statusKind = kind;
    ui.project.statusDuration = seconds;
}

UIState::~UIState() {
    workers.busyCancel.store(true);
    if (workers.busyThread.joinable())
        workers.busyThread.join();
}

ProjectDirtyFlag& ProjectDirtyFlag::operator=(bool dirty) {
    dirty_ = dirty;
    // An unsaved change may be one of the events: the views that keep what
    // they drew of them look again.
    if (dirty) {
        ForgetNamedUndoScope();
        CountEventsChange();
    }
    return *this;
}

void ProjectDirtyFlag::KeepMarked() {
    if (!dirty_) *this = true;
}
