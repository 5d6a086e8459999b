// Layer JSON: one built layer (Result) as one JSON object, in the project
// file's "results" array and in manifests, print records and ledger records.
// A plain instance (paths as they stand) and a project instance (template
// argument ProjectPaths: "filepath" of the layer and of its alloy partners
// written through the path table, read back resolved against the project
// folder). Reading never fails: wrong kinds give defaults, ranges are
// clamped, a non-object yields a layer of defaults.
#pragma once

#include "documents/FileRefs.h"
#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/Result.h"

#include <cstdint>
#include <string>

// Writes the members of one layer into the object the caller has opened
// (BeginObject before, EndObject after), in the fixed key order.
void WriteLayerJson(JsonWriter& w, const Result& layer);
template <class Paths>
void WriteLayerJson(JsonWriter& w, const Result& layer, const Paths& paths);
template <>
void WriteLayerJson<ProjectPaths>(JsonWriter& w, const Result& layer, const ProjectPaths& paths);

// One alloy partner as the member `key` holding an object: "filepath",
// "fileId" (only when not empty), "offset", "duration", "name".
void WriteAlloySourceJson(JsonWriter& w, const char* key, const AlloySource& source);
template <class Paths>
void WriteAlloySourceJson(JsonWriter& w, const char* key, const AlloySource& source, const Paths& paths);
template <>
void WriteAlloySourceJson<ProjectPaths>(JsonWriter& w, const char* key, const AlloySource& source,
                                        const ProjectPaths& paths);

// Fills a default-constructed layer from one object. The layer's own fileId
// is taken only when it is 16 lower-case hex digits (else left empty for the
// caller to identify); it is not acquired here. `group` always ends within
// 0..kMaxBusses-1, so no stored number can index past the per-bus arrays;
// the project reader narrows it to the layout with LimitLayerBusIndex.
void ReadLayerJson(Result& layer, const JsonValue& object);
template <class Paths>
void ReadLayerJson(Result& layer, const JsonValue& object, const std::string& projectFolder);
template <>
void ReadLayerJson<ProjectPaths>(Result& layer, const JsonValue& object, const std::string& projectFolder);

// Fills one alloy partner from v; leaves it unchanged when v is not an
// object. A partner with a path but no valid id gets one from the file
// identity registry (AcquireFileId; stays empty when the file can't be read).
void ReadAlloySource(const JsonValue& v, AlloySource& source);
template <class Paths>
void ReadAlloySource(const JsonValue& v, AlloySource& source, const std::string& projectFolder);
template <>
void ReadAlloySource<ProjectPaths>(const JsonValue& v, AlloySource& source, const std::string& projectFolder);

// A layer's bus index from a document is only trusted against the layout it
// is installed into: the project reader calls this with the layout's bus
// count (1..16) once the track layout is read. An index outside
// 0..busCount-1 is clamped into it.
void LimitLayerBusIndex(Result& layer, int32_t busCount);
