// The application's current delivery fit and the delivery preview. While the
// user edits, one DeliveryFit of the open project is kept current, so the
// project tab and the footer can show how the session lands in the delivery
// (session tracks, delivered tracks, folds, layers that will not fit), and
// the timeline can preview it: the comps play in place of their members and
// layers that will not be delivered are silent.
//
// Protocol (UI thread, once per frame, from the session's frame tick):
//   RefreshDeliveryFit: nothing declared -> clear and leave the preview;
//   fit hash unchanged -> keep the preview in step, no re-fit; changed ->
//   try the document's layer lock (never wait), copy the inputs, release it,
//   and fit the copy on the fit worker; a later call takes the worker's
//   result (the figures in UIState), then arranges the preview when due.
//   ArrangeTracks fits again with comps (reading the engine's blocks) and
//   hands the comps and the hidden flags to the engine (SetDeliveryBlocks).
// The document lock is held only while the inputs are copied, never for a
// whole fit; the worker touches nothing but its own copies.
#pragma once

#include "engine/AudioEngine.h"
#include "export/DeliveryFit.h"
#include "model/Document.h"
#include "model/UIState.h"

#include <atomic>
#include <cstdint>
#include <thread>

inline constexpr uint32_t kNoFitHash = 0xFFFFFFFFu;

// The fit worker: one fit at a time on a thread of its own.
struct DeliveryFitWorker {
    std::thread thread;
    std::atomic<bool> done{false};
    uint32_t hash = kNoFitHash;  // the hash the running fit was started for
    DeliveryFit result;          // the worker's; read only once done
};

// The application's fit. Owned by the UI thread (the worker fills only its
// own result).
struct DeliveryFitState {
    DeliveryFit fit;                  // the current fit
    bool valid = false;               // made because some bus declares tracks
    uint32_t lastFitHash = kNoFitHash;
    int32_t previewFitHash = -1;      // the hash whose comps the engine plays
    uint64_t fitsStarted = 0;         // re-fits started (tests, diagnostics)
    uint64_t previewsArranged = 0;    // preview sets handed to the engine
    bool runOnWorker = true;          // tests may fit inline
    DeliveryFitWorker worker;

    DeliveryFitState() = default;
    ~DeliveryFitState();
    DeliveryFitState(const DeliveryFitState&) = delete;
    DeliveryFitState& operator=(const DeliveryFitState&) = delete;
};

// The open project's fit. UI thread only.
extern DeliveryFitState gDeliveryFitState;

// The fit hash (u32, wrapping): trackAssignmentGeneration x 7919 +
// layersGeneration x 131; per bus k: + slotCount x 17 x (k + 1), and per
// declared slot + (n x 31 + fmt x 7) x (k + 3); then the layers' count and
// their fold pins, fold targets and mutes, and the events' mute and hero
// flags, which change the fit without a repack.
uint32_t DeliveryFitHash(const Document& document);

// One frame's refresh (see the protocol above). pointerHeld: the left mouse
// button is down in the window; a re-fit waits until it is released.
void RefreshDeliveryFit(DeliveryFitState& state, Document& document, AudioEngine& engine, UIState& ui,
                        bool pointerHeld);

// Builds the preview set for the current inputs and hands it to the engine
// (only while a conforming fit stands and the cache is ready).
void ArrangeTracks(DeliveryFitState& state, Document& document, AudioEngine& engine);

// Leaves the preview: the flags off and the engine's preview set dropped.
void ExitDeliveryPreview(DeliveryFitState& state, AudioEngine& engine, UIState& ui);

// Waits for a running fit and takes its result (tests, shutdown).
void FinishDeliveryFit(DeliveryFitState& state, UIState& ui);
