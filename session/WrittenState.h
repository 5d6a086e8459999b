// What a save would write, kept for the state last saved or opened, so that
// closing (and autosave) finds work that reached the project without marking
// it: a missed mark then costs a question, never the work. Values the program
// measures by itself are left out, so they never ask to be saved; the next
// save writes them as it writes everything. UI thread.
#pragma once

#include <cstdint>
#include <functional>

struct Document;

// Clears, in a copy of the document, every value the program measures by
// itself rather than the user setting it: file identities (they stand for a
// file's content hash), a Clip's or a Bed's weights taken from its sounds'
// brightness and the weights of their layers, a layer's loudness gain, its
// fill plan, and a Clip's recipe read from its file. The one list of such values: a field written by a measure
// belongs here.
void LeaveOutMeasuredValues(Document& copy);

// The one way a value the program measured by itself (a file's identity or
// hash, a weight, a waveform's figures) is written into `document` by the
// UI thread once its worker has it: `write` runs under the layers' lock that
// render jobs read under; the project is not marked, no undo step is taken
// and the redo stack stays, as nothing the user did changed. The fields
// `write` sets must be among those LeaveOutMeasuredValues clears. Call it
// while no busy task runs (a render job may hold the lock for its length).
void WriteMeasuredValues(Document& document, const std::function<void()>& write);

// A fingerprint of what a save would write now (the project file's text
// with paths as they stand, less the measured values). Copies the document
// and writes its text: for a close, an autosave tick, not for every frame.
uint64_t WrittenStateFingerprint();

// The state just saved, opened or made new is the one a close compares with.
void NoteStateWritten();

// Whether a save would now write something other than the state last saved
// or opened, in any value the user can change.
bool DiffersFromWrittenState();
