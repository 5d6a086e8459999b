// The launcher card (see LauncherCard.h).
#include "app/LauncherCard.h"

#include "app/Commands.h"
#include "app/TitleBar.h"
#include "documents/Json.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "ui/FileDialogRequests.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/WidgetSpots.h"
#include "ui/Widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <sys/stat.h>

// Draws a card over the dimmed window from which the user opens a recent project, starts a new one
// or picks a file. The flags in gLauncher decide whether it shows, and DrawLauncherCard tests them
// at the start of a frame. Closing only changes the flags: the rest of the card is still drawn in
// that frame, which keeps Dear ImGui's begin/end and push/pop calls paired. DrawRows fills the
// list with facts cached by FactsOf, and a choice closes the card before the request is passed on.
LauncherState gLauncher;

namespace {

constexpr float kCardW = 460.0f;
constexpr float kCardH = 420.0f;
constexpr float kPadX = 36.0f;
constexpr float kPadY = 28.0f;

// A project's date and description, read once per run.
struct RowFacts {
    std::string date;
    std::string description;
};

// The whole project file is read and parsed for its description, too much work to repeat in each
// frame. A missing or unreadable file is cached as well, with empty strings, and a file changed
// later keeps its first facts. The returned reference stays valid as the cache grows, because
// unordered_map does not move its elements.
const RowFacts& FactsOf(const std::string& path) {
    static std::unordered_map<std::string, RowFacts> cache;
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second;
    RowFacts facts;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        const std::time_t t = info.st_mtime;
        std::tm local{};
        char text[64];
        // If the time cannot be converted the date stays empty, and DrawRows gives its space to
        // the name.
        if (localtime_r(&t, &local) && std::strftime(text, sizeof text, "%b %d, %Y  %H:%M", &local))
            facts.date = text;
    }
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        const JsonValue root = ParseJsonText(text.str());
        if (root.IsObject() && root["projectDescription"].IsString())
            facts.description = root["projectDescription"].text();
    }
    return cache.emplace(path, std::move(facts)).first->second;
}

void DrawRows(UIState& ui, float width, float u) {
    const float f = ImGui::GetFontSize();
    // Two text lines plus a margin of 0.35 u. With the 0.1 u gap between the lines, 0.125 u is
    // left above and below, which is what nameY works out.
    const float rowH = 2 * f + 0.35f * u;
    for (size_t i = 0; i < ui.project.recentProjects.size(); ++i) {
        // A copy, because the entry may be erased further down while the path is still needed for
        // the status message.
        const std::string path = ui.project.recentProjects[i];
        const RowFacts& facts = FactsOf(path);
        ImGui::PushID(8000 + static_cast<int>(i));
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // The button alone takes up layout space and senses the mouse. The row's background, line
        // and texts are painted over it at absolute positions and do not move the cursor.
        ImGui::InvisibleButton("##r", ImVec2(width, rowH));
        NoteWidgetSpot("recent", static_cast<int>(i));
        const bool hovered = ImGui::IsItemHovered();
        const bool chosen = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
        ImDrawList* list = ImGui::GetWindowDrawList();
        if (hovered)
            list->AddRectFilled(at, ImVec2(at.x + width, at.y + rowH), ThemeColor(2), 0.15f * u);
        if (i > 0)
            list->AddLine(ImVec2(at.x + u / 2, at.y), ImVec2(at.x + width - u / 2, at.y), ThemeColor(14, 60));
        const float textX = at.x + u / 2;
        const float nameY = at.y + (rowH - 2 * f - 0.1f * u) / 2;
        float dateW = 0;
        if (!facts.date.empty()) {
            dateW = ImGui::CalcTextSize(facts.date.c_str()).x;
            list->AddText(ImVec2(at.x + width - u / 2 - dateW, nameY), ThemeColor(18), facts.date.c_str());
        }
        // The name gets the row less half a u on each side, and less the date and a 12 pixel gap
        // when there is a date, so the two cannot overlap.
        const std::string name = ShortenToWidth(ProjectDisplayName(path), width - u - (dateW > 0 ? dateW + 12 : 0));
        list->AddText(ImVec2(textX, nameY), ThemeColor(16), name.c_str());
        if (!facts.description.empty()) {
            const std::string line = ShortenToWidth(facts.description, width - u, CutAt::Word);
            list->AddText(ImVec2(textX, nameY + f + 0.1f * u), ThemeColor(18), line.c_str());
            // The tooltip appears only when the line was shortened; otherwise it would show
            // nothing new.
            if (hovered && line != facts.description) {
                ImGui::BeginTooltip();
                ImGui::PushTextWrapPos(26 * f);
                ImGui::TextUnformatted(facts.description.c_str());
                ImGui::PopTextWrapPos();
                ImGui::EndTooltip();
            }
        }
        // Popped before the paths below leave the row, so the ID stack is balanced on each of
        // them.
        ImGui::PopID();
        if (!chosen)
            continue;
        // The file is checked only when its row is double-clicked, so a deleted project stays
        // listed until then.
        if (std::filesystem::is_regular_file(path)) {
            CloseLauncher();
            RequestOpenProject(ui, path);
        } else {
            ui.project.recentProjects.erase(ui.project.recentProjects.begin() + static_cast<std::ptrdiff_t>(i));
            ui.project.recentMenuDirty = true;
            SetStatus(ui, StatusKind::Error, "File not found - removed from recent: " + path, 3.0f);
        }
        return; // the list changed or the card closed: the rest waits a frame
    }
}

} // namespace

