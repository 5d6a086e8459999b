// The inspector's parameter row: the bus button in the tool column, the
// event's volume, its pitch variation (a Clip: the sync point inside the
// clip as a timecode field), the panner toggle and, for a Fill or Bed linked
// to a scene, the crossfade row above it.
#pragma once

#include "model/TimelineEvent.h"
#include "session/InspectorEdits.h"
#include "ui/panels/InspectorGrid.h"

#include <imgui.h>

#include <cstdint>
#include <string>

// "HH:MM:SS:FF" of seconds at fps: the same labels as the ruler and the
// transport (one nominal rate for every field), so parsing the text gives
// the time back.
std::string FormatOffsetTimecode(double fps, double seconds);
// Typed text read as every timecode field reads it (the model's
// ReadTypedTimecodeFrames): seconds at the true rate, or -1 for text of
// fewer than three fields.
double ParseOffsetTimecode(double fps, const std::string& text);


// The new gain of a volume drag shown in dB: 10^(dB/20) limited to 0..1, and
// the dB value shown for a gain (-24 at and below 0.001).
float EventGainFromDb(float db);
float EventGainToDb(float gain);


// The square panner toggle at screen pos; returns its press.
bool PannerToggleButton(ImVec2 pos, bool panManual, float panX, float panY);

void DrawInspectorParameterRow(TimelineEvent& event, int32_t index, const InspectorGrid& grid);
