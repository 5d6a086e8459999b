// Bus layout templates: named copies of a project's bus and track layout,
// kept in "qf_bus_templates.json" beside the preferences. The user saves the
// current layout under a name and may mark one template as the default that
// every new project starts from. Read once on the first frame (LoadPrefs),
// rewritten whole after every change. UI thread only.
//
// A store that exists but does not parse is never written over: it is kept
// as "qf_bus_templates.json.bad" with a warning, and the legacy migration
// does not run over it.
#pragma once

#include "model/Document.h"

#include <cstdint>
#include <string>
#include <vector>

// One bus of a template. Busses are addressed by position; ids are handed
// out when a template is applied to a project.
struct BusTemplateBus {
    char name[32] = {};
    float targetLUFS = -24.0f;
    int32_t colorIdx = 0;
    TrackSlot slots[kBusSlots];
    int32_t slotCount = 0;  // 0..8
};

struct BusTemplate {
    std::string name;
    int32_t busCount = 3;            // 1..16
    int32_t busOrder[kMaxBusses];    // display order; 0..15 by default
    int32_t shapeHome[kShapeTypeCount] = {};  // bus position per ShapeType
    BusTemplateBus buses[kMaxBusses];

    BusTemplate();
};

// The template list in file order, new ones appended. UI thread.
extern std::vector<BusTemplate> gBusTemplates;
// The default template's name, "" for none; written as "defaultLayout".
extern std::string gDefaultLayoutName;
// The template the project's layout was last saved as or built from; not saved.
extern std::string gCurrentLayoutName;
// -1 until a store was read, then its "qf_bus_templates_version" (0 when it
// has none). Only the legacy migration looks at it.
extern int32_t gBusTemplateStoreVersion;
// True when the store on disk did not parse this run; saves then need the
// ".bad" copy to exist first.
extern bool gBusTemplateStoreDamaged;

// "<prefs folder>/qf_bus_templates.json", or "".
std::string GetBusTemplatesPath();

// Replaces the list and the names with the store's contents; a missing
// store gives an empty list and version -1.
void LoadBusTemplates();

// The store's text for the list and the default name.
std::string BusTemplatesJsonText();

// Parses a store's text into the globals (the rules of LoadBusTemplates).
void ParseBusTemplates(const std::string& text);

// Writes the store atomically; prints "[Layout] bus template store write
// failed: <path>" on failure (the list in memory is unchanged).
void SaveBusTemplates();

// Saves the project's current layout as a template of that name (replacing
// one of exactly that name in place, else appended), makes it the current
// layout name and writes the store. Nothing for a null or empty name.
void SaveBusTemplateAs(const char* name, const TrackLayout& layout);
void SaveBusTemplateAs(const char* name);  // from gDocument

// The first template whose name equals the default layout name, or null.
const BusTemplate* DefaultDeliveryTemplate();
