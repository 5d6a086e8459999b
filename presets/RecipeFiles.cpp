// Recipe files: writer, reader and the keys shared with chain files.
#include "presets/RecipeFiles.h"

#include "documents/CurveJson.h"
#include "documents/EventJson.h"
#include "documents/FileRefs.h"
#include "documents/ProjectWriter.h"
#include "library/FileIdRegistry.h"
#include "model/FixedText.h"
#include "model/HexId.h"
#include "presets/PresetFileRead.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

int32_t ClampInt(int32_t value, int32_t lo, int32_t hi) { return std::clamp(value, lo, hi); }

// Clip settings: the "clip" key when it holds a number, else the legacy
// "place" key, else the default.
float ClipNumber(const JsonValue& o, const char* key, const char* legacyKey, float fallback) {
    if (o[key].IsNumber()) return GetJsonFloat(o[key], fallback);
    if (legacyKey && o[legacyKey].IsNumber()) return GetJsonFloat(o[legacyKey], fallback);
    return fallback;
}

} // namespace

//-----------------------------------------------------------------------------
// [SECTION] Writer
//-----------------------------------------------------------------------------

void WriteStringArray(JsonWriter& w, const char* key, const std::vector<std::string>& values) {
    w.Key(key);
    w.BeginArray();
    for (const std::string& value : values) JsonStringElement(w, value);
    w.EndArray();
}

// Writes two arrays parallel to ids, filled from gFileIdRegistry. An id the registry does not know
// still gets an entry, a zero hash and size 0, because leaving it out would shift the entries
// after it away from their ids.
void WritePinnedFileIdentities(JsonWriter& w, const std::vector<std::string>& ids) {
    std::vector<std::string> hashes, sizes;
    hashes.reserve(ids.size());
    sizes.reserve(ids.size());
    for (const std::string& id : ids) {
        FileIdRecord record;
        if (LookupFileIdentity(gFileIdRegistry, id, record)) {
            hashes.push_back(HexId64(record.hash));
            // The size goes out as decimal text, not as a JSON number, because ReadPinnedFileKeys
            // reads a string here and passes it to ParseDecimalU64.
            sizes.push_back(std::to_string(record.size));
        } else {
            hashes.push_back(HexId64(0));
            sizes.push_back("0");
        }
    }
    WriteStringArray(w, "pinnedFileHashes", hashes);
    WriteStringArray(w, "pinnedFileSizes", sizes);
}

