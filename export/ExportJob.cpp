// The export job (see ExportJob.h).
#include "export/ExportJob.h"

#include "documents/ProjectWriter.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/RenderWorkers.h"
#include "export/AafExport.h"
#include "export/DeliveryCommit.h"
#include "export/DeliveryStarts.h"
#include "export/DeliveryFit.h"
#include "export/ExportFailure.h"
#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "export/WavExport.h"
#include "ledger/PrintRecord.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintRecording.h"
#include "library/BrightnessQueue.h"
#include "library/LibraryManager.h"
#include "library/MissingSources.h"
#include "model/AtomicWrite.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/JobHold.h"
#include "model/JobCopy.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;

std::mutex gStatusMutex;
std::string gStatusText;

const char* Plural(int64_t n) { return n == 1 ? "" : "s"; }

std::vector<TimelineEvent> ShiftedCopies(const std::vector<TimelineEvent>& events, float offset) {
    std::vector<TimelineEvent> out = events;
    for (TimelineEvent& e : out) e.time -= offset;
    return out;
}

// The smallest start among layers; 0 when none is below 1e29.
float EarliestStart(const std::vector<Result>& layers) {
    float t0 = 1e30f;
    for (const Result& layer : layers) t0 = std::min(t0, layer.startTime);
    return t0 < 1e29f ? t0 : 0.0f;
}

// One iXML document per event: its recipe, and its manifest when it has
// layers.
std::vector<std::string> EventIxml(const Document& doc) {
    std::vector<std::string> out(doc.events.size());
    for (size_t i = 0; i < doc.events.size(); ++i) {
        const TimelineEvent& event = doc.events[i];
        TimelineEvent atZero = event;
        atZero.time = 0.0f;
        const std::string recipe(FixedText(event.presetName));
        out[i] = BuildRecipeIXml({atZero}, recipe.empty() ? ShapeName(doc, event) : recipe);
        std::vector<Result> layers;
        for (const Result& layer : doc.results)
            if (layer.eventIdx == static_cast<int32_t>(i)) layers.push_back(layer);
        if (!layers.empty())
            out[i] = InjectIxmlManifest(out[i], {event}, layers, doc.bannedFileIds, EarliestStart(layers),
                                        std::string(), {static_cast<int32_t>(i)});
    }
    return out;
}

// The fit's comps carry the recipe and manifest of their members.
void AddCompIxml(DeliveryFit& fit, const Document& doc) {
    for (const FoldRecord& fold : fit.folds) {
        if (fold.members.empty() || fold.comp < 0 || fold.comp >= static_cast<int32_t>(fit.results.size())) continue;
        const Result& comp = fit.results[static_cast<size_t>(fold.comp)];
        if (comp.deliveryFoldState != kFoldComp) continue;
        std::vector<Result> members;
        std::vector<int32_t> eventIndices;
        for (int32_t m : fold.members) {
            if (m < 0 || m >= static_cast<int32_t>(doc.results.size())) continue;
            members.push_back(doc.results[static_cast<size_t>(m)]);
            const int32_t e = members.back().eventIdx;
            if (e >= 0 && e < static_cast<int32_t>(doc.events.size()) &&
                std::find(eventIndices.begin(), eventIndices.end(), e) == eventIndices.end())
                eventIndices.push_back(e);
        }
        std::vector<TimelineEvent> events;
        for (int32_t e : eventIndices) events.push_back(doc.events[static_cast<size_t>(e)]);
        const float t0 = EarliestStart(members);
        const std::string host = BuildRecipeIXml(ShiftedCopies(events, t0), comp.name);
        fit.compIXml[fold.comp] =
            InjectIxmlManifest(host, events, members, doc.bannedFileIds, t0, std::string(), eventIndices);
    }
}

// The report travels with the delivery but is not one of its files: one
// that cannot be written is logged and the delivery goes on without it.
void StageDeliveryReport(DeliveryTransaction& delivery, const ExportJobSettings& s, const DeliveryFit& fit,
                         const std::vector<WrittenFileRecord>& written) {
    std::string folder = s.outputFolder;
    for (const WrittenFileRecord& file : written) {
        std::string ext = fs::path(file.path).extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".aaf") {
            folder = fs::path(file.path).parent_path().string();
            break;
        }
    }
    std::string why;
    if (!delivery.StageText(folder + "/" + s.exportName + " delivery.txt", fit.report, why))
        std::printf("[Export] the delivery report could not be written (%s)\n", why.c_str());
}

