// What the project commands (new, open, save, autosave) ask of the playback
// engine, the audio device, the video player and the preferences, as a table
// of slots those subsystems fill at start-up. They sit above the documents
// folder, so the commands never include them. An empty slot means the
// subsystem is absent (tests, tools): the step is skipped and, where a value
// is read, the stated default is used. UI thread.
#pragma once

#include "model/Document.h"
#include "model/ReverbParams.h"

#include <cstdint>
#include <functional>
#include <string>

// The engine's mixer as the project file stores it.
struct ProjectMix {
    float masterGain = 1.0f;  // linear
    float refGain = 1.0f;     // linear, the reference video's sound
    float groupGains[kMaxBusses] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    ReverbParams reverb;
};

struct ProjectHooks {
    // [engine]
    // A new project: cache-ready flag and progress cleared, playback stopped;
    // then under the engine mutex the delivery preview dropped and the render
    // cache emptied; the decoded-audio cache and the result memo emptied under
    // their own mutexes.
    std::function<void()> resetEngineForNewProject;
    // Clears the engine's playing flag.
    std::function<void()> stopPlayback;
    // Default: a default ProjectMix.
    std::function<ProjectMix()> getMix;
    std::function<void(const ProjectMix&)> setMix;
    std::function<void(float spatialAmount, float spatialDiffuse)> setSpatial;
    // The engine's sample rate, and its reverb prepared for it.
    std::function<void(int32_t sampleRate)> setEngineSampleRate;
    // Starts the render-cache rebuild as the busy task "Loading audio…".
    std::function<void()> rebuildCacheAsync;

    // [device]
    // Default: 0 (no stream; the open then leaves the device alone).
    std::function<int32_t()> streamSampleRate;
    std::function<bool()> isPlaying;
    std::function<void(bool playing)> setPlaying;
    // Reopens the current device's stream at a rate; false when refused.
    std::function<bool(int32_t sampleRate)> openStream;
    // Whether the device has just reported a driver crash.
    std::function<bool()> driverCrashReported;
    std::function<void(const std::string& message)> setDeviceMessage;

    // [video and trace]
    // Cancels and joins the picture-trace worker.
    std::function<void()> stopAnalysisWorker;
    // Default: false.
    std::function<bool()> isVideoLoaded;
    // Asks the user for a video file; "" when cancelled. Default: cancelled.
    std::function<std::string()> pickVideoFile;
    // The loaded video's start time, seconds. Default: the pending start time.
    std::function<float()> videoStartTime;

    // [preferences]
    std::function<void()> savePrefs;
};

extern ProjectHooks gProjectHooks;
