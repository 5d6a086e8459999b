/*
 * Holds the process-wide template list and names, finds the default template by a first-match
 * scan, and on reset returns all four globals to their starting values.
 */
#include "model/BusTemplate.h"

std::vector<BusTemplate> gBusTemplates;
std::string gDefaultLayoutName;
std::string gCurrentLayoutName;
int32_t gBusTemplateStoreVersion = -1;

const BusTemplate* DefaultDeliveryTemplate() {
    if (gDefaultLayoutName.empty()) return nullptr;
    for (const BusTemplate& t : gBusTemplates)
        if (t.name == gDefaultLayoutName) return &t;
    return nullptr;
}

void ResetBusTemplates() {
    gBusTemplates.clear();
    gDefaultLayoutName.clear();
    gCurrentLayoutName.clear();
    gBusTemplateStoreVersion = -1;
}
