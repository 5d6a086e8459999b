// Picture event detection: derives impact, flow, the composite curve and its
// local thresholds from the measured frames, cuts the film into shots, finds
// short accents (Spots) and longer swells (Clusters) in up to four peeling
// passes, then layers, clusters and ranks them (TraceLayering.h).
#pragma once

#include "model/TraceRecords.h"

#include <cstdint>
#include <vector>

// Replaces the analysis result's events, rewrites the frames' impact, flow,
// composite, adaptiveThr and accentThr, trims the frames to framesFed, and
// sets maxCompositeEnergy, numFrames and valid. Calling it twice on the same
// frames gives the same events. Worker thread; no lock.
void DetectPictureEvents(TraceAnalysis& analysis, const TraceParams& params);

// The shot cuts of the frames' histogramDiff: ascending frame indices, first
// 0, last the frame count. A frame's shot runs from the cut at or before it
// to the frame before the next cut.
std::vector<int32_t> FindShotCuts(const std::vector<TraceFrame>& frames);

// The finishing stage: background split, regular runs collapsed into one
// cluster, shot index, depth ranking within each layer and composite
// strength. frameCount frames of result are used; cuts as FindShotCuts gives.
void LayerAndRankTraceEvents(TraceResult& result, int32_t frameCount, const std::vector<int32_t>& cuts);
