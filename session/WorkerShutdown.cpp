#include "session/WorkerShutdown.h"

#include "engine/CacheUpkeep.h"
#include "export/DeliveryFitRefresh.h"
#include "ledger/DeliveredProvenance.h"
#include "library/BrightnessQueue.h"
#include "library/LibraryLoading.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/ThreadJoin.h"
#include "presets/RecipePreviews.h"
#include "session/ClipSoundReads.h"
#include "session/ExportCommands.h"
#include "session/ExportLeftovers.h"
#include "session/VideoRequests.h"
#include "video/PictureTrace.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

void ShutdownWorkers(UIState& ui) {
    JoinVideoOpenThread();
    JoinVideoLibraryLoad();
    StopBrightnessWorker();
    LibraryManager& library = gLibraryManager;
    library.scanning.store(false);
    library.refreshRunning.store(false);
    JoinWorkerThread(library.scanThread);
    JoinWorkerThread(library.refreshThread);
    JoinRecipeJob();
    StopAnalysisWorker(ui);
    StopBusyWorker(ui);
    StopExportJob(ui);
    StopKilledExportCleanup();
    StopClipManifestWorker();
    StopClipSoundReads();
    // Like every worker, the delivery fit's ends here, while the globals it
    // was handed still stand, rather than in its state's destructor at exit.
    FinishDeliveryFit(gDeliveryFitState, ui);
    StopGainPasses();
}

bool StopWorkersForEnd(UIState& ui, std::chrono::steady_clock::time_point until) {
    // Shared with the stopping thread, which may outlive this call.
    struct Stopping {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    auto stopping = std::make_shared<Stopping>();
    std::thread stopper;
    try {
        stopper = std::thread([stopping, &ui] {
            ShutdownWorkers(ui);
            StopLibraryIndexLoad(); // at exit only: a project switch keeps the load
            std::lock_guard<std::mutex> lock(stopping->lock);
            stopping->done = true;
            stopping->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the workers are stopped here, unbounded.
        ShutdownWorkers(ui);
        StopLibraryIndexLoad();
        return true;
    }
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(stopping->lock);
        done = stopping->ended.wait_until(lock, until, [&] { return stopping->done; });
    }
    if (!done) {
        stopper.detach();
        return false;
    }
    stopper.join();
    return true;
}
