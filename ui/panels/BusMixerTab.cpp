// The mixer tab (see BusMixerTab.h).
//
// Order of one frame: meter ballistics, the strip list, the header with the
// deconfliction switch, the strips (frame, fader, meter, readout, mute and
// solo, send or placement), the bus scroll bar, the REVERB section.
#include "ui/panels/BusMixerTab.h"

#include "engine/AudioEngine.h"
#include "engine/PlaybackState.h"
#include "model/Document.h"
#include "model/ThemeColors.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "session/ProjectValues.h"
#include "ui/Fonts.h"
#include "ui/ImGuiCompat.h"
#include "ui/MainFrame.h"
#include "ui/StyleScopes.h"
#include "ui/Widgets.h"
#include "ui/panels/PanelFrame.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Holds what must outlive a frame: meter levels, the bus scroll position, fader grab offsets, the
// strip just reset and the placement values to restore. The strips themselves are rebuilt from the
// engine each frame.
MixerPanelState gMixerPanel;

// Five stops at macro 0, 0.25, 0.5, 0.75 and 1. ApplyReverbSpace blends neighbouring rows and
// DrawReverbSection shows the nearest name. Both hard-code the count (a factor of 4, last indexes
// 3 and 4), so adding a row means changing them too. The values are positional and must follow the
// field order of ReverbSpacePreset.
const ReverbSpacePreset kReverbSpacePresets[5] = {
    {"Booth", 0.0f, 0.0f, 0.0f, 0.0f, 0.4f, 0.0f},
    {"Room", 0.4f, 0.1f, 0.4f, 0.01f, 0.7f, 0.25f},
    {"Warehouse", 0.6f, 0.35f, 0.2f, 0.015f, 0.7f, 0.3f},
    {"Cathedral", 0.75f, 0.65f, 0.45f, 0.026f, 0.8f, 0.5f},
    {"Sky", 1.0f, 1.0f, 0.08f, 0.06f, 0.9f, 0.8f},
};

// [SECTION] Values

void StepMeter(StripMeter& meter, float targetLeft, float targetRight, float dt) {
    // Exponential smoothing written in terms of dt, so the meter moves at the same speed at any
    // frame rate. At 60 frames per second a rise covers about 67 % of the gap per frame, a fall
    // about 6 %.
    const float attack = 1.0f - std::exp(-dt / 0.015f);
    const float release = 1.0f - std::exp(-dt / 0.28f);
    const float targets[2] = {targetLeft, targetRight};
    bool refreshed = false;
    for (int c = 0; c < 2; ++c) {
        const float target = targets[c];
        float& level = meter.level[c];
        level += (target - level) * (target > level ? attack : release);
        // The hold jumps straight to a new peak with no smoothing, so it can stand above the
        // level, which is still climbing.
        if (target > meter.hold[c]) {
            meter.hold[c] = target;
            refreshed = true;
        }
    }
    // One timer per strip, counted down once per frame, so a peak holds for
    // the full 1.5 s whether one channel or both fell below it.
    if (refreshed) {
        meter.holdTimer = 1.5f;
        return;
    }
    meter.holdTimer -= dt;
    // Once the timer has run out, the hold loses 3 * dt of itself per frame, about 5 % at 60
    // frames per second. The max stops a frame longer than a third of a second from driving it
    // below zero.
    if (meter.holdTimer <= 0.0f)
        for (float& hold : meter.hold)
            hold = std::max(0.0f, hold - hold * 3.0f * dt);
}

// The floor of 1e-9 keeps log10 away from zero, so silence gives -180 dB instead of minus
// infinity. Gain 2.0 gives about +6.02 dB, 1.5 about +3.52 dB.
float GainToDb(float gain) { return 20.0f * std::log10(std::max(gain, 1e-9f)); }

// Maps decibels to a track position from 0 (bottom) to 1 (top). With headroom above 0 dB, unity
// sits at 0.8 and the top fifth covers the boost; without it, unity is the top. With maxDb 6.02,
// -30 dB lands at 0.4 and +3 dB at about 0.9. MixerFaderGain is the inverse, so the two must
// change together.
float MixerFaderTaper(float db, float maxDb) {
    const float unity = maxDb > 0.5f ? 0.8f : 1.0f;
    if (db < -60.0f)
        return 0.0f;
    if (db >= 0.0f && maxDb > 0.5f)
        return unity + (1.0f - unity) * std::clamp(db / maxDb, 0.0f, 1.0f);
    const float p = unity * (1.0f - db / -60.0f);
    // The upper cap matters for a strip without headroom: a value above 0 dB skips the branch for
    // boost and would otherwise land above the top of the track.
    return p < 0.0f ? 0.0f : std::min(std::max(unity, 0.0f), p);
}

// Turns a track position back into a linear gain. With maxDb 6.02, t = 0.4 gives -30 dB, a gain of
// about 0.032, and t = 0.9 gives about +3 dB, a gain of about 1.41.
float MixerFaderGain(float t, float maxDb) {
    // The bottom of the track means true silence. The formula alone would stop at -60 dB, a gain
    // of 0.001, and leave the sound faintly audible.
    if (t <= 0.001f)
        return 0.0f;
    const float unity = maxDb > 0.5f ? 0.8f : 1.0f;
    const float db = t >= unity && maxDb > 0.5f ? (t - unity) / (1.0f - unity) * maxDb : (t / unity - 1.0f) * 60.0f;
    return std::pow(10.0f, db / 20.0f);
}

void FormatGainReadout(float gain, char* out, size_t outSize) {
    const float db = GainToDb(gain);
    // The readout switches to "-inf" from -59 dB down, a little before the fader reaches its end.
    // Gain 1.0 reads "0.0" and 0.5 reads "-6.0".
    if (gain <= 0.001f || db <= -59.0f)
        std::snprintf(out, outSize, "-inf");
    else
        std::snprintf(out, outSize, "%.1f", db);
}

