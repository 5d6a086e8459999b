// Print record JSON and the snapshot of the session (see PrintRecord.h).
#include "ledger/PrintRecord.h"

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "documents/SharedJsonBlocks.h"
#include "ledger/LedgerHooks.h"
#include "ledger/PrintSources.h"
#include "ledger/ProvenanceText.h"
#include "library/LibraryManager.h"
#include "model/HexId.h"
#include "model/Sha256.h"
#include "model/UIState.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// Gathers the facts of a delivered file and turns them into JSON text that carries its own check.
// TakePrintJobValues copies the session into values a job can keep; WithExportProvenance and
// FillPrintPaths later bring them, with the fitting results held in the global below, into the
// form the writer takes. BuildPrintRecordJson then either writes session, events and layers into
// the record or names a text made by BuildPrintSnapshotJson, which JoinRecordAndSnapshot merges
// back for reading. Sealing comes last, because CheckPrintRecordText recomputes the hash from the
// finished text and a member changed afterwards no longer matches.
ExportProvenance gExportProvenance;

std::string LedgerUserName() {
    const char* value = std::getenv("USERNAME");
    // getenv gives a null pointer for an unset variable, and building a std::string from null is
    // undefined, so null becomes "" here.
    return value ? value : "";
}

std::string LedgerMachineName() {
    const char* value = std::getenv("COMPUTERNAME");
    return value ? value : "";
}

//-----------------------------------------------------------------------------
// [SECTION] Session snapshot
//-----------------------------------------------------------------------------

PrintJobValues TakePrintJobValues(const Document& doc) {
    // Copies by value from three places: the given document, the global UI and library state, and
    // the engine hooks. The fitting results in the session part keep their defaults until
    // WithExportProvenance fills them.
    PrintJobValues values;
    PrintSettingsSnapshot& s = values.session;
    s.scaleType = doc.scaleType;
    s.scaleRoot = doc.scaleRoot;
    s.pitchShiftProb = doc.pitchShiftProb;
    s.freqShiftIntensity = doc.freqShiftIntensity;
    s.reverseProb = doc.reverseProb;
    s.normalizeLUFS = doc.normalizeLUFS;
    s.maxEventDuration = doc.maxEventDuration;
    s.alloyAlgorithm = doc.alloyAlgorithm;
    s.alloyTransferDepth = doc.alloyTransferDepth;
    s.alloyAttackGraft = doc.alloyAttackGraft;
    s.alloyMicroPitch = doc.alloyMicroPitch;
    s.alloyFilterBands = doc.alloyFilterBands;
    // A hook may be unset, as when no engine is attached; gains then read as 1, which leaves the
    // level unchanged, and the video start as 0.
    s.masterGain = gLedgerHooks.masterGain ? gLedgerHooks.masterGain() : 1.0f;
    s.spatialAmount = gUIState.project.spatialAmount;
    s.spatialDiffuse = gUIState.project.spatialDiffuse;
    s.spatialTargetLayout = static_cast<int32_t>(gUIState.prefs.exportWavLayout);
    s.trackLayout = doc.trackLayout;
    // s.reverb is set only when the hook exists and returns true; otherwise it stays empty and the
    // record has no "reverb" key, rather than one filled with defaults.
    if (gLedgerHooks.reverb) {
        ReverbParams reverb;
        if (gLedgerHooks.reverb(reverb)) s.reverb = reverb;
    }
    // The stored count is bounded before it drives the loop: -1 gives no gains, and a count above
    // kMaxBusses gives kMaxBusses of them. The gains are pushed in bus order, so place i in
    // groupGains belongs to bus i.
    const int32_t busCount = std::clamp(doc.trackLayout.busCount, 0, kMaxBusses);
    for (int32_t bus = 0; bus < busCount; ++bus)
        s.groupGains.push_back(gLedgerHooks.busGain ? gLedgerHooks.busGain(bus) : 1.0f);
    for (const SfxLibrary& library : gLibraryManager.libraries) s.libraryRoots.push_back(library.folder);
    values.projectPath = gUIState.project.projectPath;
    values.videoPath = gUIState.video.videoPath;
    values.videoStartTime = gLedgerHooks.videoStartTime ? gLedgerHooks.videoStartTime() : 0.0f;
    values.fps = doc.fps;
    values.bannedFileIds = doc.bannedFileIds;
    return values;
}

