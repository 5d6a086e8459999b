// Event JSON writer and reader. Both instances share one template each; the
// path policy (PlainPathsOut/ProjectPathsOut, PlainPathsIn/ProjectPathsIn)
// is the only difference, and nested bounce sources are written and read
// with the policy of their parent.
#include "documents/EventJson.h"

#include "documents/CurveJson.h"
#include "documents/EventSounds.h"
#include "library/FileIdRegistry.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"

#include "documents/PathPolicies.h"

#include <cmath>

namespace {

// [SECTION] Writer

template <class PathOut>
void WriteEvent(JsonWriter& w, const TimelineEvent& e, const PathOut& pathOut) {
    // The clip members below are written for a Clip alone, while ReadEvent reads them for every
    // shape. An event of another shape therefore comes back with the reader's defaults: offset and
    // duration 0, fades and weight -1, pitch rate 1.
    const bool isClip = e.shape == ShapeType::Clip;

    JsonFloat(w, "time", e.time);
    JsonFloat(w, "duration", e.duration);
    JsonFloat(w, "spread", e.spread);
    JsonFloat(w, "weightCenter", e.weightCenter);
    JsonFloat(w, "intensityScale", e.intensityScale);
    JsonFloat(w, "weightOffset", e.weightOffset);
    JsonFloat(w, "syncOffset", e.syncOffset);
    JsonInt(w, "shape", static_cast<int32_t>(e.shape));
    JsonInt(w, "intensityMode", e.intensityMode);
    JsonInt(w, "userShapeIdx", e.userShapeIdx);
    JsonBool(w, "locked", e.locked);
    // A member left out must read back as the value that caused the omission. Here a missing key
    // reads as false, and the other conditional members pair with their defaults in ReadEvent the
    // same way, so a default changed there needs its condition changed here.
    if (e.muted) JsonBool(w, "muted", true);
    JsonBool(w, "hero", e.hero);
    JsonInt(w, "fmtOverride", e.fmtOverride);
    JsonFloat(w, "gain", e.gain);
    JsonBool(w, "alloy", e.alloy);
    JsonFloat(w, "alloyMorph", e.alloyMorph);
    // Variation of 0.001 or less is dropped and reads back as exactly 0, so 0.0008 becomes 0 while
    // 0.02 is kept.
    if (e.pitchVariation > 0.001) JsonFloat(w, "pitchVariation", e.pitchVariation);
    if (e.scaleTuneOverride != 0) JsonInt(w, "scaleTuneOverride", e.scaleTuneOverride);
    if (e.fillLayers > 0) JsonInt(w, "fillLayers", e.fillLayers);
    // Zero is a real value here and is written. Any negative value is left out and reads back as
    // -1.
    if (e.reverbSend >= 0.0f) JsonFloat(w, "reverbSend", e.reverbSend);
    JsonInt(w, "groupOverride", e.groupOverride);
    // The position is stored only together with the flag. With panManual off, panX, panY and panZ
    // read back as 0, 1 and 0, whatever the event held.
    if (e.panManual) {
        JsonBool(w, "panManual", true);
        JsonFloat(w, "panX", e.panX);
        JsonFloat(w, "panY", e.panY);
        if (e.panZ > 0.0001) JsonFloat(w, "panZ", e.panZ);
    }
    // The crossfade travels with the link, so an event without a scene reads back a crossfade of
    // 1.
    if (e.sceneLink >= 0) {
        JsonInt(w, "sceneLink", e.sceneLink);
        JsonInt(w, "sceneCrossfade", e.sceneCrossfade);
    }
    // This has to stay a number, because ReadEvent fetches it with GetJsonInt and a stored true
    // would be lost.
    if (e.sceneFill) JsonInt(w, "sceneFill", 1);
    JsonString(w, "keywords", FixedText(e.keywords));

    // usePinned has no key of its own. The reader turns it on when it finds a path, so a single
    // file that is present but not in use must not be written.
    if (e.usePinned && e.pinnedFile[0] != '\0') {
        JsonString(w, "pinnedFile", pathOut(std::string(FixedText(e.pinnedFile))));
        if (!e.pinnedFileId.empty()) JsonString(w, "pinnedFileId", e.pinnedFileId);
    }
    if (e.exactLayers) JsonBool(w, "exactLayers", true);
    if (!e.pinnedFiles.empty()) {
        w.Key("pinnedFiles");
        w.BeginArray();
        // Empty paths are written too, which keeps every path at the same position as its id, loop
        // flag and weight. The reader drops the empty ones with their partners.
        for (const std::string& path : e.pinnedFiles) JsonStringElement(w, pathOut(path));
        w.EndArray();
        if (!e.pinnedFileIds.empty()) {
            w.Key("pinnedFileIds");
            w.BeginArray();
            for (const std::string& id : e.pinnedFileIds) JsonStringElement(w, id);
            w.EndArray();
        }
        WriteBedLayerListsJson(w, e.bedLayerLoop, e.bedLayerWeight);
    }
    if (isClip) {
        if (e.clipWeight >= 0.0f) JsonFloat(w, "clipWeight", e.clipWeight);
        JsonFloat(w, "clipSourceOffset", e.clipSourceOffset);
        JsonFloat(w, "clipSourceDuration", e.clipSourceDuration);
        JsonFloat(w, "clipFadeIn", e.clipFadeIn);
        JsonFloat(w, "clipFadeOut", e.clipFadeOut);
        // A rate within 0.001 of normal speed is left out and reads back as exactly 1: 1.0005 is
        // dropped, 1.01 is written.
        if (std::fabs(static_cast<double>(e.clipPitchRate) - 1.0) > 0.001)
            JsonFloat(w, "clipPitchRate", e.clipPitchRate);
        if (e.clipReverse) JsonBool(w, "clipReverse", true);
    }
    if (e.folder[0] != '\0') JsonString(w, "folder", FixedText(e.folder));
    if (e.libFilter[0] != '\0') JsonString(w, "libFilter", FixedText(e.libFilter));
    if (e.presetName[0] != '\0') JsonString(w, "presetName", FixedText(e.presetName));
    WriteCurveJson(w, "weight", e.weight);
    WriteCurveJson(w, "intensity", e.intensity);
    // The flag and the curve go together: the reader looks at the curve only after it has found
    // the flag as a boolean true.
    if (e.hasTraceGain) {
        JsonBool(w, "hasTraceGain", true);
        WriteCurveJson(w, "traceGain", e.traceGain);
    }
    if (!e.bounceSource.empty()) {
        w.Key("bounceSource");
        w.BeginArray();
        for (const TimelineEvent& source : e.bounceSource) {
            // WriteEvent writes members only, so each nested source needs its own object opened
            // and closed around the recursive call.
            w.BeginObject();
            WriteEvent(w, source, pathOut);
            w.EndObject();
        }
        w.EndArray();
    }
}

// [SECTION] Reader

int32_t ClampedInt(const JsonValue& node, int32_t fallback, int32_t lo, int32_t hi) {
    // The fallback passes through the same limits as a stored number. With limits 0 and 24, a
    // stored 30 gives 24 and a stored -3 gives 0.
    int32_t v = GetJsonInt(node, fallback);
    return v < lo ? lo : (v > hi ? hi : v);
}

// The newer key when it holds a number, else the older one, else fallback.
float FloatWithOlderKey(const JsonValue& object, const char* key, const char* olderKey, float fallback) {
    const JsonValue& node = object[key];
    // The choice rests on the kind of the value, not on its size: a newer key holding 0 wins over
    // an older key holding 2.5, while a newer key holding a string is passed over.
    if (node.IsNumber()) return GetJsonFloat(node, fallback);
    return GetJsonFloat(object[olderKey], fallback);
}

// The target must be freshly constructed, because the lists are appended to and usePinned is only
// ever switched on here. The order of the steps matters too: the shape is settled before the
// pinned files that depend on it, and both pinned forms are in place before SyncEventDerived looks
// for missing ids.
template <class PathIn>
void ReadEvent(TimelineEvent& e, const JsonValue& o, const PathIn& pathIn, bool legacy, int32_t userShapeLimit) {
    // 1. Plain values.
    e.time = GetJsonFloat(o, "time", 0.0f);
    e.duration = GetJsonFloat(o, "duration", 1.0f);
    e.spread = GetJsonFloat(o, "spread", 0.3f);
    e.weightCenter = GetJsonFloat(o, "weightCenter", 0.3f);
    e.intensityScale = GetJsonFloat(o, "intensityScale", 1.0f);
    e.weightOffset = GetJsonFloat(o, "weightOffset", 0.0f);
    e.syncOffset = GetJsonFloat(o, "syncOffset", 0.0f);

    // Serves as the fallback for the "alloy" key further down, so an explicit "alloy" of false
    // still wins over the old shape number.
    bool alloyFromShape = false;
    int32_t shape = GetJsonInt(o, "shape", 0);
    if (legacy && shape == 2) {
        // Version 1 files stored the alloy Bloom as shape 2.
        shape = static_cast<int32_t>(ShapeType::Bloom);
        alloyFromShape = true;
    } else if (shape > 6 || shape < 0 || shape == static_cast<int32_t>(ShapeType::Scatter)) {
        // Any other number outside 0 to 6, such as 7 or -1, becomes a Spot, as does a stored
        // Scatter, so the cast below gets only shapes the reader accepts.
        shape = static_cast<int32_t>(ShapeType::Spot);
    }
    e.shape = static_cast<ShapeType>(shape);

    e.intensityMode = ClampedInt(o["intensityMode"], 0, 0, 2);
    e.userShapeIdx = GetJsonInt(o, "userShapeIdx", -1);
    e.locked = GetJsonBool(o, "locked", false);
    e.muted = GetJsonBool(o, "muted", false);
    e.hero = GetJsonBool(o, "hero", false);
    {
        const JsonValue& fmt = o["fmtOverride"];
        // The older boolean "stereo" counts only when "fmtOverride" is not a number: true gives 1,
        // false or a missing key gives -1.
        int32_t v = fmt.IsNumber() ? GetJsonInt(fmt, -1) : (GetJsonBool(o, "stereo", false) ? 1 : -1);
        // Limited before it is narrowed to 8 bits; a stored 300 gives 1 here, where a bare cast
        // would wrap it to 44.
        e.fmtOverride = static_cast<int8_t>(v < -1 ? -1 : (v > 1 ? 1 : v));
    }
    e.gain = GetJsonClampedFloat(o["gain"], 1.0f, 0.0f, 1.0f);
    e.alloy = GetJsonBool(o, "alloy", alloyFromShape);
    e.alloyMorph = GetJsonFloat(o, "alloyMorph", 1.0f);
    e.pitchVariation = GetJsonClampedFloat(o["pitchVariation"], 0.0f, 0.0f, 1.0f);
    e.scaleTuneOverride = ClampedInt(o["scaleTuneOverride"], 0, 0, 2);
    e.fillLayers = ClampedInt(o["fillLayers"], 0, 0, 24);
    e.reverbSend = GetJsonFloat(o, "reverbSend", -1.0f);
    e.groupOverride = GetJsonInt(o, "groupOverride", -1);
    e.panManual = GetJsonBool(o, "panManual", false);
    e.panX = GetJsonClampedFloat(o["panX"], 0.0f, -1.0f, 1.0f);
    e.panY = GetJsonClampedFloat(o["panY"], 1.0f, -1.0f, 1.0f);
    e.panZ = GetJsonClampedFloat(o["panZ"], 0.0f, 0.0f, 1.0f);
    // Every "no scene" spelling becomes -1; the upper bound is checked by
    // LimitEventSceneLink once the scene list is known.
    e.sceneLink = GetJsonInt(o, "sceneLink", -1);
    if (e.sceneLink < 0) e.sceneLink = -1;
    e.sceneCrossfade = ClampedInt(o["sceneCrossfade"], 1, 0, 120);
    e.sceneFill = GetJsonInt(o, "sceneFill", 0) != 0;  // a boolean is not read
    SetFixedText(e.keywords, GetJsonString(o, "keywords"));

    // 2. The single pinned file.
    const std::string pinnedFile = ReadStoredPath(o["pinnedFile"], pathIn);
    // An empty path leaves the single file, its id and usePinned untouched, and an id stored
    // without a path is ignored.
    if (!pinnedFile.empty()) {
        e.usePinned = true;
        SetFixedText(e.pinnedFile, pinnedFile);
        e.pinnedFileId = ValidFileIdOrEmpty(GetJsonString(o["pinnedFileId"]));
    }

    // 3.
    e.exactLayers = GetJsonBool(o, "exactLayers", false);

    // 4. The pinned lists. Ids, loop flags and weights pair with the paths by
    // their position in the stored arrays, so a skipped empty path takes its
    // own id, flag and weight with it. Each list keeps only the entries its
    // stored array has, which leaves every list a prefix of the paths.
    const JsonElements& files = o["pinnedFiles"].elements();
    const JsonElements& ids = o["pinnedFileIds"].elements();
    const JsonElements& loops = o["bedLayerLoop"].elements();
    const JsonElements& weights = o["bedLayerWeight"].elements();
    // The index i counts stored entries, not kept ones. Paths "a.wav", "", "b.wav" with ids A, B,
    // C give two paths with ids A and C; if only one loop flag is stored, it stays with "a.wav"
    // and the loop list ends at length 1.
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = ReadStoredPath(files[i], pathIn);
        if (path.empty()) continue;
        e.pinnedFiles.push_back(std::move(path));
        // A rejected id still takes its slot as an empty string. Skipping it would move every
        // later id to the wrong path.
        if (i < ids.size()) e.pinnedFileIds.push_back(ValidFileIdOrEmpty(GetJsonString(ids[i])));
        if (i < loops.size()) e.bedLayerLoop.push_back(GetJsonInt(loops[i], 0) != 0 ? 1 : 0);
        if (i < weights.size()) {
            // Negative (and a NaN) is the "not set" marker; real weights,
            // 0.5 included, come back as written.
            float v = GetJsonFloat(weights[i], -1.0f);
            // The test is written as v >= 0 so that a NaN fails it and ends as -1; a weight of 1.7
            // is cut to 1.
            e.bedLayerWeight.push_back(v >= 0.0f ? (v > 1.0f ? 1.0f : v) : -1.0f);
        }
    }
    if (!e.pinnedFiles.empty()) {
        e.usePinned = true;
    } else if (e.usePinned && e.pinnedFile[0] != '\0' && e.shape != ShapeType::Clip) {
        // Saved with a single pinned file before the list existed. Its id
        // is the single file's, which keeps a missing file relinkable.
        e.pinnedFiles.emplace_back(FixedText(e.pinnedFile));
        // The id may be empty. It is pushed all the same, so the list has an entry beside its
        // path, and the call below tries to fill it.
        e.pinnedFileIds.push_back(e.pinnedFileId);
    }
    // Has to follow the fallback above, or the path moved into the list would miss its chance of
    // an id. Only the id list is brought to the paths' length here; loop flags and weights may
    // stay shorter.
    SyncEventDerived(e);

