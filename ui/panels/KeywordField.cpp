// The keyword field with its completion list (see KeywordField.h).
//
// Dear ImGui 1.86 has no key ownership, so the keys the list serves are
// hidden from the text field while it is drawn: their down state and
// down duration are blanked around the InputText call and put back after
// it. A click into the list is hidden the same way, so the field keeps its
// focus, and given back right after the field.
#include "ui/panels/KeywordField.h"

#include "library/Vocabulary.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/WidgetSpots.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace {

// References to elements of an unordered_map survive rehashing, so a field may hold its state, and
// pass it to the callback, while other fields add theirs.
std::unordered_map<ImGuiID, AutocompleteState> gAutocompleteStates;
// Raised on a frame that draws a completion list and lowered when TakeKeyboardNavSuppression reads
// it.
bool gSuppressNav = false;

// A hyphen splits words too, so in "lo-fi" with the cursor at the end only "fi" is completed and
// replaced.
bool IsDelimiter(char c) { return c == ' ' || c == '+' || c == '-'; }

// Keys the open list serves, hidden from the field while it is drawn.
constexpr int kListKeys[] = {QfKey_Up, QfKey_Down, QfKey_Tab, QfKey_Enter, QfKey_KeypadEnter, QfKey_Escape};

// Lives only around the InputText call. The list must poll its keys before one is constructed,
// because they read as released while it exists.
class HiddenListKeys {
public:
    HiddenListKeys() {
        ImGuiIO& io = ImGui::GetIO();
        for (size_t i = 0; i < std::size(kListKeys); ++i) {
            const int k = kListKeys[i];
            down_[i] = io.KeysDown[k];
            duration_[i] = io.KeysDownDuration[k];
            io.KeysDown[k] = false;
            // Dear ImGui uses a negative duration for a key that is not down; 0 would mean pressed
            // on this frame.
            io.KeysDownDuration[k] = -1.0f;
        }
    }
    ~HiddenListKeys() {
        ImGuiIO& io = ImGui::GetIO();
        for (size_t i = 0; i < std::size(kListKeys); ++i) {
            io.KeysDown[kListKeys[i]] = down_[i];
            io.KeysDownDuration[kListKeys[i]] = duration_[i];
        }
    }
    // A copy would write the saved key state back a second time, possibly after it had changed.
    HiddenListKeys(const HiddenListKeys&) = delete;
    HiddenListKeys& operator=(const HiddenListKeys&) = delete;

private:
    bool down_[std::size(kListKeys)] = {};
    float duration_[std::size(kListKeys)] = {};
};

// The longest head of text no longer than room bytes that ends on a UTF-8
// character boundary.
size_t FitUtf8(const std::string& text, size_t room) {
    if (text.size() <= room)
        return text.size();
    size_t n = room;
    // text[n] is the first byte to be cut off. If it is a UTF-8 continuation byte the cut falls
    // inside a character, so n steps back to its lead byte: "é" is two bytes, and room for 1 gives
    // 0.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Runs inside InputText and is where an accepted completion reaches the text, since an active
// field edits its own copy of the buffer. It also reports the cursor, which the list needs
// afterwards.
int AutocompleteInputCallback(ImGuiInputTextCallbackData* data) {
    AutocompleteState& s = *static_cast<AutocompleteState*>(data->UserData);
    s.cursorPos = data->CursorPos;
    // The completion and history events arrive only because the field claims Tab and the arrows.
    // Returning here leaves the text alone.
    if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways)
        return 0;
    if (s.pendingInsert.empty())
        return 0;
    const KeywordSpan w = FindCurrentWord(data->Buf, data->BufTextLen, data->CursorPos);
    // The whole word goes, including what follows the cursor: accepting "rain" with the cursor
    // after "ra" in "rave" leaves no "ve" behind.
    data->DeleteChars(w.start, w.end - w.start);
    data->CursorPos = data->SelectionStart = data->SelectionEnd = w.start;
    std::string text = s.pendingInsert;
    // After the deletion this byte is a delimiter or the terminator. An existing space is reused,
    // while "ra+x" becomes "rain +x". An added space also leaves the cursor past the word, so its
    // prefix is empty and the list closes.
    if (data->Buf[w.start] != ' ')
        text += ' ';
    // A full buffer takes only the whole characters that fit.
    const size_t room = static_cast<size_t>(std::max(0, data->BufSize - 1 - data->BufTextLen));
    // The added space is the last byte and the first to go: with room for 5, "rainy " is inserted
    // as "rainy".
    text.resize(FitUtf8(text, room));
    if (!text.empty())
        data->InsertChars(w.start, text.c_str(), text.c_str() + text.size());
    // Clearing the request makes the insertion happen once, as this callback runs again on every
    // frame the field is active.
    s.pendingInsert.clear();
    s.highlighted = -1;
    s.cursorPos = data->CursorPos;
    return 0;
}

