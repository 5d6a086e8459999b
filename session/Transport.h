// The transport, the render job and the audio device: where the window's
// play, stop, meters and Build meet the playback engine and the picture. At
// start-up it opens the output device (the null device when none opens);
// every frame it keeps the playhead, the picture and the engine in step; at
// exit it closes the device.
//
// UI thread only. The engine's audio thread never comes through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BuildOptions;
struct Document;
struct UIState;

// [SECTION] Transport

// The render cache can play.
bool CacheReady();
// Seeks the engine to seconds, then plays.
void PlayFrom(double seconds);
// Stop (pause and stop alike), then move to seconds. The engine fades to
// silence first and applies the seek (and its reverb clear) only once the
// fade has reached zero, so a stop never clicks.
void StopEngineAt(double seconds);
// Peaks of the last buffer, left and right, and the limiter's gain
// reduction (1 minus its smallest gain); zero while not playing.
void OutputLevels(float& left, float& right, float& reduction);
// The monitor trim (linear, also kept as the preference) and mute.
void SetMonitorGain(float gain);
void SetMonitorMute(bool muted);
// The picture follows a jump of the playhead to timeline time seconds made
// outside the transport buttons (choosing a scene, playing a layer alone):
// it shows that time and, with play, runs from there when the video covers
// it, in step with the sound as the play button starts it. Nothing without
// a loaded video.
void MovePictureTo(float seconds, bool play);
// Leaves the delivery preview: the engine plays the session's own blocks
// again.
void ExitDeliveryPreview();

// [SECTION] Render job

// Starts the render job the options ask for (session/RenderQueue.h) as the
// busy task "Building…" (a full build) or "Rebuilding…" (listed events). A
// refused start builds nothing and locks nothing.
void StartRenderJob(const BuildOptions& options);

// Re-renders every layer into a fresh cache as the busy task `label`
// ("Loading audio…" after an open). When another task holds the worker the
// rebuild is deferred until it is free (ServeDeferredRebuild).
void RebuildCacheAsync(const char* label, bool refreshOnly);

// A rebuild the cache upkeep asked for (its check found blocks out of step
// with the layers), or one deferred above, runs as the "Updating audio…"
// busy task once nothing else is busy.
void ServeDeferredRebuild(UIState& ui);

// [SECTION] Preferences

// First frame: the preset start-up steps (preferences, legacy folders, demo
// content, recipes, chains), then what the preferences say is handed to the
// engine (monitor gain, reverb, spatial settings, render switches) and the
// audio output (device, buffer size, monitor format). Fonts and theme are the
// window's to apply.
void LoadAndApplyPrefs(UIState& ui);
void ApplyAudioOutputPrefs(UIState& ui);
// Monitor format `format` (0 stereo, 1 5.1, 2 7.1.4, 3 headphones) on the
// engine and the program's device, with "monitorBinaural" and
// "monitorLayout" following what opened: a surround layout whose stream
// opened with fewer than 3 channels plays, and is kept, as stereo. The
// settings tab and start-up both choose through it. False when the device
// could not be reopened (its message says so).
bool SetMonitorFormat(UIState& ui, int32_t format);
void PushEngineValues(const UIState& ui);

// The project's sample rate from the project tab: the device is asked first,
// and only when it takes the rate (or no device is open) do the project and
// the engine follow, so engine and device never run at different rates. The
// layers then re-render as "Changing sample rate…". Refused while a Build or
// an export runs (they render at the rate they started with). A refusal keeps
// the old rate everywhere, says why on the status line (the device's message
// when the device refused) and returns false.
bool ApplyProjectSampleRate(UIState& ui, int32_t rate);

// [SECTION] Start-up, frames, exit

// Kept across frames by TickEngineFrame, in one place so tests can reset it.
// The status line's word while play waits for the blocks under the play
// head to be made back: it stands, its time topped up every frame, for as
// long as play waits, and goes when the sound starts or play stops.
inline constexpr const char* kBringingSoundBack = "Bringing the sound back here\xE2\x80\xA6";
inline constexpr float kBringingSoundBackSeconds = 3.0f;

