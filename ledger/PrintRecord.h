// Print record: the JSON that the ledger stores for every print (who made it,
// when, with which program, what file it is, a hash of its sound, which
// project, video and settings it came from, and the events and layers that
// made it), and the operations that gather its contents: the snapshot of the
// session settings and the project and video paths. The record's folder,
// index rows and sidecar are LedgerRecording.h; its source rows
// PrintSources.h; the sound's hash PcmHash.h.
#pragma once

#include "ledger/LedgerFiles.h"
#include "ledger/PrintIdentity.h"
#include "model/Document.h"
#include "model/ReverbParams.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonWriter;
struct JsonValue;

// One clip of an AAF composition: its key and the indices of its layers.
struct DeliveredClip {
    std::string key;
    std::vector<int32_t> results;
};

// The settings of the session at the moment of recording. Values, not
// references: the export thread keeps one while the interface goes on.
struct PrintSettingsSnapshot {
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    int32_t pitchShiftProb = 0;
    int32_t freqShiftIntensity = 0;
    int32_t reverseProb = 0;
    bool normalizeLUFS = true;
    float maxEventDuration = 30.0f;  // seconds
    int32_t alloyAlgorithm = 2;
    float alloyTransferDepth = 0.2f;
    float alloyAttackGraft = 0.03f;
    float alloyMicroPitch = 0.03f;
    int32_t alloyFilterBands = 10;
    float masterGain = 1.0f;
    float spatialAmount = 0.0f;
    float spatialDiffuse = 0.0f;
    int32_t spatialTargetLayout = 0;
    std::optional<TrackLayout> trackLayout;  // empty: "trackLayout" left out
    std::optional<ReverbParams> reverb;      // empty: "reverb" left out
    // The export's fitting results ("template" in the record).
    std::string templateName;
    std::string report;
    int32_t sourceTracks = 0;
    int32_t deliveredTracks = 0;
    int32_t folds = 0;
    int32_t deferred = 0;
    std::vector<float> groupGains;          // one per bus of the layout
    std::vector<std::string> libraryRoots;  // every library's folder, in order
};

// The export's fitting results, filled by the export job just before it
// records its prints and emptied right after. Export thread only.
struct ExportProvenance {
    std::string templateName;  // "bus declarations" when fitted, else empty
    std::string report;        // the delivery report when fitted
    int32_t sourceTracks = 0;
    int32_t deliveredTracks = 0;
    int32_t folds = 0;
    int32_t deferred = 0;
    std::vector<DeliveredClip> deliveredClips;  // filled by the AAF export
};

extern ExportProvenance gExportProvenance;

// One delivered file. The pointed-to lists belong to the caller, must
// outlive the call, and are only read.
struct PrintOutputInfo {
    std::string operation;
    std::string outputPath;
    std::string outputName;  // without folder and extension
    int32_t sampleRate = 48000;
    int32_t bitDepth = 24;
    int32_t channels = 2;
    std::string channelLayout = "stereo";
    float startTC = 0.0f;      // seconds on the session timeline
    float fps = 0.0f;
    float durationSec = 0.0f;
    int64_t frames = 0;
    std::string parentPrintId;
    std::string projectName;
    std::string projectUuid;
    std::string projectPath;
    std::string videoPath;
    float videoStartTime = 0.0f;  // seconds
    const std::vector<TimelineEvent>* events = nullptr;
    const std::vector<Result>* results = nullptr;
    const std::vector<std::string>* bannedFileIds = nullptr;
    const PrintSettingsSnapshot* session = nullptr;
    const std::vector<DeliveredClip>* deliveredClips = nullptr;
    // The PCM fingerprint the writer took while writing the file (PcmHasher);
    // 0: the recording reads the file back for it.
    uint64_t pcmHash = 0;
    // Where the file's bytes are while its delivery is not yet in place (a
    // staged file that will be renamed to outputPath); empty: outputPath.
    std::string contentPath;
    // The export's shared snapshot (PrintSnapshotId) this record names in
    // place of its own "session", "events", "results" and "fileRefs"; empty:
    // the record holds them itself.
    std::string snapshotId;
    // The layers (indices into *results) whose sound the file carries, when
    // the writer knew them (a clip or a track of an export): the record
    // names them and their events ("fileLayers", "fileEvents"), and its
    // sources are theirs alone. Null: a file of the whole session, or one
    // whose events are told by its span (EventsOfPrint).
    const std::vector<int32_t>* fileLayers = nullptr;
};

