// Export Variations: several takes of the selected events, each a fresh
// build with differently salted random choices, rendered in a private engine
// of its own and written as numbered WAV files with library metadata, each
// recorded as a print. The project's layers, the playback engine and the
// undo history are left as they were. Each take is made slice by slice and
// written (levelled, converted, fingerprinted) on a writer thread while the
// next one builds (SaveVariationTake; with gExportWholeBuffers it is
// rendered whole first, on the run's thread); the writer owns the take's
// engine and layers, and the run records the takes as prints in their
// order.
//
// Request (the event menu) -> start (StartRequestedVariations, next frame
// without a busy task or trace) -> run (RunVariationExport on the busy
// worker) -> end (FinishVariations, the status line).
#pragma once

#include "ledger/PrintRecord.h"
#include "model/Document.h"
#include "model/UIState.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// "<project folder, else the documents folder>/Variations/<name>", the name
// cleaned of path characters; a folder that exists already (an earlier run
// of that name) gives "<name> 2", "<name> 3" ... so no run overwrites the
// takes of another. The folder is created. "" without a base folder or
// when no free folder can be made.
std::string GetVariationsDir(const std::string& name, const std::string& projectPath);

// The request of the event menu: the selection and the output folder of
// variationName, saved preferences. UI thread.
void RequestVariationExport(UIState& ui = gUIState);

// The frame driver's step: starts a requested run as a busy task when none
// runs and no trace runs. UI thread.
void StartRequestedVariations(UIState& ui = gUIState);

// The busy task's body, over the run's own copy of the document and the
// values its prints say, both taken when it started: each take is built
// into the copy, never into the project. Reads the request and options
// once, writes variationFirstFile and variationWrittenCount, busyProgress,
// and busyDone.
void RunVariationExport(UIState& ui, Document& copy, const PrintJobValues& prints);
// The same over a copy of gDocument taken now, on the calling thread.
void RunVariationExport(UIState& ui = gUIState);

// The frame driver's step once no busy task runs: "Exported %d
// variation%s" on the status line after a run that wrote files. UI thread.
void FinishVariations(UIState& ui = gUIState);

// Test seam, called on the run's thread after each take with the number of
// files written so far. Null in the program; tests cancel part-way here.
using VariationTakeProbe = std::function<void(int32_t written)>;
extern VariationTakeProbe gVariationTakeProbe;

// Takes written while the next one builds (at most 2): 1 in the
// program; 0 writes each take before the next is built (tests compare the
// two).
extern size_t gVariationTakesInFlight;
