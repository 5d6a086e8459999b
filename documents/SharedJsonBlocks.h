// Shared JSON blocks: the blocks that more than one document writes the same way.
// The project file and the print record both keep the variation and alloy
// settings, the reverb's parameters and each bus's identity; the project
// file, manifests, print records and recipe blocks all list events and
// layers. Each block writes members into whatever object the caller has
// open, in one fixed order, so every document that holds it stays byte for
// byte what it was.
//
// [SECTION] Settings
// [SECTION] Event and layer lists
#pragma once

#include "documents/FileRefs.h"
#include "documents/JsonWriter.h"
#include "model/Document.h"
#include "model/ReverbParams.h"
#include "model/Result.h"
#include "model/TimelineEvent.h"

#include <string>
#include <vector>

//-----------------------------------------------------------------------------
// [SECTION] Settings
//-----------------------------------------------------------------------------

// "scaleType", "scaleRoot", "pitchShiftProb", "freqShiftIntensity",
// "reverseProb", "normalizeLUFS". Settings is the Document or a record that
// copies its fields under the same names.
template <class Settings>
void WriteVariationSettingsJson(JsonWriter& w, const Settings& s) {
    JsonInt(w, "scaleType", s.scaleType);
    JsonInt(w, "scaleRoot", s.scaleRoot);
    JsonInt(w, "pitchShiftProb", s.pitchShiftProb);
    JsonInt(w, "freqShiftIntensity", s.freqShiftIntensity);
    JsonInt(w, "reverseProb", s.reverseProb);
    JsonBool(w, "normalizeLUFS", s.normalizeLUFS);
}

// "alloyAlgorithm", "alloyTransferDepth", "alloyAttackGraft",
// "alloyMicroPitch", "alloyFilterBands"; Settings as above.
template <class Settings>
void WriteAlloySettingsJson(JsonWriter& w, const Settings& s) {
    JsonInt(w, "alloyAlgorithm", s.alloyAlgorithm);
    JsonFloat(w, "alloyTransferDepth", s.alloyTransferDepth);
    JsonFloat(w, "alloyAttackGraft", s.alloyAttackGraft);
    JsonFloat(w, "alloyMicroPitch", s.alloyMicroPitch);
    JsonInt(w, "alloyFilterBands", s.alloyFilterBands);
}

// The reverb's scalar parameters: "enabled", "size", "decay", "damping",
// "preDelay", "diffusion", "modulation". The sends (and whatever else a
// document keeps of the reverb) follow from the caller.
void WriteReverbParamsJson(JsonWriter& w, const ReverbParams& reverb);

// One bus's identity: "name", "busId", "colorIdx", "targetLUFS". Its slots
// follow from the caller, each document in its own form.
void WriteTrackGroupJson(JsonWriter& w, const TrackGroup& group);

//-----------------------------------------------------------------------------
// [SECTION] Event and layer lists
//-----------------------------------------------------------------------------

// Key "events" and an array holding one object per event (WriteEventJson).
void WriteEventListJson(JsonWriter& w, const std::vector<TimelineEvent>& events);
// Key "results" and an array holding one object per layer (WriteLayerJson).
void WriteLayerListJson(JsonWriter& w, const std::vector<Result>& layers);

// Project instances: paths written through the save's path table.
template <class Paths>
void WriteEventListJson(JsonWriter& w, const std::vector<TimelineEvent>& events, const Paths& paths);
template <>
void WriteEventListJson<ProjectPaths>(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                      const ProjectPaths& paths);
template <class Paths>
void WriteLayerListJson(JsonWriter& w, const std::vector<Result>& layers, const Paths& paths);
template <>
void WriteLayerListJson<ProjectPaths>(JsonWriter& w, const std::vector<Result>& layers, const ProjectPaths& paths);

// "events", "results" and then "fileRefs" for every file they use or that
// bannedFileIds names (CollectSourceFileIds), paths as they stand: what a
// manifest and a print record keep of the session's sound.
void WriteEventsLayersAndRefsJson(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                  const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds);