struct EngineFrameState {
    bool wasPlaying = false;
    float lastPlayhead = -1.0f;
    bool playheadInVideo = false;   // the playhead lay inside the video's span last frame
    bool waitingForSound = false;   // play was pressed where blocks were still being made back
    std::string lastDeviceMessage;  // the device message last put on the status line
    uint32_t lastDeviceMessageCount = 0;  // the device's outcome count when it was put there
    // Events whose gain or placement a gesture changed while a render job
    // ran: the job renders from the copy it took when it started, so the
    // blocks it leaves for them take the event's values again after it.
    std::vector<int32_t> playValuesChangedDuringRender;
    // The mix limit's scale when the first level edit since the last word
    // about it was made (-1: no edit waits): once the pass after it is in,
    // a changed scale where the limit binds goes on the status line.
    float headroomBeforeEdit = -1.0f;
};
extern EngineFrameState gEngineFrame;

// Start-up, after the window, the context and the fonts: the engine's hooks,
// the mixer and reverb, the output device (the null device when none opens,
// or always when forceNullAudio), the recipe preview baker and the session's
// slots (InstallSessionHooks). With no sound card the device's message says
// so and the transport still moves on the null device's clock.
void StartAudioEngine(UIState& ui, bool forceNullAudio);

// The slots lower layers keep for what sits above them: the render job's
// cancel flag and the ledger's engine values. Part of StartAudioEngine;
// tests call it alone.
void InstallSessionHooks();

// First frame, after the preferences were read: the engine and the device
// follow "projectSampleRate".
void AfterPrefsLoaded(UIState& ui);

// Once per frame, after the library polling: the playhead follows the
// engine (or the interface clock), a layer played alone stops a tenth of a
// second past its end and is let go once the transport stops, the picture
// follows the playhead, the
// transport stops at the project's end, the stopped engine follows the
// playhead, the eviction pass and the diagnostics log run, the audio health
// check ticks, a changed device message goes to the status line, a
// finished Build locks the events it built, and once no render job runs the
// blocks of events whose gain or placement changed during one play the
// event's values (NoteEventPlayValuesChanged), and once the gain pass after
// a level edit is in, a mix limit that now takes level back is told.
void TickEngineFrame(UIState& ui, Document& document, float dt);

// A gain or placement frame changed event `event`'s values on the blocks it
// plays: while a render job runs, the blocks that job leaves take them again
// once it ends. UI thread.
void NoteEventPlayValuesChanged(int32_t event);

// Event `event` plays at `gain` from now on: the one way a change of an
// event's level reaches what plays. Its blocks take the level at once (the
// audio thread reads it as one word) and, while a render job runs, the
// blocks that job leaves take it again once it ends. Every level path (the
// inspector's drag and typed value, the batch section) calls it exactly once
// per event and frame, after the document's event took the value. UI thread.
void PlayEventGain(int32_t event, float gain);

// Every level edit ends here, once per frame, after what plays took the new
// value (an event's gain or mute, a layer's mute, a bus fader, the master):
// the gain pass runs again away from this thread (RequestGainPass), so what
// plays is what the next delivery carries, and where the mix limit then
// takes level back the status line says so (TickEngineFrame). UI thread.
void FollowLevelEdit();
// Its first half alone, for an edit whose own steps run the gain pass
// (undo and redo): the mix limit's scale before it is kept for the word.
void NoteLevelEdit();
// The status line's word when a level edit moved the mix limit's scale
// (1 where it does not bind) from `before` to `after`: how far the whole mix
// is now held down, or that it is under the limit again; empty when the
// scale moved less than 0.05 dB.
std::string HeadroomNotice(float before, float after);

// The audio and video status line of the diagnostics log (at most 223
// characters).
void FormatAvStatus(std::string& out);

// Exit, after every worker was joined: stops and closes the stream and
// releases the back-end.
void StopAudioEngine();

// Back to a fresh start (tests).
void ResetEngineFrame();
