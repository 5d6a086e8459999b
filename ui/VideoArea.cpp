// Video area (see VideoArea.h).
#include "ui/VideoArea.h"

#include "ui/Fonts.h"

#include "model/UIState.h"
#include "ui/FileDialogRequests.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Theme slots this area draws with.
constexpr int kVideoBackground = 7;
constexpr int kBorder = 14;
constexpr int kBrightText = 16;
constexpr int kText = 17;
constexpr int kDimText = 18;
constexpr int kAccent = 20;

const char* const kFilmGlyph = "\xef\x80\x88"; // U+F008

// An alpha of -1 keeps the table's own alpha; other values are clamped to 0..255 and replace the
// top byte. Without a table every slot is the same light grey.
ImU32 Theme(const VideoAreaView& view, int slot, int alpha = -1) {
    ImU32 c = view.theme ? view.theme[slot] : IM_COL32(200, 200, 200, 255);
    if (alpha >= 0)
        c = (c & 0x00FFFFFFu) | (ImU32(std::clamp(alpha, 0, 255)) << 24);
    return c;
}


// Drawing with an explicit font also needs an explicit size, so the global scale is applied here
// by hand. A null font takes the current size.
float FontSizeOf(ImFont* font) {
    return font ? font->FontSize * ImGui::GetIO().FontGlobalScale : ImGui::GetFontSize();
}

void DrawPicture(const VideoAreaView& view, VideoPlayer& player, ImDrawList* dl, ImVec2 origin,
                 VideoAreaRequests& requests) {
    const float W = view.width, H = view.height;
    if (!view.playing)
        VideoSeek(player, view.playhead);
    const VideoFit fit = FitVideoFrame(W, H, player.width, player.height);
    const ImVec2 a(origin.x + fit.x, origin.y + fit.y), b(a.x + fit.width, a.y + fit.height);
    // Both ends count as inside: with a start of 5 s and a duration of 10 s, the picture shows
    // from 5 to 15 and a black rectangle of the same fitted size elsewhere.
    const bool inside = view.playhead >= player.startTime && view.playhead <= player.startTime + player.duration;
    if (inside && player.texture != 0)
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(player.texture)), a, b, ImVec2(0, 0),
                     ImVec2(1, 1));
    else
        dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 255));

    char facts[64];
    std::snprintf(facts, sizeof facts, "%dx%d  %.1ffps  %.1fs", player.width, player.height, double(player.fps),
                  double(player.duration));
    ImFont* small = FontOr(view.fontSmall);
    dl->AddText(small, FontSizeOf(view.fontSmall), ImVec2(origin.x + 6, origin.y + H - 16), Theme(view, kDimText, 60),
                facts);

    // The cursor is relative to the child window, while draw list calls need screen positions and
    // so add origin.
    ImGui::SetCursorPos(ImVec2(W - 22, 4));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0.3f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.3f, 0.1f, 0.1f, 0.6f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.4f, 0.1f, 0.1f, 0.8f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.7f, 0.7f, 0.7f, 0.6f));
    if (ImGui::SmallButton("\xc3\x97##unloadvideo"))
        requests.unload = true;
    // Popping colours submits no item, so the hover test below still refers to the button. The
    // count must match the four pushes above.
    ImGui::PopStyleColor(4);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Unload video from project");
}

// Draws over whatever the area already shows, so a picture from an earlier video is dimmed first
// to keep the text readable.
void DrawOpening(const VideoAreaView& view, ImDrawList* dl, ImVec2 origin) {
    const float W = view.width, H = view.height;
    if (view.hasVideo)
        dl->AddRectFilled(origin, ImVec2(origin.x + W, origin.y + H), IM_COL32(0, 0, 0, 0xAA));
    ImFont* body = FontOr(view.fontBody);
    const float size = FontSizeOf(view.fontBody);
    const char* label = "Loading picture";
    const ImVec2 glyph = body->CalcTextSizeA(size, FLT_MAX, 0.0f, kFilmGlyph);
    const ImVec2 text = body->CalcTextSizeA(size, FLT_MAX, 0.0f, label);
    // Centres glyph, 10 pixel gap and label as one unit.
    const float x = (W - (glyph.x + 10 + text.x)) * 0.5f;
    const float y = H * 0.5f - text.y;
    dl->AddText(body, size, ImVec2(origin.x + x, origin.y + y), Theme(view, kDimText, 120), kFilmGlyph);
    dl->AddText(body, size, ImVec2(origin.x + x + glyph.x + 10, origin.y + y), Theme(view, kText), label);

    const float p = std::clamp(GetVideoLoadProgress(), 0.0f, 1.0f);
    const float B = std::min(220.0f, 0.45f * W);
    // The 40 pixels keep room for the percentage to the right of the bar. At W = 400 the bar is
    // 180 wide and starts at (400 - 180 - 40) / 2 = 90.
    const ImVec2 bar(origin.x + (W - B - 40) * 0.5f, origin.y + y + text.y + 20);
    dl->AddRectFilled(bar, ImVec2(bar.x + B, bar.y + 4), Theme(view, kDimText, 40), 2.0f);
    // A fill of half a pixel or less is skipped, so no sliver shows at the very start.
    if (B * p > 0.5f)
        dl->AddRectFilled(bar, ImVec2(bar.x + B * p, bar.y + 4), Theme(view, kAccent, 200), 2.0f);
    char percent[16];
    // Adding 0.5 rounds to the nearest whole number: 0.426 shows as 43%.
    std::snprintf(percent, sizeof percent, "%d%%", int(p * 100.0f + 0.5f));
    dl->AddText(ImVec2(bar.x + B + 8, bar.y - 4), Theme(view, kDimText), percent);

    const char* path = view.openPath ? view.openPath : "";
    if (*path) {
        const char* name = path;
        // Keeps the position after the last separator of either kind, so "a/b\c.mp4" gives
        // "c.mp4". A path without separators is shown whole.
        for (const char* c = path; *c; ++c)
            if (*c == '/' || *c == '\\')
                name = c + 1;
        const ImVec2 nameSize = ImGui::CalcTextSize(name);
        // A name too wide to centre starts at the 6 pixel margin instead of left of the area, and
        // the wrap width passed below breaks it into lines.
        const float nx = std::max((W - nameSize.x) * 0.5f, 6.0f);
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(origin.x + nx, bar.y + 16), Theme(view, kDimText, 110),
                    name, nullptr, W - 6);
    }
}

