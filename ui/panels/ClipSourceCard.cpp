// The Clip source file card (see ClipSourceCard.h).
#include "ui/panels/ClipSourceCard.h"

#include "engine/AudioEngine.h"
#include "library/DecodedAudioCache.h"
#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "library/SoundFile.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/FixedText.h"
#include "model/TextEncoding.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/Placing.h"
#include "builder/ClipBedLayers.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/FileDialogRequests.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>

namespace {

// One entry per path. An entry filled from the library starts ready with no future; any other
// starts with a running read in pending, whose result moves into info when ready is set. A
// future's get() may be called only once, and ready is what keeps it from being called again.
struct CachedInfo {
    std::future<SourceFileInfo> pending;
    SourceFileInfo info;
    bool ready = false;
};
// Keyed by the exact path string. Nothing here erases an entry, so a result is reused on later
// frames, a failed read included. A std::map never moves its elements on insertion, which lets
// SourceFileInfoFor hand out pointers into it.
std::map<std::string, CachedInfo> gSourceInfoCache;

// Control bytes become blanks and broken UTF-8 a replacement sign
// (ShownUtf8), so hostile metadata can neither break the layout nor the text
// renderer.
std::string CleanText(const std::string& text) {
    std::string bytes = text;
    // Embedded NULs go before the conversion, the other control bytes after it.
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
    std::string out = ShownUtf8(bytes);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass the
    // < 0x20 test and be blanked. Line breaks and tabs become blanks too.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    // The card shows a short text; a huge one is cut at a character boundary.
    constexpr size_t kShown = 4096;
    if (out.size() > kShown) {
        size_t n = kShown;
        // Steps back while the first byte to be cut is a continuation byte (10xxxxxx). With a
        // three-byte character at 4095 to 4097, out[4096] is a continuation, so n becomes 4095 and
        // the character is dropped whole.
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80)
            --n;
        out.resize(n);
        out += "\xE2\x80\xA6";
    }
    return out;
}

// Linear search by exact path. The pointer leads into the library's own list, so it must not be
// kept: SourceFileInfoFor copies the fields out at once.
const AnalysedSound* LibrarySound(const std::string& path) {
    for (const SfxLibrary& library : gLibraryManager.libraries)
        for (const AnalysedSound& sound : library.files)
            if (sound.path == path)
                return &sound;
    return nullptr;
}

