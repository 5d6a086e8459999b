// The project tab's values that the project file stores but no undo step
// covers: the timeline's rates and times, the musical scale, loudness
// normalisation and a bus's target loudness. Each change marks the project
// unsaved (the title mark and the close card follow), since closing would
// otherwise lose it; a value set to what it already is changes nothing.
// Values the render engine reads change under its lock. UI thread.
#pragma once

#include <cstdint>
#include <string>

struct UIState;

// A value the project file stores that the window sets itself changed (a
// mixer fader or the reverb, which are the engine's live state; an export
// option): the project is unsaved.
void MarkProjectValueChanged();

// The mixer's strips after the busses: Ref (the picture's guide sound), then
// Master.
inline constexpr int32_t kMixerRefBus = -1;
inline constexpr int32_t kMixerMasterBus = -2;
// A mixer strip's gain (a bus, Ref or Master), live in the engine at once;
// the guide sound follows Ref's. The project file keeps every strip's gain.
void SetMixerGain(int32_t strip, float gain);

// The project frame rate (the menu's rates; a loaded video overrides it).
void SetProjectFrameRate(float fps);
// The start timecode, in seconds.
void SetProjectStartTimecode(float seconds);
// The timeline's length, at least one second.
void SetProjectDuration(float seconds);
// The video's start on the timeline (negative becomes 0); the timeline
// lengthens to hold the whole video.
void SetVideoStart(float seconds);

// The musical scale's type and root note; the layers re-render, now when
// nothing is busy, else once the busy task is done.
void SetProjectScale(int32_t type);
void SetProjectScaleRoot(int32_t root);

// The Normalize switch: copied to the engine; the tracks restack when the
// project has layers.
void SetNormalizeLoudness(bool on);
// A bus's target loudness (clamped to -60..-6 LUFS), copied to the engine's
// entry the render passes read; the tracks restack when the project has
// layers. Nothing for a bus out of range.
void SetBusTargetLufs(int32_t bus, float lufs);

// A bus's name, renamed in place: no undo step of its own (which empties the
// redo stack, since the layout is part of every step).
void RenameBus(int32_t bus, const char* name);
// A frame of a track group's size drag (1..32 tracks) or of typing its label:
// the gesture's step was taken when it began, the frame takes none.
void SetTrackGroupSize(int32_t bus, int32_t slot, int32_t tracks);
void SetTrackGroupLabel(int32_t bus, int32_t slot, const char* label);

// The work area (In and Out in seconds, -1 unset), as a ruler drag, the In
// and Out keys, a scene or "All" set it: the project file keeps it.
void SetWorkArea(UIState& ui, float in, float out);

// The picture trace's review, which the project file keeps: a suggestion
// switched on or off, the recipe it places (cut to the record's field), the
// slice level (0..1) and the side of it that is kept. A suggestion out of
// range changes nothing.
void SetTraceSuggestionAccepted(UIState& ui, int32_t suggestion, bool accepted);
void SetTraceSuggestionRecipe(UIState& ui, int32_t suggestion, const char* recipe);
void SetTraceSlice(UIState& ui, float level, bool keepAbove);

// A folder of the event list linked (its events move together) or not.
void SetFolderLinked(UIState& ui, const std::string& folder, bool linked);
