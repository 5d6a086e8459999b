// The export job: one whole delivery on a thread of its own. It builds the
// iXML of every event and of the session, fits the session into the
// delivery layout, writes the AAF session and the ticked WAV kinds, writes
// the delivery report, records every delivered file as a print and ends
// with one status line. The delivery is one transaction (DeliveryCommit.h):
// every file is staged and put in place at one commit, so the folder holds
// the whole earlier delivery or the whole new one; any failure keeps all of
// the new one out. The start and the hand-over to the window are the
// session's (session/ExportCommands.h).
#pragma once

#include "ledger/PrintRecord.h"
#include "model/Document.h"
#include "model/ReverbParams.h"
#include "model/UIState.h"

#include <cstdint>
#include <string>
#include <vector>

// What the job works from: taken on the UI thread when the export starts,
// only read afterwards. The job reads the document only through its own
// copy here, so the window may go on while it runs.
struct ExportJobSettings {
    Document document;      // the job's copy (CopyDocumentForJob)
    PrintJobValues prints;  // what its print records say beside the copy
    std::string outputFolder;
    std::string exportName;  // "Quillfen" when the chosen name is empty
    bool formatAAF = false, formatWAV = false;
    bool wavMixdown = false, wavStems = false, wavTracks = false, wavClips = false;
    bool reverbStem = false;
    bool handles = true;
    float handleSeconds = 1.0f;  // -1: the whole source
    float fadeIn = 0.0f, fadeOut = 0.0f;
    bool snapToFrames = false;
    bool aafMarkers = false, aafClipGain = false, keepSourceChannels = false, multichannelTracks = false;
    bool virtualFill = true;
    float inPoint = -1.0f, outPoint = -1.0f;  // both -1 unless a work area is set
    int32_t sampleRate = 48000;
    float fps = 24.0f;
    float totalDuration = 0.0f;
    double startTimecode = 0.0;  // the project's start timecode (StartTimecodeSamples with fps)
    std::vector<std::string> busNames;
    // The WAV step's preferences.
    WavLayout wavLayout = WavLayout::Stereo;
    int32_t lufsIndex = 0;  // 0 off, 1..4: -14, -16, -18, -23 LUFS
    float spatialAmount = 0.0f, spatialDiffuse = 0.0f;
    bool embedPrintToken = false;
    bool reverbEnabled = false;
    ReverbParams reverb;
};

// The settings of an export to `target` (a path chosen by the user: its
// folder, and its last component without extension as the name), with the
// job's copy of `document` taken under the edit lock. Window thread.
ExportJobSettings SnapshotExportSettings(const std::string& target, const UIState& ui, Document& document);

// The final status of a stopped job.
inline constexpr const char* kExportStoppedStatus = "Export stopped - nothing was delivered";

// How a job ended.
struct ExportJobOutcome {
    int32_t fileCount = 0;  // every file delivered: AAF, its clip files, WAVs, the report
    bool aafFailed = false;
    bool failed = false;    // the AAF failed or no audio file was written
    bool stopped = false;   // asked to stop (RequestExportStop): nothing delivered
    std::string status;
};

// The final status line of a job (plurals included): the AAF failure, the
// failure without files, completion with errors (a failure reason was
// recorded), layers that did not fit, completion of a fitted delivery, and
// plain completion.
struct ExportSummary {
    int32_t fileCount = 0;
    bool aafFailed = false;
    std::string reason;
    bool fitActive = false;
    int32_t layersNotFit = 0;
    uint32_t sessionTracks = 0, deliveryTracks = 0;
    int32_t folds = 0;
    int32_t placeholderLayers = 0;  // silent stand-ins delivered for sources that could not be read
    int32_t compsLeftOut = 0;       // fold comps the AAF could not make again (not in it)
};
std::string ExportFinalStatus(const ExportSummary& summary);

// The placeholder layers a delivery of inPoint..outPoint holds (of the whole
// project when no range is set): layers that play silence, their source
// unreadable or absent. Muted layers deliver nothing and do not count.
int32_t CountPlaceholderLayers(const std::vector<Result>& layers, float inPoint, float outPoint);

// The whole job on the calling thread, over the settings' copy of the
// document and gAudioEngine. The job owns that copy: what it measures before
// rendering (a weight the background has not brought back yet, a block's
// level) is written into the copy, never into the project. Progress goes to
// SetExportJobStatus.
ExportJobOutcome RunExportJob(ExportJobSettings& settings);

// The running job's status line, written by the job, read by the window.
void SetExportJobStatus(const std::string& text);
std::string ExportJobStatus();
