// Reading a project file. The whole file is read and parsed once; the result
// is built in a fresh Document and moved into the caller's document only when
// the file has been accepted, so a file that is refused (or an allocation
// failure half-way) leaves the open project as it was.
//
// [SECTION] File text and acceptance
// [SECTION] Track layout
// [SECTION] File references, banned files, user shapes
// [SECTION] Events and layers
// [SECTION] Picture trace
// [SECTION] LoadProject

#include "documents/ProjectReader.h"
#include "documents/PathPolicies.h"

#include "documents/CurveJson.h"
#include "documents/EventJson.h"
#include "documents/FileRefs.h"
#include "documents/Json.h"
#include "documents/LayerJson.h"
#include "library/FileIdRegistry.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kCurrentProjectVersion = 9;
constexpr int kStoredFrameFields = 11;

//-----------------------------------------------------------------------------
// [SECTION] File text and acceptance
//-----------------------------------------------------------------------------


bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tolerant parser reads a cut-off file as far as it goes and closes every
// open container at the end of the text, so a project truncated by a crash or
// a full disk would load as a silently shorter project and the next save would
// make the loss permanent. A complete document has its root object closed and
// nothing but whitespace after it (the text ends at its first zero byte, as
// for the parser). Commas, colons and literals are not checked here; reading
// stays as tolerant as ever for everything else.
bool RootObjectIsComplete(const std::string& text) {
    const char* p = text.c_str();
    while (IsJsonWhitespace(*p)) ++p;
    if (*p != '{') return false;
    size_t depth = 0;
    bool inString = false;
    for (; *p; ++p) {
        char c = *p;
        if (inString) {
            if (c == '\\') {
                if (p[1] == '\0') return false;
                ++p;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return false;
            if (--depth == 0) {
                ++p;
                break;
            }
        }
    }
    if (depth != 0 || inString) return false;
    while (IsJsonWhitespace(*p)) ++p;
    return *p == '\0';
}

// Events the reader builds from an "events" or "bounceSource" array: one
// per element, whatever its kind, and its bounce sources at every depth (the
// parser bounds the nesting).
uint64_t CountEventRecords(const JsonValue& events) {
    uint64_t count = 0;
    for (const JsonValue& element : events.elements()) count += 1 + CountEventRecords(element["bounceSource"]);
    return count;
}

// The memory the document's large records would take, counted the way the
// readers below build them (layers only when there is an event).
uint64_t RecordBytes(const JsonValue& root) {
    const uint64_t events = CountEventRecords(root["events"]);
    uint64_t bytes = events * sizeof(TimelineEvent);
    if (!root["events"].elements().empty()) bytes += root["results"].elements().size() * kLayerBytesAtMost;
    bytes += root["userShapes"].elements().size() * sizeof(UserShape);
    const JsonValue& optical = root["optical"];
    if (optical.IsObject()) bytes += optical["events"].elements().size() * sizeof(TraceRecord);
    return bytes;
}

int32_t ClampInt(int32_t value, int32_t lo, int32_t hi) { return value < lo ? lo : (value > hi ? hi : value); }

float ClampFloat(float value, float lo, float hi) { return value < lo ? lo : (value > hi ? hi : value); }

//-----------------------------------------------------------------------------
// [SECTION] Track layout
//-----------------------------------------------------------------------------

void ReadBusSlots(const JsonValue& group, bool templateMode, TrackGroup& bus) {
    bus.slotCount = 0;
    const JsonValue& slots = group["slots"];
    if (slots.IsArray()) {
        for (const JsonValue& slot : slots.elements()) {
            if (bus.slotCount >= kBusSlots) break;
            int32_t n = ClampInt(GetJsonInt(slot, "n", 0), 0, 32);
            int32_t fmt = ClampInt(GetJsonInt(slot, "fmt", 1), 0, 3);
            if (n == 0) continue;
            TrackSlot& target = bus.slots[bus.slotCount++];
            target.n = n;
            target.fmt = fmt;
            SetFixedText(target.label, slot["label"].IsString() ? GetJsonString(slot, "label") : std::string());
        }
    } else if (templateMode) {
        // Layouts saved from bus templates before slots existed: one count per
        // channel format.
        static constexpr const char* kLegacyCounts[4] = {"monoTracks", "stereoTracks", "tracks51", "tracks71"};
        for (int fmt = 0; fmt < 4; ++fmt) {
            int32_t n = ClampInt(GetJsonInt(group, kLegacyCounts[fmt], 0), 0, 32);
            if (n <= 0 || bus.slotCount >= kBusSlots) continue;
            TrackSlot& target = bus.slots[bus.slotCount++];
            target.n = n;
            target.fmt = fmt;
            SetFixedText(target.label, "");
        }
    }
}

void ReadTrackLayout(const JsonValue& node, int32_t version, TrackLayout& layout) {
    if (!node.IsObject()) return;
    int32_t busCount = ClampInt(GetJsonInt(node, "busCount", 3), 1, kMaxBusses);
    bool templateMode = GetJsonBool(node, "templateMode", false);
    layout.busCount = busCount;

    const JsonValue& order = node["busOrder"];
    if (order.IsArray() && order.elements().size() >= size_t(busCount)) {
        for (int32_t i = 0; i < busCount; ++i) layout.busOrder[i] = ClampInt(GetJsonInt(order[i], i), 0, kMaxBusses - 1);
    }

    for (int32_t i = 0; i < busCount; ++i) {
        char key[24];
        std::snprintf(key, sizeof key, "group%d", int(i));
        const JsonValue& group = node[key];
        if (!group.IsObject()) continue;
        TrackGroup& bus = layout.groups[i];
        const JsonValue& name = group["name"];
        if (name.IsString() && !name.text().empty()) SetFixedText(bus.name, name.text());
        bus.busId = GetJsonInt(group, "busId", i);
        bus.colorIdx = GetJsonInt(group, "colorIdx", i);
        if (group.Has("targetLUFS")) {
            const JsonValue& lufs = group["targetLUFS"];
            bus.targetLUFS = lufs.IsNumber() ? ClampFloat(GetJsonFloat(lufs, -24.0f), -60.0f, -6.0f) : -24.0f;
        }
        ReadBusSlots(group, templateMode, bus);
        // Slots were introduced with version 9; what older files hold under
        // that name means something else.
        if (version <= 8) bus.slotCount = 0;
    }

    int32_t highestId = -1;
    for (int32_t i = 0; i < busCount; ++i) highestId = std::max(highestId, layout.groups[i].busId);
    int32_t nextFree = highestId < INT32_MAX ? highestId + 1 : INT32_MAX;
    int32_t nextBusId = node["nextBusId"].IsNumber() ? std::max(GetJsonInt(node, "nextBusId", 0), nextFree) : nextFree;
    layout.nextBusId = std::max(nextBusId, 0);

    const JsonValue& homes = node["shapeHome"];
    if (version >= 6 && homes.IsArray() && homes.elements().size() >= size_t(kShapeTypeCount)) {
        for (int s = 0; s < kShapeTypeCount; ++s) layout.shapeHome[s] = GetJsonInt(homes[s], 0);
    } else {
        // Homes of files from before they were stored, each pointed at bus 0
        // when the layout has no bus with that id.
        static constexpr int32_t kLegacyHomes[kShapeTypeCount] = {1, 2, 2, 0, 1, 1, 0};
        for (int s = 0; s < kShapeTypeCount; ++s) {
            int32_t home = kLegacyHomes[s];
            bool known = false;
            for (int32_t i = 0; i < busCount && !known; ++i) known = layout.groups[i].busId == home;
            layout.shapeHome[s] = (home < 0 || !known) ? layout.groups[0].busId : home;
        }
    }
}

//-----------------------------------------------------------------------------
// [SECTION] File references, banned files, user shapes
//-----------------------------------------------------------------------------

void ReadFileRefs(const JsonValue& refs, const std::string& projectFolder) {
    for (const JsonValue& ref : refs.elements()) {
        FileIdRecord record = ReadFileRefJson(ref);
        if (record.fileId.empty()) continue;
        record.path = ReadStoredPath(ref["path"], ProjectPathsIn{projectFolder});
        // Ids that are not 16 lower-case hex digits are dropped inside.
        RegisterSource(gFileIdRegistry, record);
    }
}

// Paths and ids are read by the same index, so an empty path drops its own id
// and never shifts a later file's id onto the wrong path. A file without a
// usable stored id is identified again (empty when it cannot be read).
void ReadBannedFiles(const JsonValue& root, Document& doc) {
    const JsonElements& paths = root["bannedFiles"].elements();
    const JsonElements& ids = root["bannedFileIds"].elements();
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string path = ReadStoredPath(paths[i], PlainPathsIn{});
        if (path.empty()) continue;
        std::string id = i < ids.size() ? GetJsonString(ids[i]) : std::string();
        if (!IsValidFileId(id)) id = AcquireFileId(gFileIdRegistry, path).fileId;
        doc.bannedFiles.push_back(path);
        doc.bannedFileIds.push_back(std::move(id));
    }
}