// The card stays away when a project path is already pending or when it was closed earlier in the
// run.
void OpenLauncherAtStartup(const UIState& ui) {
    if (ui.prefs.showLauncherOnStartup && !gLauncher.suppressed && ui.shell.pendingProjectPath.empty())
        gLauncher.open = true;
}

// Suppressing as well as closing keeps OpenLauncherAtStartup from bringing the card back; only an
// explicit OpenLauncher lifts that.
void CloseLauncher() {
    gLauncher.open = false;
    gLauncher.suppressed = true;
}

void OpenLauncher() {
    gLauncher.open = true;
    gLauncher.suppressed = false;
}

void DrawLauncherCard(UIState& ui) {
    if (!gLauncher.open || gLauncher.suppressed)
        return;
    const ImGuiIO& io = ImGui::GetIO();
    const float u = 1.4f * ImGui::GetFontSize();
    ImFont* small = FontOr(gFonts.fontSmall);
    const float s = gFonts.fontSmall ? gFonts.fontSmall->FontSize : 0.85f * ImGui::GetFontSize();
    // Centred across, but placed vertically as if 500 high, so the 420 high card sits above the
    // middle: in a window 1080 high its top is at 290 instead of 330. In low windows the top stays
    // at 40. Rounding down puts the card on whole pixels.
    const ImVec2 cardPos(std::floor((io.DisplaySize.x - kCardW) / 2),
                         std::max(std::floor((io.DisplaySize.y - 500) / 2), 40.0f));

    // The window covers the display from its origin, so positions inside it equal screen
    // positions. The test for clicks outside the card relies on that.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##card_modal", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoMove);
    // Begin has already used these values; popping them now keeps them from reaching the card and
    // its contents.
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::SetWindowFocus();

    ImGui::SetCursorPos(cardPos);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ThemeColor(1));
    ImGui::PushStyleColor(ImGuiCol_Border, ThemeColor(1));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadX, kPadY));
    ImGui::BeginChild("##card_inner", ImVec2(kCardW, kCardH), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);

    // The buttons below still run in this frame, which is why they test gLauncher.open again.
    if (QfKeyPressed(QfKey_Escape, true))
        CloseLauncher();

    ImGui::Dummy(ImVec2(0, u / 2));
    ImGui::PushFont(FontOr(gFonts.fontHeading));
    // The title is measured with the heading font pushed, since its width in another font would
    // put it off centre.
    const char* title = BrandText(ImGui::GetFont());
    const float titleW = ImGui::CalcTextSize(title).x;
    ImGui::SetCursorPosX((kCardW - titleW) / 2);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 0.7f * u));

    ImGui::SetCursorPosX(kPadX);
    ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
    ImGui::TextUnformatted("RECENT");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 0.15f * u));

    const float listW = kCardW - 2 * kPadX;
    const float buttonH = s + 2 * ImGui::GetStyle().FramePadding.y;
    // The height needed below the list: a gap, the buttons, a gap, the checkbox line (small font
    // plus 1 pixel of padding above and below), a bottom margin and one item spacing. The list
    // gets the rest, but at least 2 u. A change to the layout below must be matched here.
    const float reserve = 0.4f * u + buttonH + 0.3f * u + s + 2 + u / 2 + ImGui::GetStyle().ItemSpacing.y;
    const float listH = std::max(ImGui::GetContentRegionAvail().y - reserve, 2 * u);
    ImGui::SetCursorPosX(kPadX);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ThemeColor(0));
    ImGui::PushStyleColor(ImGuiCol_Border, ThemeColor(0));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.25f * u);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0.15f * u));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginChild("##launcher_list", ImVec2(listW, listH), true);
    if (ui.project.recentProjects.empty()) {
        ImGui::Dummy(ImVec2(0, u / 2));
        const char* none = "No recent projects";
        ImGui::SetCursorPosX((listW - ImGui::CalcTextSize(none).x) / 2);
        ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
        ImGui::TextUnformatted(none);
        ImGui::PopStyleColor();
    } else {
        DrawRows(ui, listW, u);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);

    ImGui::Dummy(ImVec2(0, 0.4f * u));
    ImGui::PushFont(small);
    // Both buttons and the 0.3 u between them fill the list's width: 460 - 2 * 36 = 388, so with u
    // = 20 each is (388 - 6) / 2 = 191 wide.
    const ImVec2 buttonSize((listW - 0.3f * u) / 2, buttonH);
    ImGui::PushStyleColor(ImGuiCol_Button, ThemeColor(2));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ThemeColor(25));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ThemeColor(26));
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.15f * u);
    ImGui::SetCursorPosX(kPadX);
    // The second test drops a click in a frame where Escape or a chosen row has already closed the
    // card, so two actions cannot start together.
    if (ImGui::Button("New Project##lnch", buttonSize) && gLauncher.open) {
        CloseLauncher();
        RequestNewProject(ui);
    }
    ImGui::SameLine(0, 0.3f * u);
    if (ImGui::Button("Open File\xE2\x80\xA6##lnch", buttonSize) && gLauncher.open) {
        // The callback captures nothing and reaches the state through gUIState, so it holds no
        // reference to this call's ui. An empty path leaves the card open, but held input is
        // cleared either way.
        AskOpenFile("Open Quillfen Project", "qfproj", [](const std::string& path) {
            QfClearHeldInput();
            if (!path.empty()) {
                CloseLauncher();
                RequestOpenProject(gUIState, path);
            }
        });
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);

    ImGui::Dummy(ImVec2(0, 0.3f * u));
    ImGui::SetCursorPosX(kPadX);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ThemeColor(24));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ThemeColor(25));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, ThemeColor(29));
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, 1));
    // The box shows the opposite of the stored preference. Checkbox returns true only when it is
    // toggled, so the preferences are not saved in every frame.
    bool hide = !ui.prefs.showLauncherOnStartup;
    if (ImGui::Checkbox("Don't show on startup", &hide)) {
        ui.prefs.showLauncherOnStartup = !hide;
        SavePrefs();
    }
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    ImGui::EndChild();

    // Tested after the card's own controls have seen the click. The right and bottom edges count
    // as outside: in a window 1280 wide the card starts at 410, so x = 869 is inside and x = 870
    // closes it.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const ImVec2 m = io.MousePos;
        if (m.x < cardPos.x || m.x >= cardPos.x + kCardW || m.y < cardPos.y || m.y >= cardPos.y + kCardH)
            CloseLauncher();
    }
    ImGui::End();
}
