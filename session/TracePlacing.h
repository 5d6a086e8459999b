// Trace marks placed as events: the picture candidates and workstation
// markers the trace tab chose become events of the project, and the markers'
// scenes become scenes, all in one undo step ("Import trace events"). The
// tab decides which marks go (its source filter, the work area, a pick);
// this places them. UI thread.
#pragma once

#include "interchange/MarkerImport.h"
#include "model/TraceRecords.h"

#include <cstdint>
#include <string>
#include <vector>

struct Document;

// How a candidate's gain is read from the picture near it: as the picture
// says (the footer import), or full where the picture says nothing (the
// pick-import).
enum class TraceGainRead : uint8_t { AsPicture, FullWhereSilent };

// What one import places.
struct TraceMarks {
    std::vector<TraceRecord> candidates;  // video times
    std::vector<ProToolsMarker> markers;  // project times
    std::vector<ProToolsScene> scenes;    // added as scenes in the same step
    std::string markerSession;            // the session text the markers came from ("" none)
    float videoStart = 0.0f;              // where video time 0 sits on the timeline
    bool asBloom = false;                 // every mark a Bloom
    TraceGainRead gainRead = TraceGainRead::AsPicture;
    // The tab's recipe choice, applied to a mark that names none of its own.
    int32_t recipeIndex = -1;             // into gSavedRecipes, -1 none
    std::string libFilter;                // "" keeps the event's
    int32_t group = -1;                   // -1 keeps the event's
    std::string fallbackKeywords;         // for a mark without keywords of its own
};

// Places `marks` on gDocument as one undo step and lengthens the project to
// hold every event. The candidates' gain and gain curve come from `picture`'s
// frames. Returns how many events were placed; nothing changes (and no step
// is taken) when there is nothing to place, or while an export runs (with
// its message).
int32_t ImportTraceMarks(const TraceMarks& marks, const TraceResult& picture);

// The largest composite within 0.15 s of t; 1.0 without frames, 0 when no
// frame is that near.
float TraceScoreNear(const TraceResult& result, float t);
// n gain values over t0..t1 from the nearest earlier frame's composite.
void SampleTraceGain(const TraceResult& result, float t0, float t1, float* out, int32_t n);

// "Picture: Import %d" with one more than the picture groups the project has.
std::string PictureImportLabel(const Document& document);

// "Markers", or "Markers: " and the session text's file name without its
// extension.
std::string MarkerImportLabel(const std::string& sessionPath);