// Works on its own copy, so the job's settings stay as they were taken. The delivered clips are
// not copied: they stay in gExportProvenance, and PrepareExportPrints points at them there. Call
// it while the global is filled, or the fitting fields are overwritten with empty ones.
PrintSettingsSnapshot WithExportProvenance(PrintSettingsSnapshot s) {
    s.templateName = gExportProvenance.templateName;
    s.report = gExportProvenance.report;
    s.sourceTracks = gExportProvenance.sourceTracks;
    s.deliveredTracks = gExportProvenance.deliveredTracks;
    s.folds = gExportProvenance.folds;
    s.deferred = gExportProvenance.deferred;
    return s;
}

void FillPrintPaths(PrintOutputInfo& info, const PrintJobValues& values) {
    info.projectPath = values.projectPath;
    // stem() drops the folder and the last extension only: "/work/mix.v2.abc" gives "mix.v2".
    info.projectName = info.projectPath.empty() ? std::string("Untitled")
                                                : std::filesystem::path(info.projectPath).stem().string();
    // Cleared rather than left alone, so an info that is filled a second time keeps no earlier
    // uuid.
    info.projectUuid.clear();
    info.videoPath = values.videoPath;
    info.videoStartTime = values.videoStartTime;
    info.fps = values.fps;
}


//-----------------------------------------------------------------------------
// [SECTION] Record JSON
//-----------------------------------------------------------------------------

static const char* FormatName(int32_t fmt) {
    switch (fmt) {
    case 0: return "mono";
    case 1: return "stereo";
    case 2: return "5.1";
    case 3: return "7.1";
    default: return "?";
    }
}

// A slot stands on one line pair: "{ " opens it after the element's indent,
// its keys follow one per line, " }" closes it after the last value.
static void WriteSlotJson(JsonWriter& w, const TrackSlot& slot) {
    JsonElementLine(w);
    w.out += "{ ";
    ++w.depth;
    // No comma may stand between the opening brace and "n", so the flag is cleared here; it is set
    // again after the closing brace, for a slot that follows.
    w.needComma = false;
    JsonInt(w, "n", slot.n);
    JsonInt(w, "fmt", slot.fmt);
    JsonString(w, "fmtName", FormatName(slot.fmt));
    --w.depth;
    w.out += " }";
    w.needComma = true;
}

