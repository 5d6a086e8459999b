// Fixed ledger inputs (see LedgerFixtures.h).
#include "support/LedgerFixtures.h"

#include "export/DeliveryCommit.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintRecord.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/ProjectFixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <sstream>

// The sum is cut to a byte, so it wraps: first = 250 gives 250 to 255 and then 0, 1 and so on.
PrintIdentity CountingIdentity(uint8_t first) {
    uint8_t bytes[kPrintIdBytes];
    for (size_t i = 0; i < kPrintIdBytes; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return PrintIdentityFromBytes(bytes);
}

LedgerSessionFixture::LedgerSessionFixture() {
    // The hooks hold this object's address, so they are valid only while the fixture lives. The
    // clock reads now_ at each call, so AdvanceClock shows from the next reading on.
    gLedgerHooks.nowUnixSeconds = [this] { return now_; };
    gLedgerHooks.randomBytes = [this](void* buffer, uint32_t count) {
        auto* out = static_cast<uint8_t*>(buffer);
        // The counter runs on between calls: a first request for 16 bytes gets 1 to 16, the next
        // 17 to 32. After 255 it wraps to 0.
        for (uint32_t i = 0; i < count; ++i) out[i] = nextRandom_++;
        return true;
    };
    gLedgerHooks.masterGain = [] { return 0.8f; };
    // The gain falls by a quarter per bus, so a mixed-up bus index shows: bus 0 gives 1, bus 1
    // gives 0.75, bus 2 gives 0.5.
    gLedgerHooks.busGain = [](int32_t bus) { return 1.0f - 0.25f * static_cast<float>(bus); };
    gLedgerHooks.reverb = [](ReverbParams& out) {
        out = ReverbParams();
        out.size = 0.7f;
        out.groupSends[1] = 0.5f;
        return true;
    };
    gLedgerHooks.videoStartTime = [] { return 3600.0f; };

    Document& doc = gDocument;
    // Starting from a default document drops whatever an earlier test left in fields that aren't
    // set below.
    doc = Document();
    doc.fps = 25.0f;
    doc.scaleType = 2;
    doc.pitchShiftProb = 10;
    doc.bannedFileIds = {"00000000000000b1"};
    doc.bannedFiles = {"/lib/Foley/Banned.wav"};
    doc.trackLayout.groups[0].slotCount = 2;
    doc.trackLayout.groups[0].slots[1].fmt = 2;
    doc.trackLayout.groups[0].slots[1].n = 1;

    TimelineEvent spot;
    spot.time = 12.0f;
    spot.duration = 1.5f;
    spot.shape = ShapeType::Spot;
    SetFixedText(spot.keywords, "door slam");
    TimelineEvent clip;
    clip.time = 20.0f;
    clip.duration = 4.0f;
    clip.shape = ShapeType::Clip;
    clip.usePinned = true;
    SetFixedText(clip.pinnedFile, "/lib/Foley/Rain.wav");
    clip.pinnedFileId = "00000000000000c1";
    clip.pinnedFiles = {"/lib/Foley/Rain.wav", "/lib/Foley/Wind.wav"};
    // One id for two pinned files: Rain has its id and Wind has none, which covers a source
    // without a known id.
    clip.pinnedFileIds = {"00000000000000c1"};
    doc.events = {spot, clip};

    Result a;
    a.eventIdx = 0;
    a.startTime = 12.0f;
    a.duration = 1.5f;
    a.name = "Door";
    a.filepath = "/lib/Foley/Door.wav";
    a.fileId = "00000000000000a1";
    a.procMode = 2;
    // The copy keeps event 0, the Door file and its id, so both layers belong to the spot event,
    // the second starting 0.25 s later.
    Result b = a;
    b.startTime = 12.25f;
    b.procMode = 3;
    b.alloyMid = {"/lib/Foley/Mid.wav", "00000000000000a2", 0.0f, 1.0f, "Mid"};
    // The high part names the same file and id as the layer itself, so this layer's three
    // references come to two distinct sources, Door and Mid.
    b.alloyHigh = {"/lib/Foley/Door.wav", "00000000000000a1", 0.0f, 1.0f, "High"};
    Result c;
    c.eventIdx = 1;
    c.startTime = 20.0f;
    c.duration = 4.0f;
    c.name = "Rain";
    c.filepath = "/lib/Foley/Rain.wav";
    c.fileId = "00000000000000c1";
    c.procMode = 2;
    doc.results = {a, b, c};

    gUIState.project.projectPath = "/projects/Reel 3.qfproj";
    gUIState.video.videoPath = "/projects/Picture/Reel 3.mov";
    gUIState.project.spatialAmount = 0.25f;
    gUIState.project.spatialDiffuse = 0.5f;
    gUIState.prefs.exportWavLayout = WavLayout::FivePointOne;

    gExportProvenance = ExportProvenance();
    gExportProvenance.templateName = "bus declarations";
    gExportProvenance.report = "3 layers on 2 tracks";
    gExportProvenance.sourceTracks = 3;
    gExportProvenance.deliveredTracks = 2;
    gExportProvenance.folds = 1;

    gLibraryManager.libraries.clear();
    SfxLibrary foley;
    foley.folder = "/lib/Foley";
    foley.name = "Foley";
    gLibraryManager.libraries.push_back(foley);

    // These are the three ids that the results use. The ids and paths here must match the ones
    // given to the layers above; the banned file and Wind are left unregistered.
    const FileIdRecord known[] = {{"00000000000000a1", "/lib/Foley/Door.wav", 0x1111222233334444ull, 48044},
                                  {"00000000000000a2", "/lib/Foley/Mid.wav", 0x5555666677778888ull, 96044},
                                  {"00000000000000c1", "/lib/Foley/Rain.wav", 0x9999aaaabbbbccccull, 144044}};
    for (const FileIdRecord& record : known) RegisterSource(gFileIdRegistry, record);
}

LedgerSessionFixture::~LedgerSessionFixture() {
    // The hooks are replaced while the object they point to still exists. This and the lines below
    // set fixed defaults, not values saved by the constructor, so settings a test made before
    // creating the fixture don't come back.
    gLedgerHooks = LedgerHooks();
    gDocument = Document();
    gUIState.project.projectPath.clear();
    gUIState.video.videoPath.clear();
    gUIState.project.spatialAmount = 0.0f;
    gUIState.project.spatialDiffuse = 0.0f;
    gUIState.prefs.exportWavLayout = WavLayout::Stereo;
    gExportProvenance = ExportProvenance();
    gLibraryManager.libraries.clear();
}

std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A closing line feed adds no empty line, but an empty line in between is kept: "a\n\nb\n"
    // gives "a", "" and "b". An empty text gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> TabColumns(const std::string& line) {
    std::vector<std::string> columns;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        columns.push_back(line.substr(start, tab - start));
    // The rest after the last tab is added even when empty, so a line has one column more than it
    // has tabs: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty column.
    columns.push_back(line.substr(start));
    return columns;
}

