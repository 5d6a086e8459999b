// What plays after a level edit is what the next delivery carries: for every
// way a user changes a level (the inspector's drag and typed value, the
// batch section's drag on all and on some events, undo and redo of them,
// mute, a layer's volume, a bus fader, the master), the engine's playback rendered offline
// over the film nulls against the mixdown exported next, in the same process
// and after the project is saved and opened again, on a project whose mix
// limit binds and on one where it does not. Where the limit takes level
// back, the status line says so.
#include "engine/AudioEngine.h"
#include "engine/CacheUpkeep.h"
#include "export/ExportJob.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EngineHooks.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/EditCommands.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/EventMoves.h"
#include "session/ExportCommands.h"
#include "session/InspectorEdits.h"
#include "session/ProjectCommands.h"
#include "session/ProjectValues.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "support/ExportFixtures.h"
#include "support/LibraryFixtures.h"
#include "support/PlaybackFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kEvents = 8;
constexpr size_t kLead = 4;  // the loudest event
constexpr int32_t kLeadEvent = static_cast<int32_t>(kLead);
constexpr int32_t kRate = 48000;

using Channels = std::vector<std::vector<float>>;

// The difference of `delivered` from `heard` over both channels, in dB below
// what was heard.
double NullDb(const Channels& heard, const Channels& delivered) {
    double signal = 0.0, difference = 0.0;
    for (size_t c = 0; c < 2; ++c) {
        const size_t n = std::max(heard[c].size(), delivered[c].size());
        for (size_t i = 0; i < n; ++i) {
            const double h = i < heard[c].size() ? heard[c][i] : 0.0;
            const double d = i < delivered[c].size() ? delivered[c][i] : 0.0;
            signal += h * h;
            difference += (d - h) * (d - h);
        }
    }
    if (signal <= 0.0) return 0.0;
    return difference > 0.0 ? 10.0 * std::log10(difference / signal) : -200.0;
}

double Db(float scale) { return 20.0 * std::log10(std::max(scale, 1e-6f)); }

class HeardIsDeliveredTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        // As in the program: a project setting that moves the loudness
        // levels the blocks again.
        InstallEngineHooks();
        ExportSettings& ex = gUIState.project.exportSettings;
        ex.exportFormatAAF = false;
        ex.exportFormatWAV = true;
        ex.exportWavMixdown = true;
        ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = false;
        ex.exportReverbStem = false;
        gUIState.prefs.exportWavLUFSIndex = 0;
        gUIState.prefs.exportWavLayout = WavLayout::Stereo;
        gUIState.prefs.reverb.enabled = false;
    }
    void TearDown() override {
        FinishGainPasses();
        StopExportJob();
        ClearEngineBlocks();
        ClearRenderQueue();
        SetLibraries(gLibraryManager, {});
        gEngineHooks = EngineHooks{};
        ProjectCommandTest::TearDown();
    }

    // Eight Spot events 1.2 s apart on one bus, loudness normalisation off,
    // built.
    void MakeBuiltSpots() {
        ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 8, .frames = 48000,
                                     .shapes = std::vector<ShapeType>(kEvents, ShapeType::Spot), .spacing = 1.2f,
                                     .duration = 11.0f}));
        gDocument.normalizeLUFS = false;
        ASSERT_TRUE(RequestFullBuild(gDocument, gUIState));
        ServeWork();
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";
    }
    static void ServeWork() {
        for (int i = 0; i < 8 && (ServeRenderQueue(gUIState) || gUIState.workers.busy.load()); ++i)
            ASSERT_TRUE(RunBusyTaskToEnd(180));
        ASSERT_TRUE(gAudioEngine.cacheReady.load());
    }

    // Every event playing, at 0.4 but the lead (and a copy of it pasted
    // after the eight) at 0.8, where the mix limit measures; loudness
    // normalisation off; the faders at 1 and the master at `master`; what
    // plays made again from the project; no undo steps.
    static void Baseline(float master) {
        SetNormalizeLoudness(false);
        for (size_t e = 0; e < gDocument.events.size(); ++e) {
            gDocument.events[e].gain = e == kLead || e >= size_t{kEvents} ? 0.8f : 0.4f;
            gDocument.events[e].muted = false;
        }
        for (int32_t b = 0; b < 16; ++b) gAudioEngine.busGain[b].store(1.0f);
        gAudioEngine.masterGain.store(master);
        SyncEngineAll(gAudioEngine, gDocument);
        ClearUndoHistory();
        gUIState.editing.selectedEvents.clear();
        Settle();
        gUIState.project.statusText.clear();
    }
    // The gain pass asked for is in, and the window's frame after it.
    static void Settle() {
        FinishGainPasses();
        TickEngineFrame(gUIState, gDocument, 0.0f);
    }

    // The engine's playback over the whole film from frame 0, as the stream
    // callback asks for it, 512 frames at a time: its blocks, fades and
    // faders in a playing engine of their own.
    static Channels Heard() {
        std::unique_ptr<AudioEngine> engine = MakePlayingEngine(kRate);
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            for (size_t b = 0; b < 16; ++b) {
                engine->busGain[b].store(gAudioEngine.busGain[b].load());
                engine->busMute[b].store(gAudioEngine.busMute[b].load());
                engine->busSolo[b].store(gAudioEngine.busSolo[b].load());
            }
            engine->masterGain.store(gAudioEngine.masterGain.load());
            for (size_t i = 0; i < gAudioEngine.blocks.size(); ++i)
                AddBlock(*engine, gAudioEngine.blocks[i], gAudioEngine.blockFadeIns[i], gAudioEngine.blockFadeOuts[i]);
        }
        const auto frames = static_cast<int64_t>(static_cast<double>(gDocument.totalDuration) * kRate);
        Channels out(2, std::vector<float>(static_cast<size_t>(frames), 0.0f));
        for (int64_t at = 0; at < frames; at += 512) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(512, frames - at));
            engine->Render(out[0].data() + at, out[1].data() + at, n);
        }
        return out;
    }

    // The mixdown of an export to out/`name`.
    Channels Delivered(const std::string& name) {
        const std::filesystem::path folder = dir / ("out/" + name);
        testing::internal::CaptureStdout();
        const bool started = StartExport((folder / "Reel").string());
        const bool ended = started && ServeExportToEnd();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(started && ended) << name;
        EXPECT_FALSE(LastExportOutcome().failed) << LastExportOutcome().status;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".wav") return ReadSoundChannels(entry.path().string());
        ADD_FAILURE() << "no mixdown in " << folder;
        return Channels(2);
    }

    // Saved, a new project, the saved one opened again and its audio made.
    void Reopen(const std::string& name) {
        ASSERT_TRUE(DoSaveProject(dir / ("saved/" + name)));
        const std::string path = gUIState.project.projectPath;
        DoNewProject();
        ASSERT_TRUE(DoOpenProject(path));
        ServeWork();
        Settle();
    }
};

struct LevelEdit {
    const char* name;
    std::function<void()> before;  // not measured
    std::function<void()> change;
    // Raises the loudest moment of the mix (not a layer's volume: an
    // event's layers share its level).
    bool raisesThePeak = false;
};

void Select(const std::vector<int32_t>& events) {
    gUIState.editing.selectedEvents = {events.begin(), events.end()};
    gUIState.editing.primaryEvent = events.front();
}

std::vector<int32_t> AllEvents() {
    std::vector<int32_t> all;
    for (int32_t e = 0; e < kEvents; ++e) all.push_back(e);
    return all;
}

void InspectorDrag() {
    ASSERT_TRUE(BeginGesture("Edit events", {kLeadEvent}));
    for (float g : {0.85f, 0.9f, 1.0f}) SetEventGain(kLeadEvent, g);
}
void BatchOnAll() {
    Select(AllEvents());
    ASSERT_TRUE(BeginGesture("Edit events", AllEvents()));
    BatchShiftGainDb(-3.0f);
    BatchShiftGainDb(-3.0f);
}
void BatchOnSome() {
    const std::vector<int32_t> some = {0, 2, 4, 6};
    Select(some);
    ASSERT_TRUE(BeginGesture("Edit events", some));
    BatchShiftGainDb(2.0f);
    BatchShiftGainDb(1.0f);
}
void Undo() {
    FinishGainPasses();
    ASSERT_TRUE(UndoEdit());
}
void Redo() {
    FinishGainPasses();
    ASSERT_TRUE(RedoEdit());
}
// The bus the Spots play on.
int32_t SpotBus() {
    std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
    return gAudioEngine.blocks.empty() ? 0 : std::clamp(gAudioEngine.blocks.front().group, 0, 15);
}