// Overwrites the six tone values with a blend of two neighbouring presets, so values set by hand
// on the knobs are lost. The power switch and the sends of the busses are left alone.
void ApplyReverbSpace(ReverbParams& params, float macro) {
    macro = std::clamp(macro, 0.0f, 1.0f);
    params.macro = macro;
    // Macro 0.6 gives 2.4, so k = 2 and f = 0.4: 40 % of the way from Warehouse to Cathedral,
    // where 0.6 and 0.75 blend to 0.66. The cap at 3 is for macro 1.0, which would otherwise read
    // past the last row; there f becomes 1 and the result is exactly Sky.
    const int k = std::min(static_cast<int>(std::floor(macro * 4.0f)), 3);
    const float f = macro * 4.0f - static_cast<float>(k);
    const ReverbSpacePreset& a = kReverbSpacePresets[k];
    const ReverbSpacePreset& b = kReverbSpacePresets[k + 1];
    auto mix = [f](float x, float y) { return x + (y - x) * f; };
    params.size = mix(a.size, b.size);
    params.decay = mix(a.decay, b.decay);
    params.damping = mix(a.damping, b.damping);
    params.preDelay = mix(a.preDelay, b.preDelay);
    params.diffusion = mix(a.diffusion, b.diffusion);
    params.modulation = mix(a.modulation, b.modulation);
}

namespace {

// The reverb the engine plays; the interface's copy when the engine has no
// playback state (it is written back to the engine whenever it changes).
ReverbParams& LiveReverb() {
    // Returns a reference to the live object, not a copy, so callers edit in place and should call
    // ReverbChanged afterwards.
    return gAudioEngine.playback ? gAudioEngine.playback->reverbParams : gUIState.prefs.reverb;
}

// The reverb changed on the UI thread: the preferences keep the engine's
// values, so the next write of the file holds what plays.
void ReverbChanged() {
    // Without playback LiveReverb is this same object, and the line assigns it to itself.
    gUIState.prefs.reverb = LiveReverb();
    MarkProjectValueChanged();  // the project file keeps the reverb too
}

// Reads the engine directly rather than the MixerStrip built earlier in the frame, so the readout
// already includes a fader move made in this frame. The two special ids must be handled first,
// because any other value is used as an array index.
float StripGain(int32_t bus) {
    const AudioEngine& engine = gAudioEngine;
    if (bus == kMixerMasterBus)
        return engine.masterGain.load();
    if (bus == kMixerRefBus)
        return engine.refGain.load();
    return engine.busGain[bus].load();
}

// Read live for the same reason as StripGain, and with the same rule: the special ids come before
// the array access.
bool StripMuted(int32_t bus) {
    const AudioEngine& engine = gAudioEngine;
    if (bus == kMixerMasterBus)
        return engine.masterMuted.load();
    if (bus == kMixerRefBus)
        return engine.refAudioMuted.load();
    return engine.busMute[bus].load();
}

// The reference sound follows its strip: silent while muted.
void PushRefGain() {
    // Without a loaded video there is no player to update.
    if (!gLiveVideoPlayer.loaded)
        return;
    SetVideoRefAudioGain(gLiveVideoPlayer, gAudioEngine.refAudioMuted.load() ? 0.0f : gAudioEngine.refGain.load());
}


// Flips the mute in the engine. Ref takes two more steps than the others: its gain has to be
// pushed to the video player, and the project is marked as changed.
void ToggleStripMute(int32_t bus) {
    AudioEngine& engine = gAudioEngine;
    if (bus == kMixerMasterBus) {
        engine.masterMuted.store(!engine.masterMuted.load());
    } else if (bus == kMixerRefBus) {
        // The flag must be stored before PushRefGain runs, because that function reads it back to
        // choose between zero and the strip's gain.
        engine.refAudioMuted.store(!engine.refAudioMuted.load());
        PushRefGain();
        gUIState.project.projectDirty = true;  // the project keeps the guide track's mute
    } else {
        engine.busMute[bus].store(!engine.busMute[bus].load());
    }
}

// Must run before BuildMixerStrips, which copies the levels stepped here. While playback is
// stopped the targets are zero, so the meters fall at their release speed instead of vanishing at
// once.
void StepMeters(float dt) {
    AudioEngine& engine = gAudioEngine;
    const PlaybackState* pb = engine.playback.get();
    // This flag also stands for a valid pb: the peaks below are read only when it is true, which
    // covers an engine without playback state.
    const bool playing = engine.playing.load() && pb;
    // The clamp keeps a bus count from the document inside the per-bus arrays.
    const int32_t busCount = std::clamp(gDocument.trackLayout.busCount, 0, kMaxBusses);
    // Meters are stored by bus number, not by place on screen, so changing the display order does
    // not mix up their levels.
    for (int32_t b = 0; b < busCount; ++b)
        StepMeter(gMixerPanel.busMeters[b], playing ? pb->busPeakLeft[b].load() : 0.0f,
                  playing ? pb->busPeakRight[b].load() : 0.0f, dt);
    StepMeter(gMixerPanel.masterMeter, playing ? pb->outputPeakLeft.load() : 0.0f,
              playing ? pb->outputPeakRight.load() : 0.0f, dt);
}

void FillMeter(MixerStrip& strip, const StripMeter& meter) {
    for (int c = 0; c < 2; ++c) {
        strip.level[c] = meter.level[c];
        strip.hold[c] = meter.hold[c];
    }
}

} // namespace

// Takes a snapshot of the mixer for one frame: the busses in display order, then Ref, then Master.
// DrawBusMixerTab relies on exactly these two extra strips at the end when it computes the bus
// count as size minus 2.
std::vector<MixerStrip> BuildMixerStrips() {
    const TrackLayout& layout = gDocument.trackLayout;
    const AudioEngine& engine = gAudioEngine;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    std::vector<MixerStrip> strips;
    strips.reserve(static_cast<size_t>(busCount) + 2);
    for (int32_t p = 0; p < busCount; ++p) {
        // p is the place on screen and b the bus number. Everything below must use b, or a strip
        // would show and control another bus once the display order differs.
        const int32_t b = DisplayBusIndex(layout, p);
        MixerStrip s;
        std::snprintf(s.label, sizeof s.label, "%s", layout.groups[b].name);
        s.bus = b;
        s.gain = engine.busGain[b].load();
        // The maximum gain decides the fader's scale: 2.0 leaves about 6 dB above unity for a bus,
        // 1.5 about 3.5 dB for Master, and 1.0 puts unity at the very top for Ref.
        s.maxGain = 2.0f;
        FillMeter(s, gMixerPanel.busMeters[b]);
        s.hasSend = true;
        s.send = engine.playback ? engine.playback->reverbParams.groupSends[b] : gUIState.prefs.reverb.groupSends[b];
        s.mute = engine.busMute[b].load();
        s.solo = engine.busSolo[b].load();
        strips.push_back(s);
    }
    MixerStrip ref;
    std::snprintf(ref.label, sizeof ref.label, "Ref");
    ref.bus = kMixerRefBus;
    ref.gain = engine.refGain.load();
    ref.maxGain = 1.0f;
    // Without a video the Ref strip stays in the row but is dimmed and takes no input. Its meter
    // fields are not filled, and DrawStrip draws no meter for it.
    ref.enabled = gLiveVideoPlayer.loaded;
    ref.mute = engine.refAudioMuted.load();
    strips.push_back(ref);
    MixerStrip master;
    std::snprintf(master.label, sizeof master.label, "Master");
    master.bus = kMixerMasterBus;
    master.gain = engine.masterGain.load();
    master.maxGain = 1.5f;
    FillMeter(master, gMixerPanel.masterMeter);
    master.mute = engine.masterMuted.load();
    strips.push_back(master);
    return strips;
}

