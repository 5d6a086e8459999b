// The footer: the status line at the left (by priority the running export,
// the running render job, the running library scan, else the last status
// message), the session's facts at the right and, left of them, the
// delivery-fit summary that switches the delivery preview. See MainFrame.h.
//
// The facts come from flags that worker threads write; they are read once
// per frame into a FooterFacts, so one frame shows one consistent picture
// (which may lag the workers by a frame). UI thread.
#include "ui/MainFrame.h"

#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "session/DroppedSounds.h"
#include "session/Transport.h"
#include "ui/ColorHelpers.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/UILayout.h"
#include "ui/Widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr float kFooterMargin = 14.0f;

// Draws the eight dots FooterSpinnerDot places around centre. The colour's own alpha is replaced
// by each dot's, so only its RGB matters.
void DrawSpinner(ImDrawList* list, ImVec2 centre, float r, double t, ImU32 colour) {
    for (int i = 0; i < 8; ++i) {
        int alpha = 0;
        const ImVec2 d = FooterSpinnerDot(i, t, r, &alpha);
        list->AddCircleFilled(ImVec2(centre.x + d.x, centre.y + d.y), 1.5f, WithAlpha(colour, alpha), 8);
    }
}

} // namespace

// ---- logic ----------------------------------------------------------------

FooterFacts GatherFooterFacts(const UIState& ui, const Document& document) {
    FooterFacts f;
    f.exporting = ui.workers.exportRunning.load();
    f.exportProgress = ui.workers.exportProgress.load();
    f.exportText = ui.workers.exportStatusText.empty() ? "Exporting\xE2\x80\xA6" : ui.workers.exportStatusText;
    // busy alone is not enough: renderJob tells a render from other worker tasks, which get no
    // line in the footer.
    f.rendering = ui.workers.renderJob && ui.workers.busy.load();
    // The label is a fixed-size array; strnlen keeps the copy inside it even if no terminator is
    // found.
    f.busyLabel.assign(ui.workers.busyLabel, strnlen(ui.workers.busyLabel, sizeof ui.workers.busyLabel));
    f.cancellable = ui.workers.busyCancellable;
    f.workerDone = ui.workers.busyDone.load();
    f.renderDone = gRenderJob.renderDone.load();
    f.renderTotal = gRenderJob.renderTotal.load();
    f.blockCount = gAudioEngine.blockCount.load();
    f.scanning = gLibraryManager.scanning.load();
    // The folder name is shared with the scanning thread, so it is copied under its lock, and only
    // while a scan runs. Otherwise scanFolder stays empty.
    if (f.scanning) {
        std::lock_guard<std::mutex> lock(gLibraryManager.scanTextLock);
        f.scanFolder.assign(gLibraryManager.scanFolderName,
                            strnlen(gLibraryManager.scanFolderName, sizeof gLibraryManager.scanFolderName));
    }
    f.waitingDrops = WaitingDropsText(ui);
    f.statusSeconds = ui.project.statusDuration;
    f.statusText = ui.project.statusText;
    f.statusKind = ui.project.statusKind;
    f.events = static_cast<int32_t>(document.events.size());
    f.sampleRate = ui.project.projectSampleRate;
    f.fps = document.fps;
    f.fitShown = ui.editing.deliveryFitAvailable;
    f.sessionTracks = ui.editing.fitSessionTracks;
    f.deliveryTracks = ui.editing.fitDeliveryTracks;
    f.folds = ui.editing.fitFolds;
    f.unplaced = ui.editing.fitUnplaced;
    f.previewing = ui.editing.deliveryPreview;
    return f;
}

