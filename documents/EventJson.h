// Event JSON: one TimelineEvent as one JSON object, in the project file's
// "events" array and in manifests, print records, recipe blocks and ledger
// records. One writer and one reader, each in a plain instance (paths as
// they stand) and a project instance (template argument ProjectPaths: paths
// written through the project's path table, read back resolved against the
// project folder). Nested bounce sources use the instance of their parent.
//
// Reading never fails and reports nothing: wrong kinds read as the field's
// default, ranges are clamped, and a value that is not an object yields an
// event of defaults. Read file ids must be 16 lower-case hex digits (any
// other id is dropped and the file identified again); pinned files with an
// empty path are dropped together with their id, loop flag and weight.
#pragma once

#include "documents/FileRefs.h"
#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/TimelineEvent.h"

#include <cstdint>
#include <string>
#include <vector>

// The user-shape limit every reader other than the project reader passes:
// no stored user-shape index is rejected.
inline constexpr int32_t kAnyUserShapeLimit = 1073741824;

// Writes the members of one event into the object the caller has opened
// (BeginObject before, EndObject after), in the fixed key order, each
// optional member only when its condition holds.
void WriteEventJson(JsonWriter& w, const TimelineEvent& event);

// A Bed's per-sound lists: "bedLayerLoop" (1 or 0 per pinned file) and
// "bedLayerWeight", each only when it is not empty. Events, chains and
// recipes store them the same way.
void WriteBedLayerListsJson(JsonWriter& w, const std::vector<uint8_t>& loops, const std::vector<float>& weights);

// Project instance: "pinnedFile" and every "pinnedFiles" string go through
// MapProjectPath(paths, ...), at every bounce depth.
template <class Paths>
void WriteEventJson(JsonWriter& w, const TimelineEvent& event, const Paths& paths);
template <>
void WriteEventJson<ProjectPaths>(JsonWriter& w, const TimelineEvent& event, const ProjectPaths& paths);

// Fills a default-constructed event from one object. `legacy` is true only
// for project files of version 1 (a stored shape 2 then means an alloy
// Bloom); `userShapeLimit` is the number of user shapes of the project being
// read (an index at or above it becomes -1). Ends with SyncEventDerived, so
// every pinned file the registry can identify has an id.
void ReadEventJson(TimelineEvent& event, const JsonValue& object, bool legacy = false,
                   int32_t userShapeLimit = kAnyUserShapeLimit);

// Project instance: "pinnedFile" and every "pinnedFiles" string are first
// resolved against projectFolder (ResolveProjectPath), at every bounce depth.
template <class Paths>
void ReadEventJson(TimelineEvent& event, const JsonValue& object, const std::string& projectFolder, bool legacy,
                   int32_t userShapeLimit);
template <>
void ReadEventJson<ProjectPaths>(TimelineEvent& event, const JsonValue& object, const std::string& projectFolder,
                                 bool legacy, int32_t userShapeLimit);

// Scene links read from a document are only trusted once the scenes they
// point into are known: a reader that installs events next to a scene list
// (the project opener, after its scenes are read and filtered) calls this
// before anything indexes the scenes. A link at or beyond sceneCount becomes
// -1 (no scene), in the event and in its nested bounce sources. The event
// readers themselves already turn every negative link into -1.
void LimitEventSceneLink(TimelineEvent& event, int32_t sceneCount);