// [SECTION] Drawing

namespace {

struct FaderMark {
    float db;
    const char* label;
};
// Scale marks shared by all strips. DrawFaderTrack leaves out those above a strip's maximum, so +6
// is dropped for Master, which ends near +3.5 dB.
const FaderMark kFaderMarks[] = {{6, "+6"},     {0, "0"},      {-6, "-6"},   {-12, "-12"},
                                 {-18, "-18"},  {-24, "-24"}, {-36, "-36"}, {-48, "-48"}};

// When equal strips would become narrower than this, the busses keep this width and scroll
// instead.
constexpr float kMinStripWidth = 46.0f;
constexpr float kStripGap = 3.0f;

// Where the strips sit this frame.
struct StripGeometry {
    float left = 0, width = 0;        // the strips' area: from the margin, W wide
    float stripWidth = 0;
    bool scrolls = false;
    // visible is the width of the window onto the busses, content the width of all of them side by
    // side. Their difference is the furthest scroll position.
    float visible = 0, content = 0;   // the bus area when it scrolls
    float top = 0, bottom = 0;
};

// Computes the geometry and also corrects gMixerPanel.busScroll, so it must run before StripX or
// DrawBusScroll uses that value.
StripGeometry LayOutStrips(ImVec2 origin, ImVec2 size, int32_t busCount) {
    StripGeometry g;
    g.left = origin.x + 16;
    // The strips take 58 % of the width inside the 16 px margins; the rest is left for the REVERB
    // section.
    g.width = (size.x - 32) * 0.58f;
    g.top = origin.y + 28;
    g.bottom = origin.y + size.y - 16;
    const float n = static_cast<float>(busCount);
    // The n + 2 strips have n + 1 gaps of 3 px, and 6 px are kept spare: 3n + 9. At a width of
    // 580, 8 busses give (580 - 33) / 10 = 54.7 px each; 10 busses give about 45.1, below the
    // minimum, so the busses scroll.
    g.stripWidth = (g.width - (3 * n + 9)) / (n + 2);
    if (g.stripWidth < kMinStripWidth) {
        g.scrolls = true;
        g.stripWidth = kMinStripWidth;
        // The 104 px hold the fixed Ref and Master strips: a 6 px space, two strips of 46 and the
        // 3 px gap between them make 101, with 3 left over. At a width of 580 the busses see 476
        // px of, for 10 busses, 490 px of content.
        g.visible = std::max(kMinStripWidth, g.width - 104);
        g.content = (kMinStripWidth + kStripGap) * n;
        // The panel may have grown or busses may have gone since the last frame, so an old scroll
        // position can lie beyond the new end.
        gMixerPanel.busScroll = std::clamp(gMixerPanel.busScroll, 0.0f, std::max(0.0f, g.content - g.visible));
    } else {
        gMixerPanel.busScroll = 0.0f;
    }
    return g;
}

// Left edge of strip i (busses first, then Ref and Master).
float StripX(const StripGeometry& g, int32_t i, int32_t busCount) {
    const float pitch = g.stripWidth + kStripGap;
    if (!g.scrolls)
        return g.left + pitch * static_cast<float>(i);
    // A scrolled bus can land partly or wholly outside the visible area; DrawBusMixerTab skips or
    // clips it. Ref and Master below ignore the scroll position and stay in place.
    if (i < busCount)
        return g.left + pitch * static_cast<float>(i) - gMixerPanel.busScroll;
    return g.left + g.visible + 6 + pitch * static_cast<float>(i - busCount);
}

// The label cut with ".." one character at a time until it fits.
void FitLabel(const char* text, float width, char* out, size_t outSize) {
    // Each pass formats again from the untouched text, so out must not overlap it. If even one
    // letter is too wide, the loop ends with just "..", whatever the width.
    std::snprintf(out, outSize, "%s", text);
    int keep = static_cast<int>(std::strlen(text));
    while (keep > 0 && ImGui::CalcTextSize(out).x > width) {
        --keep;
        std::snprintf(out, outSize, "%.*s..", keep, text);
    }
}

// Draws the 16 by 28 px fader cap around its centre. A disabled strip's colours win over the muted
// ones. DrawStrip keeps the centre 14 px, half this height, away from the track's ends.
void DrawKnob(ImDrawList* dl, ImVec2 c, bool enabled, bool muted) {
    ImU32 top = IM_COL32(150, 150, 155, 255), bottom = IM_COL32(110, 110, 116, 255), edge = IM_COL32(40, 40, 44, 255);
    if (!enabled) {
        top = ThemeColor(18, 200);
        bottom = ThemeColor(18, 150);
    } else if (muted) {
        top = ThemeColor(37);
        bottom = ThemeColor(39);
    }
    const ImVec2 a(c.x - 8, c.y - 14), b(c.x + 8, c.y + 14);
    dl->AddRectFilled(a, ImVec2(b.x, c.y), top, 3.0f, ImDrawFlags_RoundCornersTop);
    dl->AddRectFilled(ImVec2(a.x, c.y), b, bottom, 3.0f, ImDrawFlags_RoundCornersBottom);
    dl->AddRect(a, b, edge, 3.0f);
    for (int k = -1; k <= 1; ++k)
        dl->AddLine(ImVec2(a.x + 3, c.y + 3.0f * k), ImVec2(b.x - 3, c.y + 3.0f * k), edge);
}

void DrawFaderTrack(ImDrawList* dl, const MixerStrip& s, float x0, float cx, float trackTop, float trackHeight) {
    const float trackBottom = trackTop + trackHeight;
    const float maxDb = GainToDb(s.maxGain);
    dl->AddRectFilled(ImVec2(cx - 3, trackTop), ImVec2(cx + 3, trackBottom), ThemeColor(4), 2.0f);
    // The labels are drawn at 90 % of the font size, so they must be measured at that size too,
    // not with ImGui::CalcTextSize.
    const float markSize = ImGui::GetFontSize() * 0.9f;
    ImFont* font = ImGui::GetFont();
    for (const FaderMark& m : kFaderMarks) {
        if (m.db > maxDb + 0.1f)
            continue;
        const float y = trackBottom - MixerFaderTaper(m.db, maxDb) * trackHeight;
        // Marks within 4 px of either end are left out.
        if (y < trackTop + 4 || y > trackBottom - 4)
            continue;
        const bool unity = m.db == 0.0f;
        dl->AddLine(ImVec2(cx - 6, y), ImVec2(cx - 3, y), ThemeColor(18, unity ? 180 : 140));
        if (gFonts.fontBody) {
            const ImVec2 ts = font->CalcTextSizeA(markSize, 1e9f, 0, m.label);
            const float tx = cx - 8 - ts.x;
            // On a narrow strip a label that would cross the left edge is dropped, while its tick
            // stays.
            if (tx >= x0 + 2)
                dl->AddText(font, markSize, ImVec2(tx, y - ts.y * 0.5f), ThemeColor(18, unity ? 160 : 120), m.label);
        }
    }
}

void DrawMeter(ImDrawList* dl, const MixerStrip& s, float cx, float trackTop, float trackHeight) {
    const float trackBottom = trackTop + trackHeight;
    const float x0 = cx + 6, x1 = cx + 12;
    // One bar stands for both channels and shows the louder one.
    const float h = std::max(MeterLevelToUnit(s.level[0]), MeterLevelToUnit(s.level[1])) * trackHeight;
    if (h > 0.5f) {
        const float loud = std::max(s.level[0], s.level[1]);
        // The colour is chosen from the raw level, whereas the hold line below compares its
        // position on the meter scale. The limits 0.9 and 0.94 are therefore not on the same
        // scale.
        const int slot = loud > 0.9f ? 62 : loud > 0.7f ? 61 : 60;
        dl->AddRectFilled(ImVec2(x0, trackBottom - h), ImVec2(x1, trackBottom), ThemeColor(slot), 2.0f);
    }
    const float hold = std::max(MeterLevelToUnit(s.hold[0]), MeterLevelToUnit(s.hold[1]));
    if (hold > 0.01f) {
        const float y = trackBottom - hold * trackHeight;
        dl->AddLine(ImVec2(x0, y), ImVec2(x1, y), hold > 0.94f ? ThemeColor(62, 240) : ThemeColor(16, 180), 1.5f);
    }
}

// The fader's invisible button: double-click reset, grab, drag.
void HandleFader(const MixerStrip& s, int32_t index, float x0, float w, float trackTop, float trackHeight,
                 float knobY) {
    // index is the strip's place in the list, Ref and Master included, so grabOffset needs an
    // entry for each of them and not just for the busses.
    MixerPanelState& panel = gMixerPanel;
    char id[24];
    std::snprintf(id, sizeof id, "##fader%d", index);
    ImGui::SetCursorScreenPos(ImVec2(x0, trackTop));
    ImGui::InvisibleButton(id, ImVec2(w, trackHeight));
    const float maxDb = GainToDb(s.maxGain);
    // The second press of a double-click also activates the button. Marking the strip as just
    // reset, before the checks below, stops that same press from starting a drag that would
    // overwrite the unity gain.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        panel.justResetStrip = index;
        SetMixerGain(s.bus, 1.0f);
    }
    // Remembers how far from the knob's centre the press landed, so the knob does not jump to the
    // pointer. Pressed at 206 with the knob at 200, the offset is 6; moving the pointer to 216
    // puts the knob at 210.
    if (ImGui::IsItemActivated() && panel.justResetStrip != index)
        panel.grabOffset[index] = ImGui::GetIO().MousePos.y - knobY;
    if (ImGui::IsItemActive()) {
        if (panel.justResetStrip != index) {
            // With the track starting at 100 and 200 px high, a knob at 210 gives t = 1 - 110 /
            // 200 = 0.45. Screen y grows downwards, hence the subtraction from 1.
            const float t =
                1.0f - std::clamp((ImGui::GetIO().MousePos.y - panel.grabOffset[index] - trackTop) / trackHeight, 0.0f,
                                  1.0f);
            SetMixerGain(s.bus, MixerFaderGain(t, maxDb));
        }
    } else if (panel.justResetStrip == index) {
        // The mark is cleared in the first frame the button is no longer held, which makes the
        // strip draggable again.
        panel.justResetStrip = -1;
    }
}

