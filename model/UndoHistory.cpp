#include "model/UndoHistory.h"

#include "model/EditGuard.h"
#include "model/EngineHooks.h"
#include "model/UIState.h"

#include <algorithm>
#include <mutex>
#include <utility>

UndoHistory gUndoHistory;

namespace {

// How far ahead in the previous snapshot a record is looked for, so that
// records after a few deleted ones are still shared.
constexpr size_t kShareLookahead = 32;

// Copies `current` into shared records, reusing the records of `previous`
// that are equal. Walks both lists in step: a record that matches one a
// little further on in `previous` skips the ones between (they were deleted);
// one that matches nothing is copied (new or changed). The copies of one call
// live in one block that they share, so a snapshot of thousands of new
// layers is one allocation rather than thousands.
template <typename T>
std::vector<std::shared_ptr<const T>> ShareRecords(const std::vector<T>& current,
                                                   const std::vector<std::shared_ptr<const T>>* previous) {
    std::vector<std::shared_ptr<const T>> out(current.size());
    std::vector<size_t> fresh;
    size_t next = 0;
    for (size_t i = 0; i < current.size(); ++i) {
        bool found = false;
        if (previous != nullptr) {
            const size_t end = std::min(previous->size(), next + kShareLookahead);
            for (size_t k = next; k < end; ++k) {
                if (*(*previous)[k] == current[i]) {
                    out[i] = (*previous)[k];
                    next = k + 1;
                    found = true;
                    break;
                }
            }
        }
        if (!found) fresh.push_back(i);
    }
    if (!fresh.empty()) {
        auto block = std::make_shared<std::vector<T>>();
        block->reserve(fresh.size());
        for (size_t i : fresh) block->push_back(current[i]);
        // Aliasing pointers: each names its record and keeps the block alive.
        for (size_t j = 0; j < fresh.size(); ++j) out[fresh[j]] = std::shared_ptr<const T>(block, &(*block)[j]);
    }
    return out;
}

template <typename T>
std::vector<T> CopyRecords(const std::vector<std::shared_ptr<const T>>& shared) {
    std::vector<T> out;
    out.reserve(shared.size());
    for (const auto& record : shared) out.push_back(*record);
    return out;
}

// The newest snapshot on either stack: the best guess of what the current
// state shares records with.
const StoredEditState* NewestSnapshot() {
    if (!gUndoHistory.undoStack.empty()) return &gUndoHistory.undoStack.back();
    if (!gUndoHistory.redoStack.empty()) return &gUndoHistory.redoStack.back();
    return nullptr;
}

StoredEditState StoreCurrentState(const StoredEditState* like) {
    const Document& d = gDocument;
    StoredEditState state;
    state.events = ShareRecords(d.events, like ? &like->events : nullptr);
    state.results = ShareRecords(d.results, like ? &like->results : nullptr);
    state.userShapes = d.userShapes;
    state.bannedFiles = d.bannedFiles;
    state.bannedFileIds = d.bannedFileIds;
    state.scenes = d.scenes;
    state.trackLayout = d.trackLayout;
    state.hasBuild = d.hasBuild;
    return state;
}

EditState Expand(StoredEditState&& stored) {
    EditState state;
    state.events = CopyRecords(stored.events);
    state.results = CopyRecords(stored.results);
    state.userShapes = std::move(stored.userShapes);
    state.bannedFiles = std::move(stored.bannedFiles);
    state.bannedFileIds = std::move(stored.bannedFileIds);
    state.scenes = std::move(stored.scenes);
    state.trackLayout = stored.trackLayout;
    state.hasBuild = stored.hasBuild;
    return state;
}

void RestoreEditStateMoved(EditState&& state) {
    Document& d = gDocument;
    {
        std::lock_guard<std::recursive_mutex> lock(gEngineMutex);
        d.events = std::move(state.events);
        if (gEngineHooks.clearEventCurvesLocked) gEngineHooks.clearEventCurvesLocked();
    }
    d.results = std::move(state.results);
    d.userShapes = std::move(state.userShapes);
    d.bannedFiles = std::move(state.bannedFiles);
    d.bannedFileIds = std::move(state.bannedFileIds);
    d.scenes = std::move(state.scenes);
    d.trackLayout = state.trackLayout;
    d.hasBuild = state.hasBuild;
}

// Moves the newest snapshot of `from` into the document, the current state
// onto `to`.
void ExchangeWithNewest(std::deque<StoredEditState>& from, std::deque<StoredEditState>& to) {
    if (from.empty()) return;
    StoredEditState current = StoreCurrentState(&from.back());
    StoredEditState taken = std::move(from.back());
    from.pop_back();
    to.push_back(std::move(current));
    RestoreEditStateMoved(Expand(std::move(taken)));
}

}  // namespace

EditState CaptureEditState() {
    const Document& d = gDocument;
    EditState state;
    state.events = d.events;
    state.results = d.results;
    state.userShapes = d.userShapes;
    state.bannedFiles = d.bannedFiles;
    state.bannedFileIds = d.bannedFileIds;
    state.scenes = d.scenes;
    state.trackLayout = d.trackLayout;
    state.hasBuild = d.hasBuild;
    return state;
}

void RestoreEditState(const EditState& state) {
    EditState copy = state;
    RestoreEditStateMoved(std::move(copy));
}

void PushUndo() {
    StoredEditState state = StoreCurrentState(NewestSnapshot());
    gUndoHistory.undoStack.push_back(std::move(state));
    if (gUndoHistory.undoStack.size() > kMaxUndoSteps) gUndoHistory.undoStack.pop_front();
    gUndoHistory.redoStack.clear();
    gUIState.projectDirty = true;
}

void PerformUndo() { ExchangeWithNewest(gUndoHistory.undoStack, gUndoHistory.redoStack); }

void PerformRedo() { ExchangeWithNewest(gUndoHistory.redoStack, gUndoHistory.undoStack); }

void ClearUndoHistory() {
    gUndoHistory.undoStack.clear();
    gUndoHistory.redoStack.clear();
}
