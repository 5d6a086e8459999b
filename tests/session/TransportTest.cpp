// The shell's wiring of the audio engine, headless: every hook slot the frame
// uses is filled; the transport's stop through the real engine never clicks;
// the null device keeps the transport moving with no sound card; the
// playhead follows the engine and stops at the project's end; a finished
// Build locks only what it built; the timeline reads a snapshot of the cache
// without waiting for a render job; device messages reach the status line;
// an audio clock that stands still never holds the picture.
#include "session/ProjectCommands.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "session/CacheSnapshot.h"
#include "session/WorkerShutdown.h"

#include "engine/AudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/Eviction.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/WaveformOverview.h"
#include "engine/RenderPass.h"
#include "ledger/LedgerHooks.h"
#include "model/BusyTask.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/UIState.h"
#include "presets/Preferences.h"
#include "presets/PrefsPath.h"
#include "support/ForwardingBackend.h"
#include "support/ProjectFixtures.h"
#include "support/PlaybackFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "support/UserFolders.h"
#include "support/VideoFixtures.h"
#include "video/VideoPlayer.h"
#include "ui/MainFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Stereo {
    std::vector<float> l, r;
};

Stereo RenderGlobal(int32_t frames) {
    Stereo s{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
    gAudioEngine.Render(s.l.data(), s.r.data(), frames);
    return s;
}

float MaxStep(const std::vector<float>& v, size_t from = 1) {
    float m = 0.0f;
    for (size_t i = std::max<size_t>(from, 1); i < v.size(); ++i)
        m = std::max(m, std::fabs(v[i] - v[i - 1]));
    return m;
}

void ClearGlobalEngine() {
    AudioEngine& e = gAudioEngine;
    e.playing.store(false);
    e.playFade.store(0.0f);
    {
        std::lock_guard<std::recursive_mutex> lock(*e.mutex);
        e.blocks.clear();
        e.blockFadeIns.clear();
        e.blockFadeOuts.clear();
    }
    e.cacheReady.store(false);
    e.playhead.store(0);
    if (e.playback)
        e.playback->pendingSeek.store(-1);
}

struct TransportTest : ::testing::Test {
    ScopedUserFolders folders; // the diagnostics log lands in a temporary home
    void SetUp() override {
        if (!gAudioEngine.playback)
            InitMixerReverb(gAudioEngine);
        gAudioEngine.playback->reverbParams.enabled = false;
        ClearGlobalEngine();
        ResetEngineFrame();
        InstallSessionHooks();
        gDocument = Document{};
        gUIState.transport.playing = false;
        gUIState.transport.playheadTime = 0.0f;
        gUIState.project.statusText.clear();
        gUIState.project.statusDuration = 0.0f;
        LockWhenRenderDone(false);
        gRenderJob.builtEvents.clear();
        gAudioDevice.message.clear();
    }
    void TearDown() override {
        ShutdownWorkers(gUIState);
        ClearGlobalEngine();
        gDocument = Document{};
    }
};

TEST_F(TransportTest, StopThroughTheTransportNeverClicks) {
    AddBlock(gAudioEngine, MakeBlock(SineSamples(96000, 440.0, 0.5), 0.0f));
    gAudioEngine.cacheReady.store(true);
    PlayFrom(0.0);
    RenderGlobal(2048); // the play fade rises
    const Stereo before = RenderGlobal(2869); // 4,917 frames in all: ends near a crest of the tone
    const float ownStep = MaxStep(before.l);
    ASSERT_GT(ownStep, 0.01f) << "the tone plays";

    StopEngineAt(0.0);
    EXPECT_FALSE(gAudioEngine.playing.load());
    EXPECT_NEAR(PlayheadSeconds(gAudioEngine), 0.0, 1e-9) << "the interface sees the seek at once";
    const Stereo after = RenderGlobal(1024);
    EXPECT_LE(std::fabs(after.l[0] - before.l.back()), ownStep * 1.05f) << "a step at the buffer boundary";
    EXPECT_LE(MaxStep(after.l), ownStep * 1.05f) << "a step inside the fade";
    EXPECT_EQ(after.l.back(), 0.0f);
    RenderGlobal(256);
    EXPECT_EQ(gAudioEngine.playhead.load(), 0) << "the seek lands once the fade is at 0";
}

TEST_F(TransportTest, MetersAndTrimGoThroughTheEngine) {
    AddBlock(gAudioEngine, MakeBlock(SineSamples(48000, 300.0, 0.5), 0.0f));
    gAudioEngine.cacheReady.store(true);
    SetMonitorGain(0.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.monitorGain.load(), 0.5f);
    EXPECT_FLOAT_EQ(gUIState.prefs.monitorGain, 0.5f) << "kept for the preferences";
    PlayFrom(0.0);
    RenderGlobal(4096);
    float l = 0, r = 0, reduction = 0;
    OutputLevels(l, r, reduction);
    EXPECT_GT(l, 0.05f);
    EXPECT_GT(r, 0.05f);
    StopEngineAt(0.0);
    RenderGlobal(4096);
    OutputLevels(l, r, reduction);
    EXPECT_EQ(l, 0.0f) << "meters rest while stopped";
    SetMonitorMute(true);
    EXPECT_TRUE(gAudioEngine.monitorMuted.load());
    SetMonitorMute(false);
    SetMonitorGain(1.0f);
}

TEST_F(TransportTest, PreferenceValuesRoundTripThroughTheEngine) {
    UIState& ui = gUIState;
    ui.prefs.monitorGain = 2.5f;
    ui.prefs.reverb.size = 0.77f;
    ui.prefs.protectSilence = false;
    ui.project.spatialAmount = 0.4f;
    PushEngineValues(ui);
    EXPECT_FLOAT_EQ(gAudioEngine.monitorGain.load(), 2.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.playback->reverbParams.size, 0.77f);
    EXPECT_FLOAT_EQ(gAudioEngine.playback->spatialAmount.load(), 0.4f);
    EXPECT_FALSE(gRenderSettings.protectSilence.load());
    // What the engine is set to is kept in the preferences as it changes.
    SetMonitorGain(0.25f);
    ProjectMix mix = CurrentProjectMix();
    mix.reverb.size = 0.1f;
    SetProjectMix(mix);
    EXPECT_FLOAT_EQ(gUIState.prefs.monitorGain, 0.25f);
    EXPECT_FLOAT_EQ(gUIState.prefs.reverb.size, 0.1f);
    EXPECT_FLOAT_EQ(gAudioEngine.playback->reverbParams.size, 0.1f);
    ui.prefs.monitorGain = 1.0f;
    ui.prefs.protectSilence = true;
    ui.project.spatialAmount = 0.0f;
    ui.prefs.reverb = ReverbParams{};
    PushEngineValues(ui);
}

// The playhead each frame: from the engine when it plays a ready cache,
// else from the interface clock; at the project's end the transport stops
// and rewinds.
TEST_F(TransportTest, PlayheadFollowsTheEngineOrTheClockAndStopsAtTheEnd) {
    struct Case {
        const char* name;
        bool cacheReady;
        double enginePlayhead;
        float uiPlayhead;
        float dt;
        float duration;
        float wantPlayhead;
        bool wantPlaying;
    };
    const Case cases[] = {
        {"engine clock", true, 3.25, 3.0f, 0.016f, 30.0f, 3.25f, true},
        {"interface clock", false, 9.0, 3.0f, 0.5f, 30.0f, 3.5f, true},
        {"end reached", true, 30.0, 29.9f, 0.016f, 30.0f, 0.0f, false},
        {"end reached on the clock", false, 0.0, 29.9f, 0.2f, 30.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        ClearGlobalEngine();
        ResetEngineFrame();
        gDocument.totalDuration = c.duration;
        gAudioEngine.cacheReady.store(c.cacheReady);
        gUIState.transport.playing = true;
        gUIState.transport.playheadTime = c.uiPlayhead;
        gEngineFrame.wasPlaying = true;
        if (c.cacheReady)
            gAudioEngine.playing.store(true);
        gAudioEngine.playhead.store(static_cast<int64_t>(c.enginePlayhead * gAudioEngine.sampleRate.load()));
        TickEngineFrame(gUIState, gDocument, c.dt);
        EXPECT_NEAR(gUIState.transport.playheadTime, c.wantPlayhead, 1e-3f) << c.name;
        EXPECT_EQ(gUIState.transport.playing, c.wantPlaying) << c.name;
        if (!c.wantPlaying) {
            EXPECT_FALSE(gAudioEngine.playing.load()) << c.name;
        }
    }
    gUIState.transport.playing = false;
}

TEST_F(TransportTest, StoppedEngineFollowsThePlayheadAndJoinsPlayOnceReady) {
    gAudioEngine.cacheReady.store(true);
    gUIState.transport.playheadTime = 4.0f;
    TickEngineFrame(gUIState, gDocument, 0.016f);
    EXPECT_NEAR(PlayheadSeconds(gAudioEngine), 4.0, 1e-4) << "a stopped engine follows the playhead";

    // Play pressed while the cache was being rebuilt: the transport runs on
    // the clock and the engine joins once the cache is ready.
    gAudioEngine.cacheReady.store(false);
    gUIState.transport.playing = true;
    TickEngineFrame(gUIState, gDocument, 0.1f);
    EXPECT_FALSE(gAudioEngine.playing.load());
    gAudioEngine.cacheReady.store(true);
    TickEngineFrame(gUIState, gDocument, 0.1f);
    EXPECT_TRUE(gAudioEngine.playing.load());
    gUIState.transport.playing = false;
}

// Play pressed where a block is still evicted (a seek far into a long film)
// does not play without it: the play head waits with a word on the status
// line while the frames' upkeep has the block made back off the window's
// thread, then the engine starts where the play head is, the block whole.
TEST_F(TransportTest, PlayWhereBlocksAreStillEvictedWaitsForThemWithAWord) {
    ScopedTempDir dir("qf-play-evicted");
    const std::string tone = dir / "tone.wav";
    ASSERT_TRUE(WriteSine(tone, 2.0));
    Result layer;
    layer.filepath = tone;
    layer.sourceDuration = layer.duration = 2.0f;
    layer.startTime = 40.0f;
    layer.procMode = 2;
    gDocument.totalDuration = 60.0f;
    gDocument.results.Mutable().push_back(layer);
    CacheLayerRender(gAudioEngine, gDocument.results.Mutable()[0], 0, 48000, nullptr, 0, nullptr, 0, 0, false);
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        ASSERT_EQ(gAudioEngine.blocks.size(), 1u);
        EvictBlockAudio(gAudioEngine.blocks[0]);
    }
    gAudioEngine.cacheReady.store(true);
    gUIState.transport.playheadTime = 40.5f;
    TransportPlayPause(gUIState, gDocument);
    EXPECT_TRUE(gUIState.transport.playing);
    EXPECT_FALSE(gAudioEngine.playing.load()) << "the engine does not play a layer it has no samples of";
    {
        // The block cannot be put back while the engine's lock is held here:
        // play waits as long as the test likes, and the word stands however
        // long that is (each frame here as if the word's time had run out).
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (int frame = 0; frame < 4; ++frame) {
            TickEngineFrame(gUIState, gDocument, frame == 0 ? 0.1f : 2.0f);
            ASSERT_FALSE(gAudioEngine.playing.load());
            EXPECT_EQ(gUIState.project.statusText, kBringingSoundBack);
            EXPECT_GT(gUIState.project.statusDuration, 0.0f) << "the word left while play still waits";
            gUIState.project.statusDuration = 0.0f;
        }
    }
    const bool started = WaitFor(60.0, [] {
        TickEngineFrame(gUIState, gDocument, 0.016f);
        return gAudioEngine.playing.load();
    }, std::chrono::milliseconds(5));
    ASSERT_TRUE(started);
    EXPECT_FALSE(gUIState.project.statusText == kBringingSoundBack && gUIState.project.statusDuration > 0.0f)
        << "the word stays once the sound plays";
    EXPECT_FLOAT_EQ(gUIState.transport.playheadTime, 40.5f) << "the play head waited for the sound";
    {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        EXPECT_FALSE(gAudioEngine.blocks[0].evicted);
        EXPECT_EQ(gAudioEngine.blocks[0].left.size(), 96000u);
    }
    EXPECT_NEAR(PlayheadSeconds(gAudioEngine), 40.5, 1e-3);
    gUIState.transport.playing = false;
}

TEST_F(TransportTest, AFinishedBuildLocksOnlyTheEventsItBuilt) {
    for (float t : {1.0f, 2.0f, 3.0f, 4.0f})
        AddEvent(gDocument, t, ShapeType::Spot, 0.3f);
    LockWhenRenderDone(true);
    gRenderJob.builtEvents = {0, 2};
    gUIState.workers.busy.store(true); // still running: nothing yet
    TickEngineFrame(gUIState, gDocument, 0.016f);
    EXPECT_FALSE(gDocument.events[0].locked);
    gUIState.workers.busy.store(false);
    TickEngineFrame(gUIState, gDocument, 0.016f);
    const bool want[] = {true, false, true, false};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(gDocument.events[i].locked, want[i]) << i;
    EXPECT_FALSE(LockWhenRenderDonePending());

    // A render the busy task refused locks nothing, then or later.
    for (TimelineEvent& e : gDocument.events)
        e.locked = false;
    ASSERT_TRUE(StartBusyTask("other", [] { gUIState.workers.busyDone.store(true); }, false, -1.0f));
    LockWhenRenderDone(true);
    StartRenderJob(BuildOptions{RenderRequestKind::Events, {1, 3}});
    EXPECT_FALSE(LockWhenRenderDonePending());
    EXPECT_FALSE(gUIState.workers.renderJob);
    ShutdownWorkers(gUIState);
    TickEngineFrame(gUIState, gDocument, 0.016f);
    for (const TimelineEvent& e : gDocument.events)
        EXPECT_FALSE(e.locked);
}

// A block's overview peaking at `value` in `bin`, silent elsewhere.
PeakOverview OnePeak(int bin, float value) {
    std::vector<float> peaks(kOverviewBins, 0.0f);
    peaks[static_cast<size_t>(bin)] = value;
    PeakOverview overview;
    StorePeakOverview(peaks.data(), overview);
    return overview;
}

TEST_F(TransportTest, TimelineReadsACacheSnapshotWithoutWaiting) {
    CacheBlock a = MakeBlock(std::vector<float>(480, 0.1f), 0.0f);
    a.resultIndex = 3;
    a.overviewPeak = OnePeak(7, 0.625f);
    AddSpliceMark(a, 0.25f, 0.01f);
    AddSpliceMark(a, 0.5f, 0.01f);
    CacheBlock b = MakeBlock(std::vector<float>(480, 0.1f), 1.0f);
    b.resultIndex = 1;
    b.hasFillGain = 1;
    b.fillGain[5] = 0.25f;
    AddBlock(gAudioEngine, a);
    AddBlock(gAudioEngine, b);
    gAudioEngine.cacheReady.store(true);
    gAudioEngine.revision.fetch_add(1);

    TimelineCacheState state = RefreshCacheSnapshot().state;
    ASSERT_TRUE(state.cacheReady);
    ASSERT_EQ(state.blockCount, 2);
    TimelineBlock block;
    ASSERT_TRUE(RefreshCacheSnapshot().Block(0, block));
    EXPECT_EQ(block.resultIndex, 3);
    ASSERT_EQ(block.peakCount, kOverviewBins);
    EXPECT_FLOAT_EQ(BlockPeak(block, 7), 0.625f);
    EXPECT_FALSE(block.hasGainEnvelope);
    ASSERT_EQ(block.markCount, 2);
    EXPECT_FLOAT_EQ(block.markPos[1], 0.5f);
    ASSERT_TRUE(RefreshCacheSnapshot().Block(1, block));
    ASSERT_TRUE(block.hasGainEnvelope);
    EXPECT_FLOAT_EQ(block.gainEnvelope[5], 0.25f);
    EXPECT_FALSE(RefreshCacheSnapshot().Block(2, block));

    // A render job holding the engine mutex: the frame keeps the last copy
    // and does not wait.
    std::binary_semaphore started(0), release(0);
    std::thread job([&] {
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        gAudioEngine.blocks.clear();
        gAudioEngine.revision.fetch_add(1);
        started.release();
        release.acquire();
    });
    started.acquire();
    const auto t0 = std::chrono::steady_clock::now();
    state = RefreshCacheSnapshot().state;
    const auto waited = std::chrono::steady_clock::now() - t0;
    release.release();
    job.join();
    EXPECT_EQ(state.blockCount, 2) << "the last copy stays while the job holds the cache";
    EXPECT_LT(waited, std::chrono::seconds(1));
    state = RefreshCacheSnapshot().state;
    EXPECT_EQ(state.blockCount, 0) << "the next frame takes the new cache";
}

TEST_F(TransportTest, LargeCachesAreCopiedWhole) {
    for (int32_t k = 0; k < 150; ++k) {
        CacheBlock b = MakeBlock(std::vector<float>(16, 0.1f), 0.1f * static_cast<float>(k));
        b.resultIndex = k;
        b.overviewPeak = OnePeak(kOverviewBins - 1, static_cast<float>(k) / 150.0f);
        AddBlock(gAudioEngine, std::move(b));
    }
    gAudioEngine.cacheReady.store(true);
    gAudioEngine.revision.fetch_add(1);
    const TimelineCacheState state = RefreshCacheSnapshot().state;
    ASSERT_EQ(state.blockCount, 150);
    TimelineBlock block;
    for (int32_t k : {0, 47, 48, 96, 149}) {
        ASSERT_TRUE(RefreshCacheSnapshot().Block(k, block)) << k;
        EXPECT_EQ(block.resultIndex, k);
        EXPECT_FLOAT_EQ(BlockPeak(block, kOverviewBins - 1), static_cast<float>(k) / 150.0f) << k;
    }
}

TEST_F(TransportTest, MovingEventsShiftTheirBlocks) {
    CacheBlock a = MakeBlock(std::vector<float>(480, 0.1f), 1.0f);
    a.eventIdx = 0;
    CacheBlock b = MakeBlock(std::vector<float>(480, 0.1f), 2.0f);
    b.eventIdx = 1;
    AddBlock(gAudioEngine, a);
    AddBlock(gAudioEngine, b);
    ShiftCacheBlocks([](int32_t e) { return e == 1; }, 0.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[0].start, 1.0f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[1].start, 2.5f);
    EXPECT_FLOAT_EQ(gAudioEngine.blocks[1].startTime, 2.5f);
}

TEST_F(TransportTest, DeviceMessagesReachTheStatusLineOnce) {
    SetDeviceMessage(gAudioDevice, "Could not open audio device");
    TickEngineFrame(gUIState, gDocument, 0.016f);
    EXPECT_EQ(gUIState.project.statusText, "Could not open audio device");
    EXPECT_EQ(gUIState.project.statusKind, StatusKind::Error) << "no sound reaches the user: a failure";
    EXPECT_GT(gUIState.project.statusDuration, 0.0f);
    gUIState.project.statusText = "Project saved";
    TickEngineFrame(gUIState, gDocument, 0.016f);
    EXPECT_EQ(gUIState.project.statusText, "Project saved") << "an unchanged message is not shown again";
    // The same refusal again is a new outcome: shown again.
    SetDeviceMessage(gAudioDevice, "Could not open audio device");
    TickEngineFrame(gUIState, gDocument, 0.016f);
    EXPECT_EQ(gUIState.project.statusText, "Could not open audio device");
    gAudioDevice.message.clear();
}

TEST_F(TransportTest, AvStatusLineHasTheDeviceFacts) {
    std::string line;
    FormatAvStatus(line);
    EXPECT_EQ(line.rfind("av[proj=", 0), 0u) << line;
    EXPECT_NE(line.find(" picSnd=n/a]"), std::string::npos) << line;
    EXPECT_LE(line.size(), 223u);
}

// Asked for no sound card (the null device forced, as --null-audio does) the
// program opens the null device without a failure message, and the transport
// moves on its clock.
TEST_F(TransportTest, NullDeviceKeepsTheTransportMoving) {
    StartAudioEngine(gUIState, true);
    EXPECT_EQ(gAudioDevice.message, "");
    EXPECT_TRUE(gAudioDevice.onNullDevice());
    EXPECT_TRUE(gAudioDevice.streamOpen.load());
    AddBlock(gAudioEngine, MakeBlock(SineSamples(48000, 300.0, 0.5), 0.0f));
    gAudioEngine.cacheReady.store(true);
    PlayFrom(0.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gAudioEngine.playhead.load() < 4800 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(gAudioEngine.playhead.load(), 4800) << "the null device's thread drives the playhead";
    StopEngineAt(0.0);
    StopAudioEngine();
    EXPECT_FALSE(gAudioDevice.streamOpen.load());
    EXPECT_EQ(gAudioDevice.instance, nullptr);
    gAudioApiList = nullptr;
    gAudioBackendFactory = nullptr;
}

// The null device as a sound card with two outputs.
class TwoOutputDevice final : public ForwardingBackend {
public:
    TwoOutputDevice() : ForwardingBackend(MakeNullAudioBackend()) {}
    std::vector<AudioBackendDevice> ListDevices() override {
        std::vector<AudioBackendDevice> list = inner_->ListDevices();
        for (AudioBackendDevice& d : list) d.outputChannels = 2;
        return list;
    }
    bool DeviceInfo(uint32_t id, AudioBackendDevice& out) override {
        if (!inner_->DeviceInfo(id, out)) return false;
        out.outputChannels = 2;
        return true;
    }
};

// Start-up with a 5.1 monitor format saved and a two-output device: the
// stream opens with two channels, the engine plays stereo and the
// preferences say so, as choosing 5.1 in the settings tab would leave them.
TEST_F(TransportTest, StartUpOnATwoOutputDeviceFallsBackToStereo) {
    std::filesystem::create_directories(std::filesystem::path(GetPrefsPath()).parent_path());
    ASSERT_TRUE(WriteTextFile(GetPrefsPath(), "monitorLayout=1\nmonitorBinaural=0\n"));
    StartAudioEngine(gUIState, true);
    gAudioBackendFactory = [](int32_t) -> std::unique_ptr<AudioBackend> { return std::make_unique<TwoOutputDevice>(); };
    ASSERT_TRUE(CreateAudioBackend(gAudioDevice, kAudioApiNull));
    ASSERT_TRUE(OpenOutputDevice(gAudioDevice, 48000));

    LoadAndApplyPrefs(gUIState);
    EXPECT_EQ(gAudioDevice.channels, 2);
    EXPECT_EQ(gAudioEngine.playback->monitorLayout.load(), 0u);
    EXPECT_EQ(gUIState.prefs.monitorLayout, MonitorLayout::Stereo);
    SavePrefs();
    EXPECT_NE(ReadTextFile(GetPrefsPath()).find("\nmonitorLayout=0\n"), std::string::npos);

    StopAudioEngine();
    gAudioApiList = nullptr;
    gAudioBackendFactory = nullptr;
}

} // namespace

namespace {

// The picture follows the transport: play inside the video's span starts
// it, pause stops it, the playhead leaving the span pauses it, and the end
// of the project stops and rewinds everything.
TEST_F(TransportTest, PictureFollowsPlayPauseAndTheVideoSpan) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir dir{"qf-wiring-video"};
    // The picture covers 1 s .. 5 s of the timeline.
    ASSERT_TRUE(LoadLiveStepVideo(dir / "picture.mp4", 4, 1.0f));
    VideoPlayer& player = gLiveVideoPlayer;
    gDocument.totalDuration = 8.0f;

    struct Step {
        const char* what;
        bool playing;
        float playhead;
        bool wantVideoPlaying;
    };
    const Step steps[] = {
        {"stopped before the picture", false, 0.5f, false},
        {"play before the picture", true, 0.5f, false},
        {"the playhead enters the picture", true, 1.2f, true},
        {"pause inside the picture", false, 2.0f, false},
        {"play inside the picture", true, 2.0f, true},
        {"the playhead leaves the picture", true, 5.5f, false},
    };
    for (const Step& s : steps) {
        gUIState.transport.playing = s.playing;
        gUIState.transport.playheadTime = s.playhead;
        TickEngineFrame(gUIState, gDocument, 0.0f);
        EXPECT_EQ(VideoIsPlaying(player), s.wantVideoPlaying) << s.what;
    }
    gUIState.transport.playheadTime = 2.0f;
    TickEngineFrame(gUIState, gDocument, 0.0f);
    ASSERT_TRUE(VideoIsPlaying(player));
    gUIState.transport.playheadTime = 8.0f; // the project's end
    TickEngineFrame(gUIState, gDocument, 0.0f);
    EXPECT_FALSE(gUIState.transport.playing);
    EXPECT_EQ(gUIState.transport.playheadTime, 0.0f);
    EXPECT_FALSE(VideoIsPlaying(player));
    VideoUnload(player);
    player.startTime = 0.0f;
}

// The audio clock stands still while the transport plays (a sound server
// that stopped taking audio): the play head waits with it, but the picture
// plays on by its own clock instead of being pulled back to the standing
// play head every frame; once the play head moves again the picture is put
// back in step with it.
TEST_F(TransportTest, AStandingAudioClockNeverHoldsThePicture) {
    if (!HaveFfmpegTool())
        GTEST_SKIP() << "ffmpeg is not installed; it makes the test video";
    ScopedTempDir dir{"qf-standing-clock"};
    // The picture covers 1 s .. 5 s of the timeline.
    ASSERT_TRUE(LoadLiveStepVideo(dir / "picture.mp4", 4, 1.0f));
    VideoPlayer& player = gLiveVideoPlayer;
    gDocument.totalDuration = 8.0f;
    AudioEngine& engine = gAudioEngine;
    const int32_t rate = engine.sampleRate.load();
    const auto setAudioClock = [&](double seconds) {
        engine.playhead.store(static_cast<int64_t>((seconds + AVOffsetSeconds()) * rate));
    };
    setAudioClock(2.0);
    engine.cacheReady.store(true);
    engine.playing.store(true);
    gUIState.transport.playing = true;
    gUIState.transport.playheadTime = 2.0f;

    // Frames for 0.6 s of wall clock with no buffer played.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) {
        TickEngineFrame(gUIState, gDocument, 0.016f);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    EXPECT_NEAR(gUIState.transport.playheadTime, 2.0f, 0.01f) << "the play head waits for the audio clock";
    const float shown = player.startTime + player.currentTime;
    EXPECT_GT(shown, 2.35f) << "the picture was held at the standing play head";

    // The clock moves again (the null device took over, from where the
    // device stopped): the picture follows the play head.
    const auto resumed = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 12; ++frame) {
        setAudioClock(2.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count());
        TickEngineFrame(gUIState, gDocument, 0.016f);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    EXPECT_GT(gUIState.transport.playheadTime, 2.1f);
    EXPECT_NEAR(player.startTime + player.currentTime, gUIState.transport.playheadTime, 0.15f)
        << "the picture is back in step";
    engine.playing.store(false);
    gUIState.transport.playing = false;
    VideoUnload(player);
    player.startTime = 0.0f;
}

} // namespace