void DrawSend(ImDrawList* dl, const MixerStrip& s, int32_t index, float x0, float w, float y) {
    ReverbParams& reverb = LiveReverb();
    const char* word = "Reverb";
    // Tries the words from long to short and keeps the first that fits; if none does, "R" stays.
    for (const char* candidate : {"Reverb", "Rev", "R"}) {
        word = candidate;
        if (ImGui::CalcTextSize(candidate).x <= w - 4)
            break;
    }
    const float tw = ImGui::CalcTextSize(word).x;
    dl->AddText(ImVec2(x0 + (w - tw) * 0.5f, y), reverb.enabled ? ThemeColor(73, 255) : IM_COL32(120, 120, 120, 255),
                word);
    const float barY = y + ImGui::GetFontSize() - 1;
    const ImVec2 a(x0 + 3, barY), b(x0 + w - 3, barY + 5);
    dl->AddRectFilled(a, b, ThemeColor(24), 2.0f);
    if (reverb.enabled && s.send > 0.0f)
        dl->AddRectFilled(a, ImVec2(a.x + (b.x - a.x) * s.send, b.y), ThemeColor(20, 180), 2.0f);
    // With the reverb off the bar is drawn empty and no button is created, so the send cannot be
    // changed by accident.
    if (!reverb.enabled)
        return;
    char id[24];
    std::snprintf(id, sizeof id, "##send%d", index);
    // The clickable area is 11 px high, 3 px more than the 5 px bar on both sides.
    ImGui::SetCursorScreenPos(ImVec2(a.x, a.y - 3));
    ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, b.x - a.x), 11));
    if (ImGui::IsItemActive()) {
        // The send follows the pointer's absolute position, so a click jumps to it. Indexing by
        // bus is valid because hasSend is set just for bus strips.
        reverb.groupSends[s.bus] = std::clamp((ImGui::GetIO().MousePos.x - a.x) / (b.x - a.x), 0.0f, 1.0f);
        ReverbChanged();
    }
}

