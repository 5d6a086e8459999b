// The launcher: a modal card over the dimmed window offering the recent
// projects (the demo projects among them), a new project and the open-file
// dialog. Shown once at start-up unless "showLauncherOnStartup" is off or a
// project was named to open, and again from File > Project Launcher. Every
// project it opens or starts goes through the close card when unsaved work
// would be lost. Escape and a click outside the card close it.
#pragma once

struct UIState;

struct LauncherState {
    bool open = false;
    bool suppressed = false; // closed this run; only the menu command reopens it
};
extern LauncherState gLauncher;

// First frame, after the preferences are loaded.
void OpenLauncherAtStartup(const UIState& ui);
// The menu command.
void OpenLauncher();
// Closes the card for the rest of the run (only the menu command reopens
// it): a project was chosen, here or by another start of the program.
void CloseLauncher();
// Drawn by the frame driver after the main window, before the about card.
void DrawLauncherCard(UIState& ui);
