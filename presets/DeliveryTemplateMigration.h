// One-time migration of the legacy delivery templates
// ("qf_delivery_templates.json", lists of track sections with an optional
// bus map) into bus layout templates. Runs from LoadPrefs on every start
// until the template store has version 1; the legacy file is never changed.
// UI thread. Messages go to standard output.
#pragma once

#include "model/Document.h"

#include <string>
#include <vector>

// One bus made from legacy sections.
struct LegacyBus {
    std::string name;
    std::vector<TrackSlot> slots;  // labels empty
};

// Turns one template's retained sections (three lists of equal length) and
// bus map (read up to the shorter list) into busses: mapped busses first in
// section order (ties by name), each spanning up to the next mapped section
// and at most 8 slots, then one bus per unused section ("Section <i>" when it
// has no name). Empty when more than 16 busses would be needed.
std::vector<LegacyBus> BusTemplateSections(const std::vector<std::string>& names, const std::vector<int32_t>& counts,
                                           const std::vector<int32_t>& formats,
                                           const std::vector<std::string>& mapBusNames,
                                           const std::vector<int32_t>& mapSections);

// Adds every legacy template that fits and is not already a bus template,
// then saves the store (version 1) whenever the legacy file could be opened.
// Does nothing while the store is version 1 or more, or when the store on
// disk could not be read (nothing is migrated over it).
void MigrateDeliveryTemplates();

// The migration over a legacy file's text (what MigrateDeliveryTemplates
// does once the file is read, without the save).
int32_t MigrateDeliveryTemplatesText(const std::string& text);
