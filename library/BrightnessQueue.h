// Brightness queue for Clip and Bed weights: a weight not known yet is stored
// negative, and the program fills it with the file's brightness (0..1), from
// the libraries when the file is a library sound, otherwise measured on one
// background worker. The frame calls PollBrightnessQueue once per frame. The
// hand-over between the worker and the UI thread is described at the top of
// BrightnessQueue.cpp.
#pragma once

#include "model/Document.h"
#include "model/UIState.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct LibraryManager;

// One file handed to the worker: its key (file id, else path) and its path.
struct BrightnessWorkItem {
    std::string key;
    std::string path;
};

// Measures one file's brightness; false when the file cannot be analysed.
// Runs on the worker thread.
using BrightnessAnalyser = std::function<bool(const std::string& path, float& brightness)>;

struct BrightnessQueue {
    BrightnessQueue() = default;
    // Raises the stop flag and joins a running worker.
    ~BrightnessQueue();
    BrightnessQueue(const BrightnessQueue&) = delete;
    BrightnessQueue& operator=(const BrightnessQueue&) = delete;

    // UI thread only.
    std::unordered_map<std::string, float> cache; // key -> brightness measured in this run
    std::set<std::string> requested;              // keys handed to a worker in this run
    double nextRequestTime = 0.0;                 // user-interface clock, seconds

    // Under lock: measured values not applied yet, and the keys of items a
    // stopped worker never reached (forgotten by the next poll, so they are
    // requested again).
    std::mutex lock;
    std::vector<std::pair<std::string, float>> measured;
    std::vector<std::string> unreached;

    std::thread worker;                  // the current worker; joined only by the UI thread
    std::atomic<bool> workerRunning{false}; // set when a worker starts, cleared by it at its end
    std::atomic<bool> stop{false};          // asks the worker to stop before its next file

    // Test seam: the worker's measure; empty means AnalyseFile's brightness.
    // Tests put a slow or scripted one here. Set only while no worker runs.
    BrightnessAnalyser analyse;
};

// The program's queue. UI thread, apart from the worker's hand-over fields.
extern BrightnessQueue gBrightnessQueue;

// Once per frame (UI thread): applies measured values while no busy task
// runs, and every 2 seconds of ui.shell.uiClock (while no worker and no busy task
// runs) looks for negative weights, fills those the libraries or the cache
// know and starts a worker for the files on disk that no library knows.
// Returns the events whose layers changed (ascending): the caller keeps the
// render cache in step with them.
std::vector<int32_t> PollBrightnessQueue(BrightnessQueue& queue, Document& document, UIState& ui,
                                         const LibraryManager& manager);
std::vector<int32_t> PollBrightnessQueue();
// The request step for one weight: nothing for a weight >= 0 or an empty
// path; else the library brightness, else the cached value, else (once per
// run and only for a file that exists) a work item. changed is raised when
// the weight was set.
void RequestWeightBrightness(BrightnessQueue& queue, const LibraryManager& manager, bool& changed,
                             std::vector<BrightnessWorkItem>& list, const std::string& fileId,
                             const std::string& path, float& weight);

// The worker's body: measures each item in order (0.5 for a file that cannot
// be analysed) and queues (key, value), stopping early when the stop flag is
// raised; clears workerRunning at its end.
void BrightnessWorker(BrightnessQueue& queue, std::vector<BrightnessWorkItem> items);

// After weights changed, under the layer mutex: every Bed event's layers are
// rebuilt from its pinned files and weights; every layer of a Clip event with
// a known weight takes that weight. Returns the events whose layers changed
// (a weight, or a Bed's layer list), ascending.
std::vector<int32_t> ApplyWeightUpdates(Document& document);

// A weight's brightness measured at once, on the caller's thread, as the
// queue would find it: the libraries' value, else the file's own measure
// (0.5 for a file that cannot be analysed); -1 for no path or a missing file.
float WeightBrightnessNow(const BrightnessQueue& queue, const LibraryManager& manager, const std::string& fileId,
                          const std::string& path);

// Every Clip's and Bed's weight not known yet, measured at once on the
// caller's thread (WeightBrightnessNow) and applied to the layers
// (ApplyWeightUpdates), so that what a delivery renders never depends on
// whether the background measure has come back. The queue's own lists are
// left alone: a measure still under way later finds the weight known.
// Returns the events whose layers changed. The caller owns the document.
std::vector<int32_t> MeasurePendingWeights(const BrightnessQueue& queue, Document& document,
                                           const LibraryManager& manager);

// The worker shutdown before a project is replaced and at exit: raises the
// stop flag and joins the worker. The next worker started lowers the flag.
void StopBrightnessWorker(BrightnessQueue& queue);
void StopBrightnessWorker();

// The Bed layer rebuild ApplyWeightUpdates uses. The build engine installs
// its UpdateBedLayers at start-up (it sits above this folder); while none is
// installed Bed layers are left as they are.
using BrightnessBedRebuild = void (*)(Document& document, int32_t event);
void SetBrightnessBedRebuild(BrightnessBedRebuild rebuild);
BrightnessBedRebuild InstalledBrightnessBedRebuild();
