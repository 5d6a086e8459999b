// New, open and save: the three commands that replace or store the whole
// project, and the recent-projects list they keep. Open reads a ".qfproj"
// (or, after a crash, its newer backup) into a fresh document and brings the
// editor, mixer, device, video and libraries into line with it; a failed
// open leaves the open project as it was. Save writes the project under its
// final name and folder; a failed save leaves the previous file and the
// project's state as they were. UI thread. The engine, device, video and
// preference steps go through gProjectHooks.
#pragma once

#include "documents/ProjectHooks.h"
#include "documents/ProjectWriter.h"
#include "model/UIState.h"

#include <string>
#include <vector>

// Empties the document, the editor state and the undo history and applies
// the new-project defaults; status "New project".
void DoNewProject();

// True when the project at path is open. Status texts: "File not found",
// "Error: <reason>", "Recovered from backup", the reader's warning, "Opened
// (some files missing)", "Project opened".
bool DoOpenProject(const std::string& path);

// Saves to path (".qfproj" appended when missing; saved into a folder named
// after the file unless it already sits in one). True when written; status
// "Project saved" or "Save failed".
bool DoSaveProject(std::string path);

// Puts path at the front of the recent list (at most 10, no duplicates) and
// asks for the recent menu to be rebuilt; ignores text that is not a path.
void AddRecentProject(UIState& ui, const std::string& path);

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
