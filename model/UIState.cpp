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
    ui.project.statusUntilActed = false;
    ui.project.statusEndsWithJob = false;
}

void SayUntilActed(UIState& ui, StatusKind kind, std::string text, bool endsWithJob) {
    // The duration only colours the word while it stands; it runs down once
    // the word is let go.
    SetStatus(ui, kind, std::move(text), kStandingStatusFadeSeconds);
    ui.project.statusUntilActed = true;
    ui.project.statusEndsWithJob = endsWithJob;
}

void ReleaseStandingStatus(UIState& ui, bool userActed, bool jobRunning) {
    if (!ui.project.statusUntilActed)
        return;
    if (!userActed && (jobRunning || !ui.project.statusEndsWithJob))
        return;
    ui.project.statusUntilActed = false;
    ui.project.statusEndsWithJob = false;
    ui.project.statusDuration = 0.0f;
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
