// Legacy delivery templates into bus layout templates.
#include "presets/DeliveryTemplateMigration.h"

#include "documents/Json.h"
#include "model/FixedText.h"
#include "presets/BusTemplates.h"
#include "presets/PresetFileRead.h"
#include "presets/PrefsPath.h"

#include <algorithm>
#include <cstdio>

// Converts legacy lists of track sections into bus templates, once per template store.
// MigrateDeliveryTemplates decides whether to run and reads the old file,
// MigrateDeliveryTemplatesText parses it and appends to gBusTemplates, and BusTemplateSections
// works out the busses of one template. The store has to be loaded first, because its version, its
// damaged flag and its template names decide what is migrated.
std::vector<LegacyBus> BusTemplateSections(const std::vector<std::string>& names, const std::vector<int32_t>& counts,
                                           const std::vector<int32_t>& formats,
                                           const std::vector<std::string>& mapBusNames,
                                           const std::vector<int32_t>& mapSections) {
    // The shortest list sets the number of sections, so an index below n is valid in all three.
    const int32_t n = static_cast<int32_t>(std::min({names.size(), counts.size(), formats.size()}));
    std::vector<std::pair<int32_t, std::string>> pairs;  // section, bus name
    for (size_t i = 0; i < std::min(mapBusNames.size(), mapSections.size()); ++i)
        if (!mapBusNames[i].empty() && mapSections[i] >= 0 && mapSections[i] <= n - 1)
            pairs.emplace_back(mapSections[i], mapBusNames[i]);
    // The span of a bus ends where the next pair starts, so the pairs must be in section order;
    // names break ties.
    std::sort(pairs.begin(), pairs.end());

    auto slotOf = [&](int32_t s) {
        TrackSlot slot;
        slot.n = std::max(counts[static_cast<size_t>(s)], 1);
        slot.fmt = std::clamp(formats[static_cast<size_t>(s)], 0, 3);
        return slot;
    };
    std::vector<LegacyBus> result;
    std::vector<bool> used(static_cast<size_t>(std::max(n, 0)), false);
    for (size_t k = 0; k < pairs.size(); ++k) {
        const int32_t s = pairs[k].first;
        // With 5 sections and busses A mapped to 1 and B to 3, A takes 1 and 2, B takes 3 and 4,
        // and section 0 gets its own bus further down.
        const int32_t e = k + 1 < pairs.size() ? pairs[k + 1].first : n;
        // Two names on one section give the first an empty span, so it is dropped and the last in
        // name order gets the section.
        if (e <= s) continue;
        LegacyBus bus;
        bus.name = pairs[k].second;
        // Sections beyond the slot limit stay unmarked in used, so the loop below gives them
        // busses of their own instead of losing them.
        for (int32_t i = s; i < e && bus.slots.size() < static_cast<size_t>(kBusSlots); ++i) {
            bus.slots.push_back(slotOf(i));
            used[static_cast<size_t>(i)] = true;
        }
        if (!bus.slots.empty()) result.push_back(std::move(bus));
    }
    // Counts from 1 because the number appears in the fallback name: the first unnamed section
    // becomes "Section 1".
    for (int32_t i = 1; i <= n; ++i) {
        if (used[static_cast<size_t>(i - 1)]) continue;
        LegacyBus bus;
        const std::string& name = names[static_cast<size_t>(i - 1)];
        bus.name = name.empty() ? "Section " + std::to_string(i) : name;
        bus.slots.push_back(slotOf(i - 1));
        result.push_back(std::move(bus));
    }
    if (result.size() > static_cast<size_t>(kMaxBusses)) return {};
    return result;
}

// Returns how many templates were added to gBusTemplates; saving them is left to the caller.
int32_t MigrateDeliveryTemplatesText(const std::string& text) {
    const JsonValue root = ParseJsonText(text);
    int32_t migrated = 0;
    for (const JsonValue& t : root["templates"].elements()) {
        const std::string& name = GetJsonString(t, "name");
        if (name.empty()) continue;
        // Templates added earlier in this loop count as well, so a repeated legacy name is
        // migrated once.
        if (std::any_of(gBusTemplates.begin(), gBusTemplates.end(), [&](const BusTemplate& e) { return e.name == name; }))
            continue;
        std::vector<std::string> names;
        std::vector<int32_t> counts, formats;
        for (const JsonValue& s : t["sections"].elements()) {
            if (!s["n"].IsNumber()) continue;
            const int32_t count = GetJsonInt(s["n"], 0);
            if (count < 1) continue;
            names.push_back(GetJsonString(s, "name"));
            counts.push_back(std::min(count, 128));
            formats.push_back(s["fmt"].IsNumber() ? std::clamp(GetJsonInt(s["fmt"], 0), 0, 3) : 0);
        }
        // With at least one section kept, an empty result from BusTemplateSections can only mean
        // too many busses, which is what the message below says.
        if (names.empty()) continue;
        std::vector<std::string> mapNames;
        std::vector<int32_t> mapSections;
        for (const JsonValue& m : t["busMap"].elements()) {
            mapNames.push_back(GetJsonString(m, "bus"));
            // An entry without a numeric section becomes -1, which BusTemplateSections filters
            // out.
            mapSections.push_back(m["section"].IsNumber() ? GetJsonInt(m["section"], -1) : -1);
        }
        const std::vector<LegacyBus> busses = BusTemplateSections(names, counts, formats, mapNames, mapSections);
        if (busses.empty()) {
            std::printf("[Layout] delivery template \"%s\" needs %d busses (max %d) - NOT migrated. It remains in "
                        "qf_delivery_templates.json.\n",
                        name.c_str(), static_cast<int>(names.size()), kMaxBusses);
            continue;
        }
        BusTemplate bt;
        bt.name = name;
        bt.busCount = static_cast<int32_t>(busses.size());
        // The count is within kMaxBusses here, since BusTemplateSections returns nothing above it.
        for (size_t i = 0; i < busses.size(); ++i) {
            BusTemplateBus& bus = bt.buses[i];
            SetFixedText(bus.name, busses[i].name);
            bus.colorIdx = static_cast<int32_t>(i);
            bus.targetLUFS = -24.0f;
            bus.slotCount = static_cast<int32_t>(std::min(busses[i].slots.size(), static_cast<size_t>(kBusSlots)));
            for (int32_t s = 0; s < bus.slotCount; ++s) bus.slots[s] = busses[i].slots[static_cast<size_t>(s)];
        }
        gBusTemplates.push_back(std::move(bt));
        ++migrated;
    }
    if (migrated > 0)
        std::printf("[Layout] migrated %d delivery template%s into bus layouts (\xc2\xa7" "4b)\n", migrated,
                    migrated == 1 ? "" : "s");
    return migrated;
}

void MigrateDeliveryTemplates() {
    if (gBusTemplateStoreVersion >= 1) return;
    // Never migrate over a store that could not be read: the user's own
    // templates in it would be replaced by the legacy ones.
    if (gBusTemplateStoreDamaged) return;
    const std::string legacyPath = PrefsFolderFile("qf_delivery_templates.json");
    if (legacyPath.empty()) return;
    std::string text;
    // The version stays as it was when the file cannot be read, so the next start looks for it
    // again.
    if (ReadPresetFile(legacyPath, text, kMaxPresetFileBytes, 0) != PresetFileRead::Ok) return;
    MigrateDeliveryTemplatesText(text);
    // Saved even when no template was added, since the store's version is what stops the next
    // start from migrating again.
    SaveBusTemplates();
    gBusTemplateStoreVersion = 1;
}