// Works from the facts alone, without drawing. The order of the branches is the priority: an
// export hides a render, a render hides a scan, and a scan hides the last message.
FooterStatusLine ComputeFooterStatus(const FooterFacts& facts) {
    FooterStatusLine line;
    char text[192];
    if (facts.exporting) {
        line.kind = FooterStatusLine::Export;
        line.colour = ThemeColor(17);
        line.spinner = true;
        line.text = facts.exportText;
        // A negative progress means no fraction is known; line.progress then keeps its default.
        // DrawFooter draws the bar only for values from 0 up.
        if (facts.exportProgress >= 0.0f)
            line.progress = std::clamp(facts.exportProgress, 0.0f, 1.0f);
        if (!facts.waitingDrops.empty())
            line.text += "   " + facts.waitingDrops;
    } else if (facts.rendering) {
        line.kind = FooterStatusLine::Render;
        line.colour = ThemeColor(20);
        line.spinner = true;
        // Until a total is known, "event 0 / 0" would say nothing, so only the clip count is
        // shown. Both forms are cut at 127 bytes, so a long label can push the counts out.
        if (facts.renderTotal > 0)
            std::snprintf(text, 128, "%s  event %d / %d,  %u clips", facts.busyLabel.c_str(), facts.renderDone,
                          facts.renderTotal, facts.blockCount);
        else
            std::snprintf(text, 128, "%s  %u clips", facts.busyLabel.c_str(), facts.blockCount);
        line.text = text;
        if (!facts.waitingDrops.empty())
            line.text += "   " + facts.waitingDrops;
        // The hint goes away once the worker has finished, even if the job still counts as busy,
        // as there is nothing left to stop.
        line.escToStop = facts.cancellable && !facts.workerDone;
    } else if (facts.scanning) {
        line.kind = FooterStatusLine::Scan;
        line.colour = ThemeColor(17);
        line.spinner = true;
        std::snprintf(text, sizeof text, "Scanning folder: %s", facts.scanFolder.c_str());
        line.text = text;
    } else if (facts.statusSeconds > 0.0f) {
        line.kind = FooterStatusLine::Message;
        line.text = facts.statusText;
        // The remaining seconds set the alpha, so the message fades out instead of vanishing when
        // its time is up.
        line.colour = StatusMessageColour(facts.statusKind, facts.statusSeconds);
    }
    // While a job's line shows, the door's last word stands beside it (the
    // waiting drops' own line is not said twice).
    if ((line.kind == FooterStatusLine::Export || line.kind == FooterStatusLine::Render) && facts.statusSeconds > 0.0f &&
        !facts.statusText.empty() && facts.statusText != facts.waitingDrops && facts.statusText != facts.exportText) {
        // Text already in the job's line is left out, so nothing appears twice. A scan's line gets
        // no message beside it; the message stays hidden until the scan ends or its time runs out.
        line.message = facts.statusText;
        line.messageColour = StatusMessageColour(facts.statusKind, facts.statusSeconds);
    }
    return line;
}

ImU32 StatusMessageColour(StatusKind kind, float secondsLeft) {
    // Full strength is alpha 200, held until half a second is left, then falling in a straight
    // line: 0.25 s left gives 0.5 x 200 = 100.
    const int alpha = static_cast<int>(std::clamp(2.0f * secondsLeft, 0.0f, 1.0f) * 200.0f);
    switch (kind) {
    case StatusKind::Success: return IM_COL32(180, 220, 180, alpha);
    case StatusKind::Warning: return IM_COL32(255, 200, 100, alpha);
    case StatusKind::Error: return IM_COL32(255, 120, 100, alpha);
    case StatusKind::Info: break;
    }
    return IM_COL32(200, 208, 220, alpha);
}

std::string SessionFactsText(int32_t events, int32_t sampleRate, float fps) {
    char text[96];
    // The rate is divided as an integer and the frame rate rounded: 48000 Hz at 29.97 shows as "48
    // kHz   30 fps".
    std::snprintf(text, sizeof text, "%d events   %d kHz   %.0f fps", events, sampleRate / 1000,
                  static_cast<double>(fps));
    return text;
}

std::string DeliverySummaryText(const FooterFacts& facts) {
    const char* suffix = facts.previewing ? ",  Esc" : "";
    char text[96];
    // Tracks that do not fit outrank folds, and only one of the two is named: 40 session tracks,
    // 16 delivery tracks, 3 unplaced and 5 folds read "40 → 16, 3 won't fit".
    if (facts.unplaced > 0)
        std::snprintf(text, sizeof text, "%d \xE2\x86\x92 %d, %d won't fit%s", facts.sessionTracks,
                      facts.deliveryTracks, facts.unplaced, suffix);
    else if (facts.folds > 0)
        std::snprintf(text, sizeof text, "%d \xE2\x86\x92 %d, %d fold%s%s", facts.sessionTracks,
                      facts.deliveryTracks, facts.folds, facts.folds == 1 ? "" : "s", suffix);
    else
        std::snprintf(text, sizeof text, "%d \xE2\x86\x92 %d%s", facts.sessionTracks, facts.deliveryTracks, suffix);
    return text;
}

