// The layer rows under an expanded event: sound history buttons, mute,
// the name that plays the layer alone, volume, like and dislike, and the
// layer menu with its delivery choices. The sound jobs the buttons ask for
// start after the last row, one per frame.
#include "engine/AudioEngine.h"
#include "library/LibraryManager.h"
#include "library/PaletteModes.h"
#include "model/TextEncoding.h"
#include "model/ThemeColors.h"
#include "session/EventListEdits.h"
#include "session/Transport.h"
#include "ui/ColorHelpers.h"
#include "ui/ImGuiCompat.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/WidgetSpots.h"
#include "ui/panels/EventListDraw.h"
#include "ui/panels/LibraryTab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The name cut to fit `width` with "…", at a character boundary; names of
// three characters or fewer are never cut.
std::string FitName(const std::string& name, float width) {
    if (ImGui::CalcTextSize(name.c_str()).x <= width || name.size() <= 3)
        return name;
    // The width of the dots is set against the column in the loop below, so that the cut text and
    // the dots fit together.
    const float ellipsis = ImGui::CalcTextSize("\xE2\x80\xA6").x;
    size_t best = 0;
    // Tries longer and longer beginnings and keeps the last one that fits. A byte of the form
    // 10xxxxxx continues a UTF-8 character, so no cut is tried in front of one: for the bytes 61
    // C3 A9 62 the loop tries lengths 1 and 3 but skips 2, which would split the two-byte
    // character.
    for (size_t n = 1; n < name.size(); ++n) {
        if ((static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            continue;
        if (ImGui::CalcTextSize(name.data(), name.data() + n).x + ellipsis > width)
            break;
        best = n;
    }
    // Not even the first character fits beside the dots. It is kept whole all the same, so a very
    // narrow column shows one character and the dots, even where that runs over the width.
    if (best == 0) {
        best = 1;
        while (best < name.size() && (static_cast<unsigned char>(name[best]) & 0xC0) == 0x80)
            ++best;
    }
    return name.substr(0, best) + "\xE2\x80\xA6";
}

// Toggles playing layer k alone. Clicking the soloed layer lifts the solo, leaves the transport as
// it is and keeps the layer in lastSoloLayer, which gives its row a fainter border. Otherwise the
// first audio block built from the layer becomes the solo block and playback starts at the layer's
// start time. When no block belongs to the layer, nothing changes.
void SoloLayer(int32_t k, const Result& r) {
    UIState& ui = gUIState;
    EventListState& st = gEventList;
    if (ui.timeline.soloLayer == k) {
        gAudioEngine.soloBlock.store(-1);
        st.lastSoloLayer = ui.timeline.soloLayer;
        ui.timeline.soloLayer = -1;
        return;
    }
    for (size_t b = 0; b < gAudioEngine.blocks.size(); ++b) {
        if (gAudioEngine.blocks[b].resultIndex != k)
            continue;
        gAudioEngine.soloBlock.store(static_cast<int32_t>(b));
        ui.timeline.soloLayer = st.lastSoloLayer = k;
        // The engine and the UI keep separate playing flags and the UI its own playhead time, so
        // both sides are set here and the picture is moved to the same moment. Setting one side
        // alone would leave them apart.
        SeekPlayhead(gAudioEngine, r.startTime);
        gAudioEngine.seekPending.store(true);
        gAudioEngine.playing.exchange(true);
        ui.transport.playing = true;
        ui.transport.playheadTime = r.startTime;
        MovePictureTo(r.startTime, true);
        return;
    }
}

// What the libraries say of a layer's file: its channel count and its own
// channel interpretation (both 0 for a file no library holds).
ChannelInfo FileChannels(const std::string& path) {
    // Must come before the lookup, which reads the index map directly.
    EnsureIndex(gLibraryManager);
    const auto it = gLibraryManager.channelInfoIndex.find(path);
    if (it == gLibraryManager.channelInfoIndex.end())
        return ChannelInfo{0, -1, 0, -1, 0};
    return it->second;
}

// Runs for each row that has a file, on every frame, and returns at once while the popup is
// closed. The popup id is built from k exactly as the row's menu button builds it, and both sit in
// the same ID scope; if either differs, the button opens nothing.
void DrawLayerMenu(int32_t k) {
    Document& doc = gDocument;
    StyleScopePopup popup;
    char id[32];
    std::snprintf(id, sizeof id, "##laymenu%d", k);
    if (!ImGui::BeginPopup(id))
        return;
    const Result& r = doc.results[static_cast<size_t>(k)];
    if (ImGui::BeginMenu("Delivery")) {
        if (ImGui::MenuItem("Never fold", nullptr, r.foldPin == 1))
            ToggleLayerNeverFold(k);
        if (ImGui::IsItemHovered())
            Tooltip("This layer always gets a delivery track\nof its own, however tight the template.");
        // The hover test stands between BeginMenu and the submenu's entries because IsItemHovered
        // looks at the last item drawn.
        const bool open = ImGui::BeginMenu("Fold into\xE2\x80\xA6");
        if (ImGui::IsItemHovered())
            Tooltip("Fold this layer into another one first,\nwhenever the delivery needs a track back.");
        if (open) {
            bool any = false;
            // Only the other layers of the same event are offered as targets; the layer itself is
            // left out.
            for (size_t j = 0; j < doc.results.size(); ++j) {
                const Result& other = doc.results[j];
                if (static_cast<int32_t>(j) == k || other.eventIdx != r.eventIdx)
                    continue;
                any = true;
                // Two layers may carry the same name, so the index goes into the id to keep their
                // entries apart.
                ImGui::PushID(static_cast<int>(j));
                // The target is kept as the other layer's serial, not as its index in the list.
                // The tick shows only while foldPin is 2, so a foldTarget left over under another
                // pin does not show.
                const bool checked = r.foldPin == 2 && r.foldTarget == static_cast<int32_t>(other.serial);
                if (ImGui::MenuItem(ShownUtf8(other.name).c_str(), nullptr, checked))
                    ToggleLayerFoldInto(k, other.serial);
                ImGui::PopID();
            }
            if (!any)
                ImGui::TextColored(QfColorVec(ThemeColor(18)), "No other layer on this event");
            ImGui::EndMenu();
        }
        ImGui::EndMenu();
    }
    // A multi-channel file can be read another way; the whole project is
    // built again when it is.
    if (const ChannelInfo file = FileChannels(r.filepath);
        file.channels >= 2 && ImGui::BeginMenu("Channel layout")) {
        // A copy, because r refers into the results and a new choice sets off a rebuild of the
        // project.
        const std::string path = r.filepath;
        // The file's mark doubles as the index into the four names, 0 to 3. Picking the reading
        // that is already set is ignored, which spares a needless rebuild.
        for (int32_t m = 0; m < 4; ++m)
            if (ImGui::MenuItem(kInterpretNames[m], nullptr, file.mark == m) && m != file.mark)
                ChooseFileChannelLayout(path, m);
        ImGui::EndMenu();
    }
    // revealInExplorer is a callback that may be unset; the entry is left out then.
    if (gUIState.shell.revealInExplorer && ImGui::MenuItem("Show in Explorer"))
        gUIState.shell.revealInExplorer(r.filepath);
    ImGui::EndPopup();
}

// One row; returns false when the layer's index went out of range.
void DrawLayerRow(const ListFrame& f, int32_t k, const TimelineEvent& e) {
    // The row is placed by absolute screen positions. The history and mute buttons are set from
    // the left edge, the menu, dislike, like and volume from the right edge, and the name takes
    // what remains between them. Clicks on the history buttons only note a request, which
    // StartRequestedJob serves after the last row.
    UIState& ui = gUIState;
    Document& doc = gDocument;
    EventListState& st = gEventList;
    Result& r = doc.results[static_cast<size_t>(k)];
    // Layers of Clip and Bed events and layers with procMode 3 get neither the history buttons nor
    // like and dislike; the name then grows into their room.
    const bool hasHistory = e.shape != ShapeType::Clip && e.shape != ShapeType::Bed && r.procMode != 3;
    const bool pinned = LayerPinned(doc, r), banned = LayerBanned(doc, r);
    const bool solo = ui.timeline.soloLayer == k, wasSolo = !solo && st.lastSoloLayer == k;
    ImDrawList* list = f.list;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float x = p.x, y = p.y, right = x + f.rowWidth - 2, LH = f.metrics.layerRowHeight;
    const float fontSize = f.fontSize;

    // Keeps equal labels in different rows apart, such as the name's id when two layers share a
    // name. The menu popup is opened and drawn inside this scope as well.
    ImGui::PushID(k + 1000);
    // A banned file always shows as muted.
    if (banned && !r.muted)
        MuteBannedLayer(k);
    // The box ends at y + LH + 11 and the next row's box begins at y + LH + 15, which leaves a gap
    // of 4 pixels between rows. Change it together with the cursor step at the end of the row.
    list->AddRectFilled(ImVec2(x + 10, y + 1), ImVec2(right, y + LH + 11),
                        r.muted ? ThemeColor(1, 0xA0) : ThemeColor(2, 0x64), 4.0f);
    list->AddRect(ImVec2(x + 10, y + 1), ImVec2(right, y + LH + 11),
                  solo ? ThemeColor(20, 0x64) : wasSolo ? ThemeColor(16, 0x32) : ThemeColor(14, r.muted ? 0x28 : 0x46),
                  4.0f, 0, 1.0f);
    const float cx = x + 15, ty = y + 6, rx = right - 5;
    const float btnW = std::max(1.1f * fontSize, 16.0f), btnH = LH - 2;
    // slot walks left from the right edge, taking a button's width and then 2 pixels for each
    // button present. With a 13 pixel font btnW is 16 and volW is 40: a row with a file and
    // history has its menu at rx - 16, dislike at rx - 34, like at rx - 52 and the volume at rx -
    // 94. Without history the volume moves to rx - 58.
    float slot = rx;
    const float menuX = r.filepath.empty() ? slot : (slot -= btnW);
    if (!r.filepath.empty())
        slot -= 2;
    const float dislikeX = hasHistory ? (slot -= btnW) : slot;
    if (hasHistory)
        slot -= 2;
    const float likeX = hasHistory ? (slot -= btnW) : slot;
    if (hasHistory)
        slot -= 2;
    const float volW = std::max(3.0f * fontSize, 40.0f);
    const float vx = slot - volW;

    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2.0f);
    // The vertical padding centres the text in the button: a btnH of 18 and a 13 pixel font give
    // 2.5. It stops at zero when the font is taller than the button.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, std::max(0.0f, (btnH - ImGui::GetFontSize()) * 0.5f)));
    // Three colours and two style variables are pushed here and popped at the row's end; a push
    // added between them needs its own pop.
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1, 1, 1, 0.06f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(1, 1, 1, 0.03f));
    char id[32];
    float at = cx;
    if (hasHistory) {
        const bool back = CanGoBack(r), forward = CanGoForward(r);
        ImGui::SetCursorScreenPos(ImVec2(at, ty));
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(back ? ThemeColor(17, 0xB4) : ThemeColor(18, 0x3C)));
        std::snprintf(id, sizeof id, "\xef\x81\x93##bk%d", k);
        // The button is drawn and can be pressed without a history too, but then asks for nothing.
        // It is not disabled, so its tooltip can still give the reason.
        if (ImGui::Button(id, ImVec2(btnW, btnH)) && back)
            st.requestPrevious = k;
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", back ? "Previous sound" : "No history");
        at += btnW + 1;
        ImGui::SetCursorScreenPos(ImVec2(at, ty));
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(ThemeColor(17, 0xB4)));
        std::snprintf(id, sizeof id, "\xef\x81\x94##fw%d", k);
        // At the end of the history the same button asks for a new sound, so it has an effect
        // either way.
        if (ImGui::Button(id, ImVec2(btnW, btnH))) {
            if (forward)
                st.requestNext = k;
            else
                st.requestNew = k;
        }
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", forward ? "Next sound (history)" : "Next sound");
        at += btnW + 2;
    }
    // Mute.
    const float muteW = ImGui::CalcTextSize("\xef\x80\xa8").x + 4;
    ImGui::SetCursorScreenPos(ImVec2(at, ty));
    ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(r.muted ? ThemeColor(18, 0x50)
                                                    : solo  ? ThemeColor(20, 0xDC)
                                                            : ThemeColor(16, 0xC8)));
    std::snprintf(id, sizeof id, "%s##mute%d", r.muted ? "\xef\x9a\xa9" : "\xef\x80\xa8", k);
    // A click on a banned layer is ignored here, since the row would mute it again on the next
    // frame; the tooltip sends the user to the dislike button.
    if (ImGui::Button(id, ImVec2(muteW, btnH)) && !banned)
        ToggleLayerMute(k);
    NoteWidgetSpot("layerMute", k);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        Tooltip("%s", banned ? "Banned - click thumbs-down to restore" : r.muted ? "Unmute layer" : "Mute layer");
    at += muteW + 2;

    // Name: plays the layer alone.
    const float nameW = vx - 3 - at - 2;
    if (nameW > 20) {
        ImGui::SetCursorScreenPos(ImVec2(at, ty));
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(solo ? ThemeColor(20) : r.muted ? ThemeColor(18, 0x3C)
                                                                                         : ThemeColor(16, 0xC8)));
        const std::string shownName = ShownUtf8(r.name);
        const std::string label = FitName(shownName, nameW);
        if (ImGui::Selectable((label + "##name").c_str(), solo, 0, ImVec2(nameW, btnH)))
            SoloLayer(k, r);
        if (ImGui::IsItemHovered()) {
            // The layout is looked up only while the name is hovered, which keeps it out of the
            // cost of every row. A pitch shift within 0.01 semitones counts as none.
            const std::string layout = LayoutNameForFile(gLibraryManager, r.filepath);
            const char* sep = layout.empty() ? "" : ", ";
            if (std::fabs(r.pitchShift) > 0.01f)
                Tooltip("%s (%+.1f semi)%s%s", shownName.c_str(), r.pitchShift, sep, layout.c_str());
            else
                Tooltip("%s%s%s", shownName.c_str(), sep, layout.c_str());
        }
        ImGui::PopStyleColor();
    }

    // Volume.
    ImGui::SetCursorScreenPos(ImVec2(vx, ty + (btnH - ImGui::GetFontSize()) * 0.5f - ImGui::GetStyle().FramePadding.y));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, QfColorVec(ThemeColor(24)));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0.10f, 0.12f, 0.16f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0.12f, 0.14f, 0.20f, 1.0f));
    ImGui::PushItemWidth(volW);
    // A fresh copy in decibels each frame, written back only when the drag reports a change.
    // AlwaysClamp holds typed values within -24 to 6 dB as well.
    float dB = LayerVolumeDb(r.userVolume);
    std::snprintf(id, sizeof id, "##vol%d", k);
    if (ImGui::DragFloat(id, &dB, 0.1f, -24.0f, 6.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp))
        SetLayerVolumeDb(k, dB);
    if (ImGui::IsItemHovered())
        Tooltip("Layer volume");
    ImGui::PopItemWidth();
    ImGui::PopStyleColor(3);

    if (hasHistory) {
        ImGui::SetCursorScreenPos(ImVec2(likeX, ty));
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(pinned ? ThemeColor(20) : ThemeColor(18, 0x64)));
        std::snprintf(id, sizeof id, "\xef\x85\xa4##up%d", k);
        if (ImGui::Button(id, ImVec2(btnW, btnH)))
            ToggleLayerLike(k);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("%s", pinned ? "Unpin this sound" : "Like - always use this sound");
        ImGui::SetCursorScreenPos(ImVec2(dislikeX, ty));
        ImGui::PushStyleColor(ImGuiCol_Text, banned ? ImGui::ColorConvertU32ToFloat4(IM_COL32(220, 60, 60, 255))
                                                    : QfColorVec(ThemeColor(18, 0x64)));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.35f, 0.10f, 0.10f, 1.0f));
        std::snprintf(id, sizeof id, "\xef\x85\xa5##dn%d", k);
        // Taken before the ban is toggled, so the tooltip below does not go back to the layer for
        // its name.
        const std::string name = ShownUtf8(r.name);
        if (ImGui::Button(id, ImVec2(btnW, btnH)))
            ToggleLayerBan(k);
        ImGui::PopStyleColor(2);
        if (ImGui::IsItemHovered()) {
            if (banned)
                Tooltip("Unban this sound");
            else
                Tooltip("Dislike - ban '%s' from project", name.c_str());
        }
    }
    if (!doc.results[static_cast<size_t>(k)].filepath.empty()) {
        ImGui::SetCursorScreenPos(ImVec2(menuX, ty));
        // A file with a channel reading of its own gets a brighter menu icon, so the setting shows
        // without opening the menu.
        const bool marked = FileChannels(doc.results[static_cast<size_t>(k)].filepath).mark != 0;
        ImGui::PushStyleColor(ImGuiCol_Text, QfColorVec(marked ? ThemeColor(20, 0xDC) : ThemeColor(18, 0x96)));
        std::snprintf(id, sizeof id, "\xef\x85\x82##lm%d", k);
        char menu[32];
        std::snprintf(menu, sizeof menu, "##laymenu%d", k);
        if (ImGui::Button(id, ImVec2(btnW, btnH)))
            ImGui::OpenPopup(menu);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered())
            Tooltip("More\xE2\x80\xA6");
        DrawLayerMenu(k);
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
    // Scrolls the list to this row once. The request is cleared at once, otherwise the list would
    // be pulled back here on every frame.
    if (st.revealLayer == k) {
        ImGui::SetScrollHereY(0.5f);
        st.revealLayer = -1;
    }
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(x, y + LH + 14));
}