    // 5. Texts.
    SetFixedText(e.folder, GetJsonString(o, "folder"));
    SetFixedText(e.libFilter, GetJsonString(o, "libFilter"));
    SetFixedText(e.presetName, GetJsonString(o, "presetName"));

    // 6. Clip values, read for every shape.
    e.clipSourceOffset = FloatWithOlderKey(o, "clipSourceOffset", "placeSourceOffset", 0.0f);
    e.clipSourceDuration = FloatWithOlderKey(o, "clipSourceDuration", "placeSourceDuration", 0.0f);
    // A missing fade reads as -1, which keeps it distinct from a stored fade of 0.
    e.clipFadeIn = FloatWithOlderKey(o, "clipFadeIn", "placeFadeIn", -1.0f);
    e.clipFadeOut = FloatWithOlderKey(o, "clipFadeOut", "placeFadeOut", -1.0f);
    e.clipWeight = GetJsonFloat(o, "clipWeight", -1.0f);
    e.clipPitchRate = GetJsonFloat(o, "clipPitchRate", 1.0f);
    e.clipReverse = GetJsonBool(o, "clipReverse", false);

    // 7. Curves.
    ReadCurveJson(o["weight"], e.weight);
    ReadCurveJson(o["intensity"], e.intensity);
    const JsonValue& hasTraceGain = o["hasTraceGain"];
    // Only a JSON boolean counts. A stored number 1 leaves the flag false and the curve unread.
    if (hasTraceGain.IsBoolean()) {
        e.hasTraceGain = hasTraceGain.boolean();
        if (e.hasTraceGain) ReadCurveJson(o["traceGain"], e.traceGain);
    } else {
        e.hasTraceGain = false;
    }

