// The shell's side of the audio engine (see EngineWiring.h).
//
// Start-up order: the engine's hooks (cache upkeep, playback, back-ends),
// the engine rate, the mixer and reverb, the device with the two render
// functions, the recipe preview baker, then the slots the lower layers keep
// for the engine. The render cache reaches the timeline as a snapshot taken
// under the engine mutex, so the timeline never reads a block vector that a
// render job is growing.
#include "app/EngineWiring.h"

#include "builder/LayerParams.h"
#include "engine/AudioDevice.h"
#include "engine/AudioDiag.h"
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "engine/Eviction.h"
#include "engine/Playback.h"
#include "engine/RecipePreviewBake.h"
#include "engine/RenderPass.h"
#include "ledger/LedgerHooks.h"
#include "library/LibraryManager.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EditGuard.h"
#include "model/EventDeletion.h"
#include "model/ThemeColors.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "ui/Fonts.h"
#include "ui/MainFrame.h"
#include "ui/Style.h"
#include "ui/timeline/TimelineCacheView.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

EngineFrameState gEngineFrame;

namespace {

// [SECTION] The timeline's view of the render cache

// What the timeline draws of the blocks, copied out of the engine into flat
// arrays. Two sets take turns: one is read by the timeline while the other
// is filled, and both keep their storage, so a refresh copies into memory
// that is already there instead of faulting in fresh pages.
struct CacheCopy {
    bool cacheReady = false;
    uint32_t revision = 0;
    size_t count = 0;
    std::vector<int32_t> resultIndex;
    std::vector<float> peaks;      // count x kOverviewBins
    std::vector<float> envelopes;  // count x 128
    std::vector<uint8_t> hasEnvelope;
    std::vector<uint32_t> markStart, markCount;
    std::vector<float> markPos, markWidth;

