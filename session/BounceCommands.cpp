// Bounce to Clip (see BounceCommands.h).
#include "session/BounceCommands.h"
#include "session/EditScope.h"

#include "builder/ClipBedLayers.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/IncrementalRebuild.h"
#include "export/BounceClip.h"
#include "export/ExportFailure.h"
#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "ledger/PrintRecording.h"
#include "library/DecodedAudioCache.h"
#include "library/FileIdRegistry.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventCreation.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/TimelineState.h"
#include "model/TrackRepack.h"
#include "model/UndoHistory.h"
#include "presets/SuggestedNames.h"
#include "session/EditCommands.h"
#include "session/EventListEdits.h"
#include "session/RevertCommands.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// One bounce from its start to its hand-over: filled on the UI thread,
// completed by the worker (path, start, duration, failure), taken back by
// FinishBounce.
struct BounceRun {
    // ReplaceByClip copies this set into the index list it hands to DeleteEvents. The indices are
    // valid only while the project's event list stays as it was at the start.
    std::set<int32_t> events;              // the bounce set, ascending
    int32_t eventCount = 0;                // events of the project when it started
    std::string folder, name, ixml;
    // Minted before the file name, because the name can end in its printRef, and later handed to
    // both the render and the print record so that the two agree.
    PrintIdentity identity;
    std::vector<TimelineEvent> sourceEvents;  // copies, own times
    // The worker records the print from these copies, so it doesn't read the document's layers
    // while the UI thread owns them.
    std::vector<Result> sourceLayers;         // copies of their layers
    PrintJobValues prints;                    // what its print says beside them
    int32_t sampleRate = 48000;
    // Written by the worker before busyDone.
    std::string path;
    // In seconds on the project's timeline; start becomes the Clip's time and the origin of its
    // bounce source.
    float start = 0.0f, duration = 0.0f;
    std::string failure;
    bool cancelled = false;
};

// Set only once the busy task has accepted the job, and emptied by FinishBounce. The job holds its
// own reference, so the run outlives whichever side lets go first.
std::shared_ptr<BounceRun> gBounceRun;

// Every message the bounce writes itself is a failure.
void ShowBounceFailure(UIState& ui, std::string text) { SetStatus(ui, StatusKind::Error, std::move(text), 6.0f); }

// Makes times relative to offset: an event at 12.5 s with an offset of 10 s comes out at 2.5 s.
// The originals are left alone.
std::vector<TimelineEvent> CopiesShiftedBy(const std::vector<TimelineEvent>& events, float offset) {
    std::vector<TimelineEvent> out = events;
    for (TimelineEvent& e : out) e.time -= offset;
    return out;
}

void RunBounce(BounceRun& run, UIState& ui) {
    // Without this, a reason left by an earlier export could be reported as the failure of this
    // bounce.
    ClearExportFailure();
    uint64_t pcmHash = 0;
    run.path = BounceSelectionToWav(gAudioEngine, run.events, run.folder, run.name, run.start, run.duration,
                                    run.ixml, &ui.workers.busyCancel, &ui.workers.busyProgress, &pcmHash,
                                    &run.identity);
    // Kept in the run because FinishBounce needs it after the task, to tell a cancel from a
    // failure.
    run.cancelled = ui.workers.busyCancel.load();
    // An empty path is the one sign of "no file"; FinishBounce tests the same thing, so no print
    // is recorded for a bounce that wrote nothing.
    if (run.path.empty()) {
        run.failure = gExportFailureReason;
        return;
    }
    RecordOutputPrint(run.identity, run.path, "bounce", run.sourceEvents, run.sourceLayers, run.prints,
                      run.sampleRate, 2, 24, run.duration, std::string(), pcmHash);
}

// Replaces the bounce set by one locked Clip of the written file.
void ReplaceByClip(const BounceRun& run, UIState& ui) {
    Document& doc = gDocument;
    // Deleting, adding and filling the Clip all happen inside this scope, which makes them one
    // undo step.
    EditScope edit("Bounce to clip");
    if (!edit.Held())
        return;
    const std::vector<int32_t> ascending(run.events.begin(), run.events.end());
    // Deletion comes before AddEvent, since it changes the event indices: n has to be the Clip's
    // place in the list that remains.
    DeleteEvents(ui, doc, ascending);
    int32_t n = 0;
    {
        EventsEditGuard guard;
        n = AddEvent(doc, run.start, ShapeType::Clip, 0.3f);
    }
    // A reference into the vector, valid only as long as nothing below adds or removes events.
    TimelineEvent& clip = doc.events[static_cast<size_t>(n)];
    SetFixedText(clip.pinnedFile, run.path);
    clip.usePinned = true;
    clip.pinnedFileId = AcquireFileId(gFileIdRegistry, run.path).fileId;
    clip.locked = true;
    clip.clipFadeIn = 0.0f;
    clip.clipFadeOut = 0.0f;
    // Stored relative to the Clip's start, so the sources keep their spacing wherever the Clip
    // sits.
    clip.bounceSource = CopiesShiftedBy(run.sourceEvents, run.start);
    {
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        UpdateClipLayer(doc, n);
        // The first layer of the new event supplies the length; with no such layer the Clip keeps
        // the duration AddEvent gave it.
        for (const Result& layer : doc.results)
            if (layer.eventIdx == n) {
                clip.duration = layer.duration;
                break;
            }
        doc.hasBuild = true;
    }
    CacheFileWaveform(run.path);
    RepackAllTracks(doc);
    IncrementalRebuild(gAudioEngine, doc, n);
    ValidateRenderCache(gAudioEngine, doc);
    ShowReplacedEvents(ui, {n});
}

} // namespace

