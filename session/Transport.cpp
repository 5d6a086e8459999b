// The transport, the render job and the audio device (see Transport.h).
//
// Start-up order: the engine's hooks (cache upkeep, playback, back-ends),
// the engine rate, the mixer and reverb, the device with the two render
// functions, the recipe preview baker, then the ledger's engine values.
#include "session/Transport.h"

#include "builder/LayerParams.h"
#include "engine/AudioDevice.h"
#include "engine/AudioDiag.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/Playback.h"
#include "engine/RecipePreviewBake.h"
#include "engine/RenderPass.h"
#include "engine/SpatialPlacement.h"
#include "export/DeliveryFitRefresh.h"
#include "ledger/DeliveredProvenance.h"
#include "ledger/LedgerHooks.h"
#include "library/MissingSources.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "presets/PresetStartup.h"
#include "session/CacheSnapshot.h"
#include "session/EditCommands.h"
#include "session/RenderQueue.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

EngineFrameState gEngineFrame;

// [SECTION] Transport and render job

void StartRenderJob(const BuildOptions& options) {
    UIState& ui = gUIState;
    AudioEngine& engine = gAudioEngine;
    const bool full = options.kind == RenderRequestKind::FullBuild;
    const std::vector<int32_t>& events = options.events;
    LockWhenRenderDone(options.lockBuiltEvents);
    RenderRequest request;
    request.mode = full ? 1 : 4;
    request.full = full ? 1 : 0;
    request.events = full ? std::vector<int32_t>{} : events;
    request.inputs = BuildInputsOf(gDocument);
    if (HasValidRange(ui)) {
        request.rangeStart = ui.timeline.workAreaIn;
        request.rangeEnd = ui.timeline.workAreaOut;
    }
    gRenderJob.builtEvents.clear();
    gRenderJob.renderTotal.store(full ? 0 : static_cast<int32_t>(events.size()));
    gRenderJob.renderDone.store(0);
    auto job = [request] {
        try {
            RunRenderJob(request);
            gUIState.workers.busyDone.store(true, std::memory_order_release);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Render] the render job stopped: %s\n", e.what());
            gUIState.workers.busyDone.store(true, std::memory_order_release);
        } catch (...) {
            std::fprintf(stderr, "[Render] the render job stopped\n");
            gUIState.workers.busyDone.store(true, std::memory_order_release);
        }
    };
    const char* label = full ? "Building\xE2\x80\xA6" : "Rebuilding\xE2\x80\xA6";
    if (!StartBusyTask(label, job, true, -1.0f, ui)) {
        LockWhenRenderDone(false); // nothing was built
        return;
    }
    if (!full) {
        // The events to render are unlocked here, on the window's thread that
        // reads the flag, rather than by the job.
        std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
        for (int32_t i : events) {
            TimelineEvent* e = EventAt(gDocument, i);
            if (!e || !e->locked) continue;
            e->locked = false;
            CountEventsChange();
        }
    }
    ui.workers.renderJob = true;
    ui.workers.incrementalRender = !full;
    ui.workers.buildRender = full || options.build;
    ui.workers.captureRequested = false; // a render job shows no overlay, so no backdrop
    if (full) {
        // The whole cache is replaced: nothing of the old one plays or shows.
        engine.cacheReady.store(false);
        engine.blockCount.store(0);
        engine.renderProgress.store(0);
        gDocument.layerCount.store(0, std::memory_order_release);
    }
}

void StopEngineAt(double seconds) {
    AudioEngine& engine = gAudioEngine;
    // Playing off first: the engine fades to silence and applies the seek
    // (and its reverb clear) only once the fade has reached zero.
    engine.playing.exchange(false);
    SeekPlayhead(engine, seconds);
}

bool CacheReady() { return gAudioEngine.cacheReady.load(std::memory_order_acquire); }

void PlayFrom(double seconds) {
    SeekPlayhead(gAudioEngine, seconds);
    // Where blocks are still being made back, the frames start the engine
    // once they are (FollowPlayhead): it never plays with layers missing.
    if (!SoundReadyAt(gAudioEngine, seconds)) return;
    gAudioEngine.playing.exchange(true);
}

void MovePictureTo(float seconds, bool play) {
    VideoPlayer& player = gLiveVideoPlayer;
    if (!player.loaded)
        return;
    if (play && VideoCoversTime(player, seconds)) {
        VideoSeek(player, static_cast<float>(seconds - AVOffsetSeconds()));
        VideoPlay(player);
    } else {
        VideoSeek(player, seconds);
    }
}

