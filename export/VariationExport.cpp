// Export Variations (see VariationExport.h).
#include "export/VariationExport.h"

#include "builder/BuildPass.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/PlaybackState.h"
#include "engine/PostPasses.h"
#include "engine/RenderPass.h"
#include "export/BextStamp.h"
#include "export/BounceClip.h"
#include "export/ExportPaths.h"
#include "export/FileWritePipeline.h"
#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "export/VariationMetadata.h"
#include "export/VariationTake.h"
#include "export/WavExport.h"
#include "ledger/PrintRecording.h"
#include "library/CategoryInference.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/JobCopy.h"
#include "model/Paths.h"
#include "presets/Preferences.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

// Renders the selected events several times, each time from freshly built layers, into numbered
// WAV files. A request notes the selection and claims a folder; StartRequestedVariations waits
// until the other work is idle, copies the document and runs the export as a busy task. For each
// take the run builds layers, fills an engine of the take's own, composes the metadata and hands a
// write and a finish to the pipeline. The finishes count the files and record the prints. The
// results go into the panel state before busyDone is set, and FinishVariations turns them into a
// status message.
VariationTakeProbe gVariationTakeProbe;
// How many takes may be written at once; the run caps it at the pipeline's kFilesInFlight.
size_t gVariationTakesInFlight = 1;

namespace {

namespace fs = std::filesystem;

// What one run reads once at its start.
struct VariationRun {
    std::set<int32_t> selection;
    std::string folder, name;
    int32_t count = 8, channels = 1, sampleRate = 48000, bitDepth = 24;
    bool reverb = false, ucsNames = false, normalize = true, printToken = false;
    float level = -1.0f;
    ReverbParams reverbParams;
};

// The user's name as it may stand in a path: through the export's one
// sanitiser, short enough for a folder beside its numbered siblings.
std::string VariationBaseName(const std::string& name) {
    return SanitizeExportName(FitFileName("", name, "", 120), "variation");
}

// At least two digits, so short runs sort well too: 8 gives 2, 99 gives 2, 100 gives 3.
int32_t NumberWidth(int32_t count) {
    int32_t digits = 1;
    for (int32_t n = std::max(count, 1); n >= 10; n /= 10) ++digits;
    return std::max(digits, 2);
}

// Plain style gives the user's name, as in "Door" or "Door_reverb". The other style takes an
// inferred name, falls back to the user's when nothing usable is left, and adds its suffixes after
// the cleaning.
std::string TakeBaseName(const VariationRun& run, const VariationMetadata& meta) {
    if (!run.ucsNames) return run.reverb ? run.name + "_reverb" : run.name;
    std::string base = CleanExportFileName(
        InferUcsCategoryForExport(meta.tokens, meta.tokens, meta.dominantCatId, 4), "", 160);
    if (base.empty() || base == "_") base = run.name;
    if (run.reverb) base += "_Reverb";
    return base + "_QF";
}

// Copies the playback engine's mix settings into the run's own engine.
void PrepareTakeEngine(AudioEngine& engine, const Document& doc, int32_t rate) {
    BeginCache(engine, rate, 0);
    engine.limiterThreshold = gAudioEngine.limiterThreshold;
    // Clamped because the count drives the indexes into the engine's and the layout's bus arrays.
    const int32_t buses = std::clamp(doc.trackLayout.busCount, 0, 16);
    for (int32_t g = 0; g < buses; ++g) {
        engine.busGain[g].store(gAudioEngine.busGain[g].load());
        engine.busTargetLufs[g] = doc.trackLayout.groups[g].targetLUFS;
    }
    engine.normalizeLUFS.store(doc.normalizeLUFS);
}

// Builds take k of the selection into the project, takes its layers out and
// puts the project's own layers back.
std::vector<Result> BuildTake(Document& doc, const VariationRun& run, int32_t k, const UIState& ui) {
    // Held from the copy to the restore, so that other holders of this lock never see a take's
    // layers in the project. The mutex is recursive, so code called below may lock it again on
    // this thread.
    std::lock_guard<std::recursive_mutex> lock(doc.layersMutex);
    const std::vector<Result> kept = doc.results;
    const int32_t keptCount = doc.layerCount.load();
    // k + 1 keeps the first take's salt from being zero, and the odd factor gives each k its own
    // value modulo 2^32: 0x9E3779B1 for k = 0, 0x3C6EF362 for k = 1. The same k yields the same
    // salt in every run.
    const uint32_t salt = static_cast<uint32_t>(k + 1) * 0x9E3779B1u;
    for (int32_t index : run.selection) {
        if (index < 0 || index >= static_cast<int32_t>(doc.events.size())) continue;
        const ShapeType shape = doc.events[static_cast<size_t>(index)].shape;
        // Clip and Bed events are not rebuilt. Layers the project holds for them still pass the
        // filter below and join the take.
        if (shape == ShapeType::Clip || shape == ShapeType::Bed) continue;
        BuildEventLayers(doc, gLibraryManager, index, -1.0f, -1.0f, false, true, salt);
    }
    // This pass and the next get the whole project, since the filter by selection comes after
    // them.
    if (ui.prefs.protectSilence) ProtectSilence(doc);
    DeconflictLayers(doc);
    std::vector<Result> take;
    for (const Result& layer : doc.results)
        if (run.selection.count(layer.eventIdx)) take.push_back(layer);
    // Layers first, then the count with release order: a reader that acquires the count also sees
    // the restored layers.
    doc.results = kept;
    doc.layerCount.store(keptCount, std::memory_order_release);
    return take;
}

} // namespace

// Prefers the project file's folder, then the user's documents folder; with neither it returns an
// empty path, which makes the run end without rendering.
std::string GetVariationsDir(const std::string& name, const std::string& projectPath) {
    std::string base;
    if (!projectPath.empty()) base = fs::path(projectPath).parent_path().string();
    if (base.empty()) base = GetUserDocumentsDir();
    if (base.empty()) return {};
    const std::string root = base + "/Variations";
    std::error_code ignored;
    // The error may be ignored: if the root is missing, creating the folder below fails and
    // reports it.
    fs::create_directories(root, ignored);
    const std::string clean = VariationBaseName(name);
    for (int n = 1; n <= 9999; ++n) {
        // The first folder has no number, so "Rain" is followed by "Rain 2" and "Rain 3".
        const std::string folder = n == 1 ? root + "/" + clean : root + "/" + clean + " " + std::to_string(n);
        std::error_code error;
        // create_directory claims the folder: false when it was there already.
        if (fs::create_directory(folder, error)) return folder;
        // False without an error means the folder existed, so the next number is tried. With an
        // error, further numbers are not attempted.
        if (error) return {};
    }
    return {};
}

// Selection and folder are fixed here, so a later change of selection does not alter a request
// that is still waiting.
void RequestVariationExport(UIState& ui) {
    ui.panels.variationSelection = ui.editing.selectedEvents;
    ui.panels.variationFolder = GetVariationsDir(ui.panels.variationName, ui.project.projectPath);
    ui.panels.variationRequest = true;
    SavePrefs();
}

void StartRequestedVariations(UIState& ui) {
    // The request stays set while other work runs, so this has to be called again until it can
    // start.
    if (!ui.panels.variationRequest || ui.workers.busy.load() || ui.video.traceRunning.load() || ui.workers.exportRunning.load()) return;
    ui.panels.variationRequest = false;
    char label[64];
    std::snprintf(label, sizeof label, "Rendering %d variations\xE2\x80\xA6", ui.prefs.varCount);
    // Copied before the task starts, so edits made during the run do not reach it. The print
    // values come from the same copy and match it. Shared pointers keep both alive as long as the
    // task's closure.
    auto copy = std::make_shared<Document>(CopyDocumentForJob(gDocument));
    auto prints = std::make_shared<const PrintJobValues>(TakePrintJobValues(*copy));
    StartBusyTask(label, [&ui, copy, prints] { RunVariationExport(ui, *copy, *prints); }, true, 0.0f, ui);
}

// Runs on the calling thread with a copy made here, without starting a busy task.
void RunVariationExport(UIState& ui) {
    Document copy = CopyDocumentForJob(gDocument);
    RunVariationExport(ui, copy, TakePrintJobValues(copy));
}

