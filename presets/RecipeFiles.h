// Recipe files (".qfrecipe"): the writer and reader of one EventPreset as a
// small JSON document, and the event-settings keys that the chain files
// (presets/Chains.h) share with it. UI thread; the file identity registry
// locks itself.
//
// A recipe from a newer version still loads, with a warning on standard
// error. The reader never fails: whatever it cannot read takes its default.
// Pinned files' content hashes and sizes written in a file are hints: a
// pinned file that can be read is hashed, and its own hash is what the
// registry learns.
#pragma once

#include "documents/Json.h"
#include "documents/JsonWriter.h"
#include "model/EventRecipe.h"

#include <cstdint>
#include <string>

inline constexpr int32_t kPresetFormatVersion = 1;

// The whole ".qfrecipe" text: keys in their fixed order, no line feed after
// the closing brace.
std::string RecipeJsonText(const EventPreset& recipe);

// Reads one recipe file. A file that cannot be opened gives a default
// EventPreset whose sourcePath is path; an empty file or one above 64 MiB a
// default one with an empty sourcePath; anything else the keys it holds over
// the reader's defaults, with sourcePath = path.
EventPreset LoadRecipe(const std::string& path);

// The same over text already read (sourcePath is set to path).
EventPreset ParseRecipeText(const std::string& text, const std::string& path);

// [SECTION] Shared with the chain files

// "formatVersion" when it is a number, else "version" when it is a number,
// else 0 (integer part).
int32_t PresetFormatVersion(const JsonValue& root);

// The event-setting keys both readers take the same way, with the same
// defaults and clamps: keywords, shape, intensityMode, duration, spread,
// weightCenter, intensityScale, weightOffset, alloyMorph, pitchVariation,
// reverbSend, gain, fillLayers, groupOverride, fmtOverride (with the legacy
// "stereo").
void ReadPresetEventKeys(const JsonValue& object, EventPreset& preset);

// "pinnedFiles" (non-empty strings), "pinnedFileIds" aligned and padded to
// them, "bedLayerLoop" and "bedLayerWeight" read up to the pinned files'
// count; every non-empty id is told to the registry with the file's own
// hash and size when it can be read, else with "pinnedFileHashes" and
// "pinnedFileSizes" from the file. identifyMissing: a pinned file without an
// id gets the id of its content (when it can be read).
void ReadPinnedFileKeys(const JsonValue& object, EventPreset& preset, bool identifyMissing);

// The Clip's pinned file and its id: an id that is missing, empty or not a
// well-formed file id is replaced by the id of the file's content (empty
// when the file cannot be read).
void ReadClipPinnedFile(const JsonValue& object, EventPreset& preset);

// "pinnedFileHashes" and "pinnedFileSizes" for the ids: what the registry
// knows of each ("%016llx" and decimal), 16 zeros and "0" for an unknown id.
void WritePinnedFileIdentities(JsonWriter& w, const std::vector<std::string>& ids);

// Key and an array of strings, one per line.
void WriteStringArray(JsonWriter& w, const char* key, const std::vector<std::string>& values);