// The placement values reach the engine at once; the project and the
// preferences keep them.
void PlacementChanged(bool save) {
    // Callers pass save = false during a drag, so SavePrefs is not called on each frame of it;
    // DrawPlacement calls it once at the end.
    UIState& ui = gUIState;
    ui.project.projectDirty = true;
    if (gAudioEngine.playback) {
        gAudioEngine.playback->spatialAmount.store(ui.project.spatialAmount);
        gAudioEngine.playback->spatialDiffuse.store(ui.project.spatialDiffuse);
    }
    if (save)
        SavePrefs();
}

void DrawPlacement(ImDrawList* dl, int32_t index, float x0, float w, float y) {
    UIState& ui = gUIState;
    MixerPanelState& panel = gMixerPanel;
    const float F = ImGui::GetFontSize();
    const IconText diffuseGlyph = Icon(0xF75B);
    const float gw = std::max(ImGui::CalcTextSize(diffuseGlyph.bytes).x, 10.0f);
    char id[32];
    // The diffuse switch at the line's right end.
    const ImVec2 dpos(x0 + w - 3 - gw, y);
    std::snprintf(id, sizeof id, "##diffuseTog%d", index);
    ImGui::SetCursorScreenPos(dpos);
    if (ImGui::InvisibleButton(id, ImVec2(gw, F))) {
        // A plain switch between 0 and 1: any value in between counts as on and goes to 0.
        ui.project.spatialDiffuse = ui.project.spatialDiffuse <= 0.0001f ? 1.0f : 0.0f;
        PlacementChanged(true);
    }
    const bool diffuseOn = ui.project.spatialDiffuse > 0.0001f;
    // IsItemHovered refers to the last item submitted, so this must stay ahead of the bypass
    // button below.
    dl->AddText(dpos, diffuseOn ? ThemeColor(57) : ImGui::IsItemHovered() ? ThemeColor(16) : ThemeColor(18, 140),
                diffuseGlyph.bytes);
    // The bypass button with the longest label that fits.
    const float room = w - 8 - gw;
    const char* label = "P";
    for (const char* candidate : {"Placement", "Place", "P"}) {
        label = candidate;
        if (ImGui::CalcTextSize(candidate).x <= room)
            break;
    }
    std::snprintf(id, sizeof id, "##placeByp%d", index);
    ImGui::SetCursorScreenPos(ImVec2(x0 + 3, y));
    if (ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, room), F))) {
        // Either value being on counts as active, and both are stored before being zeroed. Amount
        // 0.6 with diffuse 1 becomes 0 and 0, and the next click brings 0.6 and 1 back.
        if (ui.project.spatialAmount > 0.0001f || ui.project.spatialDiffuse > 0.0001f) {
            panel.rememberedAmount = ui.project.spatialAmount;
            panel.rememberedDiffuse = ui.project.spatialDiffuse;
            ui.project.spatialAmount = ui.project.spatialDiffuse = 0.0f;
        } else {
            // A remembered amount of zero, as when just diffuse was on, comes back as full
            // placement.
            ui.project.spatialAmount = panel.rememberedAmount <= 0.0001f ? 1.0f : panel.rememberedAmount;
            ui.project.spatialDiffuse = panel.rememberedDiffuse;
        }
        PlacementChanged(true);
    }
    if (ImGui::IsItemHovered())
        Tooltip("Placement %.0f%% (click: bypass placement + diffuse)", ui.project.spatialAmount * 100.0f);
    dl->AddText(ImVec2(x0 + 3, y), ui.project.spatialAmount > 0.0001f ? ThemeColor(75) : ThemeColor(18), label);
    // The amount bar.
    const float barY = y + F - 1;
    const ImVec2 a(x0 + 3, barY), b(x0 + w - 3, barY + 5);
    dl->AddRectFilled(a, b, ThemeColor(24), 2.0f);
    dl->AddRectFilled(a, ImVec2(a.x + (b.x - a.x) * ui.project.spatialAmount, b.y), ThemeColor(75, 200), 2.0f);
    std::snprintf(id, sizeof id, "##placeAmt%d", index);
    ImGui::SetCursorScreenPos(ImVec2(a.x, a.y - 3));
    ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, b.x - a.x), 11));
    if (ImGui::IsItemActive()) {
        const float amount = std::clamp((ImGui::GetIO().MousePos.x - a.x) / (b.x - a.x), 0.0f, 1.0f);
        // Holding the pointer still must not mark the project as changed, so the update waits for
        // a different amount.
        if (amount != ui.project.spatialAmount) {
            ui.project.spatialAmount = amount;
            panel.placementDragChanged = true;
            PlacementChanged(false);
        }
    }
    // The item reports deactivation in the frame the button is released. The flag skips the save
    // when the press changed nothing.
    if (ImGui::IsItemDeactivated() && panel.placementDragChanged) {
        panel.placementDragChanged = false;
        SavePrefs();
    }
    if (ImGui::IsItemHovered())
        Tooltip("Placement amount: %.0f%%", ui.project.spatialAmount * 100.0f);
}

