// Layer JSON writer and reader. As with events, one template per direction
// serves both instances; only the path policy differs.
#include "documents/LayerJson.h"

#include "library/FileIdRegistry.h"
#include "model/Document.h"
#include "model/EventRecipe.h"

#include "documents/PathPolicies.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// [SECTION] Writer

void FloatArray(JsonWriter& w, const char* key, const float* values, int count) {
    // The brackets and the elements go through the writer's own calls, so each value lands on its
    // own line. count must not exceed the number of values behind the pointer, as nothing here
    // checks it.
    w.Key(key);
    w.BeginArray();
    for (int i = 0; i < count; ++i) JsonFloatElement(w, values[i]);
    w.EndArray();
}

// Strictly more than tolerance away from reference, compared in double.
bool Differs(float value, double reference, double tolerance) {
    // In double, 1.001f is about 1.00100005, so it differs from 1.0 by more than 0.001 and is
    // written. A NaN compares false, so its member is left out and reads back as the default.
    return std::fabs(static_cast<double>(value) - reference) > tolerance;
}

template <class PathOut>
void WriteAlloySource(JsonWriter& w, const char* key, const AlloySource& s, const PathOut& pathOut) {
    w.Key(key);
    w.BeginObject();
    JsonString(w, "filepath", pathOut(s.filepath));
    // A missing id is not an error for the reader: ReadAlloy asks the registry for one when the
    // path is not empty.
    if (!s.fileId.empty()) JsonString(w, "fileId", s.fileId);
    JsonFloat(w, "offset", s.offset);
    JsonFloat(w, "duration", s.duration);
    JsonString(w, "name", s.name);
    w.EndObject();
}

// Position of r's fold partner in list, or -1.
int32_t FoldPartnerIndex(const Result& r, const std::vector<Result>& list) {
    // This test must come before the cast, which would turn -1 into 4294967295, a value that could
    // be taken for a serial.
    if (r.foldTarget < 0) return -1;
    const uint32_t partner = static_cast<uint32_t>(r.foldTarget);
    // The layer itself is excluded by address, so r has to be an element of list and not a copy of
    // one. If two entries share the serial, the first position wins.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].serial == partner && &list[i] != &r) return static_cast<int32_t>(i);
    return -1;
}

