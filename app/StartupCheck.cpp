/*
 * Builds one table of named yes-or-no probes over hooks held in many separate globals, then
 * reports the ones still empty. A probe looks at its hook when it is called, not when the table is
 * built, so the result describes the moment ReportHookSlots runs and the hooks have to be
 * installed before then. ReportHookSlots walks the table that HookSlots keeps, and changes no hook
 * itself.
 */
#include "app/StartupCheck.h"

#include "documents/EventSounds.h"
#include "engine/AudioDiag.h"
#include "ledger/LedgerHooks.h"
#include "library/BrightnessQueue.h"
#include "library/MissingSources.h"
#include "model/EngineHooks.h"
#include "model/UIState.h"
#include "presets/RecipePreviews.h"
#include "session/ProjectCommands.h"
#include "ui/MainFrame.h"
#include "ui/timeline/TimelineHooks.h"
#include "video/VideoPlayer.h"

#include <cstdio>

namespace {

// The lambda captures nothing, which lets it convert to the plain function pointer in
// HookSlot::filled; expr must therefore name something global. The explicit cast also accepts
// types whose conversion to bool is explicit, such as std::function.
#define QF_SLOT(label, expr) \
    HookSlot { label, [] { return static_cast<bool>(expr); } }

} // namespace

const std::vector<HookSlot>& HookSlots() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<HookSlot> slots = {
        QF_SLOT("gEngineHooks.repointEventCurvesLocked", gEngineHooks.repointEventCurvesLocked),
        QF_SLOT("gEngineHooks.clearEventCurvesLocked", gEngineHooks.clearEventCurvesLocked),
        QF_SLOT("gEngineHooks.setBusTargetLUFS", gEngineHooks.setBusTargetLUFS),
        QF_SLOT("gEngineHooks.resetBusMix", gEngineHooks.resetBusMix),
        QF_SLOT("gEngineHooks.setNormalizeLUFS", gEngineHooks.setNormalizeLUFS),
        QF_SLOT("gEngineHooks.restoreCacheAfterRepack", gEngineHooks.restoreCacheAfterRepack),
        QF_SLOT("gVideoTextureHooks.create", gVideoTextureHooks.create),
        QF_SLOT("gVideoTextureHooks.upload", gVideoTextureHooks.upload),
        QF_SLOT("gVideoTextureHooks.destroy", gVideoTextureHooks.destroy),
        QF_SLOT("gLedgerHooks.masterGain", gLedgerHooks.masterGain),
        QF_SLOT("gLedgerHooks.busGain", gLedgerHooks.busGain),
        QF_SLOT("gLedgerHooks.reverb", gLedgerHooks.reverb),
        QF_SLOT("gLedgerHooks.videoStartTime", gLedgerHooks.videoStartTime),
        QF_SLOT("gMissingSources.clearManifestChecks", gMissingSources.clearManifestChecks),
        QF_SLOT("gAudioDiag.statusFormatter", gAudioDiag.statusFormatter),
        HookSlot{"SetBedLayersUpdater", [] { return InstalledBedLayersUpdater() != nullptr; }},
        HookSlot{"SetBrightnessBedRebuild", [] { return InstalledBrightnessBedRebuild() != nullptr; }},
        HookSlot{"SetRecipePreviewBaker", [] { return RecipePreviewBakerInstalled(); }},
        QF_SLOT("gUIState.shell.closeWindow", gUIState.shell.closeWindow),
        QF_SLOT("gUIState.shell.revealInExplorer", gUIState.shell.revealInExplorer),
        QF_SLOT("gUIState.shell.openExternal", gUIState.shell.openExternal),
        QF_SLOT("gMainFrame.openFileDialog", gMainFrame.openFileDialog),
        QF_SLOT("gMainFrame.saveFileDialog", gMainFrame.saveFileDialog),
        QF_SLOT("gMainFrame.browseForFolder", gMainFrame.browseForFolder),
        QF_SLOT("gMainFrame.browseSaveFile", gMainFrame.browseSaveFile),
        QF_SLOT("gAskForMovedVideo", gAskForMovedVideo),
        QF_SLOT("gTimelineHooks.eventContextMenu", gTimelineHooks.eventContextMenu),
        QF_SLOT("gTimelineHooks.importedMarkers", gTimelineHooks.importedMarkers),
    };
    return slots;
}

// An empty slot does not stop the walk: one run names them all, and 0 means every slot is filled.
int ReportHookSlots() {
    int faults = 0;
    for (const HookSlot& slot : HookSlots()) {
        if (slot.filled())
            continue;
        std::printf("[Startup] empty hook slot: %s\n", slot.name);
        ++faults;
    }
    // Output to a pipe or file is buffered, so the lines are pushed out now rather than at exit.
    std::fflush(stdout);
    return faults;
}