    // 8. Bounce sources, to any depth (the parser bounds the nesting).
    for (const JsonValue& element : o["bounceSource"].elements()) {
        // Each source starts as a new event, as ReadEvent requires. The version flag and shape
        // limit are handed down, so nested events follow the same rules as their parent. An
        // element that is not an object still adds an event of defaults.
        TimelineEvent source;
        ReadEvent(source, element, pathIn, legacy, userShapeLimit);
        e.bounceSource.push_back(std::move(source));
    }

    // 9.
    if (e.userShapeIdx >= userShapeLimit) e.userShapeIdx = -1;
}

}  // namespace

// [SECTION] Public entry points

void WriteEventJson(JsonWriter& w, const TimelineEvent& event) { WriteEvent(w, event, PlainPathsOut{}); }

// The header declares the general template without a body, so a call with any type other than
// ProjectPaths compiles but does not link.
template <>
void WriteEventJson<ProjectPaths>(JsonWriter& w, const TimelineEvent& event, const ProjectPaths& paths) {
    WriteEvent(w, event, ProjectPathsOut{paths});
}

void ReadEventJson(TimelineEvent& event, const JsonValue& object, bool legacy, int32_t userShapeLimit) {
    ReadEvent(event, object, PlainPathsIn{}, legacy, userShapeLimit);
}

