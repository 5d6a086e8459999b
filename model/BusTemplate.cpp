#include "model/BusTemplate.h"

BusTemplateStore gBusTemplates;

const BusTemplate* DefaultDeliveryTemplate() {
    if (gBusTemplates.defaultLayoutName.empty()) return nullptr;
    for (const BusTemplate& t : gBusTemplates.templates)
        if (t.name == gBusTemplates.defaultLayoutName) return &t;
    return nullptr;
}