// list: the layers r is written among (its fold partner written by
// position), or null for a lone layer (by serial).
template <class PathOut>
void WriteLayer(JsonWriter& w, const Result& r, const PathOut& pathOut, const std::vector<Result>* list = nullptr) {
    JsonString(w, "name", r.name);
    JsonString(w, "filepath", pathOut(r.filepath));
    if (!r.fileId.empty()) JsonString(w, "fileId", r.fileId);
    JsonFloat(w, "sourceOffset", r.sourceOffset);
    JsonFloat(w, "sourceDuration", r.sourceDuration);
    JsonFloat(w, "startTime", r.startTime);
    JsonFloat(w, "duration", r.duration);
    JsonFloat(w, "weight", r.weight);
    // The chosen sound's spectrum places the layer in the mix: a layer read
    // back without it would sound elsewhere than it was built to.
    if (std::any_of(std::begin(r.bandShares), std::end(r.bandShares), [](float v) { return v != 0.0f; }))
        FloatArray(w, "bandShares", r.bandShares, 5);
    JsonInt(w, "eventIdx", r.eventIdx);
    JsonInt(w, "track", r.track);
    JsonInt(w, "group", r.group);
    JsonInt(w, "groupTrack", r.groupTrack);
    JsonInt(w, "procMode", r.procMode);
    JsonFloat(w, "fadeIn", r.fadeIn);
    JsonFloat(w, "fadeOut", r.fadeOut);
    JsonFloat(w, "audioSyncOffset", r.audioSyncOffset);
    if (r.syncAligned) JsonBool(w, "syncAligned", true);  // shapes the fade-in on its sync point
    JsonInt(w, "fmt", r.fmt);
    // An omitted srcFmt reads back as -1, so a layer whose srcFmt equals its fmt comes back with
    // -1, not with the equal number.
    if (r.srcFmt >= 0 && r.srcFmt != r.fmt) JsonInt(w, "srcFmt", r.srcFmt);
    // Derived from fmt and redundant beside it: ReadLayer looks at "stereo" only when "fmt" is
    // missing, negative or not a number.
    JsonBool(w, "stereo", r.fmt != 0);
    JsonBool(w, "muted", r.muted);
    if (r.foldPin != 0) JsonInt(w, "foldPin", r.foldPin);
    if (list) {
        // A partner outside the list writes no member at all, which ResolveFoldPartners reads as
        // no partner.
        if (int32_t partner = FoldPartnerIndex(r, *list); partner >= 0) JsonInt(w, "foldPartner", partner);
    } else if (r.foldTarget >= 0) {
        JsonInt(w, "foldTarget", r.foldTarget);
    }
    if (r.fillLoop) JsonBool(w, "fillLoop", true);
    JsonFloat(w, "layerGain", r.layerGain);
    // Values within the tolerance are dropped and come back as the exact default: a userVolume of
    // 1.0005 is read as 1.0. The defaults in ReadLayer must therefore match the references used
    // here.
    if (Differs(r.userVolume, 1.0, 0.001)) JsonFloat(w, "userVolume", r.userVolume);
    if (Differs(r.normGain, 1.0, 0.001)) JsonFloat(w, "normGain", r.normGain);
    if (Differs(r.pitchShift, 0.0, 0.001)) JsonFloat(w, "pitchShift", r.pitchShift);
    if (Differs(r.pitchVarShift, 0.0, 0.001)) JsonFloat(w, "pitchVarShift", r.pitchVarShift);
    if (Differs(r.deconOffset, 0.0, 0.0001)) JsonFloat(w, "deconOffset", r.deconOffset);
    // The has flags are not stored; the reader raises them again when it finds the array. The
    // lengths here must stay at or above the counts ReadLayer asks for, or ReadGainArray will
    // refuse the curve.
    if (r.hasIntGain) FloatArray(w, "intGain", r.intGain, 256);
    if (r.hasFillGain) FloatArray(w, "fillGain", r.fillGain, 128);
    if (r.hasDeconGain) FloatArray(w, "deconGain", r.deconGain, 32);
    if (r.hasEqGains) FloatArray(w, "eqGains", r.eqGains, 5);
    // Chunks held by a layer in another mode are not written, and the reader would ignore them
    // there too.
    if (r.procMode == 1 && !r.fillChunks.empty()) {
        w.Key("fillChunks");
        w.BeginArray();
        for (const FillChunk& chunk : r.fillChunks) {
            w.BeginObject();
            JsonInt(w, "s", chunk.s);
            JsonInt(w, "l", chunk.l);
            JsonInt(w, "x", chunk.x);
            w.EndObject();
        }
        w.EndArray();
    }
    if (r.procMode == 3) {
        JsonFloat(w, "alloyMorph", r.alloyMorph);
        JsonInt(w, "alloyAlgo", r.alloyAlgo);
        WriteAlloySource(w, "alloyMid", r.alloyMid, pathOut);
        WriteAlloySource(w, "alloyHigh", r.alloyHigh, pathOut);
        WriteAlloySource(w, "alloyEnv", r.alloyEnv, pathOut);
    }
}

// [SECTION] Reader

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// An element of a gain array: its number, or 1.0 when it is none.
float GainElement(const JsonValue& node) {
    // The default covers nodes that hold no number. NaN needs its own test because both
    // comparisons in Clamp are false for it, so it would pass through into the curve.
    float v = GetJsonFloat(node, 1.0f);
    return std::isnan(v) ? 1.0f : v;
}

// The lower bound is tested first, and a NaN is returned unchanged.
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A fixed-length gain array: taken only when the stored array is at least
// that long; returns whether it was taken.
bool ReadGainArray(const JsonValue& node, float* out, size_t count, float lo, float hi) {
    const JsonElements& elements = node.elements();
    // A short array leaves out untouched, so the caller's values stand. From a longer one only the
    // first count elements are used.
    if (elements.size() < count) return false;
    for (size_t i = 0; i < count; ++i) out[i] = Clamp(GainElement(elements[i]), lo, hi);
    return true;
}

