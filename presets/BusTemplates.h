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

#include "model/BusTemplate.h"
#include "model/Document.h"

#include <cstdint>
#include <string>
#include <vector>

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

