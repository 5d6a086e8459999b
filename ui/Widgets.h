// Small widgets the panels share: the program's tooltip, a two-part list
// row, a rename-in-place row, the time-code character filter and bus
// initials. None keeps state between frames.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>

// A tooltip in the program's style for the item just drawn; call only while
// that item is hovered. Untrusted text goes through "%s", never as fmt.
void Tooltip(const char* fmt, ...) IM_FMTARGS(1);

// Says on hover why the item just drawn is disabled: call right after it
// with the condition that disabled it. Nothing while it is enabled (its own
// tooltip speaks then) or when reason is empty. A reason names the next step
// with the words on the buttons.
void DisabledReason(bool disabled, const char* reason);

// Where ShortenToWidth may cut: anywhere; after a whole item of a
// comma-separated list where one fits, else after a whole word; after a
// whole word (prose). The comma or space at the cut is dropped.
enum class CutAt { Anywhere, ListItem, Word };

// text as it fits width in the current font: whole when it fits, else its
// longest prefix that fits with "…" after it, never splitting a UTF-8
// sequence, cut where `at` allows (inside a word only when one word alone
// is wider than the room).
std::string ShortenToWidth(const std::string& text, float width, CutAt at = CutAt::Anywhere);

// A selectable row "text  detail" (hidden id r<id>); true when clicked.
// The label is cut to 127 bytes.
bool RecentRow(const char* text, const char* detail, bool selected, int id);
bool RecentRow(const char* text, const char* detail, int id);

// An input field and a confirm button on one line; true when the user
// confirms (Enter or the button) a non-empty name. *focusRequest, when set,
// focuses the field once and is cleared.
bool RenameInPlaceRow(const char* id, char* buf, size_t bufSize, const char* buttonLabel, float width,
                      bool* focusRequest);

// Character filter of time-code fields: keeps '0'-'9' and ':'.
int TimecodeCharFilter(ImGuiInputTextCallbackData* data);

// Up to three letters standing for a bus name, always terminated.
void BusInitials(const char* name, char* out, size_t outSize);