// "intGain": any non-empty array, stretched to 256 points by linear
// interpolation in float arithmetic (one element gives a constant).
void ReadIntGain(const JsonValue& node, Result& r) {
    const JsonElements& elements = node.elements();
    const size_t n = elements.size();
    if (n == 0) return;
    r.hasIntGain = true;
    LayerCurve<256>::Points gain;
    // Longer arrays are cut, not resampled: with 300 elements the last 44 are ignored.
    if (n >= 256) {
        for (size_t i = 0; i < 256; ++i) gain[i] = Clamp(GainElement(elements[i]), 0.0f, 1.0f);
        r.intGain.Set(gain);
        return;
    }
    for (int i = 0; i < 256; ++i) {
        // The 256 points are spread evenly over positions 0 to n - 1. With n = 3, point 51 lies at
        // 0.4, between elements 0 and 1, and point 255 lies at 2.0, on the last element.
        float p = static_cast<float>(i) / 255.0f * static_cast<float>(n - 1);
        size_t k = static_cast<size_t>(p);
        // k + 1 has to be a valid index, so k stops at n - 2: for n = 3, p = 2.0 gives k = 1 with
        // a weight of 1, which yields element 2. With n = 1 the unsigned subtraction would wrap,
        // hence the 0.
        size_t cap = n >= 2 ? n - 2 : 0;
        if (k > cap) k = cap;
        float a = GainElement(elements[k]);
        // With one element p is 0 for every point, so the 1.0 standing in for b has no weight in
        // the result.
        float b = k + 1 < n ? GainElement(elements[k + 1]) : 1.0f;
        // Clamping comes after the interpolation: halfway between 2.0 and 0.0 the result is 1.0,
        // where clamping the elements first would give 0.5.
        gain[i] = Clamp(a + (b - a) * (p - static_cast<float>(k)), 0.0f, 1.0f);
    }
    r.intGain.Set(gain);
}

// A fill chunk's frame count: 0 for negatives and non-numbers, at most 2^28.
int32_t ChunkFrames(const JsonValue& node) { return ClampInt(GetJsonInt(node, 0), 0, 1 << 28); }

template <class PathIn>
void ReadAlloy(const JsonValue& v, AlloySource& s, const PathIn& pathIn) {
    if (!v.IsObject()) return;
    s.filepath = ReadStoredPath(v["filepath"], pathIn);
    s.fileId = ValidFileIdOrEmpty(GetJsonString(v["fileId"]));
    s.offset = GetJsonFloat(v, "offset", 0.0f);
    s.duration = GetJsonFloat(v, "duration", 0.0f);
    s.name = GetJsonString(v, "name");
    // The id is looked up by the path after the policy has resolved it, so this must follow the
    // filepath read. The layer's own fileId gets no such lookup.
    if (s.fileId.empty() && !s.filepath.empty()) s.fileId = AcquireFileId(GetFileIdRegistry(), s.filepath).fileId;
}