// Moves at back to the first byte of the character it falls in. 0 and s.size() come back
// unchanged, since there is nothing to step over.
size_t CharStart(const std::string& s, size_t at) {
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

SourceFileInfo ReadSourceFileInfo(const std::string& path) {
    SourceFileInfo info;
    struct stat st {};
    // Checked first so that a missing file gets its own note instead of the reader's error.
    if (::stat(path.c_str(), &st) != 0) {
        info.note = "File not found";
        return info;
    }
    AnalysedSound sound;
    std::string why;
    AnalyseFile(path, sound, nullptr, &why);
    // The fields decide success: rate, channels and duration must all be above zero. A file with a
    // good header but no length therefore ends with a note, not with valid set.
    if (sound.sampleRate > 0.0f && sound.channels > 0 && sound.duration > 0.0f) {
        info.duration = sound.duration;
        info.sampleRate = sound.sampleRate;
        info.channels = sound.channels;
        info.bitDepth = sound.bitDepth;
        info.description = CleanText(sound.description);
        info.keywords = CleanText(sound.keywords);
        info.valid = true;
    } else {
        info.note = why.empty() ? std::string("Not a readable sound file") : CleanText(why);
    }
    return info;
}

const SourceFileInfo* SourceFileInfoFor(const std::string& path) {
    auto it = gSourceInfoCache.find(path);
    if (it == gSourceInfoCache.end()) {
        CachedInfo entry;
        // A listed sound without a sample rate is not enough to fill the line, so it goes to the
        // worker like an unlisted file.
        if (const AnalysedSound* sound = LibrarySound(path); sound && sound->sampleRate > 0.0f) {
            entry.info.duration = sound->duration;
            entry.info.sampleRate = sound->sampleRate;
            entry.info.channels = sound->channels;
            entry.info.bitDepth = sound->bitDepth;
            entry.info.description = CleanText(sound->description);
            entry.info.keywords = CleanText(sound->keywords);
            entry.info.valid = true;
            entry.ready = true;
        } else {
            // std::launch::async is needed: a deferred task would never report ready to the zero
            // wait below, and the card would stay on "Reading". The task gets its own copy of path
            // and does not touch the cache, which therefore needs no lock.
            entry.pending = std::async(std::launch::async, ReadSourceFileInfo, path);
        }
        it = gSourceInfoCache.emplace(path, std::move(entry)).first;
    }
    CachedInfo& c = it->second;
    // A zero timeout only polls, so a frame never waits for the disk.
    if (!c.ready && c.pending.valid() &&
        c.pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        c.info = c.pending.get();
        c.ready = true;
    }
    return c.ready ? &c.info : nullptr;
}

void WaitForSourceFileReads() {
    // Here get() blocks until each read ends; afterwards SourceFileInfoFor answers for these paths
    // at once.
    for (auto& [path, c] : gSourceInfoCache)
        if (!c.ready && c.pending.valid()) {
            c.info = c.pending.get();
            c.ready = true;
        }
}

std::string ClipDurationText(float d) {
    char text[32];
    // The two longer forms cut instead of rounding: 7384 s gives 2, 123 % 60 = 3 and 4, so
    // "2:03:04"; 83.57 s gives 1, 23 and 835 % 10 = 5, so "1:23.5". Under a minute, printf rounds
    // to hundredths.
    if (d >= 3600.0f)
        std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(d / 3600.0f),
                      static_cast<int>(d / 60.0f) % 60, static_cast<int>(d) % 60);
    else if (d >= 60.0f)
        std::snprintf(text, sizeof text, "%d:%02d.%d", static_cast<int>(d / 60.0f), static_cast<int>(d) % 60,
                      static_cast<int>(d * 10.0f) % 10);
    else
        std::snprintf(text, sizeof text, "%.2fs", d);
    return text;
}

std::string ClipChannelsText(int32_t channels) {
    switch (channels) {
    case 2: return "stereo";
    case 4: return "quad";
    case 6: return "5.1";
    case 8: return "7.1";
    default: break;
    }
    // Counts above two without a layout name show the number, 5 as "5ch"; one channel or fewer
    // falls through to "mono".
    if (channels > 2)
        return std::to_string(channels) + "ch";
    return "mono";
}

std::string ClipRateText(float rate) {
    char text[16];
    if (rate < 1000.0f) {
        std::snprintf(text, sizeof text, "%.0f", rate);
    } else {
        const float k = rate / 1000.0f;
        // Whole thousands drop the decimal: 96000 gives "96k", while 11025 gives 11.025 and prints
        // as "11.0k".
        if (k == std::floor(k))
            std::snprintf(text, sizeof text, "%dk", static_cast<int>(k));
        else
            std::snprintf(text, sizeof text, "%.1fk", k);
    }
    return text;
}

std::string ShortenNameMiddle(const std::string& name, float width) {
    if (ImGui::CalcTextSize(name.c_str()).x <= width)
        return name;
    const size_t len = name.size();
    // A 40-byte name keeps 12 bytes at the end, a 10-byte one 5. CharStart can move the cut back,
    // so the tail may be a few bytes longer than keep.
    const size_t keep = std::min<size_t>(len / 2, 12);
    const std::string tail = name.substr(CharStart(name, len - keep));
    const std::string ellipsis = "\xE2\x80\xA6";
    // The fallback when not even one leading character fits; it is returned even if it is wider
    // than width.
    std::string best = ellipsis + tail;
    for (size_t n = 1; n < len - keep; ++n) {
        if (CharStart(name, n) != n)
            continue; // only whole characters before the ellipsis
        const std::string candidate = name.substr(0, n) + ellipsis + tail;
        // Candidates only get longer, so the first one that is too wide ends the search and best
        // holds the last that fitted.
        if (ImGui::CalcTextSize(candidate.c_str()).x > width)
            break;
        best = candidate;
    }
    return best;
}

