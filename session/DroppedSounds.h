// Sound files dropped on the window (or chosen in Place Audio File), placed
// where they were aimed. A Build or an export reads the events and layers on
// its worker while the window keeps drawing, so while one runs the files
// wait, kept in the order they came, and the first frame after the job ends
// places them; the status line says they wait and for what. UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UIState;

// One drop of sound files and where it was aimed, taken when it was dropped.
// The aims are tried in this order: a palette, a scene, a Bed, Alt.
struct SoundDrop {
    std::vector<std::string> files;
    bool makePalette = false;  // on the library tab: the tab makes them a palette
    int32_t scene = -1;        // on a scene's block: a new Bed over that scene
    bool intoBed = false;      // on the selected Bed's inspector: into `bed`
    int32_t bed = -1;
    bool asBed = false;        // Alt was held: one Bed, else a Clip per file
};

// What a Build or an export owning the document is called in the texts
// ("the export", "the Build"); null while no job owns it.
const char* DocumentOwner(const UIState& ui);

// Places drop now, or keeps it waiting while a job owns the document (the
// status line then says so). Returns whether it was placed now.
bool PlaceOrKeepDrop(SoundDrop drop, UIState& ui);

// Once no job owns the document: places every waiting drop in order.
// Returns how many files were placed (0 while a job still runs).
int32_t PlaceWaitingDrops(UIState& ui);

// The files waiting, all drops together.
int32_t WaitingDropFiles();
// "2 dropped files will be placed when the export finishes"; empty when no
// file waits.
std::string WaitingDropsText(const UIState& ui);
// Forgets what waits (a test's clean start).
void ClearWaitingDrops();
