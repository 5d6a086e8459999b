// The about card and the build overlay (see AboutCard.h).
#include "app/AboutCard.h"

#include "app/BuildInfo.h"

#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "ui/Fonts.h"
#include "ui/MainFrame.h"
#include "ui/WidgetSpots.h"
#include "ui/ImGuiCompat.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Draws the about card and the render-progress layer in ImGui's immediate mode, working everything
// out again from UIState on each call. The card wraps its licence table into lines first, because
// the height of the window depends on how many there are, then sizes the window and draws those
// same lines into it. Measuring and drawing must therefore use the same font. The card reads and
// clears aboutOpen, while the progress layer goes by the worker state and uiClock and draws its
// rings and text on the foreground list. Both expect to be called inside an ImGui frame.
const ThirdPartyLicence kThirdPartyLicences[] = {
    {"Dear ImGui", "MIT"},         {"GLFW", "zlib"},         {"RtAudio", "MIT"},
    {"KISS FFT", "BSD-3-Clause"},  {"libsndfile", "LGPL-2.1+"}, {"zlib", "zlib"},
    {"FFmpeg", "LGPL-2.1+"},       {"ALSA", "LGPL-2.1+"},    {"PulseAudio (libpulse)", "LGPL-2.1+"},
    {"libcurl", "curl"},
    {"OpenSSL", "Apache-2.0"},     {"stb_image", "MIT"},     {"Roboto", "Apache-2.0"},
    {"Font Awesome", "OFL-1.1"},
};
// The header declares the array without a bound, so std::size works only here, where the
// initialiser is visible; other files need this count to loop over it.
const int32_t kThirdPartyLicenceCount = static_cast<int32_t>(std::size(kThirdPartyLicences));

// Returns a pointer to one static buffer that the next call writes again, so callers must not free
// it or call this from two threads at once. Text beyond 63 characters is cut off.
const char* BuildLine() {
    static char line[64];
    std::snprintf(line, sizeof line, "Build %s (%s)", kAppVersionText, BuildType());
    return line;
}

namespace {

constexpr float kCardWidth = 420.0f;
constexpr float kCardMinHeight = 264.0f;
// The logo ends at 118, so the centred text starts 24 pixels beneath it.
constexpr float kTextTop = 142.0f;
constexpr float kBottomMargin = 24.0f; // below the last line
constexpr const char* kTagline = "Sound effects, designed against picture";
constexpr const char* kMotto = "Listen first, then build.";

// Centres by moving the cursor before the text is submitted: a 199.4 pixel text counts as 200 and
// starts at 110 in a 420 pixel window. Text wider than the window starts at the left edge instead
// of at a negative position.
void CentredLine(const char* text, ImU32 colour) {
    const float w = std::ceil(ImGui::CalcTextSize(text).x);
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - w) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// An invisible button takes the input and the text is painted over it by hand. The text is also
// the button's ImGui ID, so it must be unique within the window, and it must not be empty because
// ImGui asserts on a zero-sized button.
bool Link(const char* text, ImU32 colour, ImU32 hovered) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - std::ceil(size.x)) / 2));
    // Read before the button is submitted, since that moves the cursor on to the next line.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton(text, size);
    const bool hover = ImGui::IsItemHovered();
    if (hover)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 c = hover ? hovered : colour;
    list->AddText(at, c, text);
    list->AddLine(ImVec2(at.x, at.y + size.y - 1), ImVec2(at.x + size.x, at.y + size.y - 1), c, 1.0f);
    return pressed;
}

void OpenLegalFolder(UIState& ui) {
    // With no program folder the path below would become "/Legal" at the root of the file system.
    if (ui.shell.exeDir.empty())
        return;
    std::error_code ec;
    std::string path = ui.shell.exeDir + "/Legal";
    // The error_code overload does not throw; a missing or unreadable folder falls back to the
    // program's own folder.
    if (!std::filesystem::is_directory(path, ec))
        path = ui.shell.exeDir;
    if (ui.shell.openExternal)
        ui.shell.openExternal(path);
    else if (ui.shell.revealInExplorer)
        ui.shell.revealInExplorer(path);
}

