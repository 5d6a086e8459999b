// Bus layout templates: named copies of a project's bus and track layout,
// kept in "qf_bus_templates.json" beside the preferences. The user saves the
// current layout under a name and may mark one template as the default that
// every new project starts from. Read once on the first frame (LoadPrefs),
// rewritten whole after every change. UI thread only.
//
// A store that was not read whole (cut short, a damaged byte, a key or an
// entry the reader would drop) is kept as "qf_bus_templates.json.bad" and
// the user is told; what could be read is offered, and saves write again
// once the copy is safe. A store that exists but cannot be read at all (no
// permission, a FIFO, a device, a link to nothing) is never written over
// this run. The legacy migration runs over neither. A store that is a link
// is saved through to the file it names.
#pragma once

#include "model/BusTemplate.h"
#include "model/Document.h"

#include <cstdint>
#include <string>
#include <vector>

// True when the store on disk could not be read, or not whole, this run;
// saves then need the ".bad" copy to exist first.
extern bool gBusTemplateStoreDamaged;

// "<prefs folder>/qf_bus_templates.json", or "".
std::string GetBusTemplatesPath();

// Replaces the list and the names with the store's contents; a missing
// store gives an empty list and version -1.
void LoadBusTemplates();

// The store's text for the list and the default name.
std::string BusTemplatesJsonText();

// Parses a store's text into the globals (the rules of LoadBusTemplates).
// True when the text reads to its end and the reader keeps everything in it
// (blank text holds nothing to keep); false when something was lost: a text
// cut short, a stray byte, a key or an entry the reader drops.
bool ParseBusTemplates(const std::string& text);

// Writes the store atomically; on failure says "Could not save the bus
// templates to <path>: <system's reason>" on standard output and the status
// line (the list in memory is unchanged).
void SaveBusTemplates();

// Saves the project's current layout as a template of that name (replacing
// one of exactly that name in place, else appended), makes it the current
// layout name and writes the store. Nothing for a null or empty name.
void SaveBusTemplateAs(const char* name, const TrackLayout& layout);
void SaveBusTemplateAs(const char* name);  // from gDocument