void DrawStrip(ImDrawList* dl, const MixerStrip& s, int32_t index, float x0, float w, const StripGeometry& g) {
    const bool master = s.bus == kMixerMasterBus;
    const float F = ImGui::GetFontSize();
    dl->AddRectFilled(ImVec2(x0, g.top), ImVec2(x0 + w, g.bottom), master ? ThemeColor(24) : ThemeColor(2), 4.0f);
    if (master)
        dl->AddLine(ImVec2(x0 - 4.5f, g.top), ImVec2(x0 - 4.5f, g.bottom), ThemeColor(14));
    char label[40];
    FitLabel(s.label, w - 4, label, sizeof label);
    const ImU32 labelColour = s.mute ? ThemeColor(37, 200) : s.enabled ? ThemeColor(16) : ThemeColor(18);
    dl->AddText(ImVec2(x0 + (w - ImGui::CalcTextSize(label).x) * 0.5f, g.top + 4), labelColour, label);

    // Rounded to a whole pixel; the track, marks, meter and knob are all placed from this one
    // centre.
    const float cx = std::round(x0 + w * 0.5f);
    const float trackTop = g.top + 26;
    // The 64 px below the track hold the readout, the buttons and the bottom controls, which need
    // 24 px plus two font heights. The minimum of 30 keeps the division in HandleFader valid and
    // leaves room for the 28 px knob, so the limits of the clamp for knobY stay in order.
    const float trackHeight = std::max(30.0f, g.bottom - 64 - trackTop);
    const float trackBottom = trackTop + trackHeight;
    DrawFaderTrack(dl, s, x0, cx, trackTop, trackHeight);
    if (s.enabled && s.bus != kMixerRefBus)
        DrawMeter(dl, s, cx, trackTop, trackHeight);
    const float maxDb = GainToDb(s.maxGain);
    const float pos = s.gain < 0.001f ? 0.0f : MixerFaderTaper(GainToDb(s.gain), maxDb);
    // Keeps the whole knob inside the track. At unity on a bus, pos is 0.8, so a track from 100 to
    // 300 puts the knob at 140. Near the ends the knob stops short of the true position.
    const float knobY = std::clamp(trackBottom - pos * trackHeight, trackTop + 14, trackBottom - 14);
    // knobY comes from the snapshot, so the knob follows a drag one frame later, while the readout
    // below asks the engine again.
    if (s.enabled)
        HandleFader(s, index, x0, w, trackTop, trackHeight, knobY);
    DrawKnob(dl, ImVec2(cx, knobY), s.enabled, s.mute);

    char readout[16];
    FormatGainReadout(StripGain(s.bus), readout, sizeof readout);
    dl->AddText(ImVec2(cx - ImGui::CalcTextSize(readout).x * 0.5f, trackBottom + 2),
                s.enabled ? ThemeColor(18) : ThemeColor(18, 150), readout);

    // Under the track, within its 64 px: the readout, the M and S buttons,
    // then the send or the placement controls.
    float y = trackBottom + 2 + F;
    if (s.enabled) {
        // Two buttons with 2 px before, between and after them fill the strip's width exactly.
        const float bw = std::max(1.0f, (w - 6) / 2);
        char id[24];
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        ImGui::SetCursorScreenPos(ImVec2(x0 + 2, y));
        {
            // The braces end this scope before the S button is drawn, so the mute styling does not
            // reach it.
            MixerStyleScopeA scope(StripMuted(s.bus));
            std::snprintf(id, sizeof id, "M##m%d", index);
            if (ImGui::Button(id, ImVec2(bw, 16)))
                ToggleStripMute(s.bus);
        }
        // The bus number indexes busSolo, so a strip with a negative id gets no solo button.
        if (s.bus >= 0) {
            ImGui::SetCursorScreenPos(ImVec2(x0 + 4 + bw, y));
            MixerStyleScopeB scope(s.solo);
            std::snprintf(id, sizeof id, "S##s%d", index);
            if (ImGui::Button(id, ImVec2(bw, 16)))
                gAudioEngine.busSolo[s.bus].store(!gAudioEngine.busSolo[s.bus].load());
        }
        ImGui::PopStyleVar();
    }
    y += 18;
    if (s.hasSend)
        DrawSend(dl, s, index, x0, w, y);
    else if (master)
        DrawPlacement(dl, index, x0, w, y);
    // Drawn last, so the veil covers everything in the strip.
    if (!s.enabled)
        dl->AddRectFilled(ImVec2(x0, g.top), ImVec2(x0 + w, g.bottom), ThemeColor(1, 100), 4.0f);
}

void DrawBusScroll(ImDrawList* dl, const StripGeometry& g, float y) {
    MixerPanelState& panel = gMixerPanel;
    const float maxScroll = std::max(0.0f, g.content - g.visible);
    // The thumb takes the same share of the bar as the visible part does of the content: 476 of
    // 490 px gives about 462. It does not go below 24 px, so it can still be grabbed.
    const float thumb = std::max(24.0f, g.visible / std::max(g.content, 1.0f) * g.visible);
    dl->AddRectFilled(ImVec2(g.left, y), ImVec2(g.left + g.visible, y + 8), ThemeColor(24, 180), 3.0f);
    const float tx = g.left + (maxScroll > 0 ? panel.busScroll / maxScroll : 0.0f) * (g.visible - thumb);
    dl->AddRectFilled(ImVec2(tx, y), ImVec2(tx + thumb, y + 8), ThemeColor(18), 3.0f);
    ImGui::SetCursorScreenPos(ImVec2(g.left, y));
    ImGui::InvisibleButton("##busscroll", ImVec2(g.visible, 8));
    // The pointer takes the middle of the thumb, so a click on the bar jumps there. The check
    // avoids dividing by a travel of nearly zero. The strips are already drawn at this point, so
    // they move in the next frame.
    if (ImGui::IsItemActive() && g.visible - thumb > 0.5f)
        panel.busScroll =
            std::clamp((ImGui::GetIO().MousePos.x - g.left - thumb / 2) / (g.visible - thumb), 0.0f, 1.0f) * maxScroll;
}

// One knob of the REVERB section; true when its value changed.
bool ReverbKnob(ImDrawList* dl, const char* id, const char* label, float* value, float minimum, float maximum,
                float resetValue, bool milliseconds, ImVec2 centre, float radius, bool enabled) {
    // Draws the knob and edits *value in place, limited to the range while dragging. A disabled
    // knob is drawn at 30 % opacity and ignores the pointer.
    const float alpha = enabled ? 1.0f : 0.3f;
    const auto faded = [alpha](ImU32 c) {
        const ImU32 a = static_cast<ImU32>(((c >> IM_COL32_A_SHIFT) & 0xFF) * alpha);
        return (c & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
    };
    bool changed = false;
    ImGui::SetCursorScreenPos(ImVec2(centre.x - radius, centre.y - radius));
    ImGui::InvisibleButton(id, ImVec2(radius * 2, radius * 2));
    if (enabled) {
        // Checked before the drag branch, because the second press of a double-click also makes
        // the item active.
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            *value = resetValue;
            changed = true;
        } else if (ImGui::IsItemActive()) {
            const ImVec2 d = ImGui::GetIO().MouseDelta;
            if (std::fabs(d.x) > 0.2f || std::fabs(d.y) > 0.2f) {
                // Works on the normalised value, so 250 px of vertical travel covers the full
                // range of any knob. For a range of 0 to 0.2, 10 px upwards adds 0.04 of it, or
                // 0.008. The minus sign makes upward movement raise the value.
                const float norm = std::clamp((*value - minimum) / (maximum - minimum) - d.y * 0.004f, 0.0f, 1.0f);
                *value = minimum + (maximum - minimum) * norm;
                changed = true;
            }
        }
    }
    // Computed again after the input, so the arc, the pointer dot and the text show this frame's
    // change.
    const float norm = std::clamp((*value - minimum) / (maximum - minimum), 0.0f, 1.0f);
    // The arc starts at 135 degrees and sweeps 270, which leaves the gap at the bottom because
    // screen y points down. A value of one half points straight up.
    constexpr float kStart = 3.14159265f * 0.75f, kSweep = 3.14159265f * 1.5f;
    dl->PathArcTo(centre, radius, kStart, kStart + kSweep, 24);
    dl->PathStroke(faded(ThemeColor(24)), 0, 2.5f);
    if (norm > 0.0f) {
        dl->PathArcTo(centre, radius, kStart, kStart + kSweep * norm, 24);
        dl->PathStroke(faded(ThemeColor(73, 255)), 0, 2.5f);
    }
    dl->AddCircleFilled(centre, radius * 0.62f, faded(ThemeColor(2)));
    const float angle = kStart + kSweep * norm;
    dl->AddCircleFilled(ImVec2(centre.x + std::cos(angle) * radius * 0.8f, centre.y + std::sin(angle) * radius * 0.8f),
                        2.0f, faded(ThemeColor(16)));
    char text[16];
    // Shows either milliseconds, where 0.015 reads "15", or the percentage of the range.
    std::snprintf(text, sizeof text, "%.0f", milliseconds ? *value * 1000.0f : norm * 100.0f);
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize() * 0.8f;
    const ImVec2 ts = font->CalcTextSizeA(fs, 1e9f, 0, text);
    dl->AddText(font, fs, ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f), faded(ThemeColor(17)), text);
    const ImVec2 ls = ImGui::CalcTextSize(label);
    dl->AddText(ImVec2(centre.x - ls.x * 0.5f, centre.y + radius + 2), faded(ThemeColor(18)), label);
    return changed;
}

