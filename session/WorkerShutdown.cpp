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
    return RunForAtMost(
        [&ui] {
            ShutdownWorkers(ui);
            StopLibraryIndexLoad(); // at exit only: a project switch keeps the load
        },
        until);
}