void OutputLevels(float& left, float& right, float& reduction) {
    const AudioEngine& engine = gAudioEngine;
    left = right = reduction = 0.0f;
    if (!engine.playback || !engine.playing.load())
        return;
    left = engine.playback->outputPeakLeft.load(std::memory_order_relaxed);
    right = engine.playback->outputPeakRight.load(std::memory_order_relaxed);
    reduction = engine.gainReduction.load(std::memory_order_relaxed);
}

void SetMonitorGain(float gain) {
    gAudioEngine.monitorGain.store(gain);
    gUIState.prefs.monitorGain = gain;
}

void SetMonitorMute(bool muted) { gAudioEngine.monitorMuted.store(muted); }

void ExitDeliveryPreview() { ExitDeliveryPreview(gDeliveryFitState, gAudioEngine, gUIState); }

void RebuildCacheAsync(const char* label, bool refreshOnly) {
    UIState& ui = gUIState;
    auto job = [refreshOnly] {
        RebuildCache(refreshOnly);
        SeekPlayhead(gAudioEngine, gUIState.transport.playheadTime);
        gUIState.workers.busyDone.store(true, std::memory_order_release);
    };
    // Another task holds the worker: the rebuild waits until it is free, so
    // the cache never stays empty behind layers that should play.
    if (!StartBusyTask(label, job, false, -1.0f, ui))
        ui.workers.deferredRebuild.store(true);
}

// [SECTION] Preferences

void ApplyAudioOutputPrefs(UIState& ui) {
    AudioDeviceContext& dev = gAudioDevice;
    AudioEngine& engine = gAudioEngine;
    // The null device stands in for a missing sound card: its message stays,
    // and the user's own choice of device is kept for the next run.
    const bool wasNull = dev.onNullDevice();
    const std::string kept = dev.message;
    ApplyPreferredAudioDevice(dev, ui.prefs.audioApi, ui.prefs.audioDevice);
    const uint32_t frames = SnapBufferSize(static_cast<uint32_t>(std::max(ui.prefs.audioBufferFrames, 1)));
    if (frames != dev.requestedBufferFrames)
        SetBufferSize(dev, frames);
    else
        dev.preferredBufferFrames = frames;
    SetMonitorFormat(ui, ui.prefs.monitorBinaural ? 3 : std::clamp(static_cast<int32_t>(ui.prefs.monitorLayout), 0, 2));
    ApplyMonitorChannelMap(engine, dev);
    if (wasNull && dev.onNullDevice()) {
        if (dev.message.empty())
            dev.message = kept;
        return;
    }
    if (!dev.streamOpen.load())
        return;
    ui.prefs.audioApi = AudioApiDisplayName(dev.api);
    for (const AudioBackendDevice& d : dev.devices)
        if (d.id == dev.deviceId)
            ui.prefs.audioDevice = d.name;
    ui.prefs.audioBufferFrames = static_cast<int32_t>(dev.preferredBufferFrames);
}

bool SetMonitorFormat(UIState& ui, int32_t format) {
    AudioEngine& engine = gAudioEngine;
    const bool ok = ApplyMonitorFormat(engine, gAudioDevice, format);
    ui.prefs.monitorBinaural = format == 3;
    // The engine's layout is the one that plays: stereo when the device
    // opened too narrow for the surround layout asked for. 7.1, which a
    // 7.1.4 format plays on eight channels, keeps 7.1.4.
    if (format != 3 && engine.playback) {
        const uint32_t playing = engine.playback->monitorLayout.load();
        ui.prefs.monitorLayout = static_cast<MonitorLayout>(playing == 4 ? 2u : std::clamp<uint32_t>(playing, 0u, 2u));
    }
    return ok;
}

void PushEngineValues(const UIState& ui) {
    AudioEngine& engine = gAudioEngine;
    engine.monitorGain.store(std::clamp(ui.prefs.monitorGain, 0.0f, 10.0f));
    engine.deconflictionOff.store(false);
    if (engine.playback) {
        engine.playback->reverbParams = ui.prefs.reverb;
        engine.playback->spatialAmount.store(ui.project.spatialAmount);
        engine.playback->spatialDiffuse.store(ui.project.spatialDiffuse);
    }
    gRenderSettings.protectSilence.store(ui.prefs.protectSilence);
    gRenderSettings.destructiveEQ.store(ui.prefs.destructiveEQ);
    gExtendShortSources.store(ui.prefs.extendShortSources);
}

