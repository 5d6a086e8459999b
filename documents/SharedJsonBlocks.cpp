// JSON blocks shared by several documents (see SharedJsonBlocks.h).
#include "documents/SharedJsonBlocks.h"

#include "documents/EventJson.h"
#include "documents/LayerJson.h"
#include "model/EventRecipe.h"
#include "model/FixedText.h"

//-----------------------------------------------------------------------------
// [SECTION] Settings
//-----------------------------------------------------------------------------

void WriteReverbParamsJson(JsonWriter& w, const ReverbParams& reverb) {
    JsonBool(w, "enabled", reverb.enabled);
    JsonFloat(w, "size", reverb.size);
    JsonFloat(w, "decay", reverb.decay);
    JsonFloat(w, "damping", reverb.damping);
    JsonFloat(w, "preDelay", reverb.preDelay);
    JsonFloat(w, "diffusion", reverb.diffusion);
    JsonFloat(w, "modulation", reverb.modulation);
}

void WriteTrackGroupJson(JsonWriter& w, const TrackGroup& group) {
    JsonString(w, "name", FixedText(group.name));
    JsonInt(w, "busId", group.busId);
    JsonInt(w, "colorIdx", group.colorIdx);
    JsonFloat(w, "targetLUFS", group.targetLUFS);
}

//-----------------------------------------------------------------------------
// [SECTION] Event and layer lists
//-----------------------------------------------------------------------------

namespace {

// Both instances share these; writeOne writes the members of one item.
template <class Item, class WriteOne>
void WriteObjectList(JsonWriter& w, const char* key, const std::vector<Item>& items, WriteOne writeOne) {
    w.Key(key);
    w.BeginArray();
    for (const Item& item : items) {
        w.BeginObject();
        writeOne(item);
        w.EndObject();
    }
    w.EndArray();
}

}  // namespace

void WriteEventListJson(JsonWriter& w, const std::vector<TimelineEvent>& events) {
    WriteObjectList(w, "events", events, [&w](const TimelineEvent& event) { WriteEventJson(w, event); });
}

void WriteLayerListJson(JsonWriter& w, const std::vector<Result>& layers) {
    WriteObjectList(w, "results", layers, [&w](const Result& layer) { WriteLayerJson(w, layer); });
}

void WriteEventsLayersAndRefsJson(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                  const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds) {
    WriteEventListJson(w, events);
    WriteLayerListJson(w, layers);
    WriteFileRefsJson(w, "fileRefs", CollectSourceFileIds(layers, events, bannedFileIds));
}

template <>
void WriteEventListJson<ProjectPaths>(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                      const ProjectPaths& paths) {
    WriteObjectList(w, "events", events,
                    [&w, &paths](const TimelineEvent& event) { WriteEventJson<ProjectPaths>(w, event, paths); });
}

template <>
void WriteLayerListJson<ProjectPaths>(JsonWriter& w, const std::vector<Result>& layers, const ProjectPaths& paths) {
    WriteObjectList(w, "results", layers,
                    [&w, &paths](const Result& layer) { WriteLayerJson<ProjectPaths>(w, layer, paths); });
}