// Some keys are left out when their value is at or near what ParseRecipeText fills in for a
// missing key: pitchVariation 0, clipPitchRate 1, clipReverse false, clipWeight -1. Changing one
// of those defaults in the reader would therefore change the meaning of files already saved
// without the key.
std::string RecipeJsonText(const EventPreset& r) {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonString(w, "format", "QuillfenRecipe");
    JsonInt(w, "formatVersion", kPresetFormatVersion);
    JsonString(w, "createdBy", kAppVersionText);
    JsonString(w, "name", FixedText(r.name));
    JsonString(w, "keywords", FixedText(r.keywords));
    JsonInt(w, "shape", r.shape);
    JsonInt(w, "intensityMode", r.intensityMode);
    JsonFloat(w, "duration", r.duration);
    JsonFloat(w, "syncOffset", r.syncOffset);
    JsonFloat(w, "spread", r.spread);
    JsonFloat(w, "weightCenter", r.weightCenter);
    JsonFloat(w, "intensityScale", r.intensityScale);
    JsonFloat(w, "weightOffset", r.weightOffset);
    JsonFloat(w, "alloyMorph", r.alloyMorph);
    // A variation of 0.0005 is not written and reads back as 0.
    if (r.pitchVariation > 0.001f) JsonFloat(w, "pitchVariation", r.pitchVariation);
    JsonFloat(w, "reverbSend", r.reverbSend);
    JsonInt(w, "fillLayers", r.fillLayers);
    JsonInt(w, "groupOverride", r.groupOverride);
    JsonInt(w, "fmtOverride", r.fmtOverride);
    // A Clip recipe without a pinned file writes none of its clip settings, so they read back as
    // the defaults.
    if (r.shape == static_cast<int32_t>(ShapeType::Clip) && r.pinnedFile[0] != '\0') {
        JsonString(w, "pinnedFile", FixedText(r.pinnedFile));
        if (!r.pinnedFileId.empty()) JsonString(w, "pinnedFileId", r.pinnedFileId);
        JsonFloat(w, "clipSourceOffset", r.clipSourceOffset);
        JsonFloat(w, "clipSourceDuration", r.clipSourceDuration);
        JsonFloat(w, "clipFadeIn", r.clipFadeIn);
        JsonFloat(w, "clipFadeOut", r.clipFadeOut);
        if (std::fabs(r.clipPitchRate - 1.0f) > 0.001f) JsonFloat(w, "clipPitchRate", r.clipPitchRate);
        if (r.clipReverse) JsonBool(w, "clipReverse", true);
        if (r.clipWeight >= 0.0f) JsonFloat(w, "clipWeight", r.clipWeight);
    }
    if (r.libFilter[0] != '\0') JsonString(w, "libFilter", FixedText(r.libFilter));
    if (!r.pinnedFiles.empty()) {
        WriteStringArray(w, "pinnedFiles", r.pinnedFiles);
        if (!r.pinnedFileIds.empty()) {
            WriteStringArray(w, "pinnedFileIds", r.pinnedFileIds);
            WritePinnedFileIdentities(w, r.pinnedFileIds);
        }
        WriteBedLayerListsJson(w, r.bedLayerLoop, r.bedLayerWeight);
    }
    WriteCurveJson(w, "weight", r.weight);
    WriteCurveJson(w, "intensity", r.intensity);
    EndJsonDocument(w);
    // w.out is a member, which a plain return would copy; w is not used again, so its text can be
    // moved out.
    return std::move(w.out);
}

//-----------------------------------------------------------------------------
// [SECTION] Shared reading rules
//-----------------------------------------------------------------------------

int32_t PresetFormatVersion(const JsonValue& root) {
    // formatVersion wins when both keys hold numbers; a file where neither does counts as version
    // 0.
    if (root["formatVersion"].IsNumber()) return GetJsonInt(root["formatVersion"], 0);
    if (root["version"].IsNumber()) return GetJsonInt(root["version"], 0);
    return 0;
}

// Fills the fields recipes and chains have in common and leaves name and syncOffset to the caller.
// shape, intensityMode, pitchVariation, fillLayers and fmtOverride are forced into their ranges
// here; the other numbers are taken as the JSON helpers return them.
void ReadPresetEventKeys(const JsonValue& o, EventPreset& p) {
    SetFixedText(p.keywords, GetJsonString(o, "keywords"));
    // A missing key means Bloom, whereas a number outside 0 to 6 becomes 0, the same result as for
    // Scatter.
    int32_t shape = GetJsonInt(o, "shape", static_cast<int32_t>(ShapeType::Bloom));
    // Scatter is no longer offered as a recipe shape: it reads as a Spot.
    if (shape < 0 || shape > 6 || shape == static_cast<int32_t>(ShapeType::Scatter)) shape = 0;
    p.shape = shape;
    p.intensityMode = ClampInt(GetJsonInt(o, "intensityMode", 0), 0, 2);
    p.duration = GetJsonFloat(o, "duration", 2.0f);
    p.spread = GetJsonFloat(o, "spread", 0.3f);
    p.weightCenter = GetJsonFloat(o, "weightCenter", 0.5f);
    p.intensityScale = GetJsonFloat(o, "intensityScale", 1.0f);
    p.weightOffset = GetJsonFloat(o, "weightOffset", 0.0f);
    p.alloyMorph = GetJsonFloat(o, "alloyMorph", 0.35f);
    const float pitch = GetJsonFloat(o, "pitchVariation", 0.0f);
    // NaN needs its own test because the comparisons inside std::clamp are false for it and would
    // let it through. An ordinary value such as 1.7 becomes 1.0.
    p.pitchVariation = std::isnan(pitch) ? 0.0f : std::clamp(pitch, 0.0f, 1.0f);
    p.reverbSend = GetJsonFloat(o, "reverbSend", -1.0f);
    p.gain = GetJsonFloat(o, "gain", 1.0f);
    p.fillLayers = ClampInt(GetJsonInt(o, "fillLayers", 0), 0, 24);
    p.groupOverride = GetJsonInt(o, "groupOverride", -1);
    // The stereo key counts only when fmtOverride holds no number. True gives 1, while false and a
    // missing key both give -1, so 0 can come only from fmtOverride itself.
    if (o["fmtOverride"].IsNumber())
        p.fmtOverride = static_cast<int8_t>(ClampInt(GetJsonInt(o, "fmtOverride", -1), -1, 1));
    else
        p.fmtOverride = (o["stereo"].IsBoolean() && o["stereo"].boolean()) ? 1 : -1;
}