bool ApplyProjectSampleRate(UIState& ui, int32_t rate) {
    if (rate < 1 || rate == ui.project.projectSampleRate)
        return rate >= 1;
    // A Build renders, and an export mixes, at the rate they started with.
    if (RefuseEditWhileBusy(ui))
        return false;
    AudioDeviceContext& dev = gAudioDevice;
    if (dev.instance && dev.streamOpen.load()) {
        ChangeSampleRate(dev, rate);
        if (dev.engineRate != rate) {
            SetStatus(ui, StatusKind::Warning,
                      dev.message.empty() ? "The audio device refused this sample rate" : dev.message, 5.0f);
            return false;
        }
    }
    ui.project.projectSampleRate = rate;
    ui.project.projectDirty = true;  // the project file keeps its rate
    SetEngineSampleRate(gAudioEngine, rate);
    if (!gDocument.results.empty())
        RebuildCacheAsync("Changing sample rate\xE2\x80\xA6", false);
    return true;
}

void LoadAndApplyPrefs(UIState& ui) {
    RunPresetStartup();
    PushEngineValues(ui);
    ApplyAudioOutputPrefs(ui);
}

// [SECTION] Per-frame steps

namespace {

// Stops the transport and rewinds: the end of the project was reached.
void StopAtEnd(UIState& ui) {
    ui.transport.playheadTime = 0.0f;
    ui.transport.playing = false;
    StopEngineAt(0.0);
    if (gLiveVideoPlayer.loaded) {
        VideoPause(gLiveVideoPlayer);
        VideoSeek(gLiveVideoPlayer, 0.0f);
    }
}

void FollowPlayhead(UIState& ui, const Document& document, float dt) {
    AudioEngine& engine = gAudioEngine;
    VideoPlayer& player = gLiveVideoPlayer;
    EngineFrameState& st = gEngineFrame;
    const bool ready = engine.cacheReady.load(std::memory_order_acquire);

    // The transport started or stopped since the last frame (the transport
    // buttons move the picture themselves; menus, the preview stop and the
    // video area do not): the picture follows once.
    if (ui.transport.playing != st.wasPlaying && player.loaded) {
        st.playheadInVideo = ui.transport.playing && VideoCoversTime(player, ui.transport.playheadTime);
        if (st.playheadInVideo && !VideoIsPlaying(player)) {
            VideoSeek(player, static_cast<float>(ui.transport.playheadTime - AVOffsetSeconds()));
            VideoPlay(player);
        } else if (!st.playheadInVideo && VideoIsPlaying(player)) {
            VideoPause(player);
        }
    }
    // The engine was left alone when play was pressed before the cache was
    // ready, or where blocks were still being made back; it joins once the
    // cache is and they are, and the play head waits for it meanwhile.
    const bool waitingForSound = ui.transport.playing && ready && !engine.playing.load() &&
                                 !SoundReadyAt(engine, ui.transport.playheadTime);
    // The word stands as long as play waits (kept up every frame, unless
    // another word took its place), and goes with the wait.
    const bool wordShown = ui.project.statusText == kBringingSoundBack;
    if (waitingForSound && (!st.waitingForSound || wordShown))
        SetStatus(ui, StatusKind::Info, kBringingSoundBack, kBringingSoundBackSeconds);
    else if (!waitingForSound && st.waitingForSound && wordShown)
        ui.project.statusDuration = 0.0f;
    st.waitingForSound = waitingForSound;
    if (ui.transport.playing && ready && !engine.playing.load() && !waitingForSound) {
        SeekPlayhead(engine, ui.transport.playheadTime);
        engine.playing.exchange(true);
    }

    if (!ui.transport.playing) {
        if (player.loaded) {
            // A moved playhead shows its picture, unless a seek is already
            // on its way there (the stop button seeks the picture itself).
            const float shown = VideoUpdate(player);
            const float frame = player.fps > 0.0f ? 1.0f / player.fps : 0.04f;
            if (ui.transport.playheadTime != st.lastPlayhead && st.lastPlayhead >= 0.0f && !VideoSeekPending(player) &&
                std::fabs(shown - ui.transport.playheadTime) > 0.5f * frame)
                VideoSeek(player, ui.transport.playheadTime);
        }
        if (ready)
            SeekPlayhead(engine, ui.transport.playheadTime);
    } else {
        float next = waitingForSound ? ui.transport.playheadTime : ui.transport.playheadTime + dt;
        if (ready && engine.playing.load())
            next = static_cast<float>(std::max(0.0, PlayheadSeconds(engine) - AVOffsetSeconds()));
        if (player.loaded) {
            const float videoTime = VideoUpdate(player);
            const bool inside = VideoCoversTime(player, next);
            if (inside) {
                const bool drifted = next < player.startTime + player.duration - 0.3f &&
                                     std::fabs((videoTime - player.startTime) - (next - player.startTime)) > 0.25f;
                // An audio clock that stands still (a device that stopped
                // taking audio) holds the play head, never the picture: it
                // plays on by its own clock and is put back in step once the
                // play head moves again.
                const bool clockMoved = next != st.lastPlayhead;
                if (!st.playheadInVideo || (drifted && clockMoved)) {
                    VideoSeek(player, next);
                    VideoPlay(player);
                }
            } else if (st.playheadInVideo) {
                VideoPause(player);
            }
            st.playheadInVideo = inside;
        }
        ui.transport.playheadTime = next;
        if (document.totalDuration > 0.0f && ui.transport.playheadTime >= document.totalDuration)
            StopAtEnd(ui);
    }
    st.wasPlaying = ui.transport.playing;
    st.lastPlayhead = ui.transport.playheadTime;
    if (!player.loaded)
        st.playheadInVideo = false;
}

void EndLayerAudition(UIState& ui) {
    ui.timeline.soloLayer = -1;
    gAudioEngine.soloBlock.store(-1);
}

// A layer played alone (Ctrl-click in the track area, the layer rows) stops
// a tenth of a second after its end, and a stopped transport lets go of it,
// so the next Play plays the whole mix again.
void KeepLayerAudition(UIState& ui, const Document& document) {
    if (ui.timeline.soloLayer < 0)
        return;
    if (!ui.transport.playing || ui.timeline.soloLayer >= static_cast<int32_t>(document.results.size())) {
        EndLayerAudition(ui);
        return;
    }
    if (!gAudioEngine.cacheReady.load(std::memory_order_acquire))
        return;
    const Result& layer = document.results[static_cast<size_t>(ui.timeline.soloLayer)];
    if (ui.transport.playheadTime <= layer.startTime + layer.duration + 0.1f)
        return;
    ui.transport.playing = false;
    StopEngineAt(ui.transport.playheadTime);
    if (gLiveVideoPlayer.loaded)
        VideoPause(gLiveVideoPlayer);
    EndLayerAudition(ui);
}

// A finished Build locks the events it built, and only those: a cancelled
// Build leaves the events it never reached unlocked.
void LockBuiltEvents(UIState& ui, Document& document) {
    if (!LockWhenRenderDonePending() || ui.workers.busy.load())
        return;
    TakeLockWhenRenderDone();
    const std::vector<int32_t> built = gRenderJob.builtEvents;
    if (built.empty())
        return;
    EventsEditGuard guard;
    for (int32_t i : built)
        if (i >= 0 && static_cast<size_t>(i) < document.events.size())
            document.events[static_cast<size_t>(i)].locked = true;
    ui.project.projectDirty = true;
}

// The blocks of events whose gain or placement changed while a render job
// ran take the event's values again once it has ended.
void ReapplyPlayValuesAfterRender(const UIState& ui, const Document& document) {
    std::vector<int32_t>& events = gEngineFrame.playValuesChangedDuringRender;
    if (events.empty() || ui.workers.busy.load())
        return;
    // One pass over the blocks, however many events changed.
    std::vector<uint8_t> changed(document.events.size(), 0);
    for (int32_t index : std::exchange(events, {}))
        if (index >= 0 && static_cast<size_t>(index) < changed.size())
            changed[static_cast<size_t>(index)] = 1;
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    for (CacheBlock& b : gAudioEngine.blocks) {
        if (b.eventIdx < 0 || static_cast<size_t>(b.eventIdx) >= changed.size() || !changed[static_cast<size_t>(b.eventIdx)])
            continue;
        const TimelineEvent& event = document.events[static_cast<size_t>(b.eventIdx)];
        b.eventGain = event.gain;
        ResolvePlacement(b, &event);
    }
    FollowLevelEdit();
}

// Once the pass after a level edit is in: where the limit binds and its
// scale moved, the status line says how far the whole mix is held down.
void SayWhatHeadroomTookBack(UIState& ui) {
    float& before = gEngineFrame.headroomBeforeEdit;
    const AudioEngine& engine = gAudioEngine;
    if (before < 0.0f || ui.workers.busy.load() || !engine.cacheReady.load() || GainPassPending(engine))
        return;
    const float after = engine.headroomScale.load();
    const std::string notice = HeadroomNotice(before, after);
    before = -1.0f;
    if (!notice.empty())
        SetStatus(ui, StatusKind::Warning, notice, 4.0f);
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void InstallSessionHooks() {
    gRenderJob.cancel = &gUIState.workers.busyCancel;
    // The ledger sits below the engine: a print record reads the engine's
    // mix and the video's place through these slots.
    gLedgerHooks.masterGain = [] { return gAudioEngine.masterGain.load(); };
    gLedgerHooks.busGain = [](int32_t bus) { return bus >= 0 && bus < 16 ? gAudioEngine.busGain[bus].load() : 1.0f; };
    gLedgerHooks.reverb = [](ReverbParams& out) {
        if (!gAudioEngine.playback)
            return false;
        out = gAudioEngine.playback->reverbParams;
        return true;
    };
    gLedgerHooks.videoStartTime = [] { return gLiveVideoPlayer.startTime; };
    // A rebuilt missing-sources list may mean relinked files: the cached
    // answers about which Clips carry a manifest are asked again.
    gMissingSources.clearManifestChecks = [] { ForgetClipManifests(); };
}

void StartAudioEngine(UIState& ui, bool forceNullAudio) {
    InstallEngineHooks();
    InstallAudioBackends();
    if (forceNullAudio)
        gAudioApiList = [] { return std::vector<int32_t>{kAudioApiNull}; };
    const int32_t rate = ui.project.projectSampleRate >= 1 ? ui.project.projectSampleRate : 48000;
    SetEngineSampleRate(gAudioEngine, rate);
    InitMixerReverb(gAudioEngine);
    // A Build holds the audio of what plays near the playhead, not the film's.
    gAudioEngine.evictAsRendered = true;
    AudioEngine* engine = &gAudioEngine;
    InitAudio(
        gAudioDevice, [engine](float* left, float* right, int32_t frames) { engine->Render(left, right, frames); },
        &gAudioEngine.playing, rate,
        [engine](float* out, int32_t channels, int32_t frames) { engine->RenderInterleaved(out, channels, frames); });
    InstallRecipePreviewBaker(gLibraryManager);
    gAudioDiag.statusFormatter = FormatAvStatus;
    InstallSessionHooks();
}

void AfterPrefsLoaded(UIState& ui) {
    const int32_t rate = ui.project.projectSampleRate;
    if (rate >= 1 && rate != gAudioEngine.sampleRate.load()) {
        SetEngineSampleRate(gAudioEngine, rate);
        ChangeSampleRate(gAudioDevice, rate);
    }
}

void TickEngineFrame(UIState& ui, Document& document, float dt) {
    FollowPlayhead(ui, document, dt);
    KeepLayerAudition(ui, document);
    AudioEngine& engine = gAudioEngine;
    if (!ui.workers.busy.load() && !ui.workers.exportRunning.load() && engine.cacheReady.load(std::memory_order_acquire)) {
        RunEvictPass(engine, document.results, static_cast<int32_t>(document.results.size()));
        MaybeWriteAudioDiag(engine, gAudioDiag, SteadyNowNs());
    }
    TickAudioHealth(gAudioDevice, dt);
    // A new outcome is shown, also when its text is the one shown last.
    const std::string& message = gAudioDevice.message;
    if (message != gEngineFrame.lastDeviceMessage || gAudioDevice.messageCount != gEngineFrame.lastDeviceMessageCount) {
        gEngineFrame.lastDeviceMessage = message;
        gEngineFrame.lastDeviceMessageCount = gAudioDevice.messageCount;
        if (!message.empty()) {
            // Playing on the null device means the user hears nothing: a
            // failure. Otherwise what was asked was declined or degraded and
            // playback goes on.
            const bool silent = !gAudioDevice.streamOpen.load() || gAudioDevice.onNullDevice();
            const StatusKind kind = gAudioDevice.messageIsGood ? StatusKind::Success
                                    : silent                   ? StatusKind::Error
                                                               : StatusKind::Warning;
            SetStatus(ui, kind, message, 6.0f);
        }
    }
    LockBuiltEvents(ui, document);
    ReapplyPlayValuesAfterRender(ui, document);
    SayWhatHeadroomTookBack(ui);
}

void NoteEventPlayValuesChanged(int32_t event) {
    const UIState& ui = gUIState;
    if (!ui.workers.busy.load() || !ui.workers.renderJob)
        return;
    std::vector<int32_t>& events = gEngineFrame.playValuesChangedDuringRender;
    if (std::find(events.begin(), events.end(), event) == events.end())
        events.push_back(event);
}

void PlayEventGain(int32_t event, float gain) {
    {
        std::lock_guard<std::recursive_mutex> lock(gEngineMutex);
        for (CacheBlock& b : gAudioEngine.blocks)
            if (b.eventIdx == event)
                b.eventGain = gain;
    }
    NoteEventPlayValuesChanged(event);
    FollowLevelEdit();
}

void NoteLevelEdit() {
    if (gEngineFrame.headroomBeforeEdit < 0.0f)
        gEngineFrame.headroomBeforeEdit = gAudioEngine.headroomScale.load();
}

void FollowLevelEdit() {
    NoteLevelEdit();
    RequestGainPass(gAudioEngine);
}

std::string HeadroomNotice(float before, float after) {
    const auto db = [](float scale) { return 20.0 * std::log10(std::max(scale, 1e-6f)); };
    if (std::fabs(db(after) - db(before)) < 0.05)
        return {};
    char text[112];
    if (after < 0.9999f)
        std::snprintf(text, sizeof text, "Headroom limit: the whole mix is held %.1f dB down", -db(after));
    else
        std::snprintf(text, sizeof text, "Headroom limit: the mix is under it again, %.1f dB up", -db(before));
    return text;
}

void ServeDeferredRebuild(UIState& ui) {
    if (!ui.workers.deferredRebuild.load() || ui.workers.busy.load() || ui.workers.exportRunning.load() || ui.video.traceRunning.load())
        return;
    ui.workers.deferredRebuild.store(false);
    RebuildCacheAsync("Updating audio\xE2\x80\xA6", false);
}

void FormatAvStatus(std::string& out) {
    const AudioDeviceContext& dev = gAudioDevice;
    const AudioEngine& engine = gAudioEngine;
    const std::string api = dev.instance ? AudioApiDisplayName(dev.api) : "none";
    const double rate = dev.deviceRate > 0 ? dev.deviceRate : 48000;
    const double latencyMs = dev.outputLatency > 0 ? dev.outputLatency / rate * 1000.0 : 0.0;
    const double consumed = static_cast<double>(dev.framesConsumed.load());
    const double produced = static_cast<double>(dev.framesProduced.load());
    const double ratio = dev.deviceRate > 0 ? static_cast<double>(dev.engineRate) / dev.deviceRate : 1.0;
    const double balance = consumed > 0.0 ? produced - consumed * ratio : 0.0;
    char text[224];
    int n = std::snprintf(text, sizeof text, "av[proj=%d dev=%d hw=%d buf=%d lat=%.1fms api=%s bal=%+.1f", dev.engineRate,
                          dev.deviceRate, dev.hardwareRate, static_cast<int>(dev.bufferFrames), latencyMs, api.c_str(),
                          balance);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        out = "av[fmt-error]";
        return;
    }
    out.assign(text, static_cast<size_t>(n));
    const VideoPlayer& player = gLiveVideoPlayer;
    if (player.loaded && gUIState.transport.playing) {
        const double engineRate = std::max(1, engine.sampleRate.load());
        const double heard = static_cast<double>(engine.playhead.load()) / engineRate -
                             (gUIState.prefs.avSyncOffsetMs * 0.001 + dev.outputLatency / rate);
        std::snprintf(text, sizeof text, " picSnd=%+.0fms]",
                      (player.startTime + std::max(0.0f, player.currentTime) - heard) * 1000.0);
        out += text;
    } else {
        out += " picSnd=n/a]";
    }
    if (out.size() > 223)
        out.resize(223);
}

void StopAudioEngine() {
    gAudioEngine.playing.store(false);
    StopAudioRecovery(gAudioDevice);
    ReleaseAudioBackend(gAudioDevice);
}

void ResetEngineFrame() {
    gEngineFrame = EngineFrameState{};
    ClearRenderQueue();
    ResetCacheSnapshot();
}
