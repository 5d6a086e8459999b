// Small widgets (see Widgets.h).
#include "ui/Widgets.h"

#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Draws small immediate-mode widgets and prepares text for them; what must outlast a frame lives
// with the caller, as in RenameInPlaceRow's buffer and focus flag. Tooltip applies the program's
// style for one call, and DisabledReason sends its text through it. ShortenToWidth measures with
// the font that is current at the call, so push the font first. BusInitials and TimecodeCharFilter
// draw nothing: one fills a caller's buffer, the other answers Dear ImGui's character callback.
void Tooltip(const char* fmt, ...) {
    TooltipStyleScope scope;
    va_list args;
    va_start(args, fmt);
    ImGui::SetTooltipV(fmt, args);
    va_end(args);
}

void DisabledReason(bool disabled, const char* reason) {
    // Dear ImGui reports a disabled item as not hovered unless AllowWhenDisabled is given.
    if (disabled && reason && *reason && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        Tooltip("%s", reason);
}

std::string ShortenToWidth(const std::string& text, float width, CutAt at) {
    if (ImGui::CalcTextSize(text.c_str()).x <= width)
        return text;
    const char* const ellipsis = "\xE2\x80\xA6";
    const float room = width - ImGui::CalcTextSize(ellipsis).x;
    size_t lo = 0, hi = text.size();
    while (lo < hi) {
        // Binary search for the longest prefix in bytes that fits. Rounding mid up keeps lo = mid
        // moving forward; rounding down would loop for ever once hi is lo + 1. With no room at all
        // lo stays 0 and only the ellipsis is returned.
        const size_t mid = (lo + hi + 1) / 2;
        if (ImGui::CalcTextSize(text.c_str(), text.c_str() + mid).x <= room)
            lo = mid;
        else
            hi = mid - 1;
    }
    // The search counts bytes, so the cut may fall inside a character: while the first dropped
    // byte is a UTF-8 continuation byte, move back.
    while (lo > 0 && (static_cast<unsigned char>(text[lo]) & 0xC0) == 0x80)
        --lo;
    if (at != CutAt::Anywhere) {
        // Any shorter prefix fits too: the last comma (of a list), else the
        // last space, at or before the cut.
        size_t cut = at == CutAt::ListItem ? text.rfind(',', lo) : std::string::npos;
        if (cut == std::string::npos || cut == 0)
            cut = text.rfind(' ', lo);
        if (cut == std::string::npos)
            cut = 0;
        // For "rain, wind, surf" with lo at 13, Word finds the space at 11 and this drops the
        // comma before it, giving "rain, wind…"; ListItem finds the comma at 10 and ends the same.
        while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ','))
            --cut;
        if (cut > 0) // one word longer than the room is cut inside
            lo = cut;
    }
    return text.substr(0, lo) + ellipsis;
}

bool RecentRow(const char* text, const char* detail, bool selected, int id) {
    char label[128];
    std::snprintf(label, sizeof(label), "%s  %s##r%d", text ? text : "", detail ? detail : "", id);
    return ImGui::Selectable(label, selected, 0, ImVec2(0, 0));
}

bool RecentRow(const char* text, const char* detail, int id) { return RecentRow(text, detail, false, id); }

bool RenameInPlaceRow(const char* id, char* buf, size_t bufSize, const char* buttonLabel, float width,
                      bool* focusRequest) {
    ImGui::PushID(id);
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, style.ItemSpacing.y * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    if (focusRequest && *focusRequest) {
        ImGui::SetKeyboardFocusHere(0);
        *focusRequest = false;
    }
    ImGui::SetNextItemWidth(width);
    // InputText stands first in the && so that it is drawn every frame; with EnterReturnsTrue it
    // is true only on Enter.
    const bool entered = ImGui::InputText("##nm", buf, bufSize,
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll) &&
                         buf[0] != 0;
    ImGui::SameLine(0, 6.0f);
    // Rounds the text width up to whole pixels: 41.2 becomes 42, plus 16 makes 58.
    const float w = std::trunc(ImGui::CalcTextSize(buttonLabel).x + 0.99999f) + 16.0f;
    bool result = entered;
    if (ImGui::Selectable(buttonLabel, false, QfSelectableFlags_NoAutoClosePopups, ImVec2(w, 0)) && buf[0] != 0)
        result = true;
    ImGui::PopStyleVar(3);
    ImGui::PopID();
    return result;
}

int TimecodeCharFilter(ImGuiInputTextCallbackData* data) {
    const ImWchar c = data->EventChar;
    if (c >= 256)
        return 1;
    // Returning 1 makes Dear ImGui drop the typed character, 0 keeps it.
    return (c >= '0' && c <= '9') || c == ':' ? 0 : 1;
}

void BusInitials(const char* name, char* out, size_t outSize) {
    if (!out || outSize == 0)
        return;
    out[0] = 0;
    if (!name)
        return;
    auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '_' || c == '-'; };
    const char* words[8];
    size_t lengths[8];
    int count = 0;
    for (const char* p = name; *p && count < 8;) {
        while (*p && isSep(*p))
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && !isSep(*p))
            ++p;
        words[count] = start;
        lengths[count] = static_cast<size_t>(p - start);
        ++count;
    }
    char text[4] = {};
    auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    // A null name has already left an empty string; a name of separators alone gives "?". One word
    // keeps its first three bytes as written ("Ambience" gives "Amb"), two give "SW" for
    // "sfx_weapons", more give the first, second and last ("Music Layer Boss Final" gives "MLF").
    // Words past the eighth are not read.
    if (count == 0) {
        text[0] = '?';
    } else if (count == 1) {
        std::memcpy(text, words[0], lengths[0] < 3 ? lengths[0] : 3);
    } else if (count == 2) {
        text[0] = upper(words[0][0]);
        text[1] = upper(words[1][0]);
    } else {
        text[0] = upper(words[0][0]);
        text[1] = upper(words[1][0]);
        text[2] = upper(words[count - 1][0]);
    }
    const size_t n = std::strlen(text) < outSize - 1 ? std::strlen(text) : outSize - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}