// A well-formed id from the file is kept as it is, without looking at the pinned file here.
// Otherwise a non-empty path is given an id through gFileIdRegistry, and with neither the id stays
// empty.
void ReadClipPinnedFile(const JsonValue& o, EventPreset& p) {
    SetFixedText(p.pinnedFile, GetJsonString(o, "pinnedFile"));
    const std::string& id = GetJsonString(o, "pinnedFileId");
    p.pinnedFileId = IsValidFileId(id) ? id : std::string();
    // The path comes from p.pinnedFile and not from the JSON again, so the id is requested for the
    // text as that field holds it.
    if (p.pinnedFileId.empty() && p.pinnedFile[0] != '\0')
        p.pinnedFileId = AcquireFileId(gFileIdRegistry, std::string(FixedText(p.pinnedFile))).fileId;
}

// The number of paths kept from pinnedFiles limits every list read after it. identifyMissing
// decides what happens to a path without a valid id: when true its file is hashed and an id
// acquired, when false the id stays empty.
void ReadPinnedFileKeys(const JsonValue& o, EventPreset& p, bool identifyMissing) {
    p.pinnedFiles.clear();
    p.pinnedFileIds.clear();
    p.bedLayerLoop.clear();
    p.bedLayerWeight.clear();
    for (const JsonValue& element : o["pinnedFiles"].elements())
        if (!GetJsonString(element).empty()) p.pinnedFiles.push_back(GetJsonString(element));
    const size_t count = p.pinnedFiles.size();

    const JsonValue& ids = o["pinnedFileIds"];
    for (size_t i = 0; i < count && i < ids.elements().size(); ++i) {
        const std::string& id = GetJsonString(ids.elements()[i]);
        // A malformed id is stored as an empty one instead of being skipped, so the ids after it
        // keep their index.
        p.pinnedFileIds.push_back(IsValidFileId(id) ? id : std::string());
    }
    // A short or missing id list is filled up with empty ids, because the loop below indexes
    // pinnedFileIds all the way to count.
    p.pinnedFileIds.resize(count);

    const JsonValue& hashes = o["pinnedFileHashes"];
    const JsonValue& sizes = o["pinnedFileSizes"];
    for (size_t i = 0; i < count; ++i) {
        const std::string& path = p.pinnedFiles[i];
        std::string& id = p.pinnedFileIds[i];
        uint64_t hash = 0, size = 0;
        // Hashing is tried only where its result can be used. An entry with no id is not hashed at
        // all when identifyMissing is false.
        const bool readable = (!id.empty() || identifyMissing) && ComputeFileId(path, hash, size);
        if (id.empty()) {
            // id refers to the slot in p.pinnedFileIds, so this assignment stores the new id
            // there. When the file cannot be read the slot stays empty and the entry is passed
            // over.
            if (identifyMissing && readable) id = gFileIdRegistry.AcquireId(path, hash, size).fileId;
            continue;
        }
        // A hash from the file is only a hint: a readable file answers for
        // itself, so a crafted recipe cannot alias its id onto other content.
        if (!readable) {
            hash = ParseHexU64(GetJsonString(hashes[static_cast<int>(i)]));
            size = ParseDecimalU64(GetJsonString(sizes[static_cast<int>(i)]));
        }
        RegisterSource(gFileIdRegistry, FileIdRecord{id, path, hash, size});
    }

    const JsonValue& loops = o["bedLayerLoop"];
    // Unlike pinnedFileIds, the two layer lists are not filled up to count, so they can end
    // shorter than pinnedFiles and code indexing them must check their size.
    for (size_t i = 0; i < count && i < loops.elements().size(); ++i) {
        const JsonValue& e = loops.elements()[i];
        p.bedLayerLoop.push_back(e.IsNumber() && GetJsonInt(e, 0) != 0 ? 1 : 0);
    }
    const JsonValue& weights = o["bedLayerWeight"];
    for (size_t i = 0; i < count && i < weights.elements().size(); ++i) {
        const JsonValue& e = weights.elements()[i];
        // 0.5 was written for "no weight of its own" by older versions.
        const double v = e.number();
        // -1 stands for no weight of its own. For example 0.8 is kept and 1.5 becomes 1.0, while
        // -0.2, 0.5 and anything that is not a number become -1.
        p.bedLayerWeight.push_back(e.IsNumber() && v >= 0.0 && v != 0.5 ? static_cast<float>(std::min(v, 1.0)) : -1.0f);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Reader
//-----------------------------------------------------------------------------

EventPreset ParseRecipeText(const std::string& text, const std::string& path) {
    // path is not opened here; it only becomes sourcePath and appears in the message about a newer
    // format. Such a file is still read key by key, not refused.
    EventPreset p;
    p.sourcePath = path;
    const JsonValue root = ParseJsonText(text);
    const int32_t version = PresetFormatVersion(root);
    if (version > kPresetFormatVersion)
        std::fprintf(stderr,
                     "Recipe '%s' was saved by a newer version (format %d, this build supports %d). Loading what we can.\n",
                     path.c_str(), version, kPresetFormatVersion);

    SetFixedText(p.name, GetJsonString(root, "name"));
    ReadPresetEventKeys(root, p);
    // This must follow ReadPresetEventKeys, because the default is half the duration just read: a
    // duration of 3 without this key gives 1.5.
    p.syncOffset = GetJsonFloat(root, "syncOffset", p.duration * 0.5f);

    // The shape tested is the one already corrected by ReadPresetEventKeys. For other shapes the
    // clip keys are ignored and the fields stay as EventPreset sets them.
    if (p.shape == static_cast<int32_t>(ShapeType::Clip)) {
        ReadClipPinnedFile(root, p);
        p.clipSourceOffset = ClipNumber(root, "clipSourceOffset", "placeSourceOffset", 0.0f);
        p.clipSourceDuration = ClipNumber(root, "clipSourceDuration", "placeSourceDuration", 0.0f);
        p.clipFadeIn = ClipNumber(root, "clipFadeIn", "placeFadeIn", -1.0f);
        p.clipFadeOut = ClipNumber(root, "clipFadeOut", "placeFadeOut", -1.0f);
        p.clipPitchRate = GetJsonFloat(root, "clipPitchRate", 1.0f);
        p.clipReverse = GetJsonBool(root, "clipReverse", false);
        p.clipWeight = GetJsonFloat(root, "clipWeight", -1.0f);
    }
    SetFixedText(p.libFilter, GetJsonString(root, "libFilter"));
    // With true, pinned files that have no valid id are hashed and given one, so parsing a recipe
    // can read the audio files it names.
    ReadPinnedFileKeys(root, p, true);
    ReadCurveJson(root["weight"], p.weight);
    ReadCurveJson(root["intensity"], p.intensity);
    return p;
}

// Failure is not reported separately; the caller gets a preset either way. A file that cannot be
// opened gives a default preset carrying its path, while an empty file or one above
// kMaxPresetFileBytes gives a default preset whose sourcePath is not set.
EventPreset LoadRecipe(const std::string& path) {
    std::string text;
    switch (ReadPresetFile(path, text)) {
    case PresetFileRead::CannotOpen: {
        EventPreset p;
        p.sourcePath = path;
        return p;
    }
    case PresetFileRead::BadSize: return EventPreset();
    case PresetFileRead::Ok: break;
    }
    // The scope object needs a name: an unnamed temporary would be destroyed before
    // ParseRecipeText runs, and that is where the pinned files are hashed.
    FileHashMemoScope memo;
    return ParseRecipeText(text, path);
}
