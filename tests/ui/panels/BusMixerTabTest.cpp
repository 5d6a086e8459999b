// The mixer tab, headless: the fader taper and its inverse, the meter
// ballistics and peak hold, the reverb space control, and the strips driven
// with the pointer: double-click reset, drags to the top of each kind of
// strip, mute and solo, the disabled Ref strip, sends while the reverb is
// off, knob resets and the bus scrolling of a crowded panel.
#include "ui/panels/BusMixerTab.h"

#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "engine/PlaybackState.h"
#include "model/Document.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "ui/UILayout.h"
#include "video/VideoPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Above 0 dB the travel from 0.8 to 1.0 is linear in dB up to the strip's maximum: 3.01 of 6.02 dB
// gives 0.9. Below it, 60 dB share the rest: -6 dB gives 0.8 * (1 - 6 / 60) = 0.72. The Ref
// strip's maximum is 0 dB, so unity is its top and -6 dB gives 0.9. Values beyond either end are
// clamped.
TEST(MixerTaper, PositionsOfTheTable) {
    const float bus = GainToDb(2.0f), master = GainToDb(1.5f), ref = GainToDb(1.0f);
    EXPECT_NEAR(bus, 6.02f, 0.01f);
    EXPECT_NEAR(master, 3.52f, 0.01f);
    struct Case {
        float db, maxDb, position;
    };
    const Case cases[] = {
        {0.0f, bus, 0.8f},   {-6.0f, bus, 0.72f},  {bus, bus, 1.0f},      {3.01f, bus, 0.9f},
        {0.0f, ref, 1.0f},   {-6.0f, ref, 0.9f},   {0.0f, master, 0.8f},  {master, master, 1.0f},
        {-60.0f, bus, 0.0f}, {-80.0f, bus, 0.0f},  {20.0f, bus, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(MixerFaderTaper(c.db, c.maxDb), c.position, 1e-3f) << c.db << " dB on a " << c.maxDb << " dB strip";
}

TEST(MixerTaper, FaderTopAndBottomGiveEachStripsRange) {
    EXPECT_NEAR(MixerFaderGain(1.0f, GainToDb(2.0f)), 2.0f, 1e-3f);
    EXPECT_NEAR(MixerFaderGain(1.0f, GainToDb(1.5f)), 1.5f, 1e-3f);
    EXPECT_NEAR(MixerFaderGain(1.0f, GainToDb(1.0f)), 1.0f, 1e-3f);
    EXPECT_NEAR(MixerFaderGain(0.8f, GainToDb(2.0f)), 1.0f, 1e-3f);
    // By the taper alone this position would be about -59.96 dB; near the bottom the fader snaps
    // to true silence instead. The round trip below starts at 0.05, clear of that snap.
    EXPECT_EQ(MixerFaderGain(0.0005f, GainToDb(2.0f)), 0.0f);
    // The inverse of the taper across the travel.
    for (float t = 0.05f; t <= 1.0f; t += 0.05f)
        EXPECT_NEAR(MixerFaderTaper(GainToDb(MixerFaderGain(t, 6.0206f)), 6.0206f), t, 1e-3f) << t;
}

// A gain of 0.00112 is about -59.0 dB and already reads "-inf", so the readout gives up slightly
// above the taper's -60 dB floor. Other values are rounded to one decimal: 1.5 is 3.52 dB and
// reads 3.5.
TEST(MixerTaper, Readout) {
    struct Case {
        float gain;
        const char* text;
    };
    const Case cases[] = {{0.0f, "-inf"}, {0.0009f, "-inf"}, {0.00112f, "-inf"}, {1.0f, "0.0"},
                          {2.0f, "6.0"},  {0.5f, "-6.0"},    {1.5f, "3.5"}};
    for (const Case& c : cases) {
        char text[16];
        FormatGainReadout(c.gain, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.gain;
    }
}

// The level approaches its target exponentially, with a time constant of 15 ms going up and 280 ms
// coming down: one step of 0.015 s covers 1 - 1/e, about 63 %, of the way, and one of 0.28 s
// leaves 1/e, about 37 %. The hold jumps to a new peak at once.
TEST(MixerMeters, AttackReleaseAndHold) {
    StripMeter m;
    StepMeter(m, 1.0f, 0.5f, 0.015f);
    EXPECT_NEAR(m.level[0], 1.0f - std::exp(-1.0f), 1e-4f);
    EXPECT_NEAR(m.level[1], 0.5f * (1.0f - std::exp(-1.0f)), 1e-4f);
    EXPECT_FLOAT_EQ(m.hold[0], 1.0f);
    m.level[0] = 1.0f;
    StepMeter(m, 0.0f, 0.0f, 0.28f);
    EXPECT_NEAR(m.level[0], std::exp(-1.0f), 1e-4f);

    // A fresh peak holds 1.5 s with both channels quiet, then falls.
    StripMeter h;
    StepMeter(h, 0.9f, 0.9f, 1.0f / 60);
    for (int i = 0; i < 84; ++i) // 1.4 s
        StepMeter(h, 0.0f, 0.0f, 1.0f / 60);
    EXPECT_FLOAT_EQ(h.hold[0], 0.9f);
    EXPECT_FLOAT_EQ(h.hold[1], 0.9f);
    // Twelve more steps bring the quiet time to 96 / 60 = 1.6 s, just past the hold, so the mark
    // has begun to fall but is not yet at 0.
    for (int i = 0; i < 12; ++i) // past 1.5 s
        StepMeter(h, 0.0f, 0.0f, 1.0f / 60);
    EXPECT_LT(h.hold[0], 0.9f);
    EXPECT_GT(h.hold[0], 0.0f);
    // A louder right channel refreshes the strip's one timer.
    StepMeter(h, 0.0f, 1.0f, 1.0f / 60);
    EXPECT_FLOAT_EQ(h.holdTimer, 1.5f);
}

// The five presets sit at 0, 0.25, 0.5, 0.75 and 1 of the control, and values between them are
// interpolated. At 0.125 the position is 0.125 * 4 = 0.5, midway between the first two presets,
// for the size and the pre-delay alike.
TEST(MixerReverb, SpacePassesThroughEveryPreset) {
    for (int k = 0; k < 5; ++k) {
        ReverbParams p;
        ApplyReverbSpace(p, static_cast<float>(k) / 4.0f);
        const ReverbSpacePreset& want = kReverbSpacePresets[k];
        EXPECT_NEAR(p.size, want.size, 1e-5f) << want.name;
        EXPECT_NEAR(p.decay, want.decay, 1e-5f) << want.name;
        EXPECT_NEAR(p.damping, want.damping, 1e-5f) << want.name;
        EXPECT_NEAR(p.preDelay, want.preDelay, 1e-5f) << want.name;
        EXPECT_NEAR(p.diffusion, want.diffusion, 1e-5f) << want.name;
        EXPECT_NEAR(p.modulation, want.modulation, 1e-5f) << want.name;
    }
    EXPECT_STREQ(kReverbSpacePresets[4].name, "Sky");
    ReverbParams half;
    ApplyReverbSpace(half, 0.125f); // halfway Booth to Room
    EXPECT_NEAR(half.size, 0.2f, 1e-5f);
    EXPECT_NEAR(half.preDelay, 0.005f, 1e-6f);
}

// The tab drawn in the side panel of a 1280 x 720 window, driven with the
// pointer.
class MixerTabTest : public ProjectCommandTest {
protected:
    std::unique_ptr<PanelDriver> panel;
    UILayout layout;

    void SetUp() override {
        ProjectCommandTest::SetUp();
        // The engine is a global that outlives each test. Its playback must exist before the
        // reverb parameters are reset through it below, and gains, mutes and solos are put back so
        // that no test sees another's changes.
        if (!gAudioEngine.playback)
            InitMixerReverb(gAudioEngine);
        // Drops the scroll position and the remembered placement amount of the test before.
        gMixerPanel = MixerPanelState{};
        AudioEngine& engine = gAudioEngine;
        for (int b = 0; b < 16; ++b) {
            engine.busGain[b].store(1.0f);
            engine.busMute[b].store(false);
            engine.busSolo[b].store(false);
        }
        engine.masterGain.store(1.0f);
        engine.refGain.store(1.0f);
        engine.masterMuted.store(false);
        engine.refAudioMuted.store(false);
        engine.deconflictionOff.store(false);
        engine.playback->reverbParams = ReverbParams{};
        gUIState.project.spatialAmount = 0.0f;
        gUIState.project.spatialDiffuse = 0.0f;
        panel = std::make_unique<PanelDriver>(
            [](const UILayout& l) { DrawBusMixerTab(ImGui::GetWindowDrawList(), l); });
        layout = panel->layout();
    }

    // By default the pointer is off the window, so a plain Frame() draws the tab without hovering
    // anything.
    void Frame(float mx = -100.0f, float my = -100.0f, bool down = false, float wheel = 0.0f) {
        panel->Frame(ImVec2(mx, my), down, wheel);
    }
    void Click(float x, float y) { panel->Click(ImVec2(x, y)); }
    void Drag(float x0, float y0, float x1, float y1) { panel->Drag(ImVec2(x0, y0), ImVec2(x1, y1)); }

    // The strips' places, as the tab lays them out when they all fit.
    float Left() const { return layout.videoWidth + 16; }
    // The strips take 58 % of the panel inside its 16 pixel margins. These helpers repeat the
    // tab's own layout arithmetic, so a change to its sizes has to be made here too, or the clicks
    // miss.
    float Width() const { return (layout.sidePanelWidth - 32) * 0.58f; }
    // There are n + 2 strips, the busses followed by Ref and Master. Their spacing, 3n + 9 pixels
    // in all, comes off before the rest is divided, which is 18 pixels for three busses.
    float StripWidth(int n) const { return (Width() - (3.0f * n + 9)) / (n + 2); }
    float StripCentre(int i, int n) const { return Left() + (StripWidth(n) + 3) * i + StripWidth(n) * 0.5f; }
    float Top() const { return layout.titleBarHeight + 28; }
    float Bottom() const { return layout.titleBarHeight + layout.upperHeight - 16; }
    float TrackTop() const { return Top() + 26; }
    float TrackBottom() const { return Bottom() - 64; }
    float ButtonsY() const { return TrackBottom() + 2 + 13; }
};

TEST_F(MixerTabTest, DoubleClickResetsWithoutDragAndDragsReachEachStripsTop) {
    const int n = gDocument.trackLayout.busCount;
    ASSERT_EQ(n, 3);
    const float x = StripCentre(0, n);
    gAudioEngine.busGain[0].store(0.25f);
    const float y = TrackTop() + 60;
    // The pointer rests on the fader for one frame before the first press. The second press is
    // then held and moved 40 pixels, which must not turn the reset into a drag.
    Frame(x, y);
    Frame(x, y, true);
    Frame(x, y);
    Frame(x, y, true); // the second click of a double-click
    Frame(x, y + 40, true);
    Frame(x, y + 40);
    EXPECT_FLOAT_EQ(gAudioEngine.busGain[0].load(), 1.0f);

    struct Case {
        int strip;
        float expected;
        std::atomic<float>* gain;
    };
    // Strips stand in display order, which can differ from the bus numbers, so the gain behind
    // strip 1 is found through DisplayBusIndex. Master is the last strip, n + 1.
    const Case cases[] = {{1, 2.0f, &gAudioEngine.busGain[DisplayBusIndex(gDocument.trackLayout, 1)]},
                          {n + 1, 1.5f, &gAudioEngine.masterGain}};
    for (const Case& c : cases) {
        const float cx = StripCentre(c.strip, n);
        // Grab the knob at unity and pull it far above the track.
        const float unityY = TrackBottom() - 0.8f * (TrackBottom() - TrackTop());
        Drag(cx, unityY, cx, TrackTop() - 200);
        EXPECT_NEAR(c.gain->load(), c.expected, 1e-3f) << "strip " << c.strip;
        // Letting go far below the track must give a gain of exactly 0, not just a very small one.
        Drag(cx, TrackTop() + 20, cx, TrackBottom() + 300);
        EXPECT_EQ(c.gain->load(), 0.0f) << "strip " << c.strip;
    }
}

// Ref is strip n, right after the busses. With no video loaded it is still listed, but disabled:
// neither the drag nor the click on its mute button may change the engine.
TEST_F(MixerTabTest, RefStripWithoutVideoTakesNoInput) {
    const int n = gDocument.trackLayout.busCount;
    gAudioEngine.refGain.store(0.5f);
    const float x = StripCentre(n, n);
    Drag(x, TrackTop() + 100, x, TrackTop() - 100);
    EXPECT_FLOAT_EQ(gAudioEngine.refGain.load(), 0.5f);
    Click(x - 10, ButtonsY());
    EXPECT_FALSE(gAudioEngine.refAudioMuted.load());
    const std::vector<MixerStrip> strips = BuildMixerStrips();
    ASSERT_EQ(strips.size(), static_cast<size_t>(n + 2));
    EXPECT_FALSE(strips[n].enabled);
    EXPECT_STREQ(strips[n].label, "Ref");
    EXPECT_STREQ(strips[n + 1].label, "Master");
}

TEST_F(MixerTabTest, RefStripWithAVideoMutesAndKeepsMutedWhileMoved) {
    // The loaded flag alone enables the Ref strip; no clip is needed. SetUp doesn't reset this
    // global, so the test clears it again at its end.
    gLiveVideoPlayer.loaded = true;
    const int n = gDocument.trackLayout.busCount;
    const float x0 = StripCentre(n, n) - StripWidth(n) * 0.5f;
    Click(x0 + 2 + (StripWidth(n) - 6) / 4, ButtonsY() + 8);
    EXPECT_TRUE(gAudioEngine.refAudioMuted.load());
    const float x = StripCentre(n, n);
    // Pulling the fader down to silence changes only the gain; the mute set by the click must
    // survive it.
    Drag(x, TrackTop() + 2, x, TrackBottom() + 100);
    EXPECT_EQ(gAudioEngine.refGain.load(), 0.0f);
    EXPECT_TRUE(gAudioEngine.refAudioMuted.load());
    gLiveVideoPlayer.loaded = false;
}

TEST_F(MixerTabTest, MuteSoloAndSendFollowTheReverbSwitch) {
    const int n = gDocument.trackLayout.busCount;
    const int bus = DisplayBusIndex(gDocument.trackLayout, 0);
    const float x0 = StripCentre(0, n) - StripWidth(n) * 0.5f;
    // Mute and solo share the strip's width as two equal buttons, starting 2 pixels in and 2
    // pixels apart, so their centres are at x0 + 2 + 0.5 bw and x0 + 4 + 1.5 bw. Solo stays on
    // while mute is switched.
    const float bw = (StripWidth(n) - 6) / 2;
    Click(x0 + 2 + bw * 0.5f, ButtonsY() + 8);
    EXPECT_TRUE(gAudioEngine.busMute[bus].load());
    Click(x0 + 4 + bw * 1.5f, ButtonsY() + 8);
    EXPECT_TRUE(gAudioEngine.busSolo[bus].load());
    Click(x0 + 2 + bw * 0.5f, ButtonsY() + 8);
    EXPECT_FALSE(gAudioEngine.busMute[bus].load());

    // The send bar under the label "Reverb".
    const float barY = ButtonsY() + 18 + 13 - 1 + 2; // the bar's middle
    ReverbParams& reverb = gAudioEngine.playback->reverbParams;
    // With the reverb off, the drag leaves the send at 0.3. With it on, a drag ending 40 pixels
    // past the strip is clamped to 1.0 and also copied to the preferences.
    reverb.enabled = false;
    reverb.groupSends[bus] = 0.3f;
    Drag(x0 + 4, barY, x0 + StripWidth(n) - 2, barY);
    EXPECT_FLOAT_EQ(reverb.groupSends[bus], 0.3f);
    reverb.enabled = true;
    Drag(x0 + 4, barY, x0 + StripWidth(n) + 40, barY);
    EXPECT_FLOAT_EQ(reverb.groupSends[bus], 1.0f);
    EXPECT_FLOAT_EQ(gUIState.prefs.reverb.groupSends[bus], 1.0f);
    EXPECT_TRUE(gUIState.project.projectDirty) << "the project file keeps the sends";
}

TEST_F(MixerTabTest, DeconflictionSwitchAndPowerToggle) {
    // The switch is placed after the "MIXER" title, so its position depends on the measured text
    // width, and a frame has to run before the font can be asked.
    Frame();
    const float title = ImGui::GetFont()->CalcTextSizeA(13.0f, 1e9f, 0.0f, "MIXER").x;
    const float sx = layout.videoWidth + 16 + title + 10 + 10, sy = layout.titleBarHeight + 18;
    Click(sx, sy);
    EXPECT_TRUE(gAudioEngine.deconflictionOff.load());
    Click(sx, sy);
    EXPECT_FALSE(gAudioEngine.deconflictionOff.load());

    // The reverb section ends at the panel's right margin, and its power toggle is found from
    // there. The preferences follow the engine's switch.
    const float reverbRight = layout.videoWidth + layout.sidePanelWidth - 16;
    Click(reverbRight - 13, Top() + 13);
    EXPECT_FALSE(gAudioEngine.playback->reverbParams.enabled);
    EXPECT_FALSE(gUIState.prefs.reverb.enabled);
    Click(reverbRight - 13, Top() + 13);
    EXPECT_TRUE(gAudioEngine.playback->reverbParams.enabled);
}

TEST_F(MixerTabTest, PlacementBypassRemembersAndRestores) {
    const int n = gDocument.trackLayout.busCount;
    const float x0 = StripCentre(n + 1, n) - StripWidth(n) * 0.5f;
    const float y = ButtonsY() + 18 + 6;
    gUIState.project.spatialAmount = 0.6f;
    gUIState.project.spatialDiffuse = 1.0f;
    // The result is dropped here; the check that counts is the one after the click.
    PrefsSaved();
    Click(x0 + 8, y);
    EXPECT_EQ(gUIState.project.spatialAmount, 0.0f);
    EXPECT_EQ(gUIState.project.spatialDiffuse, 0.0f);
    EXPECT_EQ(gAudioEngine.playback->spatialAmount.load(), 0.0f);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_TRUE(PrefsSaved());
    Click(x0 + 8, y);
    EXPECT_FLOAT_EQ(gUIState.project.spatialAmount, 0.6f);
    EXPECT_FLOAT_EQ(gUIState.project.spatialDiffuse, 1.0f);
    // Nothing remembered: the amount comes back whole.
    gMixerPanel.rememberedAmount = 0.0f;
    gUIState.project.spatialAmount = gUIState.project.spatialDiffuse = 0.0f;
    Click(x0 + 8, y);
    EXPECT_FLOAT_EQ(gUIState.project.spatialAmount, 1.0f);
    // Dragging the amount bar to its left end, saved once at the release.
    PrefsSaved();
    // This works out to ButtonsY() + 32, the same height as the send bar on the bus strips.
    const float barY = y - 6 + 13 - 1 + 2;
    Drag(x0 + StripWidth(n) - 4, barY, x0 - 30, barY);
    EXPECT_EQ(gUIState.project.spatialAmount, 0.0f);
    EXPECT_TRUE(PrefsSaved());
}

// When an equal share would be under 46 pixels, busses keep that width and scroll with a step of
// 49, the 3 pixel gap included. Two wheel notches move two strips, 98 pixels, and a large turn
// stops where the last of the sixteen is fully in view.
TEST_F(MixerTabTest, CrowdedBussesScrollWhileRefAndMasterStay) {
    TrackLayout& tl = gDocument.trackLayout;
    tl.busCount = 16;
    for (int b = 0; b < 16; ++b) {
        tl.busOrder[b] = b;
        std::snprintf(tl.groups[b].name, sizeof tl.groups[b].name, "Bus %d", b + 1);
        tl.groups[b].busId = b;
    }
    Frame();
    // Makes sure the panel really is crowded; otherwise the wheel checks below would prove
    // nothing.
    ASSERT_LT(StripWidth(16), 46.0f);
    const float y = (Top() + Bottom()) * 0.5f;
    Frame(Left() + 20, y, false, -2.0f);
    EXPECT_FLOAT_EQ(gMixerPanel.busScroll, 98.0f);
    Frame(Left() + 20, y, false, -100.0f);
    // Ref and Master keep 2 * 49 + 6 = 104 pixels to themselves, and the busses get the rest, but
    // at least one strip's width.
    const float visible = std::max(46.0f, Width() - 104);
    EXPECT_NEAR(gMixerPanel.busScroll, 49.0f * 16 - visible, 1.0f); // the panel's width is whole pixels
    // Master's fader still answers at its fixed place.
    const float masterX = Left() + visible + 6 + 49 + 23;
    Drag(masterX, TrackBottom() - 0.8f * (TrackBottom() - 12 - TrackTop()), masterX, TrackTop() - 300);
    EXPECT_NEAR(gAudioEngine.masterGain.load(), 1.5f, 1e-3f);
}

} // namespace
