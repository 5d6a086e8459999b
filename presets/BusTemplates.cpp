// Bus layout templates: the store file, its reader and writer, and saving
// the project's layout as a template.
#include "presets/BusTemplates.h"

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "presets/PresetFileRead.h"
#include "presets/PrefsPath.h"

#include <algorithm>
#include <cstdio>

bool gBusTemplateStoreDamaged = false;

namespace {

// Whether the damaged store's content is safe in a ".bad" copy.
bool gDamagedStoreKept = false;

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::clamp(v, lo, hi); }

// The tolerant reader accepts anything; a store whose text is not one whole
// object (cut short by a crash, edited by hand, another program's file) must
// not be mistaken for an empty list and then written over.
bool IsWholeObject(const std::string& text, JsonValue& root) {
    const char* cursor = text.c_str();
    SkipWhitespace(cursor);
    ParseJsonValue(root, cursor, 0);
    SkipWhitespace(cursor);
    const size_t last = text.find_last_not_of(" \t\r\n");
    return root.IsObject() && *cursor == '\0' && cursor == text.c_str() + text.size() && last != std::string::npos &&
           text[last] == '}';
}

// Keeps the unreadable store beside it under a free ".bad" name.
bool KeepDamagedCopy(const std::string& path, const std::string& text) {
    for (int k = 1; k < 10; ++k) {
        const std::string bad = path + (k == 1 ? std::string(".bad") : ".bad" + std::to_string(k));
        bool ok = false;
        if (PathPresent(bad, ok) || !ok) continue;
        if (AtomicWriteFile(bad, text)) {
            std::printf("[Layout] bus template store %s could not be read; kept as %s\n", path.c_str(), bad.c_str());
            return true;
        }
        break;
    }
    std::printf("[Layout] bus template store %s could not be read and could not be copied; it will not be written this run\n",
                path.c_str());
    return false;
}

BusTemplate ReadTemplate(const JsonValue& t) {
    BusTemplate out;
    out.name = GetJsonString(t, "name");
    out.busCount = t["busCount"].IsNumber() ? Clamp(GetJsonInt(t["busCount"], 3), 1, kMaxBusses) : 3;
    const int32_t count = out.busCount;

    const JsonValue& order = t["busOrder"];
    if (order.IsArray() && order.elements().size() >= static_cast<size_t>(count))
        for (int32_t i = 0; i < count; ++i) out.busOrder[i] = Clamp(GetJsonInt(order[i], i), 0, kMaxBusses - 1);

    const JsonValue& homes = t["shapeHome"];
    const int32_t last = std::max(count - 1, 0);
    if (homes.IsArray() && homes.elements().size() >= static_cast<size_t>(kShapeTypeCount)) {
        for (int k = 0; k < kShapeTypeCount; ++k) out.shapeHome[k] = Clamp(GetJsonInt(homes[k], 0), 0, last);
    } else {
        // Spot, Bloom, Contour, Fill, Scatter, Clip, Bed.
        const int32_t second = std::min(count - 1, 1);
        const int32_t defaults[kShapeTypeCount] = {0, second, second, count - 1, 0, 0, count - 1};
        std::copy(std::begin(defaults), std::end(defaults), out.shapeHome);
    }

    const JsonElements& buses = t["buses"].elements();
    for (int32_t b = 0; b < count && static_cast<size_t>(b) < buses.size(); ++b) {
        const JsonValue& src = buses[static_cast<size_t>(b)];
        BusTemplateBus& bus = out.buses[b];
        SetFixedText(bus.name, GetJsonString(src, "name"));
        bus.targetLUFS = src["targetLUFS"].IsNumber() ? std::clamp(GetJsonFloat(src["targetLUFS"], -24.0f), -60.0f, -6.0f) : -24.0f;
        bus.colorIdx = src["colorIdx"].IsNumber() ? GetJsonInt(src["colorIdx"], b) : b;
        bus.slotCount = 0;
        for (const JsonValue& s : src["slots"].elements()) {
            if (bus.slotCount >= kBusSlots) break;
            const int32_t n = s["n"].IsNumber() ? Clamp(GetJsonInt(s["n"], 0), 0, 32) : 0;
            const int32_t fmt = s["fmt"].IsNumber() ? Clamp(GetJsonInt(s["fmt"], 1), 0, 3) : 1;
            if (n == 0) continue;
            TrackSlot& slot = bus.slots[bus.slotCount++];
            slot.n = n;
            slot.fmt = fmt;
            SetFixedText(slot.label, GetJsonString(s, "label"));
        }
    }
    return out;
}

// A slot on one line: { "n": 2, "fmt": 1, "label": "Dlg" }.
void WriteSlot(JsonWriter& w, const TrackSlot& slot) {
    JsonElementLine(w);
    w.out += "{ \"n\": " + std::to_string(slot.n) + ", \"fmt\": " + std::to_string(slot.fmt);
    if (slot.label[0] != '\0') {
        w.out += ", \"label\": ";
        Utf8JsonString(w, FixedText(slot.label));
    }
    w.out += " }";
    w.needComma = true;
}

} // namespace

std::string GetBusTemplatesPath() { return PrefsFolderFile("qf_bus_templates.json"); }

