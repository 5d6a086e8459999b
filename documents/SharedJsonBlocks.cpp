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
    // The order of these calls is the order of the members, so moving one changes the bytes of
    // each document that holds the block.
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

// Both instances share these; writeOne(i) writes the members of item i.
template <class Item, class WriteOne>
void WriteObjectList(JsonWriter& w, const char* key, const std::vector<Item>& items, WriteOne writeOne) {
    // Key and brackets stand outside the loop, so an empty list still writes its key, with an
    // empty array.
    w.Key(key);
    w.BeginArray();
    for (size_t i = 0; i < items.size(); ++i) {
        w.BeginObject();
        // Gets the index, not the item, because the layer writer needs the whole list and a
        // position in it. It must close whatever it nests, as EndObject here ends the item.
        writeOne(i);
        w.EndObject();
    }
    w.EndArray();
}

}  // namespace

void WriteEventListJson(JsonWriter& w, const std::vector<TimelineEvent>& events) {
    WriteObjectList(w, "events", events, [&w, &events](size_t i) { WriteEventJson(w, events[i]); });
}

void WriteLayerListJson(JsonWriter& w, const std::vector<Result>& layers) {
    // With three layers, i runs 0, 1, 2 and each call receives the same whole vector.
    WriteObjectList(w, "results", layers, [&w, &layers](size_t i) { WriteLayerInListJson(w, layers, i); });
}

void WriteEventsLayersAndRefsJson(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                  const std::vector<Result>& layers, const std::vector<std::string>& bannedFileIds) {
    WriteEventListJson(w, events);
    WriteLayerListJson(w, layers);
    // Layers go before events here, the reverse of this function's own parameters.
    WriteFileRefsJson(w, "fileRefs", CollectSourceFileIds(layers, events, bannedFileIds));
}

// The header gives this template no body, so a call with another Paths type compiles but does not
// link until that type has its own specialisation.
template <>
void WriteEventListJson<ProjectPaths>(JsonWriter& w, const std::vector<TimelineEvent>& events,
                                      const ProjectPaths& paths) {
    WriteObjectList(w, "events", events,
                    [&w, &events, &paths](size_t i) { WriteEventJson<ProjectPaths>(w, events[i], paths); });
}

template <>
void WriteLayerListJson<ProjectPaths>(JsonWriter& w, const std::vector<Result>& layers, const ProjectPaths& paths) {
    // The plain list goes through the same helper under the same key, so the two forms can differ
    // only inside the objects, where paths is used.
    WriteObjectList(w, "results", layers,
                    [&w, &layers, &paths](size_t i) { WriteLayerInListJson<ProjectPaths>(w, layers, i, paths); });
}
