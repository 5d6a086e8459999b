// Recipe block: the events a delivered file was made from, as plain JSON in
// base64 between "<QUILLFEN_RECIPE>" and "</QUILLFEN_RECIPE>" inside the
// file's iXML, so they can be placed again on a timeline. The uncompressed
// companion of the manifest block (ManifestBlock.h); when the iXML would grow
// too large it is the block given up. Pure; any thread.
#pragma once

#include "model/TimelineEvent.h"

#include <string>
#include <string_view>
#include <vector>

// The recipe JSON: "qf_recipe_version" 1, "app", "app_version", "events"
// (one object per event, in order, written as the project file writes them).
std::string BuildRecipeBlob(const std::vector<TimelineEvent>& events);

// "<QUILLFEN_RECIPE>" + base64 of the blob + "</QUILLFEN_RECIPE>"; "" when
// there are no events or the base64 would exceed 900,000 bytes (then
// "[Recipe] blob too large to embed (%zu b64 bytes, %d events) - skipping"
// is printed).
std::string BuildRecipeBlock(const std::vector<TimelineEvent>& events);

// Appends the events of the first recipe block of ixml to events; true when
// events is non-empty afterwards. Any fault (no tags, empty or bad payload,
// JSON without an "events" array) is a silent false with events untouched.
// The version and app keys are not checked.
bool ParseRecipeBlock(std::string_view ixml, std::vector<TimelineEvent>& events);

// ixml without its first recipe block, together with the blanks and tabs
// before the opening tag and the line ends after the closing one; unchanged
// when either tag is missing.
std::string StripRecipeBlock(std::string_view ixml);
