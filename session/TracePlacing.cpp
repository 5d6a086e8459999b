// Trace marks placed as events (see TracePlacing.h).
#include "session/TracePlacing.h"

#include "documents/EventSounds.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "presets/Recipes.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"

#include <algorithm>
#include <cstring>
#include <set>

// Turns trace candidates and markers into timeline events, with gains and gain curves read from
// the picture trace's frames. ImportTraceMarks opens one edit, appends the scenes, then places
// candidates and markers; the helpers rely on that edit being held. Each event is appended, given
// its mark's fields, finished with the import's shared values and shape curves, and lastly given a
// recipe. That order matters, because the curves are built from the fields set before them and the
// recipe has the last word.
float TraceScoreNear(const TraceResult& result, float t) {
    if (result.frames.empty())
        return 1.0f;
    // Without any frames the score is a full 1.0, but a trace with no frame within 0.15 s of t
    // scores 0. For t = 2.0 the frames from 1.85 to 2.15 count.
    float best = 0.0f;
    for (const TraceFrame& f : result.frames)
        if (f.time >= t - 0.15f && f.time <= t + 0.15f)
            best = std::max(best, f.composite);
    return best;
}

void SampleTraceGain(const TraceResult& result, float t0, float t1, float* out, int32_t n) {
    // Two frames are needed to know the spacing; with fewer, the curve is flat at 1.0.
    const int32_t frames = static_cast<int32_t>(result.frames.size());
    if (frames < 2) {
        std::fill(out, out + n, 1.0f);
        return;
    }
    const float span = std::max(0.001f, t1 - t0);
    // The first two frames stand for the whole trace, which must be evenly spaced from time 0 for
    // the index to fit.
    const float spacing = result.frames[1].time - result.frames[0].time;
    for (int32_t k = 0; k < n; ++k) {
        const float t = (n > 1 ? static_cast<float>(k) / static_cast<float>(n - 1) : 0.0f) * span + t0;
        // The index is cut down to a whole frame, without interpolation: with frames 0.5 s apart,
        // t = 1.25 gives 2.5 and reads frame 2. Times outside the trace take the first or last
        // frame.
        const int32_t index = spacing > 0.0f ? static_cast<int32_t>(t / spacing) : 0;
        out[k] = result.frames[static_cast<size_t>(std::clamp(index, 0, frames - 1))].composite;
    }
}

std::string PictureImportLabel(const Document& document) {
    // A set, so the many events of one import count once: two picture groups in the project make
    // the next label "Picture: Import 3". Ask for it before adding the new events, or they are
    // counted too.
    std::set<std::string> groups;
    for (const TimelineEvent& e : document.events)
        if (std::strncmp(e.folder, "Picture:", 8) == 0)
            groups.insert(std::string(FixedText(e.folder)));
    return "Picture: Import " + std::to_string(groups.size() + 1);
}

