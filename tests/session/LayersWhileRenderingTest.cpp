// The window's frames drawn while a render job runs on its worker: a Build
// and then a rebuild of two events over a library of generated sounds, with
// the event list, the timeline and the missing-sources rows drawn headless
// on every frame as the program draws them. The window reads the layers,
// the busses' track counts and the build state only while it holds the
// frame's hold on the layers (a ThreadSanitizer build reports any read that
// meets the job's writes); once the job is done, the frame draws every
// layer on the busses the job packed.
#include "builder/BuildRandom.h"
#include "library/LibraryManager.h"
#include "library/MissingSources.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "session/EditScope.h"
#include "session/EventListEdits.h"
#include "session/RenderQueue.h"
#include "session/Transport.h"
#include "support/LibraryFixtures.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"
#include "ui/panels/EventList.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

namespace {

uint32_t FixedSeed() { return 7; }

class LayersWhileRenderingTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        SetBuildSeedSource(FixedSeed);
    }
    void TearDown() override {
        SetBuildSeedSource(nullptr);
        ClearEngineBlocks();
        SetLibraries(gLibraryManager, {});
        ProjectCommandTest::TearDown();
    }

    // Generated hits and events of several shapes on two busses.
    void MakeProject() {
        ASSERT_TRUE(MakeHitsProject({.folder = dir / "lib", .sounds = 10, .frames = 48000,
                                     .shapes = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Fill, ShapeType::Scatter,
                                                ShapeType::Contour, ShapeType::Spot},
                                     .spacing = 1.5f}));
    }
};

// The frame the program draws of the panels that read the layers.
struct WindowFrame {
    PanelDriver panel{[](const UILayout& layout) {
        UpdateMissingSources(true);
        ImGui::BeginChild("##listcolumn", ImVec2(layout.sideColumnRestWidth, layout.upperHeight));
        DrawEventList(ImGui::GetWindowDrawList(), layout);
        ImGui::EndChild();
        static const TimelineCacheSnapshot kNoBlocks;
        DrawTimeline(ImGui::GetWindowDrawList(), layout, kNoBlocks);
    }};
};

}  // namespace

TEST_F(LayersWhileRenderingTest, FramesDrawnDuringABuildAndARebuildReadTheLayersOnlyUnderTheHold) {
    MakeProject();
    WindowFrame window;
    window.panel.Frame();

    struct Job {
        const char* name;
        BuildOptions options;
    } jobs[] = {
        {"Build", BuildOptions{RenderRequestKind::FullBuild, {}}},
        {"rebuild of two events", BuildOptions{RenderRequestKind::Events, {1, 4}}},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        StartRenderJob(job.options);
        ASSERT_TRUE(gUIState.workers.busy.load()) << "the job runs on the worker";
        // While an event rebuild runs the window may edit: a volume drag
        // over two other events on every frame.
        const bool editing = job.options.kind == RenderRequestKind::Events;
        const float gainBefore = gDocument.events[0].gain;
        if (editing) {
            gUIState.editing.selectedEvents = {0, 2};
            BeginGesture("Volume", {0, 2});
        }
        int frames = 0;
        ASSERT_TRUE(RunBusyTaskToEnd(180, [&] {
            if (editing) BatchShiftGainDb(-0.05f);
            window.panel.Frame();
            ++frames;
        }));
        if (editing) {
            EXPECT_LT(gDocument.events[0].gain, gainBefore) << "the drag changed the volume meanwhile";
        }
        EXPECT_GT(frames, 0);
        ASSERT_FALSE(gDocument.results.empty()) << "the build found sounds";

        // Done: the frame holds the layers again and draws them on their busses.
        window.panel.Frame();
        window.panel.Frame();
        EXPECT_TRUE(gTimelineFrameStats.resultsLocked);
        EXPECT_EQ(gTimelineFrameStats.drawableLayerCount, static_cast<int32_t>(gDocument.results.size()));
        EXPECT_GT(gTimelineFrameStats.layersDrawn, 0);
    }
}
