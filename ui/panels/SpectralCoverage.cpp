// The library tab's spectral coverage column (see SpectralCoverage.h).
#include "ui/panels/SpectralCoverage.h"

#include "library/SfxLibrary.h"
#include "model/ThemeColors.h"
#include "ui/ColorHelpers.h"
#include "ui/Widgets.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>

// Sums the five band energies of the sounds in enabled libraries whose folder is present, and
// draws them as bars under a heading, with band names and a count of files and palettes.
// CoverageSignature condenses the library list into one number; UpdateSpectralCoverage compares it
// with the number kept in the coverage and recounts only when they differ. DrawSpectralCoverage
// just reads the result, so the update has to run first for the bars to follow the list.
SpectralCoverage gSpectralCoverage;

uint64_t CoverageSignature(const std::vector<SfxLibrary>& libraries) {
    // An empty list leaves 0, the signature a fresh SpectralCoverage starts with, so its zeroed
    // counts and shares stand without a recount.
    uint64_t signature = 0;
    for (size_t i = 0; i < libraries.size(); ++i) {
        const SfxLibrary& library = libraries[i];
        // The file count sits from bit 16 up and the enabled flag at bit i % 32: switching the
        // third library on or off flips bit 2 alone.
        signature ^= (Fnv1a64(library.folder.data(), library.folder.size()) + 0x9e3779b97f4a7c15ull) ^
                     (static_cast<uint64_t>(library.files.size()) << 16) ^
                     (static_cast<uint64_t>(library.enabled ? 1 : 0) << (i % 32));
    }
    return signature;
}

bool UpdateSpectralCoverage(SpectralCoverage& coverage, const std::vector<SfxLibrary>& libraries) {
    const uint64_t signature = CoverageSignature(libraries);
    if (signature == coverage.signature)
        return false;
    coverage.signature = signature;
    coverage.files = 0;
    coverage.palettes = 0;
    double sums[5] = {};
    for (const SfxLibrary& library : libraries) {
        if (!library.enabled || library.folderMissing)
            continue;
        ++coverage.palettes;
        coverage.files += static_cast<int32_t>(library.files.size());
        for (const AnalysedSound& sound : library.files)
            for (int b = 0; b < 5; ++b)
                sums[b] += sound.bandEnergy[b];
    }
    // The strongest band becomes 1 and the others its fractions: sums of 2, 4, 1, 0 and 0 give
    // shares of 0.5, 1, 0.25, 0 and 0. With no energy at all the shares are 0 instead of a
    // division by zero.
    const double top = std::max({0.0, sums[0], sums[1], sums[2], sums[3], sums[4]});
    for (int b = 0; b < 5; ++b)
        coverage.shares[b] = top > 0.0 ? static_cast<float>(sums[b] / top) : 0.0f;
    return true;
}

void DrawSpectralCoverage(const SpectralCoverage& coverage, bool anyLibrary, float x, float y, float width,
                          float listHeight) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float f = ImGui::GetFontSize();
    // In a narrow column the heading is set smaller to fit whole; only a
    // column too narrow even for that shortens it with an ellipsis (measured
    // at the body size: text width grows with the size).
    const char* heading = "SPECTRAL COVERAGE";
    const float headingWidth = ImGui::CalcTextSize(heading).x;
    // At a body size of 16, a heading 125 wide in a column of 100 is set at 12.8. One 200 wide
    // would need 8 and stops at the floor of 11.2, so it is shortened.
    const float headingSize = headingWidth > width && headingWidth > 0.0f ? std::max(0.7f * f, f * width / headingWidth) : f;
    const std::string headingShown = ShortenToWidth(heading, width * f / headingSize);
    const ImVec4 headingClip(x, y, x + width, y + f * 1.5f);
    dl->AddText(ImGui::GetFont(), headingSize, ImVec2(x, y + f - headingSize), ThemeColor(16), headingShown.c_str(),
                nullptr, 0.0f, &headingClip);
    const float top = y + 1.6f * f;
    // Of the 4.2 lines held back, 1.6 are the heading's above the bars; the other 2.6 hold the
    // band names and the summary, which ends 2.45 lines below the bars.
    const float height = std::max(1.5f * f, listHeight - 4.2f * f);
    const float bottom = top + height;
    const float gap = std::max(1.5f, 0.03f * width);
    const float barWidth = std::max(4.0f, (width - 4 * gap) / 5);
    static const char* const kLabels[5] = {"Sub", "Low", "Mid", "High", "Air"};
    // In a narrow column the names would run into each other: each band
    // keeps its initial instead.
    const bool initials = ImGui::CalcTextSize("High").x > barWidth + gap;
    for (int i = 0; i < 5; ++i) {
        const float left = x + static_cast<float>(i) * (barWidth + gap);
        float h = height * coverage.shares[i];
        // A band with very little energy still shows as a sliver of 2 pixels, so it can be told
        // from an empty one.
        if (anyLibrary && coverage.shares[i] > 0.0f)
            h = std::max(h, 2.0f);
        if (h > 0.0f)
            dl->AddRectFilled(ImVec2(left, bottom - h), ImVec2(left + barWidth, bottom),
                              WithAlpha(ValueToRampColor(0.1f + 0.2f * static_cast<float>(i)), anyLibrary ? 200 : 40),
                              2.0f);
        const char* label = kLabels[i];
        const char* labelEnd = initials ? label + 1 : nullptr;
        const float labelWidth = ImGui::CalcTextSize(label, labelEnd).x;
        dl->AddText(ImVec2(left + (barWidth - labelWidth) * 0.5f, bottom + 0.15f * f), ThemeColor(18), label, labelEnd);
    }
    if (anyLibrary) {
        char summary[64];
        std::snprintf(summary, sizeof summary, "%d files, %d palette%s", coverage.files, coverage.palettes,
                      coverage.palettes == 1 ? "" : "s");
        // The list beside the column would cover a longer line mid-word: it
        // is shortened to the column, and shown whole under the pointer.
        const std::string shown = ShortenToWidth(summary, width, CutAt::ListItem);
        const ImVec2 at(x, bottom + 1.45f * f);
        dl->AddText(at, ThemeColor(18), shown.c_str());
        if (shown != summary && ImGui::IsWindowHovered() &&
            ImGui::IsMouseHoveringRect(at, ImVec2(at.x + width, at.y + f)))
            Tooltip("%s", summary);
    }
}