bool DeliverySummaryFits(float summaryLeft, float footerLeft, float statusRight) {
    // Two limits: the summary must start more than 180 px into the footer and at least 22 px after
    // the status. With footerLeft 0 and statusRight 300 it needs 322; with a short status the 180
    // px limit decides.
    return summaryLeft > footerLeft + 180.0f && summaryLeft >= statusRight + 22.0f;
}

void PressDeliverySummary(UIState& ui) {
    // Acts as a toggle on deliveryPreview. Leaving takes effect at once through
    // ExitDeliveryPreview.
    if (ui.editing.deliveryPreview) {
        ExitDeliveryPreview();
        ui.editing.deliveryPreview = false;
        return;
    }
    ui.editing.deliveryPreview = true;
    // Turning the preview on only sets the flag and a due time 0.4 s ahead on the interface clock;
    // no preview is built here.
    ui.editing.deliveryPreviewDue = ui.shell.uiClock + 0.4;
}

ImVec2 FooterSpinnerDot(int i, double t, float r, int* alpha) {
    // Dots sit 45 degrees apart and the ring turns at 4 radians a second, one turn in about 1.6 s.
    // As screen y points down, it turns clockwise.
    const double angle = i * (3.14159265358979323846 / 4.0) + 4.0 * t;
    if (alpha)
        *alpha = 60 + (195 * i) / 7;
    // Alpha climbs from 60 at dot 0 to 255 at dot 7 (dot 3 gets 60 + 585 / 7 = 143), so the
    // brightest dot leads and the others trail behind it.
    return ImVec2(static_cast<float>(std::cos(angle)) * r, static_cast<float>(std::sin(angle)) * r);
}

// ---- drawing ----------------------------------------------------------------