// Blocks that come and go without a render: pasted, deleted, cut.
void CopyLead() {
    Select({kLeadEvent});
    CopySelection();
}
// The copied events pasted at `at` seconds.
void PasteAt(float at) {
    const size_t before = gDocument.events.size();
    gUIState.transport.playheadTime = at;
    PasteAtPlayhead();
    ASSERT_EQ(gDocument.events.size(), before + 1) << "pasted";
}
// The lead copied and pasted over its own tail, as the last event.
void PasteOverTheLead() { PasteAt(gDocument.events[kLead].time + 0.3f); }
// Where the last event cut was.
float gCutAt = 0.0f;
void CutLast() {
    const size_t before = gDocument.events.size();
    gCutAt = gDocument.events.back().time;
    Select({static_cast<int32_t>(before) - 1});
    CutSelection();
    ASSERT_EQ(gDocument.events.size(), before - 1) << "cut";
}

// Blocks that move without a render: event `event` dragged to `to`.
void MoveEvent(int32_t event, float to) {
    BeginEventsMove({event});
    MoveEventTo(gDocument, event, to);
    EndEventsMove(gDocument, {event});
}
// Where the event moved onto the lead was.
float gMovedFrom = 0.0f;

// Loudness normalisation on, the Spots' bus at `target`, then an inspector
// drag (an undo step whose state before holds that target) and the bus's
// target raised by 12 dB after it.
void TargetRaisedAfterADrag(float target) {
    SetNormalizeLoudness(true);
    SetBusTargetLufs(SpotBus(), target);
    FinishGainPasses();
    InspectorDrag();
    SetBusTargetLufs(SpotBus(), target + 12.0f);
}

} // namespace

