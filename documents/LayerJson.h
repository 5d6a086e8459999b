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
#include <span>
#include <string>
#include <vector>

// Writes the members of one layer into the object the caller has opened
// (BeginObject before, EndObject after), in the fixed key order.
void WriteLayerJson(JsonWriter& w, const Result& layer);
template <class Paths>
void WriteLayerJson(JsonWriter& w, const Result& layer, const Paths& paths);
template <>
void WriteLayerJson<ProjectPaths>(JsonWriter& w, const Result& layer, const ProjectPaths& paths);

// A fold partner is named by its run-time serial, which no reader can give
// back. In a list of layers, layers[index] is written with "foldPartner", the
// partner's position in the list, where a lone layer has "foldTarget";
// ResolveFoldPartners turns it back into the partner's new serial once the
// whole list is read.
void WriteLayerInListJson(JsonWriter& w, const std::vector<Result>& layers, size_t index);
template <class Paths>
void WriteLayerInListJson(JsonWriter& w, const std::vector<Result>& layers, size_t index, const Paths& paths);
template <>
void WriteLayerInListJson<ProjectPaths>(JsonWriter& w, const std::vector<Result>& layers, size_t index,
                                        const ProjectPaths& paths);
// layers[i] was read from element i of `array`. A layer whose stored
// "foldPartner" names another layer of the span gets that layer's serial as
// its foldTarget; any other foldTarget (a serial of the run that wrote the
// file, which names nothing now or the wrong layer) becomes -1.
void ResolveFoldPartners(std::span<Result> layers, const JsonValue& array);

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
