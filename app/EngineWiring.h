// The shell's side of the audio engine: at start-up it installs the engine's
// own hooks, opens the output device and fills every hook slot that the
// layers below leave for the engine (transport, render job, timeline cache,
// preferences, ledger); every frame it keeps the playhead, the picture and
// the engine in step; at exit it closes the device.
//
// UI thread only. The engine's audio thread never comes through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Document;
struct UIState;

// Kept across frames by TickEngineFrame, in one place so tests can reset it.
struct EngineFrameState {
    bool wasPlaying = false;
    float lastPlayhead = -1.0f;
    bool playheadInVideo = false;   // the playhead lay inside the video's span last frame
    std::string lastDeviceMessage;  // the device message last put on the status line
};
extern EngineFrameState gEngineFrame;

// Start-up, after the window, the context and the fonts: the engine's hooks,
// the mixer and reverb, the output device (the null device when none opens,
// or always when forceNullAudio), the recipe preview baker and the shell's
// hook slots. With no sound card the device's message says so and the
// transport still moves on the null device's clock.
void StartAudioEngine(UIState& ui, bool forceNullAudio);

// Fills gTransportHooks, gRenderJobHooks, gTimelineCacheHooks, gPrefsHooks
// and gLedgerHooks with the global engine's slots. Part of StartAudioEngine;
// tests call it alone.
void InstallShellEngineHooks();

// First frame, after the preferences were read: the engine and the device
// follow "projectSampleRate", and the diagnostics log gets its status line.
void AfterPrefsLoaded(UIState& ui);

// Once per frame, after the library polling: the playhead follows the
// engine (or the interface clock), the picture follows the playhead, the
// transport stops at the project's end, the stopped engine follows the
// playhead, the eviction pass and the diagnostics log run, the audio health
// check ticks, a changed device message goes to the status line, and a
// finished Build locks the events it built.
void TickEngineFrame(UIState& ui, Document& document, float dt);

// A rebuild the cache upkeep asked for (its check found blocks out of step
// with the layers) runs as the "Updating audio…" busy task once nothing else
// is busy.
void ServeDeferredRebuild(UIState& ui);

// The audio and video status line of the diagnostics log (at most 223
// characters).
void FormatAvStatus(std::string& out);

// Exit, after every worker was joined: stops and closes the stream and
// releases the back-end.
void StopAudioEngine();

// Back to a fresh start (tests).
void ResetEngineFrame();
