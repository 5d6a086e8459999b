// Writing a project file.
//
// SaveProject: create the project folder, collect the audio into Audio/
// (which gives the path table), store the video path relative to the project
// folder when it lies inside it, build the whole text in memory and write it
// with AtomicWriteFile (a temporary file of this save's own, synced, renamed
// over path). The target therefore always holds either the previous complete
// file or the new complete one.
//
// [SECTION] Fixed-layout pieces
// [SECTION] Blocks
// [SECTION] BuildProjectJson
// [SECTION] SaveProject

#include "documents/ProjectWriter.h"

#include "documents/CollectAudio.h"
#include "documents/JsonWriter.h"
#include "documents/SharedJsonBlocks.h"
#include "model/AtomicWrite.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/NumberText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>


namespace fs = std::filesystem;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Fixed-layout pieces
//-----------------------------------------------------------------------------

void AppendIndent(JsonWriter& w, int depth) {
    if (depth > 0) w.out.append(size_t(depth) * 2, ' ');
}

// Plain string lists open their bracket on the key's line, put each element
// on a line of its own indented by two spaces, and close with "]" alone.
template <class Range>
void WriteStringList(JsonWriter& w, const char* key, const Range& items) {
    w.Key(key);
    w.out += '[';
    bool first = true;
    for (const std::string& item : items) {
        if (!first) w.out += ',';
        first = false;
        w.out.append("\n  ", 3);
        Utf8JsonString(w, item);
    }
    w.out.append("\n]", 2);
    w.needComma = true;
}

void AppendTraceNumber(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += '0';
        return;
    }
    AppendShortestNumber(out, value);
}

//-----------------------------------------------------------------------------
// [SECTION] Blocks
//-----------------------------------------------------------------------------

