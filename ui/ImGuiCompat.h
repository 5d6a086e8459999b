// Dear ImGui 1.86 spellings of the newer names the program uses. Debian ships
// 1.86; these shims keep call sites in one form.
//
// - Keys: in 1.86 IsKeyPressed takes a raw io.KeysDown index, which the GLFW
//   back-end fills by GLFW key code, and only a few keys have an ImGuiKey.
//   IsKeyPressed(ImGuiKey_Escape) compiles but tests the wrong key, so every
//   key test goes through QfKeyPressed/QfKeyDown with a QfKey (GLFW codes;
//   letters and digits are their ASCII capitals).
// - Ctrl, Shift, Alt: io.KeyCtrl and friends (no ImGuiMod_ in 1.86).
// - ImGuiCol_NavCursor is ImGuiCol_NavHighlight; ImGuiCol_TextLink does not
//   exist (there is no link widget).
// - BeginChild's third parameter is `bool border`, not child flags.
// - No per-font size on PushFont and no LegacySize: fonts are built at
//   size x uiScale with io.FontGlobalScale = 1 / uiScale, so a font's logical
//   size is FontSize x FontGlobalScale (QfFontSize).
#pragma once

#include <imgui.h>

// GLFW key codes (glfw3.h), so this header needs no GLFW include.
enum QfKey : int {
    QfKey_Space = 32,
    QfKey_Comma = 44,
    QfKey_Minus = 45,
    QfKey_Period = 46,
    QfKey_0 = 48,
    QfKey_1 = 49,
    QfKey_9 = 57,
    QfKey_Semicolon = 59,
    QfKey_Equal = 61,
    QfKey_A = 65,
    QfKey_Z = 90,
    QfKey_Escape = 256,
    QfKey_Enter = 257,
    QfKey_Tab = 258,
    QfKey_Backspace = 259,
    QfKey_Insert = 260,
    QfKey_Delete = 261,
    QfKey_Right = 262,
    QfKey_Left = 263,
    QfKey_Down = 264,
    QfKey_Up = 265,
    QfKey_PageUp = 266,
    QfKey_PageDown = 267,
    QfKey_Home = 268,
    QfKey_End = 269,
    QfKey_F1 = 290,
    QfKey_KeypadEnter = 335,
};

// A letter key: QfLetter('D').
constexpr int QfLetter(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Pressed this frame (with repeat: also on the key's repeat frames).
inline bool QfKeyPressed(int key, bool repeat = false) { return ImGui::IsKeyPressed(key, repeat); }
inline bool QfKeyDown(int key) { return ImGui::IsKeyDown(key); }
inline bool QfCtrl() { return ImGui::GetIO().KeyCtrl; }
inline bool QfShift() { return ImGui::GetIO().KeyShift; }
inline bool QfAlt() { return ImGui::GetIO().KeyAlt; }

constexpr ImGuiCol QfCol_NavCursor = ImGuiCol_NavHighlight;
constexpr ImGuiSelectableFlags QfSelectableFlags_NoAutoClosePopups = ImGuiSelectableFlags_DontClosePopups;

// BeginChild with window flags and no border (the 1.86 form).
inline bool QfBeginChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags = 0) {
    return ImGui::BeginChild(id, size, false, flags);
}

// The size a font was meant to be drawn at, in logical units.
inline float QfFontSize(const ImFont* font) {
    return font ? font->FontSize * ImGui::GetIO().FontGlobalScale : ImGui::GetFontSize();
}

// Releases every held key and mouse button and the active item (after a
// modal that swallowed the releases, and when a busy task closes).
void QfClearHeldInput();

// Converts a packed 0xAABBGGRR colour to the ImVec4 form.
inline ImVec4 QfColorVec(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }
