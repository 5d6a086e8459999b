// Palettes: libraries that belong to no folder, made from a list of sound
// files (typically the sounds a project uses) so that events can be limited
// to them by their library filter. UI thread.
#pragma once

#include "library/LibraryManager.h"
#include "library/SfxLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

// Makes a palette of the distinct, non-empty paths (first occurrence order):
// sounds a library already holds are copied with their analysis, other
// existing files are analysed here; paths that are missing or not readable
// sounds are left out. Named after name (cleaned by SanitizeLibraryName), else after the project file
// ("Chase Scene Palette"), else "Palette", made unique. The palette joins the
// manager's libraries and its index is written to the libraries folder
// (when there is one and the name can be a file name; the palette stays
// listed either way). Returns the number of sounds, 0 when no palette was
// made.
int32_t BuildProjectPalette(LibraryManager& manager, const std::vector<std::string>& paths,
                            const std::string& projectPath, const std::string& name);

// name when no library has it (exact), else the first free "name 2" ..
// "name 99", else name plus the current time in seconds modulo 10,000.
std::string UniquifyPaletteName(const std::vector<SfxLibrary>& libraries, const std::string& name);