// The delivery report's word on fold comps the AAF could not make again.
std::string CompsLeftOutWarning(const std::vector<std::string>& names) {
    const size_t n = names.size();
    std::string text = "\n*** WARNING: " + std::to_string(n) + " fold comp" + Plural(static_cast<int64_t>(n)) +
                       (n == 1 ? " could not be made again and is" : " could not be made again and are") +
                       " NOT in the AAF:\n";
    for (const std::string& name : names) text += "      " + name + "\n";
    text += "Their members' audio changed while the export ran - export again to deliver them.\n";
    return text;
}

// The AAF delivery's clips for its print record: every delivered essence's
// base name with the project layers it carries (its own layer, or a fold
// comp's members), so that a re-conform finds each returned clip's layers
// exactly instead of guessing them from names and times.
std::vector<DeliveredClip> DeliveredClipsOf(const std::vector<std::pair<std::string, uint32_t>>& names,
                                            const DeliveryFit& fit, size_t layerCount) {
    std::vector<DeliveredClip> clips;
    for (const auto& [key, index] : names) {
        DeliveredClip clip{key, {}};
        if (index < layerCount) {
            clip.results.push_back(static_cast<int32_t>(index));
        } else {
            for (const FoldRecord& fold : fit.folds)
                if (fold.comp == static_cast<int32_t>(index)) clip.results = fold.members;
        }
        if (!clip.results.empty()) clips.push_back(std::move(clip));
    }
    return clips;
}

} // namespace

void SetExportJobStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    gStatusText = text;
}

std::string ExportJobStatus() {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    return gStatusText;
}

ExportJobSettings SnapshotExportSettings(const std::string& target, const UIState& ui, Document& live) {
    ExportJobSettings s;
    s.document = CopyDocumentForJob(live);
    const Document& document = s.document;
    s.prints = TakePrintJobValues(document);
    const fs::path path(target);
    s.outputFolder = path.has_parent_path() ? path.parent_path().string() : target;
    s.exportName = path.filename().empty() ? std::string() : path.stem().string();
    if (s.exportName.empty()) s.exportName = "Quillfen";
    const ExportSettings& ex = ui.project.exportSettings;
    s.formatAAF = ex.exportFormatAAF;
    s.formatWAV = ex.exportFormatWAV;
    s.wavMixdown = ex.exportWavMixdown;
    s.wavStems = ex.exportWavStems;
    s.wavTracks = ex.exportWavTracks;
    s.wavClips = ex.exportWavClips;
    s.reverbStem = ex.exportReverbStem;
    s.handleSeconds = ex.handleFullSource ? -1.0f : ex.handleDuration;
    s.fadeIn = ex.fadeInDuration;
    s.fadeOut = ex.fadeOutDuration;
    s.aafMarkers = ex.exportAAFMarkers;
    s.aafClipGain = ex.exportAAFVolAuto;
    s.keepSourceChannels = ex.exportAAFSourceChannels;
    s.multichannelTracks = ui.prefs.exportAAFMultichannelTracks;
    if (ui.timeline.workAreaIn >= 0.0f && ui.timeline.workAreaOut >= 0.0f && ui.timeline.workAreaIn < ui.timeline.workAreaOut) {
        s.inPoint = ui.timeline.workAreaIn;
        s.outPoint = ui.timeline.workAreaOut;
    }
    s.sampleRate = ui.project.projectSampleRate;
    s.fps = document.fps;
    s.totalDuration = document.totalDuration;
    s.startTimecode = static_cast<double>(document.startTC);
    const int32_t buses = std::clamp(document.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t b = 0; b < buses; ++b) s.busNames.emplace_back(FixedText(document.trackLayout.groups[b].name));
    s.wavLayout = ui.prefs.exportWavLayout;
    s.lufsIndex = std::clamp(ui.prefs.exportWavLUFSIndex, 0, 4);
    s.spatialAmount = ui.project.spatialAmount;
    s.spatialDiffuse = ui.project.spatialDiffuse;
    s.embedPrintToken = ui.prefs.embedPrintToken;
    s.reverbEnabled = ui.prefs.reverb.enabled;
    s.reverb = ui.prefs.reverb;
    return s;
}