void DrawFooter(ImDrawList* list, const UILayout& layout) {
    (void)list;
    UIState& ui = gUIState;
    // Text, colours and layout below come from this one copy, so a worker that changes its flags
    // in mid-frame cannot make them disagree.
    const FooterFacts facts = GatherFooterFacts(ui, gDocument);
    const float top = layout.displayHeight - layout.footerHeight;
    ImGui::SetCursorPos(ImVec2(0, top));
    ImGui::BeginChild("##footer", ImVec2(layout.displayWidth, layout.footerHeight), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The child window's own list, which clips to the footer; the list passed in is not used.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    const float W = layout.displayWidth, H = layout.footerHeight;
    dl->AddRectFilled(p0, ImVec2(p0.x + W, p0.y + H), ThemeColor(1));
    dl->AddLine(p0, ImVec2(p0.x + W, p0.y), ThemeColor(14), 1.0f);
    ImFont* small = FontOr(gFonts.fontSmall);
    ImGui::PushFont(small);
    const float S = QfFontSize(small);
    // Centre line of the footer; text starts half a font size above it, while the spinner and the
    // progress bar are centred on it.
    const float yc = p0.y + H * 0.5f;
    const float ty = yc - S * 0.5f;
    const float x0 = p0.x + kFooterMargin;

    // Session facts, always; measured first, as the status line stops short
    // of them.
    const std::string factsText = SessionFactsText(facts.events, facts.sampleRate, facts.fps);
    const float factsWidth = std::ceil(small->CalcTextSizeA(S, 1e9f, 0.0f, factsText.c_str()).x);
    // Right-aligned, so this edge moves with the length of the facts. The status text and the
    // summary both keep 22 px clear of it.
    const float factsLeft = p0.x + W - kFooterMargin - factsWidth;

    // Status line: a text longer than the room is cut with "…" and shown
    // whole under the pointer.
    const FooterStatusLine line = ComputeFooterStatus(facts);
    // Holds the uncut text, even where the drawn line is shortened.
    gMainFrame.footerShown = line.message.empty() ? line.text : line.text + "   " + line.message;
    // Right edge of what has been drawn so far. Each part below starts from it and moves it on,
    // and the summary is tested against its final value, so the parts must be drawn in this order.
    float statusRight = x0;
    if (line.kind != FooterStatusLine::None) {
        float tx = x0;
        if (line.spinner) {
            const float r = 0.35f * S;
            DrawSpinner(dl, ImVec2(x0 + r, yc), r, ui.shell.uiClock, line.colour);
            // Text starts past the spinner's full width plus 8 px: at font size 20 the radius is
            // 7, so it begins 22 px after x0.
            tx = x0 + 2.0f * r + 8.0f;
            // The dots move with uiClock, so a frame that shows them reports itself as animating
            // even when nothing else changes.
            ui.shell.animating = true;
        }
        const std::string shown = ShortenToWidth(line.text, factsLeft - 22.0f - tx);
        dl->AddText(small, S, ImVec2(tx, ty), line.colour, shown.c_str());
        statusRight = tx + small->CalcTextSizeA(S, 1e9f, 0.0f, shown.c_str()).x;
        // Differing strings mean the text was cut; only then does hovering over it show the whole
        // text.
        if (shown != line.text && ImGui::IsWindowHovered() &&
            ImGui::IsMouseHoveringRect(ImVec2(tx, ty), ImVec2(statusRight, ty + S)))
            Tooltip("%s", line.text.c_str());
        if (line.progress >= 0.0f) {
            const float bx = statusRight + 12.0f;
            dl->AddRectFilled(ImVec2(bx, yc - 1.5f), ImVec2(bx + 120.0f, yc + 1.5f), ThemeColor(2, 120), 2.0f);
            // The track is 120 px wide and the fill takes its share: progress 0.25 covers 30 px.
            dl->AddRectFilled(ImVec2(bx, yc - 1.5f), ImVec2(bx + line.progress * 120.0f, yc + 1.5f),
                              ThemeColor(17, 200), 2.0f);
            statusRight = bx + 120.0f;
        }
        if (line.escToStop) {
            // After the job's text rather than at the right end, where the
            // session facts are.
            const float ex = statusRight + 12.0f;
            dl->AddText(small, S, ImVec2(ex, ty), ThemeColor(18, 120), "Esc to stop");
            statusRight = ex + small->CalcTextSizeA(S, 1e9f, 0.0f, "Esc to stop").x;
        }
        // Comes last, so it gets only the room that the job's text, bar and hint leave before the
        // facts.
        if (!line.message.empty()) {
            const float mx = statusRight + 18.0f;
            const std::string said = ShortenToWidth(line.message, factsLeft - 22.0f - mx);
            dl->AddText(small, S, ImVec2(mx, ty), line.messageColour, said.c_str());
            const float saidRight = mx + small->CalcTextSizeA(S, 1e9f, 0.0f, said.c_str()).x;
            if (said != line.message && ImGui::IsWindowHovered() &&
                ImGui::IsMouseHoveringRect(ImVec2(mx, ty), ImVec2(saidRight, ty + S)))
                Tooltip("%s", line.message.c_str());
            statusRight = saidRight;
        }
    }

    dl->AddText(small, S, ImVec2(factsLeft, ty), ThemeColor(18), factsText.c_str());

    // Delivery-fit summary, the preview's switch.
    if (facts.fitShown) {
        const std::string summary = DeliverySummaryText(facts);
        const float sw = small->CalcTextSizeA(S, 1e9f, 0.0f, summary.c_str()).x;
        const float sx = factsLeft - 22.0f - sw;
        // Without enough room the summary is dropped whole rather than shortened, and it cannot be
        // clicked in that frame.
        if (DeliverySummaryFits(sx, p0.x, statusRight)) {
            // Read before a click can flip it, so the highlight and the tooltip match the summary
            // text already made for this frame.
            const bool previewing = ui.editing.deliveryPreview;
            const bool hovered = ImGui::IsWindowHovered() &&
                                 ImGui::IsMouseHoveringRect(ImVec2(sx, ty), ImVec2(sx + sw, ty + S));
            const bool lit = hovered || previewing;
            // Tracks that do not fit give the summary a colour of its own, which hover or preview
            // raises from alpha 190 to 255. Otherwise two theme colours mark lit and unlit.
            const ImU32 colour = facts.unplaced > 0 ? ThemeColor(52, lit ? 255 : 190) : ThemeColor(lit ? 16 : 18);
            dl->AddText(small, S, ImVec2(sx, ty), colour, summary.c_str());
            if (hovered) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
                    PressDeliverySummary(ui);
                Tooltip("%s", previewing ? "Click or press Esc to return to the session"
                                         : "Click to preview the delivery on the timeline");
            }
        }
    }
    // The font is popped before the child ends, undoing the two pushes in reverse order.
    ImGui::PopFont();
    ImGui::EndChild();
}