// The first request of the frame (previous, then next in history, then a
// new sound) starts its job; the others are dropped.
void StartRequestedJob() {
    EventListState& st = gEventList;
    const int32_t count = static_cast<int32_t>(gDocument.results.size());
    // Drops -1, which stands for no request, and indices past the end of the list, which may have
    // shrunk since the click. An invalid request does not block the next kind in the chain.
    auto valid = [&](int32_t k) { return k >= 0 && k < count; };
    if (valid(st.requestPrevious))
        StartLayerSoundJob(LayerSoundJob::Previous, st.requestPrevious);
    else if (valid(st.requestNext))
        StartLayerSoundJob(LayerSoundJob::NextInHistory, st.requestNext);
    else if (valid(st.requestNew))
        StartLayerSoundJob(LayerSoundJob::NewSound, st.requestNew);
    // All three are cleared, including those that lost, so a dropped click does not start a job on
    // a later frame.
    st.requestPrevious = st.requestNext = st.requestNew = -1;
}

} // namespace

// Draws the rows of one event, whose index must be valid. The event is copied, so the rows do not
// hold a reference into the event list while their buttons edit the document; the result count is
// read again at each step for the same reason.
void DrawLayerRows(const ListFrame& f, int32_t event) {
    Document& doc = gDocument;
    const TimelineEvent e = doc.events[static_cast<size_t>(event)];
    for (size_t k = 0; k < doc.results.size(); ++k)
        if (doc.results[k].eventIdx == event)
            DrawLayerRow(f, static_cast<int32_t>(k), e);
    // The rows end by moving the cursor, which alone does not enlarge the content area in ImGui.
    // This item makes the list count the last row's height.
    ImGui::Dummy(ImVec2(0, 2));
    StartRequestedJob();
}