void RunVariationExport(UIState& ui, Document& doc, const PrintJobValues& prints) {
    VariationRun run;
    run.selection = ui.panels.variationSelection;
    run.folder = ui.panels.variationFolder;
    run.name = VariationBaseName(ui.panels.variationName);
    run.count = std::clamp(ui.prefs.varCount, 1, 999);
    run.channels = ui.prefs.varChannels == 2 ? 2 : 1;
    // Settings outside the supported values fall back instead of failing: 88200 becomes 48000, and
    // any bit depth but 16 becomes 24.
    run.sampleRate = ui.prefs.varSampleRate == 44100 || ui.prefs.varSampleRate == 96000 ? ui.prefs.varSampleRate : 48000;
    run.bitDepth = ui.prefs.varBitDepth == 16 ? 16 : 24;
    run.reverb = ui.prefs.varReverb;
    run.ucsNames = ui.prefs.varNameStyle == VariationNameStyle::UcsTagged;
    run.normalize = ui.prefs.varNormalize;
    run.level = run.normalize ? static_cast<float>(std::clamp(ui.prefs.varNormalizeDb, -24, 0)) : -1.0f;
    run.printToken = ui.prefs.embedPrintToken;
    // Live settings win when a playback state exists. They are copied once, so turning a control
    // during the run does not make takes differ.
    run.reverbParams = gAudioEngine.playback ? gAudioEngine.playback->reverbParams : ui.prefs.reverb;
    // Cleared before the early return, so that FinishVariations cannot report the previous run's
    // files.
    ui.panels.variationFirstFile.clear();
    ui.panels.variationWrittenCount = 0;
    if (run.selection.empty() || run.folder.empty() || run.name.empty()) {
        // Set even when there is nothing to do, since the task's end is signalled through this
        // flag.
        ui.workers.busyDone.store(true, std::memory_order_release);
        return;
    }

    const int32_t width = NumberWidth(run.count);

    std::vector<TimelineEvent> selected;
    std::vector<int32_t> indices;
    for (int32_t index : run.selection)
        if (index >= 0 && index < static_cast<int32_t>(doc.events.size())) {
            selected.push_back(doc.events[static_cast<size_t>(index)]);
            indices.push_back(index);
        }
    std::vector<TimelineEvent> recipe = selected;
    if (!recipe.empty()) {
        float earliest = recipe.front().time;
        for (const TimelineEvent& e : recipe) earliest = std::min(earliest, e.time);
        // The recipe starts at zero: events at 12.5 and 14.0 s become 0 and 1.5. `selected` keeps
        // the project's times, which the manifest gets together with t0.
        for (TimelineEvent& e : recipe) e.time -= earliest;
    }
    const std::vector<int32_t> everyIndex(run.selection.begin(), run.selection.end());

    std::string firstFile;
    int32_t written = 0;
    // Runs once for a take that is finished, failed or skipped, so progress moves on although
    // `written` does not: the third of 8 gives 0.375.
    const auto takeDone = [&](int32_t k) {
        ui.workers.busyProgress.store(static_cast<float>(k + 1) / static_cast<float>(run.count));
        if (gVariationTakeProbe) gVariationTakeProbe(written);
    };
    // Declared after what its finishes use, so it finishes them first.
    FileWritePipeline pipeline(std::min<size_t>(gVariationTakesInFlight, FileWritePipeline::kFilesInFlight));
    for (int32_t k = 0; k < run.count && !ui.workers.busyCancel.load(); ++k) {
        // Each take has an engine of its own: a take made slice by slice
        // reads it while it is written, as the next take is built.
        auto engine = std::make_shared<AudioEngine>();
        PrepareTakeEngine(*engine, doc, run.sampleRate);
        std::vector<Result> built = BuildTake(doc, run, k, ui);

        std::vector<float> gains;
        gains.reserve(doc.events.size());
        // Covers all events of the document, not just the selected ones, because the index passed
        // to UpdateCacheBlock is a document index.
        for (const TimelineEvent& e : doc.events) gains.push_back(e.gain);
        for (int32_t index : indices)
            UpdateCacheBlock(*engine, index, built, run.sampleRate, gains.data(), static_cast<int32_t>(gains.size()),
                             doc.events.data(), doc.scaleType, doc.scaleRoot);
        // Raised after the last selected event's block has been updated.
        engine->cacheReady.store(true);
        // The write and the finish share these layers and may outlive this pass of the loop;
        // `built` is moved from and must not be used again.
        const auto take = std::make_shared<const std::vector<Result>>(std::move(built));

        VariationMetadata meta = FormatVariationMetadata(*take, run.selection, doc.events);
        if (run.reverb) {
            meta.description += ", Reverb";
            meta.keywords += meta.keywords.empty() ? "Reverb" : ", Reverb";
        }
        const std::string base = TakeBaseName(run, meta);

        std::string ixml = BuildStemIXml(meta.description, meta.keywords, meta.catId, meta.category, meta.subCategory);
        // The recipe goes in before the manifest, which can then drop it when the text would pass
        // the budget.
        ixml = InsertIxmlBlock(ixml, recipe);
        float t0 = 0.0f, end = 0.0f;
        if (!take->empty()) {
            // Starts from a real layer, because a start value of 0 would win against every later
            // time: layers at 3.2 and 2.9 must give 2.9.
            t0 = take->front().startTime;
            for (const Result& layer : *take) t0 = std::min(t0, layer.startTime);
        }
        for (const Result& layer : *take) end = std::max(end, layer.startTime + layer.duration);
        ixml = InjectIxmlManifest(ixml, selected, *take, doc.bannedFileIds, t0, std::string(), everyIndex);

        const PrintIdentity identity = MintPrintIdentity();
        const std::string suffix = run.printToken && HasPrintId(identity) ? " " + identity.printRef : "";
        char path[512];
        // The number is zero-padded to the width of the whole run: take 1 of 8 ends in "_01.wav",
        // take 1 of 120 in "_001.wav".
        const int length = std::snprintf(path, sizeof path, "%s/%s_%0*d%s.wav", run.folder.c_str(), base.c_str(),
                                         width, k + 1, suffix.c_str());
        // snprintf returns the length it needed, so 512 or more means the path was cut. Such a
        // take is skipped rather than written under a shortened name.
        const bool fits = length > 0 && static_cast<size_t>(length) < sizeof path;
        // The writer gets the take's engine, layers and texts (or, rendered
        // whole, its samples) as its own: the next take's build changes the
        // project meanwhile.
        const VariationTakeFile file{path, meta.description, ixml, run.channels, run.bitDepth, run.level,
                                     run.normalize};
        // Filled by the write and read by the finish, so both closures share it.
        auto pcmHash = std::make_shared<uint64_t>(0);
        // Stays empty when the path does not fit, the take is not made or rendering fails; the
        // code below treats these alike.
        std::function<bool()> write;
        if (fits && !gExportWholeBuffers && VariationTakeMade(*engine, run.selection, run.reverb, &run.reverbParams)) {
            // A cancel before the write starts writes nothing.
            write = [engine, take, file, pcmHash, &run, &ui] {
                return !ui.workers.busyCancel.load() && SaveVariationTake(*engine, run.selection, run.reverb,
                                                                          &run.reverbParams, file, pcmHash.get(),
                                                                          take.get());
            };
        } else if (fits && gExportWholeBuffers) {
            auto audio = std::make_shared<VariationTakeAudio>();
            // Renders now, on this thread, so the closure needs only the finished samples and not
            // the engine.
            if (RenderVariationTake(*engine, run.selection, run.reverb, &run.reverbParams, *audio, take.get()))
                write = [audio, file, pcmHash, &ui] {
                    return !ui.workers.busyCancel.load() && WriteVariationTake(*audio, file, pcmHash.get());
                };
        }
        if (!write) {
            // Earlier takes are finished first, so this one is reported in its turn. Its number is
            // not reused: if take 3 is skipped, "_04" follows "_02".
            if (!pipeline.Wait()) break;
            takeDone(k);
            continue;
        }
        // Values of this pass are captured by copy, because the finish may run after the pass has
        // ended. The references reach only variables declared before the pipeline.
        auto finish = [&, k, identity, path = file.path, take, end, pcmHash](bool ok) {
            // Only the takes counted before a cancel stay: one that finished
            // writing after it goes, so the files and the status agree.
            if (ok && ui.workers.busyCancel.load()) {
                ::unlink(path.c_str());
                ok = false;
            }
            if (ok) {
                // Reached only by files that stay, so a take removed after a cancel leaves no
                // print record here.
                RecordOutputPrint(identity, path, "variation", selected, *take, prints, run.sampleRate,
                                  run.channels, run.bitDepth, end, std::string(), *pcmHash);
                if (firstFile.empty()) firstFile = path;
                ++written;
            }
            takeDone(k);
        };
        // The print's bext override is armed on the thread that writes.
        auto armed = ArmedPrintWrite(identity, "variation", kAppVersionText, run.sampleRate, run.channels,
                                     std::move(write));
        if (!pipeline.Submit(std::move(armed), std::move(finish))) break;  // a write failed: the run stops there
    }
    // The last finishes may still be pending, so `written` and `firstFile` are final only after
    // this wait.
    pipeline.Wait();
    ui.panels.variationWrittenCount = written;
    ui.panels.variationFirstFile = firstFile;
    // Last, with release order: a thread that acquires the flag also sees the count and file name
    // stored above.
    ui.workers.busyDone.store(true, std::memory_order_release);
}

void FinishVariations(UIState& ui) {
    if (ui.workers.busy.load() || ui.panels.variationFirstFile.empty()) return;
    // The file name doubles as the mark of an unreported result; clearing it makes the message
    // appear once.
    ui.panels.variationFirstFile.clear();
    char status[64];
    std::snprintf(status, sizeof status, "Exported %d variation%s", ui.panels.variationWrittenCount,
                  ui.panels.variationWrittenCount == 1 ? "" : "s");
    SetStatus(ui, StatusKind::Success, status, 6.0f);
}