std::string MarkerImportLabel(const std::string& sessionPath) {
    if (sessionPath.empty())
        return "Markers";
    // With no separator the search gives npos, and adding 1 wraps to 0, which keeps the whole
    // string. Only the last extension goes: "cues/reel1.v2.txt" becomes "Markers: reel1.v2".
    std::string name = sessionPath.substr(sessionPath.find_last_of("/\\") + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return "Markers: " + name;
}

namespace {

// The recipe a mark names, else the import's chosen one, applied last; the
// event keeps its time.
void ApplyTraceRecipe(TimelineEvent& event, const char* presetName, int32_t chosen) {
    const EventPreset* recipe = nullptr;
    if (presetName[0])
        for (const EventPreset& r : gSavedRecipes)
            if (std::strcmp(r.name, presetName) == 0) {
                recipe = &r;
                break;
            }
    // Reached also when the mark names a recipe that is not saved. With no valid choice either,
    // the event stays as it was built.
    if (!recipe && chosen >= 0 && chosen < static_cast<int32_t>(gSavedRecipes.size()))
        recipe = &gSavedRecipes[static_cast<size_t>(chosen)];
    if (!recipe)
        return;
    const float time = event.time;
    ApplyPreset(event, *recipe);
    event.time = time;
}

// A new event of the project as AddEvent builds one; the caller holds the
// edit and then overwrites its fields.
TimelineEvent& AppendTraceEvent(Document& document, float time, ShapeType shape) {
    // The reference points into the event list, so finish with it before appending the next event.
    const int32_t index = AddEvent(document, time, shape, 0.3f);
    return document.events[static_cast<size_t>(index)];
}

// The import's recipe values, the keywords and the curves for the final
// shape values: the steps every placed event ends with, before its recipe.
void FinishTraceEvent(TimelineEvent& e, ShapeType shape, const char* keywords, const TraceMarks& marks) {
    if (!marks.libFilter.empty())
        SetFixedText(e.libFilter, marks.libFilter);
    if (marks.group >= 0)
        e.groupOverride = marks.group;
    // The mark's own keywords win over the import's fallback; with neither, the event keeps those
    // it has.
    if (keywords[0])
        SetFixedText(e.keywords, keywords);
    else if (!marks.fallbackKeywords.empty())
        SetFixedText(e.keywords, marks.fallbackKeywords);
    // The last argument is the sync point as a fraction of the length: 0.5 s into a 2 s event is
    // 0.25. A zero length would divide by zero, so it takes the middle.
    BuildShapeCurves(shape, e.weightCenter, e.spread, e.weight, e.intensity,
                     e.duration > 0.0f ? e.syncOffset / e.duration : 0.5f);
}

// The peak a candidate's gain is measured by.
float PeakNear(const TraceResult& picture, float t, TraceGainRead read) {
    const float near = TraceScoreNear(picture, t);
    // In this mode a silent spot counts as full level; otherwise its 0 stands and the gain falls
    // to the floor in PlaceCandidates.
    if (read == TraceGainRead::FullWhereSilent && (picture.frames.empty() || near <= 0.0f))
        return 1.0f;
    return near;
}

// The picture part: the candidates as events of one new picture group.
void PlaceCandidates(Document& document, const TraceMarks& marks, const TraceResult& picture) {
    const bool bloom = marks.asBloom;
    float norm = 1.0f;
    if (!bloom) {
        // The strongest candidate sets the scale for the others; if all are close to 0, the scale
        // becomes 1 to avoid dividing by almost nothing.
        norm = 0.0f;
        for (const TraceRecord& r : marks.candidates)
            norm = std::max(norm, PeakNear(picture, r.time, marks.gainRead));
        if (norm < 0.001f)
            norm = 1.0f;
    }
    const std::string label = PictureImportLabel(document);
    const ShapeType shape = bloom ? ShapeType::Bloom : ShapeType::Spot;
    for (const TraceRecord& r : marks.candidates) {
        // Only the event's own time is shifted by videoStart; the trace is read with the unshifted
        // r.time.
        TimelineEvent& e = AppendTraceEvent(document, r.time + marks.videoStart, shape);
        SetFixedText(e.folder, label);
        e.duration = r.suggestedDuration;
        e.syncOffset = r.suggestedSyncOffset;
        e.gain = 1.0f;
        if (!bloom) {
            // Peaks of 0.8, 0.2 and 0.04 give gains of 1.0, 0.25 and, held at the floor, 0.1.
            e.gain = std::max(0.1f, PeakNear(picture, r.time, marks.gainRead) / norm);
            float values[kCurvePoints];
            // The curve covers the event's own span in trace time: a mark at 3.0 with a sync
            // offset of 0.5 and a length of 2 reads 2.5 to 4.5.
            const float t0 = std::max(0.0f, r.time - r.suggestedSyncOffset);
            SampleTraceGain(picture, t0, t0 + r.suggestedDuration, values, kCurvePoints);
            const float peak = std::max(0.0f, *std::max_element(values, values + kCurvePoints));
            // Dividing by the peak brings the curve's top to 1, leaving the level to e.gain. A
            // span that is almost silent gets no curve.
            if (peak > 0.001f) {
                e.hasTraceGain = true;
                for (int k = 0; k < kCurvePoints; ++k)
                    e.traceGain[k] = values[k] / peak;
            }
        }
        e.weightCenter = r.suggestedWeightCenter;
        e.spread = r.suggestedSpread;
        FinishTraceEvent(e, shape, r.keywords, marks);
        // Must follow FinishTraceEvent, whose BuildShapeCurves call is given e.intensity to fill
        // and would replace the mark's own curve.
        if (bloom && r.hasCurve)
            std::copy(r.intensityCurve, r.intensityCurve + kCurvePoints, e.intensity);
        ApplyTraceRecipe(e, r.presetName, marks.recipeIndex);
    }
}

// The marker part: the markers as events labelled by their session.
void PlaceMarkers(Document& document, const TraceMarks& marks) {
    const std::string label = MarkerImportLabel(marks.markerSession);
    for (const ProToolsMarker& m : marks.markers) {
        // A marker shape of 1 stays 1 and any other value becomes 0; the Bloom choice overrides
        // both.
        const ShapeType shape = marks.asBloom ? ShapeType::Bloom : static_cast<ShapeType>(m.shape == 1 ? 1 : 0);
        TimelineEvent& e = AppendTraceEvent(document, static_cast<float>(m.time), shape);
        SetFixedText(e.folder, label);
        e.duration = m.length;
        // Negative means not given, here and for the spread and sync fraction below; a gain of 0
        // is kept as 0.
        e.gain = m.gain >= 0.0f ? m.gain : 1.0f;
        e.weightCenter = m.level;
        if (m.spread >= 0.0f)
            e.spread = m.spread;
        // A fraction of 0.25 on a 4 s marker puts the sync point 1 s in.
        if (m.syncFraction >= 0.0f)
            e.syncOffset = m.length * m.syncFraction;
        FinishTraceEvent(e, shape, m.keywords, marks);
        ApplyTraceRecipe(e, m.recipe, marks.recipeIndex);
    }
}

} // namespace

int32_t ImportTraceMarks(const TraceMarks& marks, const TraceResult& picture) {
    // Leaves before the edit opens, so an empty import adds no undo step.
    if (marks.candidates.empty() && marks.markers.empty() && marks.scenes.empty())
        return 0;
    if (RefuseWhileExporting())
        return 0;
    Document& document = gDocument;
    EditScope edit("Import trace events");
    if (!edit.Held())
        return 0;
    AppendImportedScenes(document, marks.scenes);
    PlaceCandidates(document, marks, picture);
    PlaceMarkers(document, marks);
    // The project holds every event.
    for (const TimelineEvent& e : document.events)
        if (document.totalDuration < e.time + e.duration)
            document.totalDuration = e.time + e.duration + 1.0f;
    // Scenes are not counted, so an import of scenes alone returns 0, the same as a refused one.
    return static_cast<int32_t>(marks.candidates.size() + marks.markers.size());
}