bool BounceToClip() {
    UIState& ui = gUIState;
    Document& doc = gDocument;
    if (BounceDisabledReason(doc, ui.editing.selectedEvents.size(), EditsAllowed(ui))) return false;
    const std::vector<int32_t> valid = ValidSelection(ui, doc);
    if (valid.empty()) return false;
    auto run = std::make_shared<BounceRun>();
    // Everything the worker needs is gathered from here on, on the UI thread, before the task
    // starts. Each early return leaves the document's events unchanged.
    run->events.insert(valid.begin(), valid.end());
    run->eventCount = static_cast<int32_t>(doc.events.size());

    // Only the bounced events' blocks need their samples back.
    RespawnEvictedBlocks(gAudioEngine, doc.results, &run->events);
    float spanStart = 0.0f, spanEnd = 0.0f;
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        if (!BounceTimeRange(gAudioEngine.blocks, run->events, spanStart, spanEnd)) return false;  // all muted or empty
    }
    // The test is strict, so a span from 10 s to 3610 s, exactly one hour, still passes.
    if (spanEnd - spanStart > 3600.0f) {
        ShowBounceFailure(ui, "Bounce failed: the selection is longer than one hour");
        return false;
    }
    run->folder = GetBounceDir();
    if (run->folder.empty()) return false;

    char suggested[64] = {};
    SuggestNameForBounce(run->events, suggested, sizeof suggested);
    // With no suggestion, the shape name of the lowest selected event stands in.
    if (suggested[0] == '\0')
        SetFixedText(suggested, ShapeName(doc, doc.events[static_cast<size_t>(valid.front())]));
    std::string base = CleanExportFileName(suggested, "Bounce");
    run->identity = MintPrintIdentity();
    // The reference is added before the name is made unique, so the uniqueness check covers the
    // full name.
    if (ui.prefs.embedPrintToken && HasPrintId(run->identity)) base += " " + run->identity.printRef;
    run->name = MakeUniqueWavNames(run->folder, base);
    if (run->name.empty()) {
        ShowBounceFailure(ui, "Bounce failed: every file name for \"" + base + "\" in Bounces is taken");
        return false;
    }
    // Checked before rendering, because the finished path has to fit the Clip's fixed-size
    // pinnedFile.
    if (run->folder.size() + run->name.size() + 5 > kBouncePathLimit) {
        ShowBounceFailure(ui, "Bounce failed: the path of the Bounces folder is too long");
        return false;
    }

    for (int32_t i : valid) run->sourceEvents.push_back(doc.events[static_cast<size_t>(i)]);
    {
        std::lock_guard<std::recursive_mutex> layers(doc.layersMutex);
        for (const Result& layer : doc.results)
            if (run->events.count(layer.eventIdx)) run->sourceLayers.push_back(layer);
    }
    // The recipe gets times counted from the start of the file, whereas the manifest below gets
    // the events' own times with spanStart beside them.
    const std::string host = BuildRecipeIXml(CopiesShiftedBy(run->sourceEvents, spanStart), suggested);
    run->ixml = InjectIxmlManifest(host, run->sourceEvents, run->sourceLayers, doc.bannedFileIds, spanStart,
                                   std::string(), valid);
    run->prints = TakePrintJobValues(doc);
    run->sampleRate = gAudioEngine.sampleRate.load();

    // Capturing run by value keeps it alive for the worker, even if the UI thread drops its own
    // reference.
    auto job = [run, &ui] {
        try {
            RunBounce(*run, ui);
        } catch (const std::exception& e) {
            // A throw may come after the path was set; clearing it makes FinishBounce take the
            // failure branch.
            run->path.clear();
            run->failure = e.what();
        }
        // Stored last, after success and caught failure alike. The release order makes the run's
        // fields visible to a thread that reads the flag with acquire.
        ui.workers.busyDone.store(true, std::memory_order_release);
    };
    if (!StartBusyTask("Bouncing to clip\xE2\x80\xA6", job, true, 0.0f, ui)) return false;
    // Follows the accepted start, so a refused task leaves nothing for FinishBounce to pick up.
    gBounceRun = run;
    return true;
}

void FinishBounce(UIState& ui) {
    // While edits are refused the run stays in gBounceRun, and a later call tries again.
    if (!gBounceRun || !EditsAllowed(ui)) return;
    // Taken out before any return below, so one bounce is handled once whatever its outcome.
    const std::shared_ptr<BounceRun> run = std::move(gBounceRun);
    gBounceRun.reset();
    // The cancelled flag counts only when no file was written: a cancel stays silent, but one that
    // comes after the file is finished still yields the Clip.
    if (run->path.empty()) {
        if (!run->cancelled && !run->failure.empty()) ShowBounceFailure(ui, "Bounce failed: " + run->failure);
        return;
    }
    // Edits are refused while the task runs; a project that changed anyway
    // (closed and another opened) keeps its events, and the file stays.
    if (static_cast<int32_t>(gDocument.events.size()) != run->eventCount) return;
    ReplaceByClip(*run, ui);
}