int32_t CountPlaceholderLayers(const std::vector<Result>& layers, float inPoint, float outPoint) {
    const bool ranged = inPoint >= 0.0f && outPoint > inPoint;
    int32_t n = 0;
    for (const Result& layer : layers)
        if (layer.isSketch && !layer.muted &&
            (!ranged || (layer.startTime < outPoint && layer.startTime + layer.duration > inPoint)))
            ++n;
    return n;
}

std::string ExportFinalStatus(const ExportSummary& s) {
    char text[256];
    const int32_t n = s.fileCount;
    if (s.aafFailed) {
        if (s.reason.empty())
            std::snprintf(text, sizeof text, "AAF export FAILED - %d WAV%s written", n, Plural(n));
        else
            std::snprintf(text, sizeof text, "AAF export FAILED - %d WAV%s written - %s", n, Plural(n),
                          s.reason.c_str());
    } else if (n < 1) {
        if (s.reason.empty())
            std::snprintf(text, sizeof text, "Export FAILED - no files were written");
        else
            std::snprintf(text, sizeof text, "Export FAILED - no files were written - %s", s.reason.c_str());
    } else if (!s.reason.empty()) {
        std::snprintf(text, sizeof text, "Export completed with errors - %d file%s - %s", n, Plural(n),
                      s.reason.c_str());
    } else if (s.compsLeftOut >= 1) {
        std::snprintf(text, sizeof text, "Export finished - %d file%s, %d FOLD COMP%s LEFT OUT OF THE AAF", n,
                      Plural(n), s.compsLeftOut, s.compsLeftOut == 1 ? "" : "S");
    } else if (s.placeholderLayers >= 1) {
        std::snprintf(text, sizeof text, "Export finished - %d file%s, %d PLACEHOLDER LAYER%s DELIVERED SILENT", n,
                      Plural(n), s.placeholderLayers, s.placeholderLayers == 1 ? "" : "S");
    } else if (s.layersNotFit >= 1) {
        std::snprintf(text, sizeof text, "Export complete - %d file%s, %d LAYER%s DID NOT FIT", n, Plural(n),
                      s.layersNotFit, s.layersNotFit == 1 ? "" : "S");
    } else if (s.fitActive) {
        std::snprintf(text, sizeof text, "Export complete - %d file%s, %u \xE2\x86\x92 %u tracks, %d fold%s", n,
                      Plural(n), s.sessionTracks, s.deliveryTracks, s.folds, Plural(s.folds));
    } else {
        std::snprintf(text, sizeof text, "Export complete - %d file%s", n, Plural(n));
    }
    return text;
}

namespace {

// A stopped job's end: nothing delivered, the folder as it was (the
// transaction and the folder lock, unwinding, take away what it staged).
ExportJobOutcome StoppedOutcome() {
    ExportJobOutcome outcome;
    outcome.failed = true;
    outcome.stopped = true;
    outcome.status = kExportStoppedStatus;
    SetExportJobStatus(outcome.status);
    return outcome;
}

} // namespace