void DrawPrompt(const VideoAreaView& view, ImDrawList* dl, ImVec2 origin, VideoAreaRequests& requests) {
    ImFont* heading = FontOr(view.fontHeading);
    const float size = FontSizeOf(view.fontHeading);
    const ImVec2 glyph = heading->CalcTextSizeA(size, FLT_MAX, 0.0f, kFilmGlyph);
    const ImVec2 at((view.width - glyph.x) * 0.5f, (view.height - glyph.y) * 0.5f);
    ImGui::SetCursorPos(at);
    // ImGui asserts that an invisible button has a non-zero size, hence the minimum of one pixel
    // each way.
    const bool clicked = ImGui::InvisibleButton("##loadVideoIcon", ImVec2(std::max(glyph.x, 1.0f), std::max(glyph.y, 1.0f)));
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    // Held is tested first because a pressed icon is normally hovered too. The glyph is drawn
    // after the button so that its colour follows this frame's state.
    const ImU32 colour = held ? Theme(view, kBrightText) : hovered ? Theme(view, kText, 200) : Theme(view, kDimText, 80);
    dl->AddText(heading, size, ImVec2(origin.x + at.x, origin.y + at.y), colour, kFilmGlyph);
    if (hovered)
        ImGui::SetTooltip("Load video (or drag and drop)");
    if (clicked)
        requests.pickVideo = true;
}

} // namespace

VideoFit FitVideoFrame(float W, float H, int32_t frameWidth, int32_t frameHeight) {
    VideoFit fit;
    // An empty area or frame yields an all-zero fit, which also keeps the divisions below away
    // from zero.
    if (W <= 0.0f || H <= 0.0f || frameWidth < 1 || frameHeight < 1)
        return fit;
    const float a = float(frameWidth) / float(frameHeight);
    // A frame wider than the area fills the width, otherwise the height. In an 800 x 400 area
    // (ratio 2), 1920 x 1080 becomes about 711 x 400 with x near 44, and 1920 x 800 becomes 800 x
    // 333 with y near 33.
    if (a > W / H) {
        fit.width = W;
        fit.height = W / a;
    } else {
        fit.height = H;
        fit.width = H * a;
    }
    fit.x = (W - fit.width) * 0.5f;
    fit.y = (H - fit.height) * 0.5f;
    return fit;
}

// Paints background, border and drag outline first, then the picture, then the opening progress or
// the prompt, so later layers cover earlier ones. The requests are filled in by the helpers and
// only take effect through ApplyVideoAreaRequests.
VideoAreaRequests DrawVideoArea(const VideoAreaView& view, VideoPlayer& player) {
    VideoAreaRequests requests;
    const float W = view.width, H = view.height;
    // Returning here is fine only because BeginChild has not run yet; after it, each path must
    // reach EndChild.
    if (W <= 0.0f || H <= 0.0f)
        return requests;
    ImGui::SetCursorPos(ImVec2(0, view.top));
    ImGui::BeginChild("##video_area", ImVec2(W, H), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    dl->AddRectFilled(origin, ImVec2(origin.x + W, origin.y + H), Theme(view, kVideoBackground));
    dl->AddLine(ImVec2(origin.x + W - 1, origin.y), ImVec2(origin.x + W - 1, origin.y + H), Theme(view, kBorder));
    if (view.dragHasVideo)
        dl->AddRect(ImVec2(origin.x + 3, origin.y + 3), ImVec2(origin.x + W - 3, origin.y + H - 3), Theme(view, kAccent, 180),
                    6.0f, 0, 2.0f);
    const bool hasVideo = view.hasVideo && player.loaded;
    if (hasVideo)
        DrawPicture(view, player, dl, origin, requests);
    // Opening wins over the prompt even with no video loaded, so a second pick cannot be started
    // from the icon meanwhile.
    if (view.openState == VideoOpenState::Opening)
        DrawOpening(view, dl, origin);
    else if (!hasVideo)
        DrawPrompt(view, dl, origin, requests);
    // The helpers move the cursor around, so a final item of the full size fixes the content
    // extent at W x H.
    ImGui::SetCursorPos(ImVec2(0, 0));
    ImGui::Dummy(ImVec2(W, H));
    ImGui::EndChild();
    // Leaves the parent's cursor directly at the area's right edge, with no spacing, for whatever
    // is drawn next.
    ImGui::SameLine(0, 0);
    return requests;
}

void ApplyVideoAreaRequests(const VideoAreaRequests& requests, UIState& state) {
    if (requests.unload)
        state.video.unloadVideoRequest = true;
    if (requests.pickVideo) {
        // The callback holds a reference to state, so state must still exist whenever the dialog
        // answers. An empty path leaves an already pending one untouched.
        AskForVideo([&state](const std::string& path) {
            if (!path.empty())
                state.video.pendingVideoOpenPath = path;
        });
    }
}
