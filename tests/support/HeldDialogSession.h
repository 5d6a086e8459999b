// A playing session under a file dialog, for the window test and the
// benchmark of the sound while a dialog is up: a project whose one locked
// layer plays a 330 Hz tone for the whole session, and a stand-in zenity
// (first on PATH) that says it is up and holds any dialog until released,
// then cancels it.
#pragma once

#include <string>

struct HeldDialogSession {
    std::string projectPath; // home/Reel/Reel.qfproj
    std::string bin;         // the folder holding the stand-in zenity
    std::string up;          // appears when a dialog is up
    std::string release;     // written by the caller to let the dialog go
};

// Writes the tone (seconds long), the project and the stand-in under home;
// false when any of them could not be written.
bool MakeHeldDialogSession(const std::string& home, double seconds, HeldDialogSession& out);