template <class PathIn>
void ReadLayer(Result& r, const JsonValue& o, const PathIn& pathIn) {
    // The layer must be freshly constructed: the has flags are only raised, never lowered, and
    // fill chunks are appended to those already present.
    r.name = GetJsonString(o, "name");
    r.filepath = ReadStoredPath(o["filepath"], pathIn);
    r.fileId = ValidFileIdOrEmpty(GetJsonString(o["fileId"]));
    r.sourceOffset = GetJsonFloat(o, "sourceOffset", 0.0f);
    r.sourceDuration = GetJsonFloat(o, "sourceDuration", 0.0f);
    r.startTime = GetJsonFloat(o, "startTime", 0.0f);
    r.duration = GetJsonFloat(o, "duration", 0.0f);
    r.weight = GetJsonFloat(o, "weight", 0.0f);
    // The result is ignored because no flag goes with this array: when it is missing or short, the
    // layer keeps the values it was constructed with.
    ReadGainArray(o["bandShares"], r.bandShares, 5, 0.0f, 1.0f);
    r.eventIdx = GetJsonInt(o, "eventIdx", 0);
    r.track = GetJsonInt(o, "track", 0);
    // The bus index addresses 16-entry per-bus tables everywhere (gains,
    // mute, solo, the layout's groups); no document may point past them.
    r.group = ClampInt(GetJsonInt(o, "group", 0), 0, kMaxBusses - 1);
    r.groupTrack = GetJsonInt(o, "groupTrack", 0);
    // The clamped mode picks the mode-specific blocks below, so a stored 7 becomes 3 and has its
    // alloy members read.
    r.procMode = ClampInt(GetJsonInt(o, "procMode", 0), 0, 3);
    r.fadeIn = GetJsonFloat(o, "fadeIn", 0.01f);
    r.fadeOut = GetJsonFloat(o, "fadeOut", 0.05f);
    r.audioSyncOffset = GetJsonFloat(o, "audioSyncOffset", 0.0f);
    r.syncAligned = GetJsonBool(o, "syncAligned", false);

    const JsonValue& fmt = o["fmt"];
    // -1 stands for no usable format and leads to the "stereo" fallback. A stored 5 becomes 3,
    // while a stored -2 with "stereo" true becomes 1.
    int32_t fmtValue = fmt.IsNumber() ? GetJsonInt(fmt, -1) : -1;
    if (fmtValue >= 0)
        r.fmt = fmtValue > 3 ? 3 : fmtValue;
    else
        r.fmt = GetJsonBool(o, "stereo", false) ? 1 : 0;
    r.srcFmt = GetJsonInt(o, "srcFmt", -1);
    // Out of range means unknown here, so 7 becomes -1 instead of being clamped to 3 as fmt is.
    if (r.srcFmt < 0 || r.srcFmt > 3) r.srcFmt = -1;

    r.muted = GetJsonBool(o, "muted", false);
    // The clamp must precede the narrowing: 258 cast straight to int8_t would wrap to 2, a
    // valid-looking pin.
    r.foldPin = static_cast<int8_t>(ClampInt(GetJsonInt(o, "foldPin", 0), 0, 2));
    // This is the stored serial as it stands. For a list, ResolveFoldPartners overwrites it
    // afterwards.
    r.foldTarget = GetJsonInt(o, "foldTarget", -1);
    r.fillLoop = GetJsonBool(o, "fillLoop", false);
    r.layerGain = GetJsonFloat(o, "layerGain", 1.0f);
    r.userVolume = GetJsonClampedFloat(o["userVolume"], 1.0f, 0.0f, 2.0f);
    // The lower bound keeps the gain above zero even when the document stores 0 or a negative
    // number.
    r.normGain = GetJsonClampedFloat(o["normGain"], 1.0f, 0.001f, 8.0f);
    r.pitchShift = GetJsonClampedFloat(o["pitchShift"], 0.0f, -24.0f, 24.0f);
    r.pitchVarShift = GetJsonClampedFloat(o["pitchVarShift"], 0.0f, -24.0f, 24.0f);
    r.deconOffset = GetJsonFloat(o, "deconOffset", 0.0f);

    ReadIntGain(o["intGain"], r);
    // The array is read into a local curve and set only when complete, so a refused array leaves
    // both curve and flag alone.
    if (LayerCurve<128>::Points fill; ReadGainArray(o["fillGain"], fill.data(), 128, 0.0f, 2.8f)) {
        r.fillGain.Set(fill);
        r.hasFillGain = true;
    }
    if (LayerCurve<32>::Points decon; ReadGainArray(o["deconGain"], decon.data(), 32, 0.0f, 1.0f)) {
        r.deconGain.Set(decon);
        r.hasDeconGain = true;
    }
    if (ReadGainArray(o["eqGains"], r.eqGains, 5, 0.1f, 1.0f)) r.hasEqGains = true;

    if (r.procMode == 1) {
        for (const JsonValue& element : o["fillChunks"].elements()) {
            FillChunk chunk;
            chunk.s = ChunkFrames(element["s"]);
            chunk.l = ChunkFrames(element["l"]);
            // x is bounded by the l just read, so the order matters: with l = 100 a stored 150
            // becomes 100, and with l = 0 x is always 0.
            chunk.x = ClampInt(GetJsonInt(element, "x", 0), 0, chunk.l);
            r.fillChunks.push_back(chunk);
        }
    }
    if (r.procMode == 3) {
        r.alloyMorph = GetJsonFloat(o, "alloyMorph", 1.0f);
        r.alloyAlgo = ClampInt(GetJsonInt(o, "alloyAlgo", 3), 0, 3);
        ReadAlloy(o["alloyMid"], r.alloyMid, pathIn);
        ReadAlloy(o["alloyHigh"], r.alloyHigh, pathIn);
        ReadAlloy(o["alloyEnv"], r.alloyEnv, pathIn);
    }
}

}  // namespace