    void Begin(size_t n) {
        count = n;
        resultIndex.resize(n);
        peaks.resize(n * kOverviewBins);
        envelopes.resize(n * 128);
        hasEnvelope.resize(n);
        markStart.resize(n);
        markCount.resize(n);
        markPos.clear();
        markWidth.clear();
    }
    void Copy(size_t k, const CacheBlock& b) {
        resultIndex[k] = b.resultIndex;
        std::copy_n(b.overviewPeak, kOverviewBins, peaks.begin() + static_cast<ptrdiff_t>(k * kOverviewBins));
        hasEnvelope[k] = b.hasFillGain ? 1 : 0;
        if (b.hasFillGain)
            std::copy_n(b.fillGain, 128, envelopes.begin() + static_cast<ptrdiff_t>(k * 128));
        const int32_t marks = std::clamp(b.spliceCount, 0, kMaxSplices);
        markStart[k] = static_cast<uint32_t>(markPos.size());
        markCount[k] = static_cast<uint32_t>(marks);
        markPos.insert(markPos.end(), b.spliceTime, b.spliceTime + marks);
        markWidth.insert(markWidth.end(), b.spliceFade, b.spliceFade + marks);
    }
};

struct CacheSnapshot {
    bool taken = false;
    CacheCopy sets[2];
    int front = 0;  // the set the timeline reads
};
CacheSnapshot gCacheSnapshot;

// Copies the blocks again when the cache changed; keeps the last copy when a
// render job holds the engine mutex this frame. The copy is made a few dozen
// blocks at a time, letting go of the mutex in between, so the audio
// thread's try-lock never misses a buffer for it; a cache that changes
// meanwhile is copied again on a later frame.
void RefreshCacheSnapshot() {
    constexpr size_t kBlocksPerHold = 48;
    AudioEngine& engine = gAudioEngine;
    std::unique_lock<std::recursive_mutex> lock(*engine.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const bool ready = engine.cacheReady.load(std::memory_order_acquire);
    const uint32_t revision = engine.revision.load();
    const size_t count = engine.blocks.size();
    CacheSnapshot& s = gCacheSnapshot;
    const CacheCopy& front = s.sets[s.front];
    if (s.taken && front.cacheReady == ready && front.revision == revision && front.count == count)
        return;
    CacheCopy& back = s.sets[1 - s.front];
    back.Begin(count);
    for (size_t k = 0; k < count;) {
        const size_t end = std::min(count, k + kBlocksPerHold);
        for (; k < end; ++k)
            back.Copy(k, engine.blocks[k]);
        if (k == count)
            break;
        lock.unlock();
        lock.lock();
        if (engine.blocks.size() != count || engine.revision.load() != revision)
            return;
    }
    back.cacheReady = ready;
    back.revision = revision;
    s.front = 1 - s.front;
    s.taken = true;
}

TimelineCacheState CacheStateForTimeline() {
    RefreshCacheSnapshot();
    TimelineCacheState state;
    const CacheCopy& c = gCacheSnapshot.sets[gCacheSnapshot.front];
    state.cacheReady = c.cacheReady;
    state.blockCount = static_cast<int32_t>(c.count);
    state.publishedBlockCount = state.blockCount;
    state.cacheGeneration = static_cast<int32_t>(c.revision);
    state.renderedBlockCount = static_cast<int32_t>(gAudioEngine.renderProgress.load());
    return state;
}

bool CacheBlockForTimeline(int32_t k, TimelineBlock& out) {
    const CacheCopy& c = gCacheSnapshot.sets[gCacheSnapshot.front];
    if (k < 0 || static_cast<size_t>(k) >= c.count)
        return false;
    const size_t i = static_cast<size_t>(k);
    out = TimelineBlock{};
    out.resultIndex = c.resultIndex[i];
    out.peakOverview = c.peaks.data() + i * kOverviewBins;
    out.peakCount = kOverviewBins;
    out.hasGainEnvelope = c.hasEnvelope[i] != 0;
    out.gainEnvelope = out.hasGainEnvelope ? c.envelopes.data() + i * 128 : nullptr;
    out.markCount = static_cast<int32_t>(c.markCount[i]);
    out.markPos = out.markCount ? c.markPos.data() + c.markStart[i] : nullptr;
    out.markWidth = out.markCount ? c.markWidth.data() + c.markStart[i] : nullptr;
    return true;
}

void ShiftCacheBlocks(const std::function<bool(int32_t)>& moved, float delta) {
    AudioEngine& engine = gAudioEngine;
    std::lock_guard<std::recursive_mutex> lock(*engine.mutex);
    for (CacheBlock& b : engine.blocks) {
        if (b.eventIdx < 0 || !moved(b.eventIdx))
            continue;
        b.start += delta;
        b.startTime += delta;
    }
}

// [SECTION] Transport and render job

void StartRenderJob(const std::vector<int32_t>& events, bool full) {
    UIState& ui = gUIState;
    AudioEngine& engine = gAudioEngine;
    RenderRequest request;
    request.mode = full ? 1 : 4;
    request.full = full ? 1 : 0;
    request.events = events;
    if (HasValidRange(ui)) {
        request.rangeStart = ui.workAreaIn;
        request.rangeEnd = ui.workAreaOut;
    }
    gRenderJob.builtEvents.clear();
    gRenderJob.renderTotal.store(full ? 0 : static_cast<int32_t>(events.size()));
    gRenderJob.renderDone.store(0);
    auto job = [request] {
        try {
            RunRenderJob(request);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Render] the render job stopped: %s\n", e.what());
            gUIState.busyDone.store(true, std::memory_order_release);
        } catch (...) {
            std::fprintf(stderr, "[Render] the render job stopped\n");
            gUIState.busyDone.store(true, std::memory_order_release);
        }
    };
    const char* label = full ? "Building\xE2\x80\xA6" : "Rebuilding\xE2\x80\xA6";
    if (!StartBusyTask(label, job, true, -1.0f, ui)) {
        gMainFrame.lockAfterRender = false; // nothing was built
        return;
    }
    ui.renderJob = true;
    ui.incrementalRender = !full;
    ui.captureRequested = false; // a render job shows no overlay, so no backdrop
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

// [SECTION] Preferences

void ApplyAudioOutputPrefs(UIState& ui) {
    AudioDeviceContext& dev = gAudioDevice;
    AudioEngine& engine = gAudioEngine;
    // The null device stands in for a missing sound card: its message stays,
    // and the user's own choice of device is kept for the next run.
    const bool wasNull = dev.onNullDevice();
    const std::string kept = dev.message;
    ApplyPreferredAudioDevice(dev, ui.audioApi, ui.audioDevice);
    const uint32_t frames = SnapBufferSize(static_cast<uint32_t>(std::max(ui.audioBufferFrames, 1)));
    if (frames != dev.requestedBufferFrames)
        SetBufferSize(dev, frames);
    else
        dev.preferredBufferFrames = frames;
    ApplyMonitorFormat(engine, dev, ui.monitorBinaural ? 3 : std::clamp(ui.monitorLayout, 0, 2));
    ApplyMonitorChannelMap(engine, dev);
    if (wasNull && dev.onNullDevice()) {
        if (dev.message.empty())
            dev.message = kept;
        return;
    }
    if (!dev.streamOpen.load())
        return;
    ui.audioApi = AudioApiDisplayName(dev.api);
    for (const AudioBackendDevice& d : dev.devices)
        if (d.id == dev.deviceId)
            ui.audioDevice = d.name;
    ui.audioBufferFrames = static_cast<int32_t>(dev.preferredBufferFrames);
}

void PullEngineValues(UIState& ui) {
    const AudioEngine& engine = gAudioEngine;
    ui.monitorGain = engine.monitorGain.load();
    if (engine.playback)
        ui.reverb = engine.playback->reverbParams;
}

void PushEngineValues(const UIState& ui) {
    AudioEngine& engine = gAudioEngine;
    engine.monitorGain.store(std::clamp(ui.monitorGain, 0.0f, 10.0f));
    engine.deconflictionOff.store(false);
    if (engine.playback) {
        engine.playback->reverbParams = ui.reverb;
        engine.playback->spatialAmount.store(ui.spatialAmount);
        engine.playback->spatialDiffuse.store(ui.spatialDiffuse);
    }
    gRenderSettings.protectSilence.store(ui.protectSilence);
    gRenderSettings.destructiveEQ.store(ui.destructiveEQ);
    gExtendShortSources.store(ui.extendShortSources);
}

// [SECTION] Per-frame steps

// Stops the transport and rewinds: the end of the project was reached.
void StopAtEnd(UIState& ui) {
    ui.playheadTime = 0.0f;
    ui.playing = false;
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
    if (ui.playing != st.wasPlaying && player.loaded) {
        st.playheadInVideo = ui.playing && VideoCoversTime(player, ui.playheadTime);
        if (st.playheadInVideo && !VideoIsPlaying(player)) {
            VideoSeek(player, static_cast<float>(ui.playheadTime - AVOffsetSeconds()));
            VideoPlay(player);
        } else if (!st.playheadInVideo && VideoIsPlaying(player)) {
            VideoPause(player);
        }
    }
    // The engine was left alone when play was pressed before the cache was
    // ready; it joins once the cache is.
    if (ui.playing && ready && !engine.playing.load()) {
        SeekPlayhead(engine, ui.playheadTime);
        engine.playing.exchange(true);
    }

    if (!ui.playing) {
        if (player.loaded) {
            // A moved playhead shows its picture, unless a seek is already
            // on its way there (the stop button seeks the picture itself).
            const float shown = VideoUpdate(player);
            const float frame = player.fps > 0.0f ? 1.0f / player.fps : 0.04f;
            if (ui.playheadTime != st.lastPlayhead && st.lastPlayhead >= 0.0f && !VideoSeekPending(player) &&
                std::fabs(shown - ui.playheadTime) > 0.5f * frame)
                VideoSeek(player, ui.playheadTime);
        }
        if (ready)
            SeekPlayhead(engine, ui.playheadTime);
    } else {
        float next = ui.playheadTime + dt;
        if (ready && engine.playing.load())
            next = static_cast<float>(std::max(0.0, PlayheadSeconds(engine) - AVOffsetSeconds()));
        if (player.loaded) {
            const float videoTime = VideoUpdate(player);
            const bool inside = VideoCoversTime(player, next);
            if (inside) {
                const bool drifted = next < player.startTime + player.duration - 0.3f &&
                                     std::fabs((videoTime - player.startTime) - (next - player.startTime)) > 0.25f;
                if (!st.playheadInVideo || drifted) {
                    VideoSeek(player, next);
                    VideoPlay(player);
                }
            } else if (st.playheadInVideo) {
                VideoPause(player);
            }
            st.playheadInVideo = inside;
        }
        ui.playheadTime = next;
        if (document.totalDuration > 0.0f && ui.playheadTime >= document.totalDuration)
            StopAtEnd(ui);
    }
    st.wasPlaying = ui.playing;
    st.lastPlayhead = ui.playheadTime;
    if (!player.loaded)
        st.playheadInVideo = false;
}

// A finished Build locks the events it built, and only those: a cancelled
// Build leaves the events it never reached unlocked.
void LockBuiltEvents(UIState& ui, Document& document) {
    if (!gMainFrame.lockAfterRender || ui.busy.load())
        return;
    gMainFrame.lockAfterRender = false;
    const std::vector<int32_t> built = gRenderJob.builtEvents;
    if (built.empty())
        return;
    EventsEditGuard guard;
    for (int32_t i : built)
        if (i >= 0 && static_cast<size_t>(i) < document.events.size())
            document.events[static_cast<size_t>(i)].locked = true;
    ui.projectDirty = true;
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void InstallShellEngineHooks() {
    gTransportHooks.cacheReady = [] { return gAudioEngine.cacheReady.load(std::memory_order_acquire); };
    gTransportHooks.playFrom = [](double seconds) {
        SeekPlayhead(gAudioEngine, seconds);
        gAudioEngine.playing.exchange(true);
    };
    gTransportHooks.stopAt = StopEngineAt;
    gTransportHooks.outputLevels = [](float& left, float& right, float& reduction) {
        const AudioEngine& engine = gAudioEngine;
        left = right = reduction = 0.0f;
        if (!engine.playback || !engine.playing.load())
            return;
        left = engine.playback->outputPeakLeft.load(std::memory_order_relaxed);
        right = engine.playback->outputPeakRight.load(std::memory_order_relaxed);
        reduction = engine.gainReduction.load(std::memory_order_relaxed);
    };
    gTransportHooks.setMonitorGain = [](float gain) {
        gAudioEngine.monitorGain.store(gain);
        gUIState.monitorGain = gain;
    };
    gTransportHooks.setMonitorMute = [](bool muted) { gAudioEngine.monitorMuted.store(muted); };
    gTransportHooks.startRender = StartRenderJob;

    gRenderJobHooks.startBusyTask = [](const char* label, std::function<void()> job, bool cancellable,
                                       float progress) {
        return StartBusyTask(label, std::move(job), cancellable, progress, gUIState);
    };
    gRenderJobHooks.finishBusyTask = [] { gUIState.busyDone.store(true, std::memory_order_release); };
    gRenderJob.cancel = &gUIState.busyCancel;

    gTimelineCacheHooks.state = CacheStateForTimeline;
    gTimelineCacheHooks.block = CacheBlockForTimeline;
    gTimelineCacheHooks.shiftBlocks = ShiftCacheBlocks;

    gPrefsHooks.applyAudioOutput = ApplyAudioOutputPrefs;
    gPrefsHooks.applyFontPreset = [](int32_t preset, bool bold) {
        gUIState.boldFonts = bold;
        ApplyFontPreset(gUIState, preset);
    };
    gPrefsHooks.applyTheme = [](int32_t theme) {
        ApplyTheme(theme);
        SetupStyle();
    };
    gPrefsHooks.pullEngineValues = PullEngineValues;
    gPrefsHooks.pushEngineValues = PushEngineValues;

    gLedgerHooks.masterGain = [] { return gAudioEngine.masterGain.load(); };
    gLedgerHooks.busGain = [](int32_t bus) { return bus >= 0 && bus < 16 ? gAudioEngine.busGain[bus].load() : 1.0f; };
    gLedgerHooks.reverb = [](ReverbParams& out) {
        if (!gAudioEngine.playback)
            return false;
        out = gAudioEngine.playback->reverbParams;
        return true;
    };
    gLedgerHooks.videoStartTime = [] { return gLiveVideoPlayer.startTime; };
}

void StartAudioEngine(UIState& ui, bool forceNullAudio) {
    InstallEngineHooks();
    InstallPlaybackHooks();
    InstallAudioBackends();
    if (forceNullAudio)
        gAudioApiList = [] { return std::vector<int32_t>{kAudioApiNull}; };
    const int32_t rate = ui.projectSampleRate >= 1 ? ui.projectSampleRate : 48000;
    SetEngineSampleRate(gAudioEngine, rate);
    InitMixerReverb(gAudioEngine);
    AudioEngine* engine = &gAudioEngine;
    InitAudio(
        gAudioDevice, [engine](float* left, float* right, int32_t frames) { engine->Render(left, right, frames); },
        &gAudioEngine.playing, rate,
        [engine](float* out, int32_t channels, int32_t frames) { engine->RenderInterleaved(out, channels, frames); });
    InstallRecipePreviewBaker(gLibraryManager);
    InstallShellEngineHooks();
}

void AfterPrefsLoaded(UIState& ui) {
    gAudioDiag.statusFormatter = FormatAvStatus;
    const int32_t rate = ui.projectSampleRate;
    if (rate >= 1 && rate != gAudioEngine.sampleRate.load()) {
        SetEngineSampleRate(gAudioEngine, rate);
        ChangeSampleRate(gAudioDevice, rate);
    }
}

void TickEngineFrame(UIState& ui, Document& document, float dt) {
    FollowPlayhead(ui, document, dt);
    AudioEngine& engine = gAudioEngine;
    if (!ui.busy.load() && !ui.exportRunning.load() && engine.cacheReady.load(std::memory_order_acquire)) {
        RunEvictPass(engine, document.results, static_cast<int32_t>(document.results.size()));
        MaybeWriteAudioDiag(engine, gAudioDiag, SteadyNowNs());
    }
    TickAudioHealth(gAudioDevice, dt);
    const std::string& message = gAudioDevice.message;
    if (message != gEngineFrame.lastDeviceMessage) {
        gEngineFrame.lastDeviceMessage = message;
        if (!message.empty()) {
            ui.statusText = message;
            ui.statusDuration = 6.0f;
        }
    }
    LockBuiltEvents(ui, document);
}

void ServeDeferredRebuild(UIState& ui) {
    if (!ui.deferredRebuild.load() || ui.busy.load() || ui.exportRunning.load() || ui.traceRunning.load())
        return;
    ui.deferredRebuild.store(false);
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
    if (player.loaded && gUIState.playing) {
        const double engineRate = std::max(1, engine.sampleRate.load());
        const double heard = static_cast<double>(engine.playhead.load()) / engineRate -
                             (gUIState.avSyncOffsetMs * 0.001 + dev.outputLatency / rate);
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
    ReleaseAudioBackend(gAudioDevice);
}

void ResetEngineFrame() {
    gEngineFrame = EngineFrameState{};
    gCacheSnapshot = CacheSnapshot{};
}