// "platform" of every record this build writes.
inline constexpr const char* kLedgerPlatform = "linux";

// $USERNAME and $COMPUTERNAME, "" when unset. Nothing else of the
// environment (no $USER, no host name) goes into records.
std::string LedgerUserName();
std::string LedgerMachineName();

// The record's JSON text, sealed (SealPrintRecordText), ending with a line
// feed. outputHash 0 leaves
// "outputHash" out; pcmHashText is 16 hex digits or "".
//
// A record of one export's file (info.snapshotId set) is of version 2: the
// session, events, layers and file references every file of the export
// shares stand once in the export's snapshot, and the record names it
// ("snapshot": its id) and lists the file's own sources ("sources": one
// object per row, "size" as a decimal text). Every other record is of
// version 1 and holds them itself.
std::string BuildPrintRecordJson(const PrintIdentity& identity, const PrintOutputInfo& info,
                                 const std::string& createdUTC, uint64_t outputHash, uint64_t outputSize,
                                 const std::string& pcmHashText, const std::vector<PrintSourceRow>* sources = nullptr);

// The snapshot of one export that its records name: {"qf_print_snapshot": 1,
// "session", "events", "results", "fileRefs"} as a version 1 record writes
// them, with no line feed after the closing brace. Its id is the SHA-256 of
// exactly this text (PrintSnapshotId), so a snapshot found anywhere is
// known for the one a record names only when its bytes hash to that id.
std::string BuildPrintSnapshotJson(const PrintSettingsSnapshot* session, const std::vector<TimelineEvent>& events,
                                   const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds);
std::string PrintSnapshotId(std::string_view snapshotText);
// 64 lower-case hex digits: the only ids a snapshot is looked up by.
bool IsPrintSnapshotId(std::string_view id);
// The record's parsed form with its snapshot's members after its own: what
// a version 1 record holding them itself reads as. False when either text
// is not a whole JSON object.
bool JoinRecordAndSnapshot(std::string_view recordText, std::string_view snapshotText, JsonValue& joined);

// A record's check of its own: its last member, "qfRecordCheck", holds the
// first 16 hex digits of the SHA-256 of the record's text without that
// member (up to and including the object's closing brace). Every record
// this program writes carries it (BuildPrintRecordJson seals them), so one
// changed in any byte, even into other valid JSON, is told apart from the
// record that was written.
std::string SealPrintRecordText(std::string text);
enum class PrintRecordCheck {
    Sound,    // sealed, and the check matches
    Older,    // of an earlier version: no check at all (no trace of the member's key)
    Damaged,  // the check, or what it covers, was changed
};
PrintRecordCheck CheckPrintRecordText(std::string_view text);

// Key "session" and the snapshot's object.
void WritePrintSessionJson(JsonWriter& w, const PrintSettingsSnapshot& session);


// What a job's prints say beside its files, its events and its layers:
// the settings of `document` (the job's copy) with the engine's, the
// spatialiser preferences and the library folders as they stand, the
// project and video paths, the frame rate and the banned file ids. Taken on
// the window's thread when the job starts and only read afterwards, so a
// value changed while it runs never reaches its records. The export's
// fitting results are not in it: the job adds them when it records.
struct PrintJobValues {
    PrintSettingsSnapshot session;
    std::string projectPath;
    std::string videoPath;
    float videoStartTime = 0.0f;
    float fps = 0.0f;
    std::vector<std::string> bannedFileIds;
};
PrintJobValues TakePrintJobValues(const Document& document);

// The job's settings with gExportProvenance's fitting results.
PrintSettingsSnapshot WithExportProvenance(PrintSettingsSnapshot session);

// Project path and name ("Untitled" without a project), an empty uuid, the
// video path and start and the frame rate, from the job's values.
void FillPrintPaths(PrintOutputInfo& info, const PrintJobValues& values);