TEST_F(HeardIsDeliveredTest, WhatPlaysAfterEveryLevelEditIsWhatTheNextDeliveryCarries) {
    ASSERT_NO_FATAL_FAILURE(MakeBuiltSpots());
    const std::vector<LevelEdit> edits = {
        {"inspector drag", nullptr, InspectorDrag, true},
        {"inspector typed value", nullptr,
         [] {
             ASSERT_TRUE(BeginGesture("Edit events", {kLeadEvent}));
             SetEventGain(kLeadEvent, 0.25f);
         }},
        {"batch drag on all", nullptr, BatchOnAll},
        {"batch drag on some", nullptr, BatchOnSome, true},
        {"undo of a batch drag on all", BatchOnAll, Undo},
        {"redo of a batch drag on all", [] { BatchOnAll(); Undo(); }, Redo},
        {"undo of a batch drag on some", BatchOnSome, Undo},
        {"undo of an inspector drag", InspectorDrag, Undo},
        {"redo of an inspector drag", [] { InspectorDrag(); Undo(); }, Redo},
        {"inspector mute", nullptr, [] { ToggleEventMute(kLeadEvent); }},
        {"batch mute on some", nullptr,
         [] {
             Select({kLeadEvent, 1});
             BatchToggleMute();
         }},
        {"undo of a mute", [] { ToggleEventMute(kLeadEvent); }, Undo},
        {"layer volume", nullptr,
         [] {
             const auto layer = std::find_if(gDocument.results.begin(), gDocument.results.end(),
                                             [](const Result& r) { return r.eventIdx == kLeadEvent; });
             ASSERT_NE(layer, gDocument.results.end());
             ASSERT_TRUE(BeginGesture("Edit", {kLeadEvent}));
             SetLayerVolumeDb(static_cast<int32_t>(layer - gDocument.results.begin()), 4.0f);
         }},
        {"bus fader", nullptr, [] { SetMixerGain(SpotBus(), 1.6f); }, true},
        {"master", nullptr, [] { SetMixerGain(kMixerMasterBus, gAudioEngine.masterGain.load() * 1.4f); }, true},
        // The paste's copy goes with the next row; each row after leaves
        // the eight events where they were.
        {"paste over the lead", CopyLead, PasteOverTheLead, true},
        {"delete of the pasted event", nullptr,
         [] {
             ASSERT_EQ(gDocument.events.size(), size_t{kEvents} + 1);
             Select({kEvents});
             DeleteSelection();
         }},
        {"cut of a pasted event", [] { CopyLead(); PasteOverTheLead(); }, CutLast},
        {"paste of a cut event", CutLast, [] { PasteAt(gCutAt); }},
        {"move onto the lead", nullptr,
         [] {
             gMovedFrom = gDocument.events[kLead + 1].time;
             MoveEvent(kLeadEvent + 1, gDocument.events[kLead].time + 0.3f);
         },
         true},
        {"move back", nullptr, [] { MoveEvent(kLeadEvent + 1, gMovedFrom); }},
        {"undo of a bus's loudness target", [] { TargetRaisedAfterADrag(-22.0f); }, Undo},
        {"redo of a bus's loudness target", [] { TargetRaisedAfterADrag(-22.0f); Undo(); }, Redo},
    };
    const struct {
        const char* name;
        float master;
        bool binds;
    } mixes[] = {{"limit binds", 2.0f, true}, {"limit free", 0.2f, false}};
    for (const auto& mix : mixes) {
        double worstHere = -300.0, worstReopened = -300.0;
        int told = 0;
        for (size_t k = 0; k < edits.size(); ++k) {
            const LevelEdit& edit = edits[k];
            SCOPED_TRACE(testing::Message() << mix.name << ", " << edit.name);
            Baseline(mix.master);
            const float scaleBefore = gAudioEngine.headroomScale.load();
            if (mix.binds)
                ASSERT_LT(scaleBefore, 0.99f) << "the summed peaks are over the limit";
            else
                ASSERT_EQ(scaleBefore, 1.0f) << "the summed peaks are under the limit";
            if (edit.before) {
                ASSERT_NO_FATAL_FAILURE(edit.before());
                Settle();
            }
            const float scaleFrom = gAudioEngine.headroomScale.load();
            gUIState.project.statusText.clear();
            ASSERT_NO_FATAL_FAILURE(edit.change());
            Settle();

            // Where the limit takes level back, the window says so.
            const float scale = gAudioEngine.headroomScale.load();
            const bool moved = std::fabs(Db(scale) - Db(scaleFrom)) >= 0.05;
            if (mix.binds && edit.raisesThePeak) {
                EXPECT_LT(scale, scaleFrom) << "the limit takes the raise back";
            }
            if (moved) {
                char held[64];
                std::snprintf(held, sizeof held, "held %.1f dB down", -Db(scale));
                EXPECT_EQ(gUIState.project.statusText, HeadroomNotice(scaleFrom, scale));
                if (scale < 1.0f) {
                    EXPECT_NE(gUIState.project.statusText.find(held), std::string::npos);
                }
                ++told;
            } else {
                EXPECT_EQ(gUIState.project.statusText.rfind("Headroom", 0), std::string::npos)
                    << gUIState.project.statusText;
            }

            const Channels heard = Heard();
            const std::string tag = std::string(mix.binds ? "b" : "f") + std::to_string(k);
            const double here = NullDb(heard, Delivered(tag + "-here"));
            EXPECT_LE(here, -60.0) << "the mixdown exported next in the same process";
            ASSERT_NO_FATAL_FAILURE(Reopen(tag));
            const double reopened = NullDb(heard, Delivered(tag + "-reopened"));
            EXPECT_LE(reopened, -60.0) << "the mixdown of the project opened again";
            std::printf("[%s] %s: null %.1f dB in the same process, %.1f dB reopened; the limit at %.2f dB\n",
                        mix.name, edit.name, here, reopened, Db(scale));
            worstHere = std::max(worstHere, here);
            worstReopened = std::max(worstReopened, reopened);
        }
        std::printf("[%s] worst null: %.1f dB in the same process, %.1f dB after a reopen; the limit told %d times\n",
                    mix.name, worstHere, worstReopened, told);
        RecordProperty(std::string(mix.binds ? "binds" : "free") + "_worst_null_db",
                       std::to_string(std::max(worstHere, worstReopened)));
        if (mix.binds) EXPECT_GT(told, 0) << "a raise met the limit and was told";
        else EXPECT_EQ(told, 0);
    }
}
