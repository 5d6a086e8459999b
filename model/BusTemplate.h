// Bus layout templates as the model applies them: the template record, the
// process-wide template list with its default and current names, and the
// lookup of the default template. The presets subsystem reads and writes the
// store file; the model only reads the list.
#pragma once

#include "model/Document.h"

#include <cstdint>
#include <string>
#include <vector>

// One bus of a template. Unlike a TrackGroup it has no id: ids are handed out
// when the template is applied to a project.
struct BusTemplateBus {
    char name[32] = {};
    float targetLUFS = -24.0f;
    int32_t colorIdx = 0;
    TrackSlot slots[kBusSlots];
    int32_t slotCount = 0;  // 0..8
};

struct BusTemplate {
    std::string name;
    int32_t busCount = 3;  // 1..16
    int32_t busOrder[kMaxBusses] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    int32_t shapeHome[kShapeTypeCount] = {};  // bus POSITIONS within the template, not ids
    BusTemplateBus buses[kMaxBusses];
};

// The template list and its names. Owned by the UI thread; the presets
// reader fills them at start-up, the track layout panel edits them.
extern std::vector<BusTemplate> gBusTemplates;  // file order, new ones appended
// Saved as "defaultLayout"; empty: no default.
extern std::string gDefaultLayoutName;
// The template the project's layout was last built from or saved as. Not in
// the project file: opening a project leaves it as it was.
extern std::string gCurrentLayoutName;
// -1 until a store file was read, then its "qf_bus_templates_version" (0 when
// it has none). Only the legacy migration looks at it.
extern int32_t gBusTemplateStoreVersion;

// Empties the list and both names, and forgets the store's version.
void ResetBusTemplates();

// The first template whose name equals the default layout name byte for
// byte; null when that name is empty or no template has it. The pointer is
// valid until the list changes.
const BusTemplate* DefaultDeliveryTemplate();