void DrawReverbSection(ImDrawList* dl, float x0, float x1, float top, float bottom) {
    // Besides skipping a useless sliver, this keeps the picture height's clamp valid: its upper
    // limit is 45 % of the width, at least 18 here, and must not drop below the lower limit of 16.
    if (x1 - x0 < 40)
        return;
    ReverbParams& reverb = LiveReverb();
    const float F = ImGui::GetFontSize();
    const float width = x1 - x0;
    dl->AddRectFilled(ImVec2(x0, top), ImVec2(x1, bottom), ThemeColor(2), 4.0f);
    dl->PushClipRect(ImVec2(x0, top), ImVec2(x1, bottom), true);
    const ImVec2 ts = ImGui::CalcTextSize("REVERB");
    dl->AddText(ImVec2(x0 + (width - ts.x) * 0.5f, top + 6), ThemeColor(16), "REVERB");

    // Power.
    const IconText power = Icon(0xF011);
    char powerId[16];
    // ImGui does not show the part after "##", so the button displays just the icon.
    std::snprintf(powerId, sizeof powerId, "%s##rvPower", power.bytes);
    ImGui::SetCursorScreenPos(ImVec2(x1 - 22, top + 4));
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_Text, reverb.enabled ? ImVec4(0.7f, 0.75f, 0.85f, 1.0f)
                                                        : ImVec4(QfColorVec(ThemeColor(17, 96))));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    // reverb is a reference, so everything drawn further down already shows the new state.
    if (ImGui::Button(powerId, ImVec2(18, 18))) {
        reverb.enabled = !reverb.enabled;
        ReverbChanged();
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);

    // The room: its back wall shrinks towards a point 42 % down as the space
    // grows, so the room deepens.
    // The picture takes what the title, the space text and the two knob rows
    // leave.
    const float radius = std::min((width - 12) / 6, 15.0f);
    const float picTop = top + 10 + F;
    const float knobRows = 2 * (radius * 2 + F + 6);
    // With top 28, bottom 270, a width of 300 and a 13 px font, the picture gets 270 - 51 - 21 -
    // 98 - 4 = 96 px. When space is short it stops shrinking at 16 px and the clip rectangle cuts
    // off what no longer fits below.
    const float picHeight =
        std::clamp(bottom - picTop - (F + 8) - knobRows - 4, 16.0f, std::min(110.0f, width * 0.45f));
    const ImVec2 p0(x0 + 8, picTop), p1(x1 - 8, picTop + picHeight);
    // The back wall has 92 % of the front's size at macro 0, 56 % at 0.5 and 20 % at 1.
    const float scale = 1.0f - (0.08f + 0.72f * reverb.macro);
    const ImVec2 vp((p0.x + p1.x) * 0.5f, p0.y + (p1.y - p0.y) * 0.42f);
    const auto back = [&](ImVec2 p) { return ImVec2(vp.x + (p.x - vp.x) * scale, vp.y + (p.y - vp.y) * scale); };
    const int lineAlpha = reverb.enabled ? 200 : 50;
    const ImU32 line = ThemeColor(73, lineAlpha);
    // Clockwise from the top left. The floor below uses entries 2 and 3, the two bottom corners,
    // and the loop relies on neighbours being next to each other.
    const ImVec2 corners[4] = {p0, ImVec2(p1.x, p0.y), p1, ImVec2(p0.x, p1.y)};
    dl->AddQuadFilled(back(corners[2]), back(corners[3]), corners[3], corners[2],
                      ThemeColor(24, reverb.enabled ? 255 : 64));
    // Each pass draws one edge running into the depth and one side of the back wall; the modulo
    // closes the last side.
    for (int i = 0; i < 4; ++i) {
        dl->AddLine(corners[i], back(corners[i]), line);
        dl->AddLine(back(corners[i]), back(corners[(i + 1) % 4]), line);
    }
    ImGui::SetCursorScreenPos(p0);
    ImGui::InvisibleButton("##rvspaceMx", ImVec2(std::max(1.0f, p1.x - p0.x), picHeight));
    if (reverb.enabled && ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const float dx = ImGui::GetIO().MouseDelta.x;
    if (reverb.enabled && ImGui::IsItemActive() && std::fabs(dx) > 0.5f) {
        // Half the pointer's share of the width, so the full range takes a drag twice as wide as
        // the picture. At 284 px wide, 28.4 px adds 0.05. ApplyReverbSpace clamps the sum.
        ApplyReverbSpace(reverb, reverb.macro + dx / (2.0f * (p1.x - p0.x)));
        ReverbChanged();
    }
    char spaceText[48];
    // The name is that of the nearest preset: macro 0.6 rounds 2.4 down to Warehouse, 0.65 rounds
    // 2.6 up to Cathedral. Turning a knob leaves macro alone, so the name and the picture stay as
    // they were.
    if (!reverb.enabled)
        std::snprintf(spaceText, sizeof spaceText, "Off");
    else
        std::snprintf(spaceText, sizeof spaceText, "%s  %.0f%%",
                      kReverbSpacePresets[std::min(4, static_cast<int>(std::lround(reverb.macro * 4.0f)))].name,
                      reverb.macro * 100.0f);
    const float stw = ImGui::CalcTextSize(spaceText).x;
    dl->AddText(ImVec2(x0 + (width - stw) * 0.5f, p1.y + 4), ThemeColor(17), spaceText);

    // Knobs, two rows of three.
    struct Knob {
        const char* id;
        const char* label;
        float* value;
        float maximum;
    };
    // The pointers lead into the live reverb, so ReverbKnob changes it directly and ReverbChanged
    // just has to pass the news on.
    const Knob knobs[6] = {
        {"##kSize", "Size", &reverb.size, 1.0f},
        {"##kDecay", "Decay", &reverb.decay, 1.0f},
        {"##kDamp", "Damp", &reverb.damping, 1.0f},
        {"##kPreDly", "Pre-Dly", &reverb.preDelay, 0.2f},
        {"##kDiffuse", "Density", &reverb.diffusion, 1.0f},
        {"##kMod", "Mod", &reverb.modulation, 1.0f},
    };
    const float rowTop = p1.y + 8 + F;
    for (int i = 0; i < 6; ++i) {
        const Knob& k = knobs[i];
        // The columns are centred at one sixth, one half and five sixths of the width: 50, 150 and
        // 250 for a width of 300.
        const ImVec2 c(x0 + width * (static_cast<float>(i % 3) + 0.5f) / 3.0f,
                       rowTop + radius + static_cast<float>(i / 3) * (radius * 2 + F + 6));
        // A maximum below 1 is what marks the pre-delay, which is shown in milliseconds and resets
        // to 0.015 instead of 0.5. Another knob with such a maximum would be treated the same way.
        const bool preDelay = k.maximum < 1.0f;
        if (ReverbKnob(dl, k.id, k.label, k.value, 0.0f, k.maximum, preDelay ? 0.015f : 0.5f, preDelay, c, radius,
                       reverb.enabled))
            ReverbChanged();
    }
    dl->PopClipRect();
}

