// The preferences file "com.quillfen.prefs": "key=value" lines, one per
// setting, read once on the first frame and rewritten whole whenever a
// setting changes and at exit. There is no preferences object: each key is a
// field of gUIState, gDocument, the libraries of gLibraryManager or (through
// the hooks below) the playback engine and the user interface. The key
// table, in write order, is PrefKeys.cpp. UI thread only; other threads set
// gUIState.prefs.prefsDirty instead of saving.
//
// Safety rules of the file: lines are read whole, whatever their length;
// every text value written has its control characters removed (or the line
// is left out where a changed value would be wrong, as for paths), so no
// value can add a line; a save before the file was read never replaces it.
//
// Damage: the file's first line, "prefsCheck=<crc32> <bytes>", gives the
// CRC-32 (eight lowercase hex digits) and the byte count of everything after
// it, so a file cut short or with a damaged byte is told from a whole one
// (older versions ignore the line as an unknown key; a file without it, from
// before it existed, is judged by its closing line feed alone). A damaged
// file is copied to "com.quillfen.prefs.bad" and the user is told; what
// could be read is used, and saves then write a whole file again, since the
// copy keeps every byte of the old one. When no copy can be made, or the file
// cannot be read at all, no save replaces it this run. Someone editing the
// file by hand should remove the check line.
#pragma once

#include "library/SfxLibrary.h"
#include "model/Document.h"
#include "model/UIState.h"

#include <functional>
#include <string>
#include <vector>

// Reads the bus layout templates (and migrates legacy delivery templates),
// then the preferences file into gUIState and gDocument, then applies what
// the file said to the recent projects and libraries. A missing file leaves
// every default. The session hands the engine's and the device's values on,
// the window its fonts and theme. UI thread, first frame.
void LoadPrefs();

// Rewrites the whole file through an atomic replace. The engine's values are
// kept in gUIState as they change (monitor trim, reverb), so the file holds
// what the engine plays. Does nothing without a
// preferences path, and nothing before LoadPrefs has run, so a start that
// failed early can never replace the user's file with defaults. A save that
// fails says why on the status line, once for the same failure.
void SavePrefs();

// Why the last save failed ("Could not save the preferences to <path>:
// <reason>"); empty when it worked or none failed. UI thread.
const std::string& PrefsSaveProblem();

// [SECTION] The key table (PrefKeys.cpp), exposed for tests

// What reading noted for the steps after the lines.
struct PrefsReadNotes {
    bool sawSpatialDiffuse = false;
    bool spatialEnhanced = false;
    struct Library {
        std::string folder;
        bool enabled = true;
        int32_t userTag = -1;
    };
    std::vector<Library> libraries;  // "libraryEx" and "library" lines, in file order
};

// The whole file SavePrefs writes for lines: the check line, then lines.
std::string PrefsFileText(const std::string& lines);

// True when text reads to its end: empty, or ending with a line feed and,
// when it opens with a check line, matching that line's count and CRC.
bool PrefsTextIsWhole(const std::string& text);

// Every line SavePrefs writes, in order.
std::string FormatPrefsText(UIState& ui, const Document& doc, const std::vector<SfxLibrary>& libraries);

// Applies one "key=value" line (key exactly as in the file, value up to the
// line's end). Unknown keys are ignored.
void ApplyPrefLine(const std::string& key, const std::string& value, UIState& ui, Document& doc, PrefsReadNotes& notes);

// Applies every line of a whole file's text.
void ApplyPrefsText(const std::string& text, UIState& ui, Document& doc, PrefsReadNotes& notes);

// The spatial fix-up for files from before "spatialDiffuse" existed.
void ApplySpatialFixup(UIState& ui, const PrefsReadNotes& notes);

// The collected library lines: a loaded library with the same folder (byte
// for byte) takes the enabled flag and value; any other joins pending.
void ApplyLibraryPrefs(const PrefsReadNotes& notes, std::vector<SfxLibrary>& libraries,
                       std::vector<PendingLibraryFolder>& pending);

// The nearest of 32, 64 ... 2048 frames; a tie goes to the smaller size.
int32_t SnapPrefsBufferFrames(int32_t frames);