// The linked libraries, a few to a line, each line at most width wide in the
// current font.
std::vector<std::string> LicenceLines(float width) {
    std::vector<std::string> lines;
    std::string line;
    for (int32_t i = 0; i < kThirdPartyLicenceCount; ++i) {
        const std::string item = std::string(kThirdPartyLicences[i].name) + " (" + kThirdPartyLicences[i].licence + ")";
        const std::string joined = line.empty() ? item : line + ", " + item;
        // Breaks only when a line already has an item, so an entry wider than the limit gets a
        // line to itself and no empty line is produced. The comma is dropped at a break.
        if (!line.empty() && ImGui::CalcTextSize(joined.c_str()).x > width) {
            lines.push_back(line);
            line = item;
        } else {
            line = joined;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

constexpr ImGuiWindowFlags kLayerFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoSavedSettings;

} // namespace

void DrawAboutCard(UIState& ui) {
    if (!ui.shell.aboutOpen)
        return;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.3f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##about_overlay", nullptr, kLayerFlags);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows))
        ui.shell.aboutOpen = false;
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // Leaves only after End and both pops, so ImGui's window and style stacks stay balanced.
    if (!ui.shell.aboutOpen)
        return;

    // The card is as tall as its lines need in the current font: the version,
    // the build and the motto, the licence lines and the link, with the
    // spacings between them.
    ImFont* small = FontOr(gFonts.fontSmall);
    ImGui::PushFont(small);
    const std::vector<std::string> licences = LicenceLines(kCardWidth - 60);
    // The 4 counts the version, build, motto and link lines, and the 3 matches the Spacing calls
    // below; change them together. With 5 licence lines, a line step of 17 and a spacing of 4,
    // this gives 9 * 17 + 12 = 165, and the card is 142 + 165 + 24 = 331 high.
    const float textHeight = static_cast<float>(licences.size() + 4) * ImGui::GetTextLineHeightWithSpacing() +
                             3 * ImGui::GetStyle().ItemSpacing.y;
    ImGui::PopFont();
    const float cardHeight = std::max(kCardMinHeight, std::ceil(kTextTop + textHeight + kBottomMargin));
    ImGui::SetNextWindowPos(ImVec2((io.DisplaySize.x - kCardWidth) / 2, (io.DisplaySize.y - cardHeight) / 2));
    ImGui::SetNextWindowSize(ImVec2(kCardWidth, cardHeight));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.97f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##about", nullptr, kLayerFlags | ImGuiWindowFlags_NoCollapse);
    // A click anywhere closes the card; it is still drawn for this frame.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsWindowHovered())
        ui.shell.aboutOpen = false;
    const ImVec2 origin = ImGui::GetWindowPos();
    NoteWidgetRect("about", -1, origin, ImVec2(origin.x + kCardWidth, origin.y + cardHeight));
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The texture is 0 when the logo could not be loaded; the title keeps its place beside the
    // gap.
    if (ui.shell.logoPicture)
        list->AddImageRounded(reinterpret_cast<ImTextureID>(ui.shell.logoPicture), ImVec2(origin.x + 40, origin.y + 40),
                              ImVec2(origin.x + 118, origin.y + 118), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                              6.0f);
    ImFont* titleFont = gFonts.display ? gFonts.display : gFonts.fontHeading;
    const float titleSize = titleFont ? titleFont->FontSize : 42.0f;
    const float taglineSize = gFonts.fontSmall ? gFonts.fontSmall->FontSize : 0.6f * ImGui::GetFontSize();
    // Centres the title and tagline as one block on the 78 pixel logo: sizes 42 and 14 with the
    // gap of 4 make 60, so the block starts at 40 + 9 = 49.
    const float titleTop = 40 + (78 - (titleSize + 4 + taglineSize)) / 2;
    list->AddText(FontOr(titleFont), titleSize, ImVec2(origin.x + 134, origin.y + titleTop), IM_COL32_WHITE,
                  "Quillfen");
    list->AddText(small, taglineSize, ImVec2(origin.x + 134, origin.y + titleTop + titleSize + 4), ThemeColor(18),
                  kTagline);

    // The logo and title went through the draw list, which does not move the layout cursor, so it
    // is placed by hand.
    ImGui::SetCursorPos(ImVec2(0, kTextTop));
    ImGui::PushFont(small);
    char version[64];
    std::snprintf(version, sizeof version, "Version %s", kAppVersionText);
    CentredLine(version, ThemeColor(17));
    CentredLine(BuildLine(), ThemeColor(18));
    ImGui::Spacing();
    CentredLine(kMotto, ThemeColor(18));
    ImGui::Spacing();
    for (const std::string& line : licences)
        CentredLine(line.c_str(), ThemeColor(18, 160));
    ImGui::Spacing();
    if (Link("Legal information", ThemeColor(18, 140), ThemeColor(18)))
        OpenLegalFolder(ui);
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

void DrawBuildOverlay(UIState& ui, double now) {
    if (!ui.workers.renderJob || !ui.workers.busy.load())
        return;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    // Submitted before the delay is checked, so the layer exists from the first busy frame
    // although nothing is visible yet.
    ImGui::Begin("##liveblock", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
    ImGui::End();
    ImGui::PopStyleColor();

    const double t = now - ui.workers.busyStartTime;
    if (t < 0.2)
        return;
    // Opacity rises from 0 at 0.2 to 1 at 0.5; at 0.35 it is 0.5, which makes alphaMax 90.
    const float a = std::clamp(static_cast<float>((t - 0.2) / 0.3), 0.0f, 1.0f);
    if (a <= 0.01f)
        return;
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const ImVec2 centre(io.DisplaySize.x / 2, io.DisplaySize.y / 2 - 24);
    const double base = 0.5 * ui.shell.uiClock;
    const int alphaMax = static_cast<int>(180 * a);
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i < 3; ++i) {
        // The phases lie a third of the quarter turn apart, so the rings follow one another. Each
        // grows from radius 0 to 100 and starts again.
        const double s = std::sin(std::fmod(i * kPi / 6 + base, kPi / 2));
        const float r = static_cast<float>(100 * s);
        // Fades the outer half of the growth so that a ring is gone before it restarts: at s =
        // 0.75 the radius is 75 and the opacity is halved.
        const double fade = s > 0.5 ? 2 - 2 * s : 1;
        const int alpha = static_cast<int>(alphaMax * fade);
        // Skips before any point is added; points left in the path would join the next ring.
        if (alpha < 2 || r < 0.5f)
            continue;
        // Forty steps of pi / 20 make a full turn, so the 41st point meets the first and closes
        // the ring without a closing flag. PathStroke then empties the path.
        for (int k = 0; k <= 40; ++k) {
            const double angle = k * kPi / 20 + base;
            fg->PathLineTo(ImVec2(centre.x + r * static_cast<float>(std::cos(angle)),
                                  centre.y + r * static_cast<float>(std::sin(angle))));
        }
        fg->PathStroke(IM_COL32(255, 255, 255, alpha), 0, 10.0f);
    }
    if (ui.workers.busyLabel[0] == 0)
        return;
    // The same words and numbers as the status line's.
    FooterFacts facts = GatherFooterFacts(ui, gDocument);
    facts.exporting = false;
    facts.rendering = true;
    const std::string line = ComputeFooterStatus(facts).text;
    const char* text = line.c_str();
    const ImVec2 size = ImGui::CalcTextSize(text);
    // The widest ring reaches 105 pixels from the centre, half its stroke included, so the text
    // clears it by 11.
    fg->AddText(ImVec2(centre.x - size.x / 2, centre.y + 116), ThemeColor(17, static_cast<int>(200 * a)), text);
}