void DrawHeader(ImDrawList* dl, ImVec2 origin) {
    AudioEngine& engine = gAudioEngine;
    ImFont* heading = FontOr(gFonts.fontEmphasis);
    // Measured with the heading font, so the switch sits 10 px to the right of the title's text.
    const float titleWidth = heading->CalcTextSizeA(QfFontSize(heading), 1e9f, 0, "MIXER").x;
    const ImVec2 pos(origin.x + 16 + titleWidth + 10, origin.y + 8);
    ImGui::SetCursorScreenPos(pos);
    if (ImGui::InvisibleButton("##deconTgl", ImVec2(20, 20)))
        engine.deconflictionOff.store(!engine.deconflictionOff.load());
    const bool hovered = ImGui::IsItemHovered();
    // Read after the click is handled, so the icon changes in the same frame. The engine's flag is
    // inverted: true means deconfliction is off.
    const bool bypassed = engine.deconflictionOff.load();
    const ImU32 colour = bypassed ? (hovered ? ThemeColor(16) : ThemeColor(18)) : ThemeColor(20, hovered ? 255 : 200);
    const IconText glyph = Icon(0xF681);
    const ImVec2 gs = ImGui::CalcTextSize(glyph.bytes);
    dl->AddText(ImVec2(pos.x + (20 - gs.x) * 0.5f, pos.y + (20 - gs.y) * 0.5f), colour, glyph.bytes);
    if (hovered)
        Tooltip(bypassed ? "Deconfliction off" : "Deconfliction on");
}

} // namespace

void DrawBusMixerTab(ImDrawList* drawList, const UILayout& layout) {
    (void)drawList;
    StepMeters(ImGui::GetIO().DeltaTime);
    BeginSidePanel("##mixer_panel", layout, "MIXER");
    // Must follow BeginSidePanel, since ImGui returns the draw list and position of the current
    // window. The list passed in is not used.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    DrawHeader(dl, origin);

    const std::vector<MixerStrip> strips = BuildMixerStrips();
    const int32_t busCount = static_cast<int32_t>(strips.size()) - 2;
    StripGeometry g = LayOutStrips(origin, size, busCount);
    // Shortens the strips only; the REVERB section takes its bottom from the window size and keeps
    // its height.
    if (g.scrolls)
        g.bottom -= 12; // room for the scroll bar
    const float w = g.stripWidth;

    if (g.scrolls) {
        const ImVec2 area0(g.left, g.top), area1(g.left + g.width, g.bottom);
        if (ImGui::IsMouseHoveringRect(area0, area1)) {
            const ImGuiIO& io = ImGui::GetIO();
            // One notch scrolls by one strip and its gap, 49 px at the minimum width. This runs
            // before the strips are placed, so they move in the same frame.
            const float notches = io.MouseWheel + io.MouseWheelH;
            if (notches != 0.0f)
                gMixerPanel.busScroll = std::clamp(gMixerPanel.busScroll - notches * (w + kStripGap), 0.0f,
                                                   std::max(0.0f, g.content - g.visible));
        }
    }
    for (int32_t i = 0; i < static_cast<int32_t>(strips.size()); ++i) {
        const float x0 = StripX(g, i, busCount);
        const bool bus = i < busCount;
        if (bus && g.scrolls) {
            // A bus wholly outside the visible area is skipped, along with its buttons. One that
            // is partly visible is clipped, so it does not run into Ref or over the left margin.
            if (x0 + w < g.left || x0 > g.left + g.visible)
                continue;
            ImGui::PushClipRect(ImVec2(g.left, g.top), ImVec2(g.left + g.visible, g.bottom), true);
        }
        DrawStrip(dl, strips[static_cast<size_t>(i)], i, x0, w, g);
        if (bus && g.scrolls)
            ImGui::PopClipRect();
    }
    // The bar starts 4 px below the strips and is 8 px high, which uses up the 12 px taken from
    // g.bottom.
    if (g.scrolls)
        DrawBusScroll(dl, g, g.bottom + 4);
    const float reverbLeft = g.left + g.width + 8;
    DrawReverbSection(dl, reverbLeft, origin.x + size.x - 16, g.top, origin.y + size.y - 16);
    EndSidePanel();
}
