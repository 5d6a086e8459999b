// The palette filter popup: the small button beside an event's palette
// filter and the popup of checkboxes, one per library switched into the
// project and online, with which the filter is edited. The filter is a
// comma-separated list of library names in a fixed buffer: empty means
// every palette, "~none~" none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SfxLibrary;

// Whether a library is offered: enabled and its folder present.
bool PaletteOffered(const SfxLibrary& library);

// Whether filter lists name (items compared exactly after trimming blanks;
// empty items ignored). The empty filter lists every name; "~none~" none.
bool PaletteFilterLists(std::string_view filter, std::string_view name);

// The filter after library `toggled`'s box was set to ticked: the offered
// libraries the old filter listed, with toggled in or out; empty when that
// names none or every offered library.
std::string RebuildPaletteFilter(const std::vector<SfxLibrary>& libraries, std::string_view filter, size_t toggled,
                                 bool ticked);

// "rain  (999)", "rain  (12.3k)".
std::string PaletteCheckboxLabel(const SfxLibrary& library);

// The button and the popup. popupId is the popup's identifier (also the
// button's hidden label); buttonSize 0 or less gives a small button.
// Returns true when the filter changed this frame. UI thread.
bool LibraryPalettePopup(const char* popupId, char* filter, int filterSize, const std::vector<SfxLibrary>& libraries,
                         float buttonSize, int idBase);
