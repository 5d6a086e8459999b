// Fuzzes the event and layer readers over parsed fuzz JSON: ReadEventJson
// (plain and project instances, legacy or not, with small user-shape
// limits), ReadLayerJson, ReadAlloySource, the scene-link and bus-index
// limits, and writing what was read back through the writers (a second read
// of the written text must give the same layer and event shape).
#include "documents/EventJson.h"
#include "documents/Json.h"
#include "documents/LayerJson.h"

#include "FuzzScratch.h"

#include <cmath>

namespace {

// Holds the ranges ReadEventJson must leave behind whatever the JSON said. It recurses through
// bounceSource with the same limit, so nested events are held to the same rules as the outer one.
void CheckEvent(const TimelineEvent& e, int32_t userShapeLimit) {
    FUZZ_CHECK(IsValidShapeType(static_cast<int32_t>(e.shape)));
    FUZZ_CHECK(e.userShapeIdx < userShapeLimit);
    FUZZ_CHECK(e.sceneLink >= -1);
    FUZZ_CHECK(e.fmtOverride >= -1 && e.fmtOverride <= 1);
    FUZZ_CHECK(e.fillLayers >= 0 && e.fillLayers <= 24);
    FUZZ_CHECK(e.intensityMode >= 0 && e.intensityMode <= 2);
    // Written so that NaN fails too, since both comparisons are false for it.
    FUZZ_CHECK(e.gain >= 0.0f && e.gain <= 1.0f);
    // The lists beside pinnedFiles may be shorter than it, but not longer.
    FUZZ_CHECK(e.pinnedFileIds.size() <= e.pinnedFiles.size());
    FUZZ_CHECK(e.bedLayerLoop.size() <= e.pinnedFiles.size());
    FUZZ_CHECK(e.bedLayerWeight.size() <= e.pinnedFiles.size());
    for (const std::string& id : e.pinnedFileIds) FUZZ_CHECK(id.empty() || IsValidFileId(id));
    for (const TimelineEvent& source : e.bounceSource) CheckEvent(source, userShapeLimit);
}

// Counts the event itself plus its whole bounceSource tree; the "event" seed describes three, one
// inside the other.
size_t CountEvents(const TimelineEvent& e) {
    size_t n = 1;
    for (const TimelineEvent& source : e.bounceSource) n += CountEvents(source);
    return n;
}

void CheckLayer(const Result& r) {
    FUZZ_CHECK(r.group >= 0 && r.group < kMaxBusses);
    FUZZ_CHECK(r.procMode >= 0 && r.procMode <= 3);
    FUZZ_CHECK(r.fmt >= 0 && r.fmt <= 3);
    FUZZ_CHECK(r.srcFmt >= -1 && r.srcFmt <= 3);
    FUZZ_CHECK(r.fileId.empty() || IsValidFileId(r.fileId));
    for (const FillChunk& chunk : r.fillChunks) {
        // x must lie within the chunk's own length: with l at 10, x may be 0 to 10. The "layer"
        // seed asks for s -1 and x 20, so the reader can't keep them as given.
        FUZZ_CHECK(chunk.s >= 0 && chunk.l >= 0 && chunk.x >= 0 && chunk.x <= chunk.l);
    }
    // Unlike the gain check in CheckEvent, this form lets NaN through and rejects only numbers
    // outside 0 to 1.
    for (float g : r.intGain) FUZZ_CHECK(!(g < 0.0f) && !(g > 1.0f));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    WriteSeed(dir, "event", R"({"time": 2.5, "duration": 1, "shape": 2, "userShapeIdx": 1, "fmtOverride": 1,
 "sceneLink": 3, "keywords": "+door -wood", "pinnedFile": "a.wav", "pinnedFileId": "0123456789abcdef",
 "pinnedFiles": ["a.wav", "", "b.wav"], "pinnedFileIds": ["0123456789abcdef", "x", "fedcba9876543210"],
 "bedLayerLoop": [1, 0, 1], "bedLayerWeight": [0.5, -1, 2], "weight": [0, 0.5, 1], "hasTraceGain": true,
 "traceGain": [1], "bounceSource": [{"shape": 6, "placeSourceOffset": 1, "bounceSource": [{}]}]})");
    WriteSeed(dir, "layer", R"({"name": "n", "filepath": "a.wav", "fileId": "0123456789abcdef", "eventIdx": 3,
 "group": 20, "procMode": 3, "fmt": 5, "srcFmt": 2, "intGain": [0, 0.5, 2], "fillGain": [1, 2, 3],
 "deconGain": [0.5], "eqGains": [0.2, 2], "alloyMid": {"filepath": "b.wav", "fileId": "bad"},
 "alloyHigh": {"filepath": "", "offset": 1}, "alloyEnv": 5, "fillChunks": [{"s": -1, "l": 10, "x": 20}]})");
    // 1e300 is beyond a 64-bit integer or a float, and the array mixes in a bare number and an
    // empty object.
    WriteSeed(dir, "fill", R"({"procMode": 1, "fillChunks": [{"s": 1e300, "l": 3, "x": -2}, 5, {}]})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Done before any read, so ids registered by an earlier input don't carry over into this one.
    ResetFileIdRegistry();
    const JsonValue root = ParseJsonText(std::string(reinterpret_cast<const char*>(data), size));
    // The first byte is also the first character of the JSON. '{' is 123, which gives 3, while a
    // leading space (32) gives 0, tab (9) gives 1 and newline (10) gives 2.
    const int32_t limit = size > 0 ? data[0] % 4 : kAnyUserShapeLimit;
    const std::string folder = FuzzScratchDir();

    TimelineEvent plain;
    // The low bit of the second byte turns on legacy reading; the size test keeps a one-byte input
    // from being read past its end.
    ReadEventJson(plain, root, size > 1 && (data[1] & 1), limit);
    CheckEvent(plain, limit);
    TimelineEvent project;
    ReadEventJson<ProjectPaths>(project, root, folder, false, kAnyUserShapeLimit);
    CheckEvent(project, kAnyUserShapeLimit);
    LimitEventSceneLink(project, limit);
    // With a limit of 0 only -1, no link, can pass. The "event" seed has link 3 and limit 3, so
    // its link must change.
    FUZZ_CHECK(project.sceneLink >= -1 && project.sceneLink < limit);

    // Written and read again: the same number of nested events.
    {
        JsonWriter w;
        BeginJsonDocument(w);
        WriteEventJson(w, plain);
        EndJsonDocument(w);
        TimelineEvent again;
        // Read as non-legacy even if the first read was legacy, because the text now comes from
        // the writer. The open shape limit keeps this read from narrowing anything further.
        ReadEventJson(again, ParseJsonText(w.out), false, kAnyUserShapeLimit);
        FUZZ_CHECK(CountEvents(again) == CountEvents(plain));
        bool utf8 = true;
        // One name that isn't valid UTF-8 skips the list comparison, as such bytes need not
        // survive being written as JSON text.
        for (const std::string& file : plain.pinnedFiles) utf8 = utf8 && IsValidUtf8(file);
        if (utf8) FUZZ_CHECK(again.pinnedFiles == plain.pinnedFiles);
        FUZZ_CHECK(again.shape == plain.shape);
    }

    Result layer;
    ReadLayerJson(layer, root);
    CheckLayer(layer);
    Result projectLayer;
    ReadLayerJson<ProjectPaths>(projectLayer, root, folder);
    CheckLayer(projectLayer);
    LimitLayerBusIndex(projectLayer, limit);
    // Group 0 must stay usable even with a limit of 0, so limits 0 and 1 both allow only group 0.
    FUZZ_CHECK(projectLayer.group >= 0 && projectLayer.group < std::max(limit, 1));
    {
        JsonWriter w;
        BeginJsonDocument(w);
        WriteLayerJson(w, layer);
        EndJsonDocument(w);
        Result again;
        ReadLayerJson(again, ParseJsonText(w.out));
        if (IsValidUtf8(layer.filepath)) FUZZ_CHECK(again.filepath == layer.filepath);
        if (IsValidUtf8(layer.name)) FUZZ_CHECK(again.name == layer.name);
        FUZZ_CHECK(again.group == layer.group && again.procMode == layer.procMode);
        // Only the number of chunks is compared, not their values.
        FUZZ_CHECK(again.fillChunks.size() == layer.fillChunks.size());
    }

    AlloySource source;
    // The whole document is read as an alloy source here, then its "alloyMid" member below, which
    // the input may lack or give another type.
    ReadAlloySource(root, source);
    AlloySource projectSource;
    ReadAlloySource<ProjectPaths>(root["alloyMid"], projectSource, folder);
    FUZZ_CHECK(source.fileId.empty() || IsValidFileId(source.fileId));
    return 0;
}