ExportJobOutcome RunExportJob(ExportJobSettings& s) {
    Document& doc = s.document;
    AudioEngine& engine = gAudioEngine;
    ExportJobOutcome outcome;
    ClearExportFailure();
    // One export per folder: a second one delivers nothing and says why.
    const DeliveryFolderLock folderLock(s.outputFolder);
    if (!folderLock.held()) {
        NoteExportFailure(folderLock.why());
        ExportSummary refused;
        refused.reason = gExportFailureReason;
        outcome.failed = true;
        outcome.status = ExportFinalStatus(refused);
        SetExportJobStatus(outcome.status);
        return outcome;
    }
    // Where this delivery goes, until it ends: should it be killed, the next
    // start of the program clears what it left there.
    const DeliveryStartRecord started({s.outputFolder, DeliveryScratchFolder(s.outputFolder)});
    // What an export killed in this folder left: its delivery finished, or
    // its staged files removed.
    CleanUpInterruptedExports(s.outputFolder);
    RemoveKilledScratchNames(s.outputFolder);
    // Every file below is staged; the folder changes only at the commit.
    DeliveryTransaction delivery(s.outputFolder);
    // A window test holds the job here, with the folder's lock taken, until
    // it lets go or the export is stopped.
    WaitWhileTestHolds(kHoldExportVariable, &ExportStopFlag());

    // A delivery is made from the job's copy as it stands, whatever the
    // background has or has not brought back yet: a weight not measured yet
    // is measured now, and every block is made again from its layer where
    // the layer moved since it was rendered (a weight that came back after
    // the render, a gain, a curve), so the files are what the record says.
    MeasurePendingWeights(gBrightnessQueue, doc, gLibraryManager);
    RelevelBlocks(engine, doc);
    SyncEngineAll(engine, doc);
    RemapEngineEvents(engine, doc);
    {
        // Mixes and stems add the blocks up in the layers' order, not in the
        // order renders happened to leave them: sums in another order round
        // otherwise.
        std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
        const int32_t solo = engine.soloBlock.load();
        const bool soloed = solo >= 0 && solo < static_cast<int32_t>(engine.blocks.size());
        const uint32_t soloSerial = soloed ? engine.blocks[static_cast<size_t>(solo)].resultSerial : 0;
        OrderNewBlocksLocked(engine, 0);
        // A layer played alone stays the one played alone.
        for (size_t i = 0; soloed && i < engine.blocks.size(); ++i)
            if (engine.blocks[i].resultSerial == soloSerial) engine.soloBlock.store(static_cast<int32_t>(i));
    }
    const std::vector<std::string> eventIxml = EventIxml(doc);
    const float rangeStart = s.inPoint >= 0.0f && s.outPoint > s.inPoint ? s.inPoint : 0.0f;
    std::string sessionIxml = BuildRecipeIXml(ShiftedCopies(doc.events, rangeStart), s.exportName);
    sessionIxml = InjectIxmlManifest(sessionIxml, doc.events, doc.results, doc.bannedFileIds, rangeStart,
                                     std::string(), {});

    const ReverbParams* reverb = s.reverbEnabled ? &s.reverb : nullptr;
    std::vector<WrittenFileRecord> written;
    std::vector<WavExportRequest> requests;
    std::vector<const char*> statuses;
    static const float kLufs[] = {-14.0f, -16.0f, -18.0f, -23.0f};
    const struct {
        bool ticked;
        WavExportKind kind;
        const char* status;
    } kinds[] = {{s.wavMixdown, WavExportKind::Mixdown, "Exporting mix\xE2\x80\xA6"},
                 {s.wavStems, WavExportKind::Stems, "Exporting stems\xE2\x80\xA6"},
                 {s.wavTracks, WavExportKind::Tracks, "Exporting tracks\xE2\x80\xA6"},
                 {s.wavClips, WavExportKind::Clips, "Exporting clips\xE2\x80\xA6"}};
    bool reverbStemDone = false;
    for (const auto& k : kinds) {
        if (!s.formatWAV || !k.ticked) continue;
        WavExportRequest request;
        request.kind = k.kind;
        request.applyMasterGain = true;
        request.layout = static_cast<int32_t>(s.wavLayout);
        request.startTimecode = s.startTimecode;
        request.frameRate = s.fps;
        if (k.kind != WavExportKind::Mixdown && !reverbStemDone) {
            request.reverbStem = s.reverbStem;
            reverbStemDone = true;
        }
        request.reverb = reverb;
        request.exportName = s.exportName;
        if (k.kind == WavExportKind::Mixdown && s.lufsIndex >= 1) {
            request.normaliseLoudness = true;
            request.targetLufs = kLufs[std::min(s.lufsIndex - 1, 3)];
        }
        request.spatialAmount = s.spatialAmount;
        request.spatialDiffuse = s.spatialDiffuse;
        request.eventIxml = &eventIxml;
        request.sessionIxml = &sessionIxml;
        request.embedPrintToken = s.embedPrintToken;
        request.appVersion = kAppVersionText;
        request.writtenFiles = &written;
        request.delivery = &delivery;
        requests.push_back(std::move(request));
        statuses.push_back(k.status);
    }

    // Evicted blocks stay evicted: each writer makes a block's audio again
    // as it takes the block (BlockWithAudio), so the export holds what it is
    // writing, not the film's audio; each is made once for every kind of the
    // delivery (the fit's comps, the AAF, the WAV kinds), helpers making
    // them ahead meanwhile. The frame loop evicts nothing more until the
    // export has finished.
    if (ExportStopped()) return StoppedOutcome();
    // The made-blocks file is given only the room the delivery's own files
    // leave on their volume.
    const bool ranged = s.inPoint >= 0.0f && s.outPoint > s.inPoint;
    DeliveryExtent extent;
    extent.sampleRate = s.sampleRate;
    extent.rangeStart = ranged ? s.inPoint : 0.0;
    extent.rangeEnd = ranged ? s.outPoint : s.totalDuration;
    extent.aaf = s.formatAAF;
    extent.aafHandleSeconds = s.handles ? s.handleSeconds : 0.0;
    extent.aafSourceChannels = s.keepSourceChannels;
    DeliveryAudio deliveryAudio(engine, doc.results, s.outputFolder, extent.rangeStart, extent.rangeEnd,
                                DeliveryAudio::DefaultHelpers(),
                                DeliveryDiskBytes(requests, doc.trackLayout, engine, extent));

    SetExportJobStatus("Fitting to delivery\xE2\x80\xA6");
    DeliveryFit fit;
    DeliveryFitOptions fitOptions;
    fitOptions.keepSourceChannels = s.keepSourceChannels;
    fitOptions.renderComps = true;
    fitOptions.curvesAsClipGain = s.aafClipGain;
    // Only the AAF reads a comp's samples, one comp at a time: the fit keeps
    // none of them and the AAF makes each again as it writes it.
    fitOptions.keepCompAudio = gExportWholeBuffers;
    FitDelivery(fit, doc.results, doc.events, doc.trackLayout, engine, s.sampleRate, fitOptions);
    if (!IndicesStillAligned(fit.results, doc.results)) {
        std::printf("[Export] delivery fit broke index alignment - shipping the session unfitted.\n");
        fit = DeliveryFit();
        fit.results = doc.results;
        fit.layerCount = static_cast<int32_t>(doc.results.size());
        fit.layout = doc.trackLayout;
        fit.groupNames = s.busNames;
    }
    if (ExportStopped()) return StoppedOutcome();
    AddCompIxml(fit, doc);
    const bool fitActive = fit.conformed != 0;

    int32_t compsLeftOut = 0;
    if (s.formatAAF) {
        SetExportJobStatus("Exporting AAF\xE2\x80\xA6");
        AafExportOptions o;
        o.outputFolder = s.outputFolder;
        o.sessionName = s.exportName;
        o.blocks = &fit.results;
        o.engine = &engine;
        o.foldComps = fit.blocks.empty() ? nullptr : &fit.blocks;
        o.compFit = &fit;
        o.sampleRate = static_cast<uint32_t>(s.sampleRate);
        o.busNames = fitActive ? fit.groupNames : s.busNames;
        o.handles = s.handles;
        o.handleSeconds = s.handleSeconds;
        o.snapToFrames = s.snapToFrames;
        o.frameRate = s.fps;
        o.events = &doc.events.Items();
        o.userShapes = &doc.userShapes;
        o.markers = s.aafMarkers;
        o.startTimecode = s.startTimecode;
        o.clipGain = s.aafClipGain;
        o.inPoint = s.inPoint;
        o.outPoint = s.outPoint;
        o.sessionDuration = s.totalDuration;
        o.virtualFill = s.virtualFill;
        o.keepSourceChannels = s.keepSourceChannels;
        o.eventIxml = eventIxml;
        o.blockIxml = fit.compIXml.empty() ? nullptr : &fit.compIXml;
        o.appVersion = kAppVersionText;
        o.declaredLayout = fitActive ? &fit.layout : nullptr;
        o.multichannelTracks = s.multichannelTracks;
        o.spatialAmount = s.spatialAmount;
        o.reverbStem = s.reverbStem;
        o.reverb = reverb;
        o.delivery = &delivery;
        AafExportResult result;
        outcome.aafFailed = !ExportAafSession(o, &result);
        compsLeftOut = static_cast<int32_t>(result.compsLeftOut.size());
        if (compsLeftOut > 0) fit.report += CompsLeftOutWarning(result.compsLeftOut);
        if (!outcome.aafFailed) {
            outcome.fileCount = 1;
            gExportProvenance.deliveredClips = DeliveredClipsOf(DeliveredNames(gDeliveredNames), fit, doc.results.size());
            WrittenFileRecord aaf;
            aaf.path = result.aafPath;
            aaf.contentPath = result.contentPath;
            aaf.identity = result.identity;
            aaf.kind = "aaf";
            aaf.channelLayout = "session";
            aaf.sampleRate = s.sampleRate;
            aaf.duration = s.totalDuration;
            written.push_back(std::move(aaf));
        }
    }

    if (s.formatWAV && !ExportStopped()) {
        for (WavExportRequest& request : requests) request.fitActive = fitActive;
        // The kinds run side by side; the status names the one begun last.
        const std::vector<int32_t> counts =
            ExportWavKinds(s.outputFolder, fit.results, engine, s.sampleRate, fit.layout, s.totalDuration, requests,
                           s.inPoint, s.outPoint, 0, [&](size_t k) { SetExportJobStatus(statuses[k]); });
        for (int32_t n : counts) outcome.fileCount += n;
    }

    // A delivery is whole or absent: any failure keeps every file of it out
    // of the folder, and the earlier delivery there stands as it was.
    if (ExportStopped()) {
        gExportProvenance = ExportProvenance();
        return StoppedOutcome();
    }
    const bool whole = !outcome.aafFailed && gExportFailureReason.empty() && delivery.FileCount() > 0;
    if (whole && fitActive && !fit.report.empty() && outcome.fileCount > 0)
        StageDeliveryReport(delivery, s, fit, written);

    ExportProvenance& provenance = gExportProvenance;
    provenance.templateName = fitActive ? "bus declarations" : "";
    provenance.report = fitActive ? fit.report : "";
    provenance.sourceTracks = static_cast<int32_t>(fit.sessionTracks);
    provenance.deliveredTracks = static_cast<int32_t>(fit.deliveredTracks);
    provenance.folds = CountActiveFolds(fit);
    provenance.deferred = fit.unplacedCount;
    if (whole) {
        // The status counts every file the delivery puts in place: the AAF's
        // clip files and the report too (the prints' sidecar is the ledger's).
        const auto delivered = static_cast<int32_t>(delivery.FileCount());
        SetExportJobStatus("Recording provenance\xE2\x80\xA6");
        const PreparedExportPrints prints = PrepareExportPrints(written, "export", s.outputFolder, s.exportName,
                                                                doc.events.Items(), doc.results.Items(), s.prints);
        outcome.fileCount = CommitDeliveryWithPrints(delivery, prints) < 0 ? 0 : delivered;
    } else {
        outcome.fileCount = 0;
    }
    gExportProvenance = ExportProvenance();

    ExportSummary summary;
    summary.fileCount = outcome.fileCount;
    summary.aafFailed = outcome.aafFailed;
    summary.reason = gExportFailureReason;
    summary.fitActive = fitActive;
    summary.layersNotFit = fit.unplacedCount;
    summary.sessionTracks = fit.sessionTracks;
    summary.deliveryTracks = fit.deliveredTracks;
    summary.folds = CountActiveFolds(fit);
    summary.placeholderLayers = CountPlaceholderLayers(doc.results, s.inPoint, s.outPoint);
    summary.compsLeftOut = compsLeftOut;
    outcome.failed = outcome.aafFailed || outcome.fileCount == 0;
    outcome.status = ExportFinalStatus(summary);
    SetExportJobStatus(outcome.status);
    return outcome;
}