int32_t RecordExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                           const std::string& destFolder, const std::string& baseName) {
    // Returning here means that no delivery is opened when there is nothing to record.
    if (files.empty())
        return 0;
    const PreparedExportPrints prepared = PrepareExportPrints(files, operationName, destFolder, baseName);
    DeliveryTransaction delivery(destFolder);
    // A negative result from the commit is reported as 0, so callers can't tell it from a commit
    // that recorded nothing.
    return std::max(0, CommitDeliveryWithPrints(delivery, prepared));
}

std::string BuildSidecarJson(const std::vector<std::string>& recordTexts, std::string_view snapshot) {
    // The views point into recordTexts, which must stay unchanged until the writer returns. The
    // writer hands its text over in pieces, and the lambda appends them in order.
    std::vector<std::string_view> texts(recordTexts.begin(), recordTexts.end());
    std::string text;
    WriteSidecarJson(texts, snapshot, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

bool WriteSidecarFile(const std::string& folder, const std::string& baseName,
                      const std::vector<std::string>& recordTexts) {
    // No snapshot is passed, so the default empty one is used.
    return WriteTextFile(folder + "/" + baseName + ".qfprints.json", BuildSidecarJson(recordTexts));
}

JsonValue ReadPrintRecord(const std::string& appData, const std::string& recordPath) {
    const std::string text = ReadTextFile(recordPath);
    // This parse serves to find the snapshot's name, and is the result itself when the record
    // names none. The join below works on the two texts, not on this value.
    JsonValue record = ParseJsonText(text);
    if (!record.Has("snapshot")) return record;
    const std::string snapshot =
        ReadTextFile(appData + "/Prints/snapshots/" + GetJsonString(record, "snapshot") + ".json");
    JsonValue joined;
    if (!JoinRecordAndSnapshot(text, snapshot, joined)) return JsonValue();
    return joined;
}

std::vector<JsonValue> ReadPrintRecords(const std::string& appData) {
    std::vector<JsonValue> records;
    std::error_code error;
    // With an error code the iterator doesn't throw: a missing records folder makes it equal to
    // end, so the result is empty, and a failed increment ends the walk with the records read so
    // far.
    for (std::filesystem::recursive_directory_iterator it(appData + "/Prints/records", error), end; it != end;
         it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        records.push_back(ReadPrintRecord(appData, it->path().string()));
    }
    return records;
}

PrintSettingsSnapshot BuildPrintSettingsSnapshot() {
    // The values are taken from gDocument at the time of the call, so later edits to it don't show
    // in a snapshot already returned.
    return WithExportProvenance(TakePrintJobValues(gDocument).session);
}

void FillPrintPaths(PrintOutputInfo& info) { FillPrintPaths(info, TakePrintJobValues(gDocument)); }

PreparedExportPrints PrepareExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                                         const std::string& destFolder, const std::string& baseName) {
    // Forwards to the overload that takes events, results and job values. All three come from
    // gDocument within this one call, so it must not be changed meanwhile.
    return PrepareExportPrints(files, operationName, destFolder, baseName, gDocument.events.Items(),
                               gDocument.results.Items(), TakePrintJobValues(gDocument));
}
