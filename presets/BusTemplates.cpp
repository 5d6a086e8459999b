// Bus layout templates: the store file, its reader and writer, and saving
// the project's layout as a template.
#include "presets/BusTemplates.h"

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/AtomicWrite.h"
#include "model/FixedText.h"
#include "model/StoreNotice.h"
#include "presets/PresetFileRead.h"
#include "presets/PrefsPath.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

bool gBusTemplateStoreDamaged = false;

namespace {

// Whether the damaged store's content is safe in a ".bad" copy.
bool gDamagedStoreKept = false;

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::clamp(v, lo, hi); }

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

bool OnlyKeys(const JsonValue& object, std::initializer_list<std::string_view> keys) {
    for (const JsonMember& member : object.members())
        if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) return false;
    return true;
}

bool ArrayOrAbsent(const JsonValue& value) { return value.IsNull() || value.IsArray(); }

// Whether the reader keeps everything the text holds. The reader takes
// defaults for whatever it does not find, so one damaged byte in a key
// ("nXme", "bXses") would drop a template or its busses without a word, and
// the next save would make that final. Our writer never writes a key the
// reader does not know, a template without a name, more busses than its
// count, a shorter order or a slot the reader drops; a store that does is
// treated as damaged.
bool ReaderKeepsEverything(const JsonValue& root) {
    if (!root.IsObject() || !OnlyKeys(root, {"qf_bus_templates_version", "defaultLayout", "templates"})) return false;
    if (!ArrayOrAbsent(root["templates"])) return false;
    for (const JsonValue& t : root["templates"].elements()) {
        if (!t.IsObject() || !OnlyKeys(t, {"name", "busCount", "busOrder", "shapeHome", "buses"})) return false;
        if (GetJsonString(t, "name").empty()) return false;
        const JsonValue& order = t["busOrder"];
        const JsonValue& homes = t["shapeHome"];
        const JsonValue& buses = t["buses"];
        if (!ArrayOrAbsent(order) || !ArrayOrAbsent(homes) || !ArrayOrAbsent(buses)) return false;
        const size_t count = static_cast<size_t>(ReadTemplate(t).busCount);
        if (order.IsArray() && order.elements().size() < count) return false;
        if (homes.IsArray() && homes.elements().size() < static_cast<size_t>(kShapeTypeCount)) return false;
        if (buses.elements().size() > count) return false;
        for (const JsonValue& bus : buses.elements()) {
            if (!bus.IsObject() || !OnlyKeys(bus, {"name", "targetLUFS", "colorIdx", "slots"})) return false;
            const JsonValue& slots = bus["slots"];
            if (!ArrayOrAbsent(slots) || slots.elements().size() > static_cast<size_t>(kBusSlots)) return false;
            for (const JsonValue& slot : slots.elements()) {
                if (!slot.IsObject() || !OnlyKeys(slot, {"n", "fmt", "label"})) return false;
                if (GetJsonInt(slot, "n", 0) <= 0) return false;  // dropped by the reader
            }
        }
    }
    return true;
}

void ReadStore(const JsonValue& root) {
    gBusTemplateStoreVersion = root["qf_bus_templates_version"].IsNumber() ? GetJsonInt(root["qf_bus_templates_version"], 0) : 0;
    gDefaultLayoutName = GetJsonString(root, "defaultLayout");
    for (const JsonValue& t : root["templates"].elements()) {
        BusTemplate read = ReadTemplate(t);
        if (!read.name.empty()) gBusTemplates.push_back(std::move(read));
    }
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

bool ParseBusTemplates(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        ReadStore(JsonValue());
        return true;
    }
    bool readToEnd = false;
    const JsonValue root = ParseJsonText(text, &readToEnd);
    ReadStore(root);
    return readToEnd && ReaderKeepsEverything(root);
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
    if (read == PresetFileRead::CannotOpen) {
        bool ok = false;
        if (!PathPresent(path, ok) && ok) return;  // no store yet: nothing to lose
        // Something stands there that cannot be read (no permission, a FIFO,
        // a device, a link to nothing): it may hold every template the user
        // has, so no save and no migration writes over it.
        gBusTemplateStoreDamaged = true;
        TellStoreProblem("Layout", "The bus template store " + path +
                                       " could not be read; bus templates will not be saved this run");
        return;
    }
    // Whatever is readable is offered even from a damaged store.
    if (read == PresetFileRead::Ok && ParseBusTemplates(text)) return;
    gBusTemplateStoreDamaged = true;
    std::string copy;
    gDamagedStoreKept = read == PresetFileRead::Ok && KeepDamagedCopy(path, text, copy);
    if (gDamagedStoreKept)
        TellStoreProblem("Layout", "The bus template store " + path + " could not be read whole; kept as " + copy);
    else
        TellStoreProblem("Layout", "The bus template store " + path +
                                       " could not be read whole or copied; bus templates will not be saved this run");
    gBusTemplateStoreVersion = -1;
}

std::string BusTemplatesJsonText() {
    JsonWriter w;
    BeginJsonDocument(w);
    JsonInt(w, "qf_bus_templates_version", 1);
    if (!gDefaultLayoutName.empty()) JsonString(w, "defaultLayout", gDefaultLayoutName);
    w.Key("templates");
    w.BeginArray();
    // Nothing the reader would drop is written (a template without a name, no
    // busses, a slot of no tracks): the store must read back whole, or the
    // next start would take it for a damaged one.
    for (const BusTemplate& t : gBusTemplates) {
        if (t.name.empty()) continue;
        w.BeginObject();
        JsonString(w, "name", t.name);
        JsonInt(w, "busCount", std::max(t.busCount, 1));
        const int32_t count = std::clamp(t.busCount, 1, kMaxBusses);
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
            for (int32_t s = 0; s < std::clamp(bus.slotCount, 0, kBusSlots); ++s)
                if (bus.slots[s].n > 0) WriteSlot(w, bus.slots[s]);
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
        TellStoreProblem("Layout",
                         "Bus templates not saved: the store " + path + " could not be read and is kept as it is");
        return;
    }
    std::string why;
    if (!AtomicWriteFile(LinkedFilePath(path), BusTemplatesJsonText(), why)) {
        TellStoreProblem("Layout", "Could not save the bus templates to " + path + ": " + why);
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