void ParseBusTemplates(const std::string& text) {
    const JsonValue root = ParseJsonText(text);
    gBusTemplateStoreVersion = root["qf_bus_templates_version"].IsNumber() ? GetJsonInt(root["qf_bus_templates_version"], 0) : 0;
    gDefaultLayoutName = GetJsonString(root, "defaultLayout");
    for (const JsonValue& t : root["templates"].elements()) {
        BusTemplate read = ReadTemplate(t);
        if (!read.name.empty()) gBusTemplates.push_back(std::move(read));
    }
}

void LoadBusTemplates() {
    gBusTemplates.clear();
    gDefaultLayoutName.clear();
    gBusTemplateStoreVersion = -1;
    gBusTemplateStoreDamaged = false;
    gDamagedStoreKept = false;
    const std::string path = GetBusTemplatesPath();
    if (path.empty()) return;
    std::string text;
    const PresetFileRead read = ReadPresetFile(path, text, kMaxPresetFileBytes, 0);
    if (read == PresetFileRead::CannotOpen) return;
    JsonValue root;
    const bool blank = read == PresetFileRead::Ok && text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (read == PresetFileRead::BadSize || (!blank && !IsWholeObject(text, root))) {
        gBusTemplateStoreDamaged = true;
        gDamagedStoreKept = read == PresetFileRead::Ok && KeepDamagedCopy(path, text);
        if (read == PresetFileRead::Ok) ParseBusTemplates(text);  // whatever is readable is still offered
        gBusTemplateStoreVersion = -1;
        return;
    }
    ParseBusTemplates(text);
}

std::string BusTemplatesJsonText() {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "qf_bus_templates_version", 1);
    if (!gDefaultLayoutName.empty()) JsonString(w, "defaultLayout", gDefaultLayoutName);
    w.Key("templates");
    w.BeginArray();
    for (const BusTemplate& t : gBusTemplates) {
        w.BeginObject();
        JsonString(w, "name", t.name);
        JsonInt(w, "busCount", t.busCount);
        const int32_t count = std::clamp(t.busCount, 0, kMaxBusses);
        w.Key("busOrder");
        w.BeginArray();
        for (int32_t i = 0; i < count; ++i) JsonFloatElement(w, static_cast<float>(t.busOrder[i]));
        w.EndArray();
        w.Key("shapeHome");
        w.BeginArray();
        for (int k = 0; k < kShapeTypeCount; ++k) JsonFloatElement(w, static_cast<float>(t.shapeHome[k]));
        w.EndArray();
        w.Key("buses");
        w.BeginArray();
        for (int32_t b = 0; b < count; ++b) {
            const BusTemplateBus& bus = t.buses[b];
            w.BeginObject();
            JsonString(w, "name", FixedText(bus.name));
            JsonFloat(w, "targetLUFS", bus.targetLUFS);
            JsonInt(w, "colorIdx", bus.colorIdx);
            w.Key("slots");
            w.BeginArray();
            for (int32_t s = 0; s < std::clamp(bus.slotCount, 0, kBusSlots); ++s) WriteSlot(w, bus.slots[s]);
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    EndJsonDocument(w);
    return std::move(w.out);
}

void SaveBusTemplates() {
    const std::string path = GetBusTemplatesPath();
    if (path.empty()) return;
    if (gBusTemplateStoreDamaged && !gDamagedStoreKept) {
        std::printf("[Layout] bus template store write failed: %s (the unreadable store was kept)\n", path.c_str());
        return;
    }
    if (!AtomicWriteFile(path, BusTemplatesJsonText())) {
        std::printf("[Layout] bus template store write failed: %s\n", path.c_str());
        return;
    }
    // The store on disk is whole again.
    gBusTemplateStoreDamaged = false;
}

void SaveBusTemplateAs(const char* name, const TrackLayout& layout) {
    if (!name || !*name) return;
    BusTemplate t;
    t.name = name;
    t.busCount = std::clamp(layout.busCount, 1, kMaxBusses);
    const int32_t count = t.busCount;
    for (int32_t i = 0; i < count; ++i) t.busOrder[i] = layout.busOrder[i];
    for (int k = 0; k < kShapeTypeCount; ++k) {
        const int32_t home = layout.shapeHome[k];
        t.shapeHome[k] = 0;
        if (home < 0) continue;
        for (int32_t g = 0; g < count; ++g) {
            if (layout.groups[g].busId == home) {
                t.shapeHome[k] = std::min(g, std::max(count - 1, 0));
                break;
            }
        }
    }
    for (int32_t g = 0; g < count; ++g) {
        const TrackGroup& group = layout.groups[g];
        BusTemplateBus& bus = t.buses[g];
        SetFixedText(bus.name, FixedText(group.name));
        bus.targetLUFS = group.targetLUFS;
        bus.colorIdx = group.colorIdx;
        bus.slotCount = std::clamp(group.slotCount, 0, kBusSlots);
        for (int32_t s = 0; s < bus.slotCount; ++s) bus.slots[s] = group.slots[s];
    }
    gCurrentLayoutName = t.name;
    auto same = std::find_if(gBusTemplates.begin(), gBusTemplates.end(), [&](const BusTemplate& e) { return e.name == t.name; });
    if (same != gBusTemplates.end()) *same = std::move(t);
    else gBusTemplates.push_back(std::move(t));
    SaveBusTemplates();
}

void SaveBusTemplateAs(const char* name) { SaveBusTemplateAs(name, gDocument.trackLayout); }