void WriteTrackLayout(JsonWriter& w, const TrackLayout& layout) {
    int32_t busCount = std::clamp(layout.busCount, 1, kMaxBusses);
    w.Key("trackLayout");
    w.BeginObject();
    JsonInt(w, "busCount", layout.busCount);
    JsonInt(w, "nextBusId", layout.nextBusId);
    w.Key("busOrder");
    w.BeginArray();
    for (int32_t i = 0; i < busCount; ++i) JsonDoubleElement(w, double(layout.busOrder[i]));
    w.EndArray();
    w.Key("shapeHome");
    w.BeginArray();
    for (int s = 0; s < kShapeTypeCount; ++s) JsonDoubleElement(w, double(layout.shapeHome[s]));
    w.EndArray();
    for (int32_t i = 0; i < busCount; ++i) {
        const TrackGroup& bus = layout.groups[i];
        char key[24];
        std::snprintf(key, sizeof key, "group%d", int(i));
        w.Key(key);
        w.BeginObject();
        WriteTrackGroupJson(w, bus);
        w.Key("slots");
        w.BeginArray();
        int32_t slotCount = std::clamp(bus.slotCount, 0, kBusSlots);
        for (int32_t s = 0; s < slotCount; ++s) {
            const TrackSlot& slot = bus.slots[s];
            // Slot objects are written compactly: "{ " and " }" around
            // members that stay at the array's indentation.
            JsonElementLine(w);
            w.out.append("{ ", 2);
            w.needComma = false;
            JsonInt(w, "n", slot.n);
            JsonInt(w, "fmt", slot.fmt);
            if (!FixedText(slot.label).empty()) JsonString(w, "label", FixedText(slot.label));
            w.out.append(" }", 2);
            w.needComma = true;
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndObject();
}

void WriteUserShapes(JsonWriter& w, const std::vector<UserShape>& shapes) {
    w.Key("userShapes");
    w.BeginArray();
    for (const UserShape& shape : shapes) {
        w.BeginObject();
        JsonString(w, "name", FixedText(shape.name));
        JsonString(w, "keywords", FixedText(shape.keywords));
        JsonFloat(w, "defaultDuration", shape.defaultDuration);
        JsonFloat(w, "spread", shape.spread);
        JsonFloat(w, "weightCenter", shape.weightCenter);
        JsonFloat(w, "intensityScale", shape.intensityScale);
        JsonFloat(w, "weightOffset", shape.weightOffset);
        JsonFloat(w, "syncOffset", shape.syncOffset);
        WriteCurveJson(w, "weight", shape.weight);
        WriteCurveJson(w, "intensity", shape.intensity);
        w.EndObject();
    }
    w.EndArray();
}

void WriteScenes(JsonWriter& w, const std::vector<Scene>* scenes) {
    w.Key("scenes");
    w.BeginArray();
    if (scenes) {
        for (const Scene& scene : *scenes) {
            w.BeginObject();
            JsonString(w, "name", FixedText(scene.name));
            JsonFloat(w, "inTime", scene.inTime);
            JsonFloat(w, "outTime", scene.outTime);
            JsonString(w, "keywords", FixedText(scene.keywords));
            w.EndObject();
        }
    }
    w.EndArray();
}

// One send per bus of the layout, and never fewer than the three that older
// programs store, so a file read by them loses nothing it used to keep.
void WriteReverb(JsonWriter& w, const ReverbParams& reverb, int32_t busCount) {
    w.Key("reverb");
    w.BeginObject();
    WriteReverbParamsJson(w, reverb);
    int32_t sends = std::clamp(busCount, 3, kReverbSendCount);
    w.Key("groupSends");
    w.BeginArray();
    for (int32_t i = 0; i < sends; ++i) JsonFloatElement(w, reverb.groupSends[i]);
    w.EndArray();
    w.EndObject();
}

void WriteTraceEvent(JsonWriter& w, const TraceRecord& record) {
    w.BeginObject();
    JsonFloat(w, "time", record.time);
    JsonInt(w, "type", record.type);
    JsonFloat(w, "confidence", record.confidence);
    JsonInt(w, "tier", record.tier);
    JsonFloat(w, "suggestedDuration", record.suggestedDuration);
    JsonInt(w, "suggestedShape", record.suggestedShape);
    JsonFloat(w, "intensity", record.intensity);
    JsonFloat(w, "suggestedGain", record.suggestedGain);
    JsonFloat(w, "suggestedSyncOffset", record.suggestedSyncOffset);
    JsonFloat(w, "suggestedWeightCenter", record.suggestedWeightCenter);
    JsonFloat(w, "suggestedSpread", record.suggestedSpread);
    if (record.hasCurve) {
        w.Key("intensityCurve");
        w.BeginArray();
        for (float v : record.intensityCurve) JsonFloatElement(w, v);
        w.EndArray();
    }
    if (!FixedText(record.keywords).empty()) JsonString(w, "keywords", FixedText(record.keywords));
    if (!FixedText(record.presetName).empty()) JsonString(w, "presetName", FixedText(record.presetName));
    JsonBool(w, "accepted", record.accepted);
    JsonInt(w, "peelLayer", record.peelLayer);
    w.EndObject();
}

void WriteOptical(JsonWriter& w, const ProjectSaveContext& ctx) {
    const TraceResult& trace = *ctx.trace;
    w.Key("optical");
    w.BeginObject();
    JsonFloat(w, "duration", trace.duration);
    JsonFloat(w, "fps", trace.fps);
    JsonInt(w, "numFrames", trace.numFrames);
    JsonFloat(w, "maxCompositeEnergy", trace.maxCompositeEnergy);
    JsonFloat(w, "opticalDetail", ctx.opticalDetail);
    JsonBool(w, "traceKeepAbove", ctx.traceKeepAbove);
    JsonFloat(w, "spatialAmount", ctx.spatialAmount);
    JsonFloat(w, "spatialDiffuse", ctx.spatialDiffuse);
    JsonInt(w, "frameStride", 11);
    // Eleven measures per frame, one frame per line; the bracket opens on
    // the key's line.
    w.Key("frames");
    w.out += '[';
    bool first = true;
    for (const TraceFrame& f : trace.frames) {
        if (!first) w.out += ',';
        first = false;
        w.out += '\n';
        AppendIndent(w, w.depth + 1);
        const float stored[11] = {f.time,       f.brightness, f.brightnessDelta, f.motion, f.histogramDiff, f.colorTemp,
                                  f.saturation, f.impact,     f.flow,            f.composite, f.adaptiveThr};
        for (int j = 0; j < 11; ++j) {
            if (j > 0) w.out += ',';
            AppendTraceNumber(w.out, stored[j]);
        }
    }
    w.out += '\n';
    AppendIndent(w, w.depth);
    w.out += ']';
    w.needComma = true;
    w.Key("events");
    w.BeginArray();
    for (const TraceRecord& record : trace.events) WriteTraceEvent(w, record);
    w.EndArray();
    w.EndObject();
}

// The video's path relative to the project folder when it lies inside it
// (both taken canonical, the missing tail kept as written); else unchanged.
std::string StoredVideoPath(const std::string& video, const std::string& projectFolder) {
    if (video.empty()) return video;
    std::error_code ec;
    std::string canonicalVideo = fs::weakly_canonical(fs::path(video), ec).string();
    if (ec) return video;
    std::string folder = fs::weakly_canonical(fs::path(projectFolder), ec).string();
    if (ec) return video;
    if (folder.empty() || folder.back() != '/') folder += '/';
    if (canonicalVideo.size() > folder.size() && canonicalVideo.compare(0, folder.size(), folder) == 0)
        return canonicalVideo.substr(folder.size());
    return video;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] BuildProjectJson
//-----------------------------------------------------------------------------

std::string BuildProjectJson(const ProjectSaveContext& ctx, const ProjectPaths& paths,
                             const std::string& storedVideoPath) {
    std::string text;
    BuildProjectJson(ctx, paths, storedVideoPath, text);
    return text;
}

void BuildProjectJson(const ProjectSaveContext& ctx, const ProjectPaths& paths, const std::string& storedVideoPath,
                      std::string& out) {
    static const std::string kEmpty;
    static const std::vector<std::string> kNoStrings;
    static const std::set<std::string> kNoGroups;
    static const ReverbParams kDefaultReverb;
    out.clear();
    if (!ctx.document) return;
    const Document& doc = *ctx.document;
    const int32_t busCount = std::clamp(doc.trackLayout.busCount, 1, kMaxBusses);

    // The writer appends to the caller's string, capacity and all.
    JsonWriter w;
    w.out.swap(out);
    // Roughly what the layers and events cost, so the text is not copied
    // over and over while it grows (a no-op when the string held as much).
    w.out.reserve(4096 + doc.events.size() * 6000 + doc.results.size() * 2500);
    BeginJsonDocument(w);
    JsonString(w, "format", "Quillfen");
    JsonInt(w, "version", kProjectFileVersion);
    JsonInt(w, "minReaderVersion", kProjectMinReaderVersion);
    JsonString(w, "savedBy", kAppVersionText);
    JsonString(w, "videoPath", storedVideoPath);
    JsonFloat(w, "videoStartTime", ctx.videoStartTime);
    JsonFloat(w, "totalDuration", doc.totalDuration);
    JsonFloat(w, "fps", doc.fps);
    JsonInt(w, "projectSampleRate", ctx.projectSampleRate);
    JsonFloat(w, "startTC", doc.startTC);
    JsonFloat(w, "masterGain", ctx.masterGain);
    JsonFloat(w, "refGain", ctx.refGain);
    // Written only when set, so a project with its guide track audible
    // reads the same in every version.
    if (ctx.refMuted) JsonBool(w, "refMuted", true);
    for (int32_t i = 0; i < busCount; ++i) {
        char key[24];
        std::snprintf(key, sizeof key, "groupGain%d", int(i));
        JsonFloat(w, key, ctx.groupGains[i]);
    }
    const std::string& description = ctx.projectDescription ? *ctx.projectDescription : kEmpty;
    if (!description.empty()) JsonString(w, "projectDescription", description);
    JsonFloat(w, "maxEventDuration", doc.maxEventDuration);
    WriteVariationSettingsJson(w, doc);
    WriteAlloySettingsJson(w, doc);
    WriteStringList(w, "libraryPaths", ctx.libraryPaths ? *ctx.libraryPaths : kNoStrings);
    WriteTrackLayout(w, doc.trackLayout);
    WriteStringList(w, "bannedFiles", doc.bannedFiles);
    if (!doc.bannedFileIds.empty()) WriteStringList(w, "bannedFileIds", doc.bannedFileIds);
    WriteFileRefsJson<ProjectPaths>(w, "fileRefs", CollectSourceFileIds(doc.results, doc.events, doc.bannedFileIds),
                                    FileRefPaths(doc, paths));
    const std::set<std::string>& linked = ctx.linkedGroups ? *ctx.linkedGroups : kNoGroups;
    if (!linked.empty()) WriteStringList(w, "linkedGroups", linked);
    WriteUserShapes(w, doc.userShapes);

    WriteEventListJson<ProjectPaths>(w, doc.events, paths);
    WriteLayerListJson<ProjectPaths>(w, doc.results, paths);

    JsonBool(w, "exportWithHandles", ctx.exportWithHandles);
    JsonFloat(w, "handleDuration", ctx.exportSettings.handleDuration);
    JsonBool(w, "handleFullSource", ctx.exportSettings.handleFullSource);
    JsonFloat(w, "fadeInDuration", ctx.exportSettings.fadeInDuration);
    JsonFloat(w, "fadeOutDuration", ctx.exportSettings.fadeOutDuration);
    JsonBool(w, "snapToFrames", ctx.snapToFrames);
    JsonBool(w, "exportAAFMarkers", ctx.exportSettings.exportAAFMarkers);
    JsonBool(w, "exportAAFVolAuto", ctx.exportSettings.exportAAFVolAuto);
    JsonBool(w, "exportFillVirtual", ctx.exportFillVirtual);
    JsonBool(w, "exportFormatAAF", ctx.exportSettings.exportFormatAAF);
    JsonBool(w, "exportFormatWAV", ctx.exportSettings.exportFormatWAV);
    JsonBool(w, "exportWavMixdown", ctx.exportSettings.exportWavMixdown);
    JsonBool(w, "exportWavStems", ctx.exportSettings.exportWavStems);
    JsonBool(w, "exportWavTracks", ctx.exportSettings.exportWavTracks);
    JsonBool(w, "exportWavClips", ctx.exportSettings.exportWavClips);
    JsonBool(w, "exportReverbStem", ctx.exportSettings.exportReverbStem);
    JsonBool(w, "exportAAFSourceChannels", ctx.exportSettings.exportAAFSourceChannels);
    JsonFloat(w, "workAreaIn", ctx.workAreaIn);
    JsonFloat(w, "workAreaOut", ctx.workAreaOut);
    WriteScenes(w, ctx.scenes);
    WriteReverb(w, ctx.reverb ? *ctx.reverb : kDefaultReverb, busCount);
    if (ctx.trace && ctx.trace->valid && !ctx.trace->frames.empty()) WriteOptical(w, ctx);
    EndJsonDocument(w);
    out.swap(w.out);
}

//-----------------------------------------------------------------------------
// [SECTION] SaveProject
//-----------------------------------------------------------------------------


namespace {

// The text of the last save, kept for the next: a large project saved again
// (every autosave saves it) is written into memory already in hand instead
// of faulting in tens of megabytes of fresh pages. It holds at most the
// largest text saved. A save that finds it in use (a second thread saving)
// builds into a string of its own.
struct KeptSaveText {
    std::mutex lock;
    std::string text;
};

KeptSaveText& SaveText() {
    static KeptSaveText kept;
    return kept;
}

}  // namespace

size_t ReleaseKeptSaveText() {
    KeptSaveText& kept = SaveText();
    std::unique_lock<std::mutex> hold(kept.lock, std::try_to_lock);
    if (!hold.owns_lock())
        return 0;
    std::string none;
    const size_t bytes = kept.text.capacity() > none.capacity() ? kept.text.capacity() : 0;  // beyond the string itself
    none.swap(kept.text);
    return bytes;
}

bool SaveProject(const std::string& path, const ProjectSaveContext& ctx) {
    std::string why;
    return SaveProject(path, ctx, why);
}

bool SaveProject(const std::string& path, const ProjectSaveContext& ctx, std::string& why) {
    why.clear();
    if (!ctx.document || path.empty()) {
        why = path.empty() ? "No project path" : "No document";
        return false;
    }
    std::string projectFolder = fs::path(path).parent_path().string();
    std::error_code ec;
    if (!projectFolder.empty()) fs::create_directories(projectFolder, ec);  // a failure shows at the write

    KeptSaveText& kept = SaveText();
    std::unique_lock<std::mutex> holdKept(kept.lock, std::try_to_lock);
    std::string ownText;
    std::string& text = holdKept.owns_lock() ? kept.text : ownText;
    ProjectPaths paths;
    try {
        paths = CollectProjectAudio(*ctx.document, projectFolder);
        std::string video = ctx.videoPath ? *ctx.videoPath : std::string();
        BuildProjectJson(ctx, paths, StoredVideoPath(video, projectFolder), text);
    } catch (const std::exception& e) {
        why = e.what();
        std::printf("[Project] Save failed: %s\n", why.c_str());
        return false;
    }

    // A temporary file of this save's own, so a second program saving the
    // same project can neither mix its bytes in nor rename this one's file.
    if (!AtomicWriteFile(path, text, why)) {
        std::printf("[Project] Save failed: %s\n", why.c_str());
        return false;
    }

    int collected = 0;
    for (const auto& entry : paths)
        if (entry.second.compare(0, 6, "Audio/") == 0) ++collected;
    std::printf("[Project] Saved %s - %d audio files collected\n", (ctx.savedAs ? *ctx.savedAs : path).c_str(),
                collected);
    return true;
}
