// Chain files and the chain list.
#include "presets/Chains.h"

#include "documents/CurveJson.h"
#include "documents/EventJson.h"
#include "documents/JsonWriter.h"
#include "documents/ProjectWriter.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "model/StoreNotice.h"
#include "model/TextCase.h"
#include "presets/PresetFileRead.h"
#include "presets/PresetFolders.h"
#include "presets/RecipeFiles.h"
#include "presets/Recipes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

// Turns a group of timeline events into chain text and back, and keeps the list of chains found on
// disk. Saving runs from SaveGroupChain through ChainJsonText to WriteChainEvent; loading runs
// from RefreshChains through LoadAllChains and LoadChain to ParseChainText. The two halves meet in
// the JSON keys and their defaults: a key the writer leaves out must read back as the value it
// stood for. Saving does not touch gSavedChains, so a new chain appears there after the next
// RefreshChains.
std::vector<ChainItem> gSavedChains;

//-----------------------------------------------------------------------------
// [SECTION] Writer
//-----------------------------------------------------------------------------

namespace {

// Writes the members of one event object; the caller opens and closes the object. A key added here
// needs its counterpart in ParseChainText or in the shared helpers it calls.
void WriteChainEvent(JsonWriter& w, const TimelineEvent& e, float referenceTime) {
    const int32_t shape = static_cast<int32_t>(e.shape);
    // Times are stored relative to the group: with events at 2.0 and 3.5 and a reference of 2.0,
    // the file holds 0.0 and 1.5.
    JsonFloat(w, "relTime", e.time - referenceTime);
    JsonFloat(w, "syncOffset", e.syncOffset);
    JsonString(w, "keywords", FixedText(e.keywords));
    JsonInt(w, "shape", shape);
    JsonInt(w, "intensityMode", e.intensityMode);
    JsonFloat(w, "duration", e.duration);
    JsonFloat(w, "spread", e.spread);
    JsonFloat(w, "weightCenter", e.weightCenter);
    JsonFloat(w, "intensityScale", e.intensityScale);
    JsonFloat(w, "weightOffset", e.weightOffset);
    JsonFloat(w, "alloyMorph", e.alloyMorph);
    if (e.pitchVariation > 0.001f) JsonFloat(w, "pitchVariation", e.pitchVariation);
    JsonFloat(w, "reverbSend", e.reverbSend);
    JsonFloat(w, "gain", e.gain);
    JsonInt(w, "fillLayers", e.fillLayers);
    JsonInt(w, "groupOverride", e.groupOverride);
    JsonInt(w, "fmtOverride", e.fmtOverride);
    JsonBool(w, "hero", e.hero);
    JsonBool(w, "alloy", e.alloy);
    // A Clip without a pinned file loses its offsets, fades, rate and reverse flag too; the reader
    // then fills in its own defaults for them.
    if (e.shape == ShapeType::Clip && e.pinnedFile[0] != '\0') {
        JsonString(w, "pinnedFile", FixedText(e.pinnedFile));
        if (!e.pinnedFileId.empty()) JsonString(w, "pinnedFileId", e.pinnedFileId);
        JsonFloat(w, "clipSourceOffset", e.clipSourceOffset);
        JsonFloat(w, "clipSourceDuration", e.clipSourceDuration);
        JsonFloat(w, "clipFadeIn", e.clipFadeIn);
        JsonFloat(w, "clipFadeOut", e.clipFadeOut);
        // The reader takes a missing rate as 1.0, so a rate of 1.0005 is left out and comes back
        // as exactly 1.0.
        if (std::fabs(e.clipPitchRate - 1.0f) > 0.001f) JsonFloat(w, "clipPitchRate", e.clipPitchRate);
        if (e.clipReverse) JsonBool(w, "clipReverse", true);
    }
    // Only a Bed carries its pinned files in a chain, always with the ids.
    if (e.shape == ShapeType::Bed && !e.pinnedFiles.empty()) {
        WriteStringArray(w, "pinnedFiles", e.pinnedFiles);
        WriteStringArray(w, "pinnedFileIds", e.pinnedFileIds);
        WritePinnedFileIdentities(w, e.pinnedFileIds);
        WriteBedLayerListsJson(w, e.bedLayerLoop, e.bedLayerWeight);
    }
    if (e.libFilter[0] != '\0') JsonString(w, "libFilter", FixedText(e.libFilter));
    WriteCurveJson(w, "weight", e.weight);
    WriteCurveJson(w, "intensity", e.intensity);
}

// Both passes of ChainJsonText use this test, so an index that is left out of the output cannot
// shift the reference time either.
bool ValidIndex(const std::vector<TimelineEvent>& events, int index) {
    return index >= 0 && static_cast<size_t>(index) < events.size();
}

} // namespace

std::string ChainJsonText(const char* name, const std::vector<TimelineEvent>& events, const std::vector<int>& indices) {
    // Stays at FLT_MAX when no index is valid; nothing subtracts it then, because the loop below
    // writes no event and the array stays empty.
    float referenceTime = FLT_MAX;
    for (int index : indices)
        if (ValidIndex(events, index)) referenceTime = std::min(referenceTime, events[static_cast<size_t>(index)].time);
    JsonWriter w;
    BeginJsonDocument(w);
    JsonString(w, "format", "QuillfenChain");
    JsonInt(w, "formatVersion", kPresetFormatVersion);
    JsonString(w, "createdBy", kAppVersionText);
    std::string chainName = name ? std::string(name) : std::string();
    // Counted in bytes: a name of 70 bytes loses its last 7. A null name has already become an
    // empty one.
    if (chainName.size() > 63) chainName.resize(63);
    JsonString(w, "name", chainName);
    w.Key("events");
    w.BeginArray();
    // Follows the caller's order, not time order, and an index given twice is written twice.
    for (int index : indices) {
        if (!ValidIndex(events, index)) continue;
        w.BeginObject();
        WriteChainEvent(w, events[static_cast<size_t>(index)], referenceTime);
        w.EndObject();
    }
    w.EndArray();
    EndJsonDocument(w);
    // The text is a member of the local writer, which a plain return would copy; the move hands
    // over its buffer.
    return std::move(w.out);
}

