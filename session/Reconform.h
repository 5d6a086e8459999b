// Re-conforming the project to a session that came back from the mix stage
// (a returned AAF or a session-text export), on two threads:
//
//   StartAAFReconform   UI thread: decides how to read the file, queues one
//                       busy task ("Reading AAF…" / "Reading session info…")
//   the worker          busy-task thread: reads the session into
//                       gAafImportSession, builds gReconformPlan, then sets
//                       gReconformPlanReady (release) before the task's
//                       finished flag
//   ApplyReconformPlan  UI thread, on a later frame once the flag is seen
//                       (acquire) and no busy task runs: a print event the
//                       project still holds is left where it is, or moved
//                       (with its layers, nothing rebuilt) when its clips
//                       moved; the others are restored beside them and
//                       plain clips imported; all as one undo step, said on
//                       the status line. A return that changes nothing says
//                       so and takes no undo step.
//
// ServeReconform is the frame's step: it starts a pending path and applies a
// ready plan. The user reaches it by dropping a returned file on the window
// or through File > Re-conform….
#pragma once

#include "reconform/ReconformPlan.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct Document;
struct TrackLayout;
struct UIState;

extern ReconformPlan gReconformPlan;
extern std::atomic<bool> gReconformPlanReady;

// Whether path starts with the compound-file signature D0 CF 11 E0 A1 B1 1A
// E1 that every AAF file has (only the first 8 bytes are read).
bool HasCompoundFileSignature(const std::string& path);

// Queues the re-conform of path; nothing (and nothing said) for an empty
// path or while a busy task or a picture trace runs. UI thread.
void StartAAFReconform(const std::string& path, UIState& ui);

// Applies the ready plan; returns the new events that still need a build
// (the caller asks for their incremental render). UI thread.
std::vector<int32_t> ApplyReconformPlan(UIState& ui);

// The frame's step: starts ui.shell.pendingReconformPath when no busy task and no
// trace runs, applies a ready plan when no busy task runs. Returns what
// ApplyReconformPlan returned (empty on other frames).
std::vector<int32_t> ServeReconform(UIState& ui);

// The bus id named name in layout, made when there is none and room for it
// (16 busses at most): -1 when full. Made names are appended to made.
int32_t ReconformBusIndex(TrackLayout& layout, const std::string& name,
                          const std::vector<std::pair<uint32_t, uint32_t>>& pairs, float target,
                          std::vector<std::string>& made);

// The file paths of the layers of event j, each once, in layer order.
std::vector<std::string> ReconformEventLayerPaths(const std::vector<Result>& layers, int32_t j);