static void WriteTrackLayoutJson(JsonWriter& w, const TrackLayout& layout) {
    // The loops below index fixed positions in the layout, so they run to the bounded count, while
    // "busCount" is written as stored. A stored -1 is thus recorded as -1 beside empty "busOrder"
    // and "groups" arrays.
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    w.Key("trackLayout");
    w.BeginObject();
    JsonInt(w, "busCount", layout.busCount);
    JsonInt(w, "nextBusId", layout.nextBusId);
    w.Key("busOrder");
    w.BeginArray();
    for (int32_t i = 0; i < busCount; ++i) JsonFloatElement(w, static_cast<float>(layout.busOrder[i]));
    w.EndArray();
    w.Key("shapeHome");
    w.BeginArray();
    for (int32_t home : layout.shapeHome) JsonFloatElement(w, static_cast<float>(home));
    w.EndArray();
    w.Key("groups");
    w.BeginArray();
    for (int32_t i = 0; i < busCount; ++i) {
        const TrackGroup& group = layout.groups[i];
        w.BeginObject();
        WriteTrackGroupJson(w, group);
        w.Key("slots");
        w.BeginArray();
        // Bounded like the bus count, so a stored count beyond kBusSlots never reads past the
        // group's slots.
        const int32_t slotCount = std::clamp(group.slotCount, 0, kBusSlots);
        for (int32_t k = 0; k < slotCount; ++k) WriteSlotJson(w, group.slots[k]);
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

// Optional parts are left out rather than written empty, so a reader must take a missing
// "groupGains", "libraryRoots", "reverb", "delivery" or "trackLayout" as not recorded.
// BuildPrintSnapshotJson and version 1 records both go through here, which keeps the two forms of
// "session" alike.
void WritePrintSessionJson(JsonWriter& w, const PrintSettingsSnapshot& s) {
    w.Key("session");
    w.BeginObject();
    WriteVariationSettingsJson(w, s);
    JsonFloat(w, "maxEventDuration", s.maxEventDuration);
    WriteAlloySettingsJson(w, s);
    JsonFloat(w, "masterGain", s.masterGain);
    JsonFloat(w, "spatialAmount", s.spatialAmount);
    JsonFloat(w, "spatialDiffuse", s.spatialDiffuse);
    JsonInt(w, "spatialTargetLayout", s.spatialTargetLayout);
    if (!s.groupGains.empty()) {
        w.Key("groupGains");
        w.BeginArray();
        for (float gain : s.groupGains) JsonFloatElement(w, gain);
        w.EndArray();
    }
    if (!s.libraryRoots.empty()) {
        w.Key("libraryRoots");
        w.BeginArray();
        for (const std::string& root : s.libraryRoots) JsonStringElement(w, root);
        w.EndArray();
    }
    if (s.reverb) {
        const ReverbParams& r = *s.reverb;
        w.Key("reverb");
        w.BeginObject();
        WriteReverbParamsJson(w, r);
        JsonFloat(w, "macro", r.macro);
        w.Key("groupSends");
        w.BeginArray();
        for (float send : r.groupSends) JsonFloatElement(w, send);
        w.EndArray();
        w.EndObject();
    }
    // Either text is enough to open the block; the four counts alone are not. With a report but no
    // template name, "template" is written as "".
    if (!s.templateName.empty() || !s.report.empty()) {
        w.Key("delivery");
        w.BeginObject();
        JsonString(w, "template", s.templateName);
        JsonInt(w, "sourceTracks", s.sourceTracks);
        JsonInt(w, "deliveredTracks", s.deliveredTracks);
        JsonInt(w, "folds", s.folds);
        JsonInt(w, "deferred", s.deferred);
        JsonString(w, "report", s.report);
        w.EndObject();
    }
    if (s.trackLayout) WriteTrackLayoutJson(w, *s.trackLayout);
    w.EndObject();
}

static void WriteRecordSourcesJson(JsonWriter& w, const std::vector<PrintSourceRow>& sources) {
    w.Key("sources");
    w.BeginArray();
    for (const PrintSourceRow& row : sources) {
        w.BeginObject();
        JsonString(w, "fileId", row.fileId);
        JsonString(w, "hash", row.hash);
        // Sizes go out as decimal text because many JSON readers hold numbers as doubles, which
        // are exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
        JsonString(w, "size", std::to_string(row.size));
        JsonString(w, "role", row.role);
        JsonString(w, "library", row.library);
        JsonString(w, "path", row.path);
        w.EndObject();
    }
    w.EndArray();
}

// The order and layout of what is written here are part of the snapshot's identity, since
// PrintSnapshotId hashes the text byte for byte. Pass the returned text on unchanged. A null
// session leaves out the "session" key.
std::string BuildPrintSnapshotJson(const PrintSettingsSnapshot* session, const std::vector<TimelineEvent>& events,
                                   const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds) {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "qf_print_snapshot", 1);
    if (session) WritePrintSessionJson(w, *session);
    WriteEventsLayersAndRefsJson(w, events, layers, bannedFileIds);
    EndJsonDocument(w);
    // w.out is a member of a local, which a plain return would copy; the move hands over the
    // buffer, which matters for a long event list.
    return std::move(w.out);
}

std::string PrintSnapshotId(std::string_view snapshotText) { return DigestHex(Sha256(snapshotText)); }

// Tests the form only, not whether such a snapshot exists. Upper-case digits are refused, so one
// hash has a single accepted spelling.
bool IsPrintSnapshotId(std::string_view id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Joins the texts before parsing: a record {"a":1} and a snapshot {"b":2} become {"a":1,"b":2}.
// White space around either object is skipped. If a brace is missing, joined is left untouched; if
// the parse fails, joined has already been overwritten, so use it only when the result is true.
bool JoinRecordAndSnapshot(std::string_view recordText, std::string_view snapshotText, JsonValue& joined) {
    // Both objects' members in one: the record's up to its closing brace, a
    // comma, the snapshot's after its opening one.
    const size_t close = recordText.find_last_not_of(" \t\r\n");
    const size_t open = snapshotText.find_first_not_of(" \t\r\n");
    if (close == std::string_view::npos || recordText[close] != '}' || open == std::string_view::npos ||
        snapshotText[open] != '{')
        return false;
    std::string text;
    text.reserve(close + 1 + snapshotText.size() - open);
    text.append(recordText.substr(0, close));
    text += ',';
    text.append(snapshotText.substr(open + 1));
    bool whole = false;
    joined = ParseJsonText(text, &whole);
    // Both conditions count: the parser must report the text as whole, and its value must be an
    // object.
    return whole && joined.IsObject();
}

std::string BuildPrintRecordJson(const PrintIdentity& identity, const PrintOutputInfo& info,
                                 const std::string& createdUTC, uint64_t outputHash, uint64_t outputSize,
                                 const std::string& pcmHashText, const std::vector<PrintSourceRow>* sources) {
    // Empty lists that live as long as the program stand in for null pointers, so the references
    // below bind without a copy. They are const and their initialisation is thread-safe, so
    // concurrent calls can share them.
    static const std::vector<TimelineEvent> kNoEvents;
    static const std::vector<Result> kNoLayers;
    static const std::vector<std::string> kNoIds;
    const std::vector<TimelineEvent>& events = info.events ? *info.events : kNoEvents;
    const std::vector<Result>& layers = info.results ? *info.results : kNoLayers;
    const std::vector<std::string>& banned = info.bannedFileIds ? *info.bannedFileIds : kNoIds;

    JsonWriter w;
    BeginJsonDocument(w);
    // Version 2 names the export's snapshot: a reader of version 1 would
    // find no events in it, so it is told it cannot read it.
    const bool shared = !info.snapshotId.empty();
    JsonInt(w, "qf_print_version", shared ? 2 : 1);
    JsonInt(w, "minReaderVersion", shared ? 2 : 1);
    JsonString(w, "printId", identity.printId);
    // Crosswise on purpose: readers take the short reference from
    // "printToken" and the long token from "printRef".
    JsonString(w, "printToken", identity.printRef);
    JsonString(w, "printRef", identity.printToken);
    JsonString(w, "parentPrintId", info.parentPrintId);
    JsonString(w, "createdUTC", createdUTC);
    JsonString(w, "app", "Quillfen");
    JsonString(w, "appVersion", kLedgerAppVersion);
    JsonString(w, "platform", kLedgerPlatform);
    JsonString(w, "operator", LedgerUserName());
    JsonString(w, "machine", LedgerMachineName());
    JsonString(w, "operation", info.operation);
    JsonString(w, "outputPath", info.outputPath);
    JsonString(w, "outputName", info.outputName);
    JsonInt(w, "sampleRate", info.sampleRate);
    JsonInt(w, "bitDepth", info.bitDepth);
    JsonInt(w, "channels", info.channels);
    JsonString(w, "channelLayout", info.channelLayout);
    JsonFloat(w, "startTC", info.startTC);
    JsonFloat(w, "fps", info.fps);
    JsonFloat(w, "durationSec", info.durationSec);
    // Decimal text for the same reason as the source sizes: a 64-bit count can exceed what a
    // double holds exactly.
    JsonString(w, "frames", std::to_string(info.frames));
    JsonString(w, "outputSize", std::to_string(outputSize));
    if (outputHash != 0) JsonString(w, "outputHash", HexId64(outputHash));
    w.Key("project");
    w.BeginObject();
    JsonString(w, "name", info.projectName);
    JsonString(w, "uuid", info.projectUuid);
    JsonString(w, "path", info.projectPath);
    JsonString(w, "savedBy", kLedgerAppVersion);
    JsonString(w, "videoPath", info.videoPath);
    JsonFloat(w, "videoStartTime", info.videoStartTime);
    w.EndObject();
    w.Key("audioFingerprint");
    w.BeginObject();
    JsonString(w, "pcmHash", pcmHashText);
    w.EndObject();
    // The indices count places in the full lists, even when those lists are written only in the
    // snapshot. A caller that sets snapshotId must therefore pass the same events and layers, in
    // the same order, that BuildPrintSnapshotJson was given, or the indices name other entries.
    if (info.fileLayers) {
        // The file's own layers and their events, as places in the lists
        // the record (or its snapshot) holds.
        const PrintFileContents contents = FileContentsOfPrint(*info.fileLayers, layers, events.size());
        const auto writeIndices = [&w](const char* key, const std::vector<int32_t>& indices) {
            w.Key(key);
            w.BeginArray();
            for (int32_t index : indices) JsonIntElement(w, index);
            w.EndArray();
        };
        writeIndices("fileLayers", contents.layers);
        writeIndices("fileEvents", contents.events);
    }
    if (shared) {
        JsonString(w, "snapshot", info.snapshotId);
        static const std::vector<PrintSourceRow> kNoSources;
        // A null argument still writes an empty "sources" array, so a version 2 record always has
        // the key. The other branch does not use the argument.
        WriteRecordSourcesJson(w, sources ? *sources : kNoSources);
    } else {
        if (info.session) WritePrintSessionJson(w, *info.session);
        WriteEventsLayersAndRefsJson(w, events, layers, banned);
    }
    // A null list and an empty one are treated alike: the key is left out.
    if (info.deliveredClips && !info.deliveredClips->empty()) {
        w.Key("deliveredClips");
        w.BeginArray();
        for (const DeliveredClip& clip : *info.deliveredClips) {
            w.BeginObject();
            JsonString(w, "key", clip.key);
            w.Key("results");
            w.BeginArray();
            for (int32_t index : clip.results) JsonIntElement(w, index);
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
    }
    EndJsonDocument(w);
    // Added before sealing; SealPrintRecordText sets the check ahead of the closing brace and puts
    // this line feed back after it.
    w.out += '\n';
    return SealPrintRecordText(std::move(w.out));
}

namespace {

// Sealing writes this text and checking searches for it byte for byte, so the two must share it.
// With another spacing or key, records sealed earlier would read as Damaged. The leading comma
// means the object must already have a member.
constexpr std::string_view kCheckMember = ",\n  \"qfRecordCheck\": \"";
// Two parts of the member's key, apart: one changed byte leaves one of them.
constexpr std::string_view kCheckKeyHead = "qfRec", kCheckKeyTail = "ordCheck";

// 16 hex digits are the first 64 bits of the hash. Sealing and checking both call this, so they
// cut it at the same length.
std::string RecordCheckOf(std::string_view covered) { return DigestHex(Sha256(covered)).substr(0, 16); }

} // namespace

// White space before the closing brace is reduced to one line feed, in the hashed text and in the
// result. {"a":1 } is hashed as {"a":1, a line feed and }, and the check member then goes in after
// the 1. Text that does not end in a closing brace comes back unsealed.
std::string SealPrintRecordText(std::string text) {
    size_t close = text.find_last_not_of(" \t\r\n");
    if (close == std::string::npos || text[close] != '}') return text;
    // The object's members end before the white space ahead of its brace.
    const size_t membersEnd = text.find_last_not_of(" \t\r\n", close - 1) + 1;
    const std::string covered = text.substr(0, membersEnd) + "\n}";
    // Copied before the resize below cuts it off. It is not part of the hashed text.
    const std::string tail = text.substr(close + 1);
    text.resize(membersEnd);
    text += kCheckMember;
    text += RecordCheckOf(covered);
    text += "\"\n}";
    text += tail;
    return text;
}

PrintRecordCheck CheckPrintRecordText(std::string_view text) {
    // Older needs both halves of the key to be absent. A key damaged to "qfRecordChexk" still
    // holds "qfRec", so it goes on to the search below, is not found there and ends as Damaged
    // instead of passing for an unsealed record.
    if (text.find(kCheckKeyHead) == std::string_view::npos && text.find(kCheckKeyTail) == std::string_view::npos)
        return PrintRecordCheck::Older;
    // The last occurrence is taken because sealing puts the member at the end of the object.
    const size_t member = text.rfind(kCheckMember);
    const size_t close = text.find_last_not_of(" \t\r\n");
    if (member == std::string_view::npos || close == std::string_view::npos) return PrintRecordCheck::Damaged;
    // Counting from value, the digits take places 0 to 15, the quote 16, the line feed 17 and the
    // brace 18, so close must be value + 18. Nothing can then stand between the check and the end
    // of the object.
    const size_t value = member + kCheckMember.size();
    // Exactly: 16 hex digits, the quote, a line feed and the closing brace.
    if (close != value + 18 || text.substr(value + 16, 3) != "\"\n}") return PrintRecordCheck::Damaged;
    const std::string_view check = text.substr(value, 16);
    if (!std::all_of(check.begin(), check.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return PrintRecordCheck::Damaged;
    // What was sealed: the members, a line feed and the brace.
    std::string covered(text.substr(0, member));
    // The search text starts at the comma, so the part before it ends with the last real member;
    // adding the line feed and brace gives what SealPrintRecordText hashed.
    covered += "\n}";
    return RecordCheckOf(covered) == check ? PrintRecordCheck::Sound : PrintRecordCheck::Damaged;
}