std::string SaveGroupChain(const char* name, const std::vector<TimelineEvent>& events, const std::vector<int>& indices) {
    const std::string folder = GetChainsDir();
    // Tested before the folder is made, so a call with nothing to save leaves no empty folder
    // behind.
    if (folder.empty() || indices.empty()) return {};
    std::filesystem::create_directories(folder);  // throws "create_directories" on failure
    const std::string path = PresetSavePath(folder, name, "group", ".qfchain");
    // Ends without a notice, unlike a failed write, which is reported below.
    if (path.empty()) return {};
    std::string why;
    if (AtomicWriteFile(path, ChainJsonText(name, events, indices), why)) return path;
    TellStoreProblem("Chain", "Could not save the chain to " + path + ": " + why);
    return {};
}

//-----------------------------------------------------------------------------
// [SECTION] Reader
//-----------------------------------------------------------------------------

ChainItem ParseChainText(const std::string& text, const std::string& path) {
    ChainItem item;
    // Set before parsing, so text that holds no usable chain still gives an item that knows its
    // file.
    item.filePath = path;
    const JsonValue root = ParseJsonText(text);
    const int32_t version = PresetFormatVersion(root);
    // A newer format is only warned about. Keys are looked up by name, so ones this build does not
    // know are passed over.
    if (version > kPresetFormatVersion)
        std::fprintf(stderr,
                     "Chain '%s' was saved by a newer version (format %d, this build supports %d). Loading what we can.\n",
                     path.c_str(), version, kPresetFormatVersion);
    SetFixedText(item.name, GetJsonString(root, "name"));
    const JsonValue& events = root["events"];
    // Without an events array the chain keeps its name and path and has no entries.
    if (!events.IsArray()) return item;
    item.entries.reserve(events.elements().size());
    for (const JsonValue& o : events.elements()) {
        ChainEntry entry;
        entry.relTime = GetJsonFloat(o, "relTime", 0.0f);
        entry.syncOffset = GetJsonFloat(o, "syncOffset", 0.0f);
        ReadPresetEventKeys(o, entry);
        entry.hero = GetJsonBool(o, "hero", false);
        entry.alloy = GetJsonBool(o, "alloy", false);
        // The shape comes from the event keys read just above, so both shape tests have to stay
        // after that call.
        if (entry.shape == static_cast<int32_t>(ShapeType::Bed)) ReadPinnedFileKeys(o, entry, false);
        if (entry.shape == static_cast<int32_t>(ShapeType::Clip)) {
            ReadClipPinnedFile(o, entry);
            entry.clipSourceOffset = GetJsonFloat(o, "clipSourceOffset", 0.0f);
            entry.clipSourceDuration = GetJsonFloat(o, "clipSourceDuration", 0.0f);
            // A missing fade becomes -1, which keeps it distinct from a stored fade of 0.
            entry.clipFadeIn = GetJsonFloat(o, "clipFadeIn", -1.0f);
            entry.clipFadeOut = GetJsonFloat(o, "clipFadeOut", -1.0f);
            entry.clipPitchRate = GetJsonFloat(o, "clipPitchRate", 1.0f);
            entry.clipReverse = GetJsonBool(o, "clipReverse", false);
        }
        SetFixedText(entry.libFilter, GetJsonString(o, "libFilter"));
        ReadCurveJson(o["weight"], entry.weight);
        ReadCurveJson(o["intensity"], entry.intensity);
        item.entries.push_back(std::move(entry));
    }
    return item;
}

// Both failure cases still return an item, and LoadAllChains appends it like the others, so an
// unreadable file takes a place in the list.
ChainItem LoadChain(const std::string& path) {
    std::string text;
    switch (ReadPresetFile(path, text)) {
    case PresetFileRead::CannotOpen: {
        ChainItem item;
        item.filePath = path;
        return item;
    }
    case PresetFileRead::BadSize: return ChainItem();
    case PresetFileRead::Ok: break;
    }
    // Lives until the function returns, so it spans the whole parse, including the reading of
    // pinned files.
    FileHashMemoScope memo;
    return ParseChainText(text, path);
}

void LoadAllChains(const std::string& folder, std::vector<ChainItem>& list) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
    // The error_code forms keep a listing failure from throwing: the loop ends and the chains
    // appended so far stay in the list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext == ".qfchain" || ext == ".json") list.push_back(LoadChain(it->path().string()));
    }
}

void RefreshChains() {
    gPlaceMenusDirty = true;
    // LoadAllChains appends, so without this a second refresh would list the chains twice.
    gSavedChains.clear();
    LoadAllChains(GetChainsDir(), gSavedChains);
    // The position after sorting is the menu index: the third name answers to command 3002. A
    // refresh can therefore change which chain an index means. Names equal but for case have no
    // fixed order among themselves, since std::sort is not stable.
    std::sort(gSavedChains.begin(), gSavedChains.end(),
              [](const ChainItem& a, const ChainItem& b) { return LessNoCase(FixedText(a.name), FixedText(b.name)); });
}