float RoundUpWidth(float w) { return std::floor(w + 0.99999f); }

} // namespace

// Looks back from the cursor for the word's start, then forward for its end. In "dark rain" with
// cursor 7, start is 5, prefixEnd 7 and end 9. The cursor is clamped first, so a position left
// over from longer text is harmless to the scan. Right after a delimiter the prefix is empty.
KeywordSpan FindCurrentWord(const char* text, int length, int cursor) {
    KeywordSpan w;
    const int at = std::clamp(cursor, 0, length);
    for (int i = at - 1; i >= 0; --i)
        if (IsDelimiter(text[i])) {
            w.start = i + 1;
            break;
        }
    w.prefixEnd = at;
    w.end = w.start;
    while (w.end < length && !IsDelimiter(text[w.end]))
        ++w.end;
    return w;
}

// The id is hashed with the current ID stack, so this finds a field's state only from the window
// and ID scope the field is drawn in. An unknown id gets a fresh entry.
AutocompleteState& AutocompleteStateFor(const char* id) { return gAutocompleteStates[ImGui::GetID(id)]; }

// Reading clears the request, so one caller per frame gets it; it is raised again as long as a
// list is being drawn.
bool TakeKeyboardNavSuppression() {
    const bool wanted = gSuppressNav;
    gSuppressNav = false;
    return wanted;
}

