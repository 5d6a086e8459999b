// New, open, save and autosave: the commands that replace or store the
// whole project, and the recent-projects list they keep. Open reads a
// ".qfproj" (or, after a crash, its newer backup) into a fresh document and
// brings the editor, mixer, device, video, libraries and the render cache
// into line with it; a failed open leaves the open project as it was. Save
// writes the project under its final name and folder; a failed save leaves
// the previous file and the project's state as they were. UI thread.
#pragma once

#include "documents/ProjectWriter.h"
#include "documents/RecentProjects.h"
#include "model/Document.h"
#include "model/ReverbParams.h"
#include "model/UIState.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The engine's mixer as the project file stores it.
struct ProjectMix {
    float masterGain = 1.0f;  // linear
    float refGain = 1.0f;     // linear, the reference video's sound
    bool refMuted = false;    // the reference video's sound muted
    float groupGains[kMaxBusses] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    ReverbParams reverb;
};

// The playback engine's mixer now, and setting it (the reverb is also kept
// as the preference the next start begins with).
ProjectMix CurrentProjectMix();
void SetProjectMix(const ProjectMix& mix);

// Asks the user where the moved reference video missingPath is now; "" when
// cancelled. The file chooser (naming the missing file) by default;
// gAskForVideoFile is a test seam where tests put their own answer.
extern std::function<std::string(const std::string& missingPath)> gAskForVideoFile;
std::string AskForVideoFile(const std::string& missingPath);

// The window's way to ask for a moved video without holding up the frame:
// shows the chooser (naming missingPath, the file it misses) and hands its
// answer ("" when cancelled) to the continuation on a later frame; false
// when it could not ask now (another dialog is up). Points up: the window's dialogs sit above the session, so
// the shell installs it; without it (or when it refuses) an open asks with
// AskForVideoFile and waits for the answer.
using MovedVideoAnswer = std::function<void(const std::string& chosen)>;
extern std::function<bool(const std::string& missingPath, MovedVideoAnswer then)> gAskForMovedVideo;

// The answer to the moved-video question for the project at projectPath:
// a chosen file becomes the video to load (from videoStart on the
// timeline); nothing chosen leaves the project without it and the status
// line says so. An answer that arrives after another project was opened is
// dropped.
void ApplyMovedVideoAnswer(UIState& ui, const std::string& projectPath, const std::string& chosen, float videoStart);

// The picture a save leaves beside the project: "thumbnail.png" in the
// project's folder.
std::string ProjectThumbnailPath(const std::string& projectPath);

// Whether closing, a new project or opening another would lose unsaved
// work: the project holds events or was saved to a file (an untitled
// project without events has nothing to lose), and it is marked unsaved or
// a save would write other values than were last saved or opened
// (session/WrittenState.h), so a change that missed its mark still asks.
bool UnsavedWorkAtRisk(const UIState& ui, const Document& document);

// Empties the document, the editor state and the undo history and applies
// the new-project defaults; status "New project".
void DoNewProject();

// True when the project at path is open. Status texts: "File not found",
// "Error: <reason>", "Recovered from backup", the reader's warning, "Opened
// (some files missing)", "Project opened".
bool DoOpenProject(const std::string& path);

// Saves to path (".qfproj" appended when missing; saved into a folder named
// after the file unless it already sits in one). True when written; status
// "Project saved" or "Save failed". The window's saves (Save, Save As, the
// close card's) wait for a busy task before they come here, so a save never
// reads the project a job is writing.
bool DoSaveProject(std::string path);

// The project file at path as it stands now (unknown when there is none).
ProjectFileStamp StampProjectFile(const std::string& path);

// Why a save to path must ask before it writes, or "" when it may go ahead:
// the file there is the open project's and another hand wrote it since this
// program last read or wrote it (another program, another instance, a copy
// put back), or another running instance holds the project open.
std::string SaveOverwriteQuestion(const UIState& ui, const std::string& path);

// The user's save (Ctrl+S, the Save menu, the close card): DoSaveProject,
// unless SaveOverwriteQuestion asks; then nothing is written, the question
// waits in ui.project.saveQuestionPath and saveQuestion for the window (and
// the status line says it), and the result is false.
bool SaveProjectOrAsk(std::string path);

// The user's answer to the waiting question: overwrite saves over the file
// regardless; otherwise the question is dropped and nothing is written.
// True when the project was saved.
bool AnswerSaveQuestion(bool overwrite);

// The project's save context with the storage it points into. Not copyable:
// the context points into the record itself.
struct ProjectSaveState {
    ProjectSaveContext context;
    std::vector<std::string> libraryPaths;
    ProjectMix mix;

    ProjectSaveState() = default;
    ProjectSaveState(const ProjectSaveState&) = delete;
    ProjectSaveState& operator=(const ProjectSaveState&) = delete;
};

// Fills state from the current document, application state, libraries and
// engine mix, with the fixed values every save writes (handles on, snapping
// off, virtual fills on). Save and autosave share it.
void FillProjectSaveState(ProjectSaveState& state);

// The project-file path a save to `path` writes: ".qfproj" appended when the
// name does not end in it (case-sensitive), then moved into a folder named
// after the file's stem unless its folder already has that name. Creates
// nothing.
std::string ProjectSavePath(std::string path);

// Brings every event's library filter up to date with renamed libraries: a
// token naming no loaded library is replaced by the current name of the
// first library that lists it as a previous name. Filters without a
// replacement keep their text as it was.
void UpdateLibraryFilters(Document& document);

// Writes the whole project to a new file in the Backups folder; only once it
// is complete and synced do the older slots move down and it becomes slot 1,
// so a failed or interrupted autosave leaves every existing backup as it
// was. On success the autosave timer restarts and the lock is rewritten; the
// dirty flag, the project path, the recent list and the status line stay as
// they are.
bool DoAutoSave(const std::string& projectPath);
// The same, with the reason of a failure (the system's own for a failed
// write) in why.
bool DoAutoSave(const std::string& projectPath, std::string& why);

// The main frame's autosave timer, once per frame: while autosave is enabled,
// the project is dirty and named and no busy task runs, the timer grows by
// frameSeconds; on reaching the interval it autosaves (status "Auto-saved
// (backup)" for 2 s on success, "Auto-save failed: <reason>" for 6 s
// otherwise) and restarts. A clean project is compared with what was last
// saved or opened once per interval: a change that missed its mark marks
// the project then and is backed up at once. Returns whether it saved.
bool TickAutoSave(double frameSeconds);

// The program is asked to end with nobody to answer the close card (a
// signal at logout or from `kill`, a lost display): the unsaved work of a
// named project is written to a recovery copy (DoAutoSave, backup slot 1),
// where it stays, with a recovery mark naming it (WriteRecoveryMark), so the
// next open offers it as a crash recovery would. It waits for no export (the
// job reads its own copy of the document); a busy task is asked to stop and
// waited for at most kBusyTaskSettle. A task still running is met under the
// engine's lock, which it holds for every change it makes; with no task
// left, that lock is tried until kRecoveryLockPatience from the call and the
// copy goes without it after that (a render holding it for a long pass only
// reads the document). Returns whether a copy was written. The end that
// follows releases the lock.
inline constexpr std::chrono::milliseconds kBusyTaskSettle{150};
inline constexpr std::chrono::milliseconds kRecoveryLockPatience{250};
bool KeepRecoveryCopy(UIState& ui = gUIState);
