// The mixer tab: one channel strip per bus of the project's layout, the
// reference video's "Ref" strip and the "Master" strip, the deconfliction
// switch and the REVERB section. Everything here is live engine state or a
// monitoring preference: nothing is an undoable edit.
#pragma once

#include "model/ReverbParams.h"
#include "ui/UILayout.h"

#include "session/ProjectValues.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <vector>


// One strip as drawn this frame, rebuilt from the engine every frame.
struct MixerStrip {
    char label[32] = {};
    int32_t bus = 0;        // 0..15, kMixerRefBus or kMixerMasterBus
    float gain = 1.0f;      // linear
    float maxGain = 2.0f;   // linear: 2.0 busses, 1.0 Ref, 1.5 Master
    float level[2] = {};    // displayed meter level, left and right
    float hold[2] = {};     // peak hold, left and right
    bool hasSend = false;
    float send = 0.0f;
    bool enabled = true;
    bool mute = false;
    bool solo = false;
};

// Meter ballistics of one strip: 15 ms attack, 280 ms release, a 1.5 s peak
// hold that then falls by three times its value per second.
struct StripMeter {
    float level[2] = {};
    float hold[2] = {};
    float holdTimer = 0.0f;
};
void StepMeter(StripMeter& meter, float targetLeft, float targetRight, float dt);

// Fader position 0..1 of a level in dB on a strip whose top is maxDb: -60 dB
// at the bottom, unity at 0.8 on strips that can boost (at the top on the
// others), maxDb at the top.
float MixerFaderTaper(float db, float maxDb);
// The linear gain at fader position t (0..1), the taper's inverse; 0 at the
// very bottom.
float MixerFaderGain(float t, float maxDb);
// 20 log10 of a linear gain, the strip's top in dB.
float GainToDb(float gain);
// The readout under a fader: "-inf" or "%.1f" dB.
void FormatGainReadout(float gain, char* out, size_t outSize);

// The five points of the space control.
struct ReverbSpacePreset {
    const char* name;
    float size, decay, damping, preDelay, diffusion, modulation;
};
extern const ReverbSpacePreset kReverbSpacePresets[5];
// Sets the six room parameters from the space position macro (0..1),
// blending the two neighbouring presets.
void ApplyReverbSpace(ReverbParams& params, float macro);

// The strips in drawing order: every bus in display order, Ref, Master.
std::vector<MixerStrip> BuildMixerStrips();

// The tab's state between frames (process lifetime, not saved).
struct MixerPanelState {
    float busScroll = 0.0f;          // pixels
    float grabOffset[18] = {};       // per strip index
    int32_t justResetStrip = -1;     // a double-click reset; no drag on that click
    float rememberedAmount = 0.0f;   // the placement bypass's memory
    float rememberedDiffuse = 0.0f;
    bool placementDragChanged = false;
    StripMeter busMeters[16];
    StripMeter masterMeter;
};
extern MixerPanelState gMixerPanel;

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawBusMixerTab(ImDrawList* drawList, const UILayout& layout);