template <>
void ReadEventJson<ProjectPaths>(TimelineEvent& event, const JsonValue& object, const std::string& projectFolder,
                                 bool legacy, int32_t userShapeLimit) {
    ReadEvent(event, object, ProjectPathsIn{projectFolder}, legacy, userShapeLimit);
}

void WriteBedLayerListsJson(JsonWriter& w, const std::vector<uint8_t>& loops, const std::vector<float>& weights) {
    if (!loops.empty()) {
        w.Key("bedLayerLoop");
        w.BeginArray();
        // Any non-zero flag is stored as 1, which is also what the reader makes of it.
        for (uint8_t loop : loops) JsonIntElement(w, loop != 0 ? 1 : 0);
        w.EndArray();
    }
    if (!weights.empty()) {
        w.Key("bedLayerWeight");
        w.BeginArray();
        // Unset weights are written as their negative marker, not skipped, since leaving one out
        // would shift the weights after it.
        for (float weight : weights) JsonFloatElement(w, weight);
        w.EndArray();
    }
}

void LimitEventSceneLink(TimelineEvent& event, int32_t sceneCount) {
    // With three scenes, links 0 to 2 stay and 3 becomes -1. A count of 0 clears every link.
    if (event.sceneLink < 0 || event.sceneLink >= sceneCount) event.sceneLink = -1;
    for (TimelineEvent& source : event.bounceSource) LimitEventSceneLink(source, sceneCount);
}