// Works across two frames. Keys and clicks are first judged against the list the previous call
// left in the state; then the field is drawn and its callback inserts any accepted word; then the
// completions are rebuilt from the new text and drawn. The value returned is InputText's own.
bool KeywordInputAutocomplete(const char* id, const char* hint, char* buf, int bufSize,
                              const std::vector<VocabularyEntry>* vocabulary, float width,
                              ImGuiInputTextFlags flags) {
    const UIState& ui = gUIState;
    const int32_t preset = FontRow(ui.prefs.fontSizeAuto ? ui.prefs.autoFontSizePreset : ui.prefs.fontSizePreset);
    ImFont* body = ui.prefs.boldFonts ? gFonts.regular[preset][1] : nullptr;
    if (body)
        ImGui::PushFont(body);

    const ImGuiID fieldId = ImGui::GetID(id);
    AutocompleteState& s = gAutocompleteStates[fieldId];
    ImGuiIO& io = ImGui::GetIO();
    // Both values come from the previous call, so the keys go to the list the user has actually
    // seen.
    const bool listLive = s.fieldActive && s.count >= 1;
    bool clickInList = false;
    if (listLive) {
        if (QfKeyPressed(QfKey_Down)) {
            // Movement stops at either end instead of wrapping. A shown list already has row 0
            // highlighted, so the first Down goes to row 1.
            s.highlighted = std::min(s.highlighted + 1, s.count - 1);
            s.scrollToHighlighted = true;
        }
        if (QfKeyPressed(QfKey_Up)) {
            s.highlighted = std::max(s.highlighted - 1, 0);
            s.scrollToHighlighted = true;
        }
        if (QfKeyPressed(QfKey_Tab) || QfKeyPressed(QfKey_Enter) || QfKeyPressed(QfKey_KeypadEnter)) {
            if (s.highlighted < 0)
                s.highlighted = 0;
            // The word is only queued here; the callback inserts it during the InputText call
            // below, in this same frame.
            if (s.highlighted < static_cast<int>(s.completions.size()))
                s.pendingInsert = s.completions[static_cast<size_t>(s.highlighted)];
            s.refocus = true;
        }
        if (QfKeyPressed(QfKey_Escape)) {
            s.completions.clear();
            s.count = 0;
            s.highlighted = -1;
        }
        const ImVec2 m = io.MousePos;
        clickInList = io.MouseClicked[0] && m.x >= s.listRect[0] && m.y >= s.listRect[1] && m.x < s.listRect[2] &&
                      m.y < s.listRect[3];
    }
    // The focus request applies to the next widget, so nothing may be drawn between this and the
    // field.
    if (s.refocus) {
        ImGui::SetKeyboardFocusHere(0);
        s.refocus = false;
    }
    if (width > 0.0f)
        ImGui::PushItemWidth(width);
    bool result = false;
    {
        // The optional hides keys only while a list is live and restores them when this block
        // ends. Otherwise the field receives them as usual.
        std::optional<HiddenListKeys> hidden;
        if (listLive)
            hidden.emplace();
        if (clickInList)
            io.MouseClicked[0] = false;
        // The field claims Tab and the arrows for itself (Dear ImGui records
        // the claim when the field is activated), so tabbing and keyboard
        // navigation never take them from the list; with no list open they
        // do nothing in the field.
        const ImGuiInputTextFlags claim = ImGuiInputTextFlags_CallbackCompletion | ImGuiInputTextFlags_CallbackHistory;
        result = ImGui::InputTextWithHint(id, hint, buf, static_cast<size_t>(bufSize),
                                          flags | claim | ImGuiInputTextFlags_CallbackAlways,
                                          AutocompleteInputCallback, &s);
        if (clickInList)
            io.MouseClicked[0] = true;
    }
    if (width > 0.0f)
        ImGui::PopItemWidth();
    const bool active = ImGui::GetActiveID() != 0 && ImGui::GetActiveID() == fieldId;
    const ImVec2 fieldMin = ImGui::GetItemRectMin();
    const ImVec2 fieldMax = ImGui::GetItemRectMax();
    NoteWidgetRect(id, -1, fieldMin, fieldMax);

    const int length = static_cast<int>(strnlen(buf, static_cast<size_t>(bufSize)));
    const KeywordSpan w = FindCurrentWord(buf, length, s.cursorPos);
    const int prefixLength = w.prefixEnd - w.start;
    s.completions.clear();
    // Completion starts at two characters before the cursor. The upper bound keeps the prefix and
    // its terminator within the 64 bytes below.
    if (active && prefixLength >= 2 && prefixLength < 64 && vocabulary) {
        char prefix[64];
        std::memcpy(prefix, buf + w.start, static_cast<size_t>(prefixLength));
        prefix[prefixLength] = '\0';
        // The vector is shared by all fields and reused on each call, so its strings are copied
        // into the field's own state.
        static std::vector<const char*> found;
        CompleteKeyword(*vocabulary, prefix, found, 8);
        for (const char* text : found)
            s.completions.emplace_back(text);
    }
    s.count = static_cast<int>(s.completions.size());
    // This early way out must also store fieldActive, which the next call reads, and pop the font.
    if (s.count == 0) {
        s.highlighted = -1;
        s.fieldActive = active;
        if (body)
            ImGui::PopFont();
        return result;
    }
    // A new list turns -1 into 0, and a list that shrinks from 7 rows to 3 moves highlight 6 to 2.
    s.highlighted = std::clamp(s.highlighted, 0, s.count - 1);
    s.fieldActive = active;

    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string& shown = s.completions[static_cast<size_t>(s.highlighted)];
    // The rest of the highlighted word is shown faintly after the cursor, only when the cursor
    // ends its word so that it covers no typed text. For "ra" and "rain" it draws "in".
    if (s.cursorPos == w.end && prefixLength > 0 && prefixLength < static_cast<int>(shown.size())) {
        const float before = RoundUpWidth(ImGui::CalcTextSize(buf, buf + std::min(s.cursorPos, length)).x);
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddText(ImVec2(fieldMin.x + style.FramePadding.x + before, fieldMin.y + style.FramePadding.y),
                      WithAlpha(ThemeColor(18), 100), shown.c_str() + prefixLength);
    }

    ImGui::SetNextWindowPos(ImVec2(fieldMin.x, fieldMax.y + 2));
    // Equal minimum and maximum widths fix the list to the field's width, or 160 if wider, while
    // the height follows the rows.
    ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(fieldMax.x - fieldMin.x, 160.0f), 0),
                                        ImVec2(std::max(fieldMax.x - fieldMin.x, 160.0f), FLT_MAX));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ThemeColor(8));
    ImGui::PushStyleColor(ImGuiCol_Border, ThemeColor(14));
    char name[64];
    std::snprintf(name, sizeof name, "##ac_%s", id);
    // The window takes neither mouse, focus nor navigation, so typing stays in the field. The rows
    // therefore test the mouse position themselves.
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    // Kept for the next call, which needs the rectangle before the list is drawn again to
    // recognise a click in it.
    s.listRect[0] = wp.x;
    s.listRect[1] = wp.y;
    s.listRect[2] = wp.x + ws.x;
    s.listRect[3] = wp.y + ws.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float rowHeight = ImGui::GetFontSize() + 1.0f;
    for (int i = 0; i < s.count; ++i) {
        const std::string& c = s.completions[static_cast<size_t>(i)];
        const ImVec2 rowMin = ImGui::GetCursorScreenPos();
        const ImVec2 rowMax(rowMin.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f), rowMin.y + rowHeight);
        if (i == s.highlighted)
            dl->AddRectFilled(rowMin, rowMax, WithAlpha(ThemeColor(21), 80), 3.0f);
        // Draw list calls take up no layout space; the Dummy advances the cursor and gives the
        // window its size.
        ImGui::Dummy(ImVec2(rowMax.x - rowMin.x, rowHeight));
        const ImVec2 m = io.MousePos;
        if (m.x >= rowMin.x && m.y >= rowMin.y && m.x < rowMax.x && m.y < rowMax.y) {
            s.highlighted = i;
            // The field has already been drawn this frame, so a clicked word waits for the
            // callback in the next one, unlike a word accepted by key.
            if (clickInList)
                s.pendingInsert = c;
        }
        const ImU32 textColour = ThemeColor(i == s.highlighted ? 16 : 17);
        const ImVec2 at(rowMin.x + 4, rowMin.y + 1);
        if (prefixLength == 0 || static_cast<int>(c.size()) < prefixLength) {
            dl->AddText(at, textColour, c.c_str());
        } else {
            const int head = std::min(prefixLength, 127);
            dl->AddText(at, ThemeColor(20), c.c_str(), c.c_str() + head);
            const float advance = RoundUpWidth(ImGui::CalcTextSize(c.c_str(), c.c_str() + head).x);
            if (static_cast<int>(c.size()) > head)
                dl->AddText(ImVec2(at.x + advance, at.y), textColour, c.c_str() + head);
        }
        // Only a move by key asks for scrolling, and it is served once, so hovering over a row
        // does not shift the list under the mouse.
        if (i == s.highlighted && s.scrollToHighlighted) {
            ImGui::SetScrollHereY(0.5f);
            s.scrollToHighlighted = false;
        }
    }
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    if (active)
        gSuppressNav = true;
    if (body)
        ImGui::PopFont();
    return result;
}
