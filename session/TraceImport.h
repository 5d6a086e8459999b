// Trace files brought in by hand: a ".qftrace" dropped on the window or
// opened from the trace tab is read on the busy worker ("Reading trace
// file…"), never inside a frame, and replaces the shown trace once read.
//
//   RequestTraceImport   a drop or the trace tab leaves the path
//   ServeTraceImport     frame driver, each frame: a waiting path starts the
//                        read once nothing is busy (a running picture trace
//                        is stopped first: its result would be replaced);
//                        a finished read is taken over once its task closed
//
// A file that cannot be read leaves the shown trace as it was and says why
// on the status line. UI thread, except the read itself.
#pragma once

#include <string>

struct UIState;

// Leaves path for the next frame's ServeTraceImport; a later request
// replaces one not yet started.
void RequestTraceImport(UIState& ui, const std::string& path);

// What one frame's ServeTraceImport did.
enum class TraceImportStep { None, Started, Imported, Failed };

// The frame driver's trace-file step (see above). On Imported the shown
// trace holds the file's frames and events, the trace tab is on screen, the
// trace review selection is empty and the status line says how many events
// came in.
TraceImportStep ServeTraceImport(UIState& ui);

// Whether a read is waiting, queued or running, or its result not yet
// taken over.
bool TraceImportPending();