// [SECTION] Public entry points

void WriteLayerJson(JsonWriter& w, const Result& layer) { WriteLayer(w, layer, PlainPathsOut{}); }

// The policy keeps only a reference to paths, which is enough because it is a temporary that ends
// with the call.
template <>
void WriteLayerJson<ProjectPaths>(JsonWriter& w, const Result& layer, const ProjectPaths& paths) {
    WriteLayer(w, layer, ProjectPathsOut{paths});
}

// index is not checked and must be below layers.size(). The element is passed by reference because
// FoldPartnerIndex tells it from the others by address.
void WriteLayerInListJson(JsonWriter& w, const std::vector<Result>& layers, size_t index) {
    WriteLayer(w, layers[index], PlainPathsOut{}, &layers);
}

template <>
void WriteLayerInListJson<ProjectPaths>(JsonWriter& w, const std::vector<Result>& layers, size_t index,
                                        const ProjectPaths& paths) {
    WriteLayer(w, layers[index], ProjectPathsOut{paths}, &layers);
}

// Every layer must already have its final serial, since those serials are copied into foldTarget
// here.
void ResolveFoldPartners(std::span<Result> layers, const JsonValue& array) {
    const auto& elements = array.elements();
    for (size_t i = 0; i < layers.size(); ++i) {
        Result& layer = layers[i];
        layer.foldTarget = -1;
        if (i >= elements.size()) continue;
        const int32_t partner = GetJsonInt(elements[i], "foldPartner", -1);
        // Positions come from the document, so they are checked before indexing: in a span of
        // three layers, 3 is refused, and so is a layer's own position.
        if (partner >= 0 && static_cast<size_t>(partner) < layers.size() && static_cast<size_t>(partner) != i)
            layer.foldTarget = static_cast<int32_t>(layers[static_cast<size_t>(partner)].serial);
    }
}

void WriteAlloySourceJson(JsonWriter& w, const char* key, const AlloySource& source) {
    WriteAlloySource(w, key, source, PlainPathsOut{});
}

template <>
void WriteAlloySourceJson<ProjectPaths>(JsonWriter& w, const char* key, const AlloySource& source,
                                        const ProjectPaths& paths) {
    WriteAlloySource(w, key, source, ProjectPathsOut{paths});
}

void ReadLayerJson(Result& layer, const JsonValue& object) { ReadLayer(layer, object, PlainPathsIn{}); }

template <>
void ReadLayerJson<ProjectPaths>(Result& layer, const JsonValue& object, const std::string& projectFolder) {
    ReadLayer(layer, object, ProjectPathsIn{projectFolder});
}

void ReadAlloySource(const JsonValue& v, AlloySource& source) { ReadAlloy(v, source, PlainPathsIn{}); }

template <>
void ReadAlloySource<ProjectPaths>(const JsonValue& v, AlloySource& source, const std::string& projectFolder) {
    ReadAlloy(v, source, ProjectPathsIn{projectFolder});
}

void LimitLayerBusIndex(Result& layer, int32_t busCount) {
    // The count is raised to at least 1 so that the upper bound below is never negative. With 4
    // busses a group of 9 becomes 3; with a count of 0 it becomes 0.
    int32_t count = ClampInt(busCount, 1, kMaxBusses);
    layer.group = ClampInt(layer.group, 0, count - 1);
}