float DrawClipSourceCard(TimelineEvent& e, const InspectorGrid& grid) {
    const std::string path(FixedText(e.pinnedFile));
    ImGui::SetCursorPos(ImVec2(grid.pad, grid.headerBottom));
    if (path.empty()) {
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "No file assigned");
        return NextRowY(grid);
    }
    const size_t slash = path.rfind('/');
    // A file name is bytes: one that is not UTF-8 is shown with replacement
    // signs where its broken bytes are.
    const std::string name = ShownUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
    ImFont* label = gFonts.fontSmall;
    ImFont* medium = gFonts.fontEmphasis;
    // Expects the caller to have the small font on top of the stack whenever it is loaded. It is
    // swapped for the medium font for the name only and pushed back below, so the stack leaves as
    // it came.
    if (label)
        ImGui::PopFont();
    if (medium)
        ImGui::PushFont(medium);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(17));
    ImGui::Text("%s", ShortenNameMiddle(name, grid.curveWidth).c_str());
    ImGui::PopStyleColor();
    // Tests the item drawn last, so it must stay right after the name's Text call.
    if (ImGui::IsItemHovered())
        Tooltip("%s", ShownUtf8(path).c_str());
    if (medium)
        ImGui::PopFont();
    if (label)
        ImGui::PushFont(label);
    float y = NextRowY(grid);

    // Asked again each frame: the first call may start the read, later ones pick up its result.
    const SourceFileInfo* info = SourceFileInfoFor(path);
    ImGui::SetCursorPos(ImVec2(grid.pad, y));
    if (!info) {
        ImGui::TextColored(QfColorVec(ThemeColor(18)), "Reading\xE2\x80\xA6");
        return NextRowY(grid);
    }
    if (!info->valid) {
        ImGui::TextColored(QfColorVec(ThemeColor(63)), "%s", info->note.c_str());
        return NextRowY(grid);
    }
    ImGui::TextColored(QfColorVec(ThemeColor(18)), "%s  %s  %s  %d-bit", ClipDurationText(info->duration).c_str(),
                       ClipChannelsText(info->channels).c_str(), ClipRateText(info->sampleRate).c_str(),
                       info->bitDepth);
    y = NextRowY(grid);
    if (info->description.empty() && info->keywords.empty())
        return y;
    ImGui::SetCursorPos(ImVec2(grid.pad, y));
    // Fills the space down to the bottom row less one gap, but never under two and a half text
    // lines: at a 14 px font, at least 35 px. Longer metadata scrolls inside the child.
    const float h = std::max(2.5f * ImGui::GetFontSize(), grid.bottomRowY - grid.gap - y);
    ImGui::PushStyleColor(ImGuiCol_Text, ThemeColor(18));
    ImGui::BeginChild("##clipmeta", ImVec2(grid.curveWidth, h), false, ImGuiWindowFlags_NoBackground);
    ImGui::PushTextWrapPos(ImGui::GetContentRegionAvail().x);
    if (!info->description.empty())
        ImGui::TextWrapped("%s", info->description.c_str());
    if (!info->keywords.empty()) {
        if (!info->description.empty())
            ImGui::Spacing();
        ImGui::TextWrapped("%s", info->keywords.c_str());
    }
    ImGui::PopTextWrapPos();
    // ImGui wants EndChild whatever BeginChild returned, which is why its result is not tested.
    ImGui::EndChild();
    ImGui::PopStyleColor();
    return NextRowY(grid);
}

void DrawClipReplaceButton(int32_t index, const InspectorGrid& grid) {
    const bool pressed = ToolColumnButton(0xF141, "##clipreplace",
                                          ImVec2(grid.pos.x + grid.toolX, grid.pos.y + grid.headerBottom), grid.rowHeight);
    // The callback holds index by value because it can run after this function has returned.
    if (pressed)
        AskOpenFile("Replace Audio File", "wav", [index](const std::string& path) { ReplaceClipFile(index, path); });
    if (ImGui::IsItemHovered())
        Tooltip("Replace file");
}