void ReadUserShapes(const JsonValue& shapes, Document& doc) {
    for (const JsonValue& element : shapes.elements()) {
        UserShape shape;
        SetFixedText(shape.name, GetJsonString(element, "name"));
        SetFixedText(shape.keywords, GetJsonString(element, "keywords"));
        shape.defaultDuration = GetJsonFloat(element, "defaultDuration", 2.0f);
        shape.spread = GetJsonFloat(element, "spread", 0.3f);
        shape.weightCenter = GetJsonFloat(element, "weightCenter", 0.3f);
        shape.intensityScale = GetJsonFloat(element, "intensityScale", 1.0f);
        shape.weightOffset = GetJsonFloat(element, "weightOffset", 0.0f);
        shape.syncOffset = GetJsonFloat(element, "syncOffset", 0.0f);
        ReadCurveJson(element["weight"], shape.weight);
        ReadCurveJson(element["intensity"], shape.intensity);
        doc.userShapes.push_back(shape);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Events and layers
//-----------------------------------------------------------------------------

// Stored scene links index the file's "scenes" array; scenes that the
// settings block drops (out time not after in time) shift the ones behind
// them, so each link is mapped to the scene's position in the kept list, and
// a link to a dropped or absent scene becomes -1.
std::vector<int32_t> SceneIndexMap(const JsonValue& scenes) {
    std::vector<int32_t> map;
    int32_t kept = 0;
    for (const JsonValue& element : scenes.elements()) map.push_back(IsKeptSceneJson(element) ? kept++ : -1);
    return map;
}

void MapSceneLinks(TimelineEvent& event, const std::vector<int32_t>& map) {
    if (event.sceneLink >= 0)
        event.sceneLink = size_t(event.sceneLink) < map.size() ? map[size_t(event.sceneLink)] : -1;
    for (TimelineEvent& nested : event.bounceSource) MapSceneLinks(nested, map);
}

void ReadEvents(const JsonValue& events, const std::string& projectFolder, int32_t version,
                const std::vector<int32_t>& sceneMap, Document& doc) {
    bool legacy = version < 2;
    int32_t shapeLimit = int32_t(doc.userShapes.size());
    doc.events.reserve(events.elements().size());
    for (const JsonValue& element : events.elements()) {
        TimelineEvent event;
        ReadEventJson<ProjectPaths>(event, element, projectFolder, legacy, shapeLimit);
        MapSceneLinks(event, sceneMap);
        doc.events.push_back(std::move(event));
    }
}

void ReadLayers(const JsonValue& results, const std::string& projectFolder, int32_t version, Document& doc,
                ProjectLoadResult& out) {
    int32_t eventCount = int32_t(doc.events.size());
    doc.results.reserve(eventCount > 0 ? results.elements().size() : 0);
    for (const JsonValue& element : results.elements()) {
        if (eventCount == 0) break;  // layers need an event to belong to
        Result layer;
        ReadLayerJson<ProjectPaths>(layer, element, projectFolder);
        if (layer.eventIdx < 0 || layer.eventIdx >= eventCount) layer.eventIdx = 0;
        if (!layer.fileId.empty()) {
            RegisterSource(gFileIdRegistry, FileIdRecord{layer.fileId, layer.filepath, 0, 0});
            std::string current = gFileIdRegistry.Resolve(layer.fileId);
            if (!current.empty()) layer.filepath = std::move(current);
            else out.missingFiles.push_back(layer.filepath);
        } else if (!layer.filepath.empty()) {
            if (FileExists(layer.filepath)) layer.fileId = AcquireFileId(gFileIdRegistry, layer.filepath).fileId;
            else out.missingFiles.push_back(layer.filepath);
        }
        // Older programs stored unplaced layers as muted.
        if (version <= 6 && layer.muted && layer.groupTrack < 0) layer.muted = false;
        // A stored bus index must fit the layout before anything indexes the
        // per-bus arrays with it.
        LimitLayerBusIndex(layer, doc.trackLayout.busCount);
        doc.results.push_back(std::move(layer));
    }
    ResolveFoldPartners(doc.results, results);
}

//-----------------------------------------------------------------------------
// [SECTION] Picture trace
//-----------------------------------------------------------------------------

void ReadTraceRecord(const JsonValue& element, TraceRecord& record) {
    record.time = GetJsonFloat(element, "time", record.time);
    record.type = ClampInt(GetJsonInt(element, "type", 0), 0, 2);
    record.confidence = GetJsonFloat(element, "confidence", record.confidence);
    record.tier = ClampInt(GetJsonInt(element, "tier", 0), 0, 2);
    record.suggestedDuration = GetJsonFloat(element, "suggestedDuration", record.suggestedDuration);
    record.suggestedShape = GetJsonInt(element, "suggestedShape", record.suggestedShape);
    record.intensity = GetJsonFloat(element, "intensity", record.intensity);
    record.suggestedGain = GetJsonFloat(element, "suggestedGain", record.suggestedGain);
    record.suggestedSyncOffset = GetJsonFloat(element, "suggestedSyncOffset", record.suggestedSyncOffset);
    record.suggestedWeightCenter = GetJsonFloat(element, "suggestedWeightCenter", record.suggestedWeightCenter);
    record.suggestedSpread = GetJsonFloat(element, "suggestedSpread", record.suggestedSpread);
    const JsonValue& curve = element["intensityCurve"];
    if (curve.IsArray() && curve.elements().size() >= 256) {
        for (int i = 0; i < 256; ++i) record.intensityCurve[i] = GetJsonFloat(curve[i], 0.0f);
        record.hasCurve = true;
    }
    const JsonValue& keywords = element["keywords"];
    if (keywords.IsString() && !keywords.text().empty()) SetFixedText(record.keywords, keywords.text());
    const JsonValue& preset = element["presetName"];
    if (preset.IsString() && !preset.text().empty()) SetFixedText(record.presetName, preset.text());
    record.accepted = GetJsonBool(element, "accepted", record.accepted);
    record.peelLayer = GetJsonInt(element, "peelLayer", record.peelLayer);
}

void ReadOptical(const JsonValue& optical, ProjectLoadResult& out) {
    if (!optical.IsObject()) return;
    TraceResult& trace = out.trace;
    trace.duration = GetJsonFloat(optical, "duration", 0.0f);
    trace.fps = GetJsonFloat(optical, "fps", 10.0f);
    trace.numFrames = GetJsonInt(optical, "numFrames", 0);
    trace.maxCompositeEnergy = GetJsonFloat(optical, "maxCompositeEnergy", 0.0f);
    out.opticalDetail = ClampFloat(GetJsonFloat(optical, "opticalDetail", 0.35f), 0.0f, 1.0f);
    out.traceKeepAbove = GetJsonBool(optical, "traceKeepAbove", true);
    out.spatialAmount = GetJsonFloat(optical, "spatialAmount", -1.0f);
    out.spatialDiffuse = GetJsonFloat(optical, "spatialDiffuse", -1.0f);
    if (out.spatialDiffuse < 0.0f && GetJsonBool(optical, "spatialEnhanced", false)) out.spatialDiffuse = 1.0f;
    int32_t stride = std::max(GetJsonInt(optical, "frameStride", kStoredFrameFields), kStoredFrameFields);

    const JsonValue& frames = optical["frames"];
    if (frames.IsArray()) {
        const JsonElements& values = frames.elements();
        size_t count = values.size() / size_t(stride);
        trace.frames.assign(count, TraceFrame());
        for (size_t k = 0; k < count; ++k) {
            const JsonValue* v = &values[k * size_t(stride)];
            TraceFrame& f = trace.frames[k];
            float* stored[kStoredFrameFields] = {&f.time,       &f.brightness, &f.brightnessDelta, &f.motion,
                                                 &f.histogramDiff, &f.colorTemp, &f.saturation, &f.impact,
                                                 &f.flow,       &f.composite,  &f.adaptiveThr};
            for (int j = 0; j < kStoredFrameFields; ++j) *stored[j] = GetJsonFloat(v[j], 0.0f);
        }
    }
    for (const JsonValue& element : optical["events"].elements()) {
        TraceRecord record;
        ReadTraceRecord(element, record);
        trace.events.push_back(record);
    }
    trace.valid = !trace.frames.empty();
}

// The project's own values (settings that live in the document).
void ReadDocumentSettings(const JsonValue& root, Document& doc) {
    doc.totalDuration = GetJsonFloat(root, "totalDuration", 30.0f);
    doc.fps = GetJsonFloat(root, "fps", 24.0f);
    doc.startTC = GetJsonFloat(root, "startTC", 0.0f);
    doc.maxEventDuration = GetJsonFloat(root, "maxEventDuration", 30.0f);
    doc.scaleType = ClampInt(GetJsonInt(root, "scaleType", 0), 0, kScaleTypeCount - 1);
    doc.scaleRoot = ClampInt(GetJsonInt(root, "scaleRoot", 0), 0, kScaleRootCount - 1);
    doc.pitchShiftProb = ClampInt(GetJsonInt(root, "pitchShiftProb", 0), 0, 100);
    doc.freqShiftIntensity = ClampInt(GetJsonInt(root, "freqShiftIntensity", 0), 0, 100);
    doc.reverseProb = ClampInt(GetJsonInt(root, "reverseProb", 0), 0, 100);
    doc.normalizeLUFS = GetJsonBool(root, "normalizeLUFS", true);
    doc.alloyAlgorithm = ClampInt(GetJsonInt(root, "alloyAlgorithm", 2), 0, 3);
    doc.alloyTransferDepth = ClampFloat(GetJsonFloat(root, "alloyTransferDepth", 0.2f), 0.0f, 1.0f);
    doc.alloyAttackGraft = ClampFloat(GetJsonFloat(root, "alloyAttackGraft", 0.03f), 0.0f, 0.2f);
    doc.alloyMicroPitch = ClampFloat(GetJsonFloat(root, "alloyMicroPitch", 0.03f), 0.0f, 0.15f);
    doc.alloyFilterBands = ClampInt(GetJsonInt(root, "alloyFilterBands", 10), 4, 24);
}

void ReadResultValues(const JsonValue& root, const std::string& projectFolder, ProjectLoadResult& out) {
    int32_t rate = GetJsonInt(root, "projectSampleRate", 48000);
    if (rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000) out.projectSampleRate = rate;
    out.videoPath = ReadStoredPath(root["videoPath"], ProjectPathsIn{projectFolder});
    out.videoStartTime = GetJsonFloat(root, "videoStartTime", 0.0f);
    out.projectDescription = GetJsonString(root, "projectDescription");
    for (const JsonValue& element : root["libraryPaths"].elements()) out.libraryPaths.push_back(ReadStoredPath(element, PlainPathsIn{}));
}

// Moves what the file defines from the freshly read document into the open
// one. Scenes and the build's run-time state stay with the open document.
void InstallDocument(Document& fresh, Document& doc) {
    doc.totalDuration = fresh.totalDuration;
    doc.fps = fresh.fps;
    doc.startTC = fresh.startTC;
    doc.maxEventDuration = fresh.maxEventDuration;
    doc.scaleType = fresh.scaleType;
    doc.scaleRoot = fresh.scaleRoot;
    doc.pitchShiftProb = fresh.pitchShiftProb;
    doc.freqShiftIntensity = fresh.freqShiftIntensity;
    doc.reverseProb = fresh.reverseProb;
    doc.normalizeLUFS = fresh.normalizeLUFS;
    doc.alloyAlgorithm = fresh.alloyAlgorithm;
    doc.alloyTransferDepth = fresh.alloyTransferDepth;
    doc.alloyAttackGraft = fresh.alloyAttackGraft;
    doc.alloyMicroPitch = fresh.alloyMicroPitch;
    doc.alloyFilterBands = fresh.alloyFilterBands;
    doc.trackLayout = fresh.trackLayout;
    doc.events = std::move(fresh.events);
    {
        std::lock_guard<std::recursive_mutex> lock(doc.layersMutex);
        doc.results = std::move(fresh.results);
    }
    doc.userShapes = std::move(fresh.userShapes);
    doc.bannedFiles = std::move(fresh.bannedFiles);
    doc.bannedFileIds = std::move(fresh.bannedFileIds);
    doc.hasBuild = fresh.hasBuild;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] LoadProject
//-----------------------------------------------------------------------------

std::string ReadProjectFileText(const std::string& path, std::string& text) {
    text.clear();
    std::string cannotOpen = "Could not open file: " + path;
    // Only a regular file is read: a FIFO would block the open, a device
    // would stream without end.
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return cannotOpen;
    if (uint64_t(st.st_size) > kMaxProjectFileBytes) return kProjectTooLargeError;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return cannotOpen;
    text.resize(size_t(st.st_size));
    size_t done = 0;
    for (;;) {
        // The file may have grown since stat: read on until the end, within the cap.
        if (done == text.size()) {
            if (text.size() > kMaxProjectFileBytes) {
                text.clear();
                return kProjectTooLargeError;
            }
            text.resize(text.size() + 65536);
        }
        ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            return cannotOpen;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    text.resize(done);
    if (text.size() > kMaxProjectFileBytes) {
        text.clear();
        return kProjectTooLargeError;
    }
    return std::string();
}

ProjectLoadResult LoadProject(const std::string& path, Document& document, ProjectSettings* settings) {
    ProjectLoadResult out;
    // A file the project names many times (older projects carry no file ids)
    // is read for its id once.
    FileHashMemoScope hashEachFileOnce;
    try {
        std::string text;
        out.error = ReadProjectFileText(path, text);
        if (!out.error.empty()) return out;
        if (text.empty()) {
            out.error = "Empty file";
            return out;
        }
        bool readToEnd = false;
        JsonValue root = ParseJsonText(text, &readToEnd);
        if (!root.IsObject() || !RootObjectIsComplete(text)) {
            out.error = "Invalid JSON";
            return out;
        }
        // A stray byte inside the root (a letter in a number, NaN) stops the
        // tolerant parser there: reading on would load only what came before
        // it, and the next save would make the loss permanent.
        if (!readToEnd) {
            out.error = kProjectDamagedError;
            return out;
        }
        const uint64_t textBytes = text.size();
        text.clear();
        text.shrink_to_fit();

        std::string projectFolder = std::filesystem::path(path).parent_path().string();
        const JsonValue& format = root["format"];
        if (!format.IsString() || format.text() != "Quillfen") {
            out.error = "Not a Quillfen project file";
            return out;
        }
        if (RecordBytes(root) > std::max(kMinRecordBudgetBytes, textBytes * kMaxRecordBytesPerFileByte)) {
            out.error = kProjectTooManyRecordsError;
            return out;
        }

        int32_t version = GetJsonInt(root, "version", 1);
        const JsonValue& minReader = root["minReaderVersion"];
        if (minReader.IsNumber() && GetJsonInt(minReader, 0) > kCurrentProjectVersion) {
            out.warning = "Newer version project";
            const JsonValue& savedBy = root["savedBy"];
            if (savedBy.IsString() && !savedBy.text().empty()) out.warning += " (saved by v" + savedBy.text() + ")";
            out.warning += " - some data may be lost if you save";
        }

        auto fresh = std::make_unique<Document>();
        fresh->trackLayout = document.trackLayout;
        ReadDocumentSettings(root, *fresh);
        ReadResultValues(root, projectFolder, out);
        ReadTrackLayout(root["trackLayout"], version, fresh->trackLayout);
        ReadFileRefs(root["fileRefs"], projectFolder);
        ReadBannedFiles(root, *fresh);
        for (const JsonValue& element : root["linkedGroups"].elements()) {
            const std::string& name = GetJsonString(element);
            if (!name.empty()) out.linkedGroups.insert(name);
        }
        ReadUserShapes(root["userShapes"], *fresh);
        ReadEvents(root["events"], projectFolder, version, SceneIndexMap(root["scenes"]), *fresh);
        ReadLayers(root["results"], projectFolder, version, *fresh, out);
        fresh->hasBuild = !fresh->results.empty();
        if (!out.videoPath.empty() && !FileExists(out.videoPath)) out.missingFiles.push_back(out.videoPath);
        ReadOptical(root["optical"], out);

        ProjectSettings readSettings;
        if (settings) readSettings = ReadProjectSettingsJson(root);

        InstallDocument(*fresh, document);
        if (settings) *settings = std::move(readSettings);
        out.ok = true;
        return out;
    } catch (const std::bad_alloc&) {
        ProjectLoadResult failed;
        failed.error = "Not enough memory to open the project";
        return failed;
    } catch (const std::exception& e) {
        ProjectLoadResult failed;
        failed.error = std::string("Could not read the project: ") + e.what();
        return failed;
    }
}
