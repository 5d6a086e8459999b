// A one-line keyword field that completes the word under the text cursor
// from the library's keyword vocabulary. While the completion list is open
// the arrow keys move its highlight, Tab, Enter and keypad Enter accept the
// highlighted word and Escape closes it: those keys are taken from the text
// field for that frame, so Enter neither deactivates it nor returns true.
#pragma once

#include "library/LibraryManager.h"

#include <imgui.h>

#include <string>
#include <vector>

// What one field keeps between frames.
struct AutocompleteState {
    int highlighted = -1;             // highlighted completion, -1 none
    int count = 0;                    // completions in the last frame
    std::string pendingInsert;        // accepted completion not yet in the text
    std::vector<std::string> completions; // at most 8
    bool scrollToHighlighted = false;
    int cursorPos = 0;                // the field's text cursor (bytes)
    bool fieldActive = false;         // active at the end of the last frame
    bool refocus = false;
    float listRect[4] = {};           // the list window last drawn: min x, min y, max x, max y
};

// The word under the cursor: delimiters are blank, '+' and '-'.
struct KeywordSpan {
    int start = 0;     // after the last delimiter before the cursor
    int prefixEnd = 0; // the cursor, or the text's end when that comes first
    int end = 0;       // the next delimiter or the text's end
};
KeywordSpan FindCurrentWord(const char* text, int length, int cursor);

// Draws the field (width > 0 sets its width) and, while there are
// completions, the list under it. Returns the text field's own result.
bool KeywordInputAutocomplete(const char* id, const char* hint, char* buf, int bufSize,
                              const std::vector<VocabularyEntry>* vocabulary, float width,
                              ImGuiInputTextFlags flags);

// The state of the field `id` in the current ID stack (created when missing).
AutocompleteState& AutocompleteStateFor(const char* id);

// Whether a keyword field with an open list asked this frame for keyboard
// navigation to be off in the next one; clears the request.
bool TakeKeyboardNavSuppression();
