// The delivery fit refresh and preview: no re-fit while the hash stands, the
// hash step of a slot change, the worker's result taken on a later frame,
// declarations removed, and the preview arranged no sooner than its due
// time, hiding folded and unplaced layers and playing the comps.
#include "export/DeliveryFitRefresh.h"

#include "model/UIState.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

// Checks when a delivery fit is recomputed and when its preview reaches the engine, using three
// overlapping layers on group 0 declared to fit two tracks. SetUp renders them and places them on
// separate tracks by hand, so the expected figures are fixed: three session tracks, two delivery
// tracks, one fold. Tests then change the declaration, clock or preview flags and call Refresh,
// which passes the shared document, engine and UI state to RefreshDeliveryFit. Counters in the fit
// state show whether work was started or skipped. The UI state is a global that outlives each
// test, so SetUp must reset the fields the refresh depends on.
class DeliveryFitRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WriteSine(dir_ / "a.wav", 3.0, 2, 48000, 440.0));
        std::vector<SessionLayer> layers;
        for (int i = 0; i < 3; ++i) {
            SessionLayer layer;
            layer.path = dir_ / "a.wav";
            layer.startTime = 1.0f + 0.1f * static_cast<float>(i);
            layer.duration = 2.0f;
            layer.fmt = 1;
            layers.push_back(layer);
        }
        RenderSession(layers, document_, engine_);
        for (size_t i = 0; i < document_.results.size(); ++i) {
            document_.results[i].group = 0;
            // Tracks 0, 1 and 2 each get one layer, which must agree with the tracksInUse of 3 set
            // below.
            document_.results[i].groupTrack = static_cast<int32_t>(i);
            document_.results[i].bandShares[2] = 0.5f;
            document_.results[i].bandShares[3] = 0.5f;
        }
        document_.trackLayout.groups[0].tracksInUse = 3;
        Declare(0, 2);
        // Fits run inside the Refresh call, so a test can read the figures as soon as it returns;
        // the worker test switches this back on.
        state_.runOnWorker = false;
        ui_.shell.uiClock = 10.0;
        ui_.editing.deliveryPreview = false;
        ui_.editing.deliveryPreviewDue = 0.0;
        ui_.editing.deliveryFitAvailable = false;
    }

    // Overwrites slot 0 and sets the count to 1, so a second call for the same bus replaces its
    // declaration instead of adding to it.
    void Declare(int32_t bus, int32_t stereoTracks) {
        TrackGroup& g = document_.trackLayout.groups[bus];
        g.slotCount = 1;
        g.slots[0].n = stereoTracks;
        g.slots[0].fmt = 1;
    }
    void Refresh(bool pointerHeld = false) { RefreshDeliveryFit(state_, document_, engine_, ui_, pointerHeld); }

    ScopedTempDir dir_{"qf-fitrefresh"};
    Document document_;
    AudioEngine engine_;
    UIState& ui_ = gUIState;
    DeliveryFitState state_;
};

} // namespace

TEST_F(DeliveryFitRefreshTest, NothingIsRefittedWhileTheHashStands) {
    Refresh();
    EXPECT_EQ(state_.fitsStarted, 1u);
    EXPECT_TRUE(ui_.editing.deliveryFitAvailable);
    EXPECT_EQ(ui_.editing.fitSessionTracks, 3);
    EXPECT_EQ(ui_.editing.fitDeliveryTracks, 2);
    // Three tracks into two leaves one too many, so one fold absorbs it and nothing is left
    // unplaced.
    EXPECT_EQ(ui_.editing.fitFolds, 1);
    EXPECT_EQ(ui_.editing.fitUnplaced, 0);
    for (int i = 0; i < 5; ++i) Refresh();
    EXPECT_EQ(state_.fitsStarted, 1u);
    // A held pointer postpones a needed re-fit, not the figures.
    Declare(0, 1);
    Refresh(true);
    EXPECT_EQ(state_.fitsStarted, 1u);
    // The postponed need is not lost: the first call with the pointer released starts the second
    // fit.
    Refresh();
    EXPECT_EQ(state_.fitsStarted, 2u);
    EXPECT_EQ(ui_.editing.fitDeliveryTracks, 1);
}

TEST_F(DeliveryFitRefreshTest, ASlotChangeMovesTheHashByItsStep) {
    for (int32_t k : {0, 2}) {
        Declare(k, 2);
        const uint32_t before = DeliveryFitHash(document_);
        document_.trackLayout.groups[k].slots[0].n = 4;
        // The slot's n rises by 2, weighted by 31 * (k + 3): 2 * 31 * 3 = 186 for group 0 and 2 *
        // 31 * 5 = 310 for group 2. Unsigned subtraction keeps the difference right even if the
        // hash wraps.
        EXPECT_EQ(DeliveryFitHash(document_) - before, 2u * 31u * static_cast<uint32_t>(k + 3));
    }
    // A repack that moves nothing leaves it.
    const uint32_t h = DeliveryFitHash(document_);
    EXPECT_EQ(DeliveryFitHash(document_), h);
    // The generation feeds the hash, so a changed track assignment calls for a new fit even with
    // the same declarations.
    document_.trackAssignmentGeneration += 1;
    EXPECT_NE(DeliveryFitHash(document_), h);
}

TEST_F(DeliveryFitRefreshTest, TheWorkersResultIsTakenOnALaterFrame) {
    state_.runOnWorker = true;
    ui_.editing.deliveryFitAvailable = false;
    Refresh();
    EXPECT_EQ(state_.fitsStarted, 1u);
    // Once this returns the worker's result has been taken and published, so the test needs no
    // sleep or polling.
    FinishDeliveryFit(state_, ui_);
    EXPECT_TRUE(state_.valid);
    EXPECT_TRUE(ui_.editing.deliveryFitAvailable);
    EXPECT_EQ(ui_.editing.fitFolds, 1);
    // The result taken from the worker counts as current for the unchanged hash, so no second fit
    // starts.
    Refresh();
    EXPECT_EQ(state_.fitsStarted, 1u);
}

TEST_F(DeliveryFitRefreshTest, RemovingEveryDeclarationClearsTheFiguresAndThePreview) {
    Refresh();
    ui_.editing.deliveryPreview = true;
    // A due time equal to the clock lets the very next Refresh arrange the preview.
    ui_.editing.deliveryPreviewDue = ui_.shell.uiClock;
    Refresh();
    EXPECT_TRUE(engine_.previewActive);
    // Only the count is cleared; slot 0 keeps its old values, which must no longer matter.
    document_.trackLayout.groups[0].slotCount = 0;
    Refresh();
    EXPECT_FALSE(ui_.editing.deliveryFitAvailable);
    EXPECT_EQ(ui_.editing.fitFolds, 0);
    EXPECT_FALSE(ui_.editing.deliveryPreview);
    EXPECT_FALSE(engine_.previewActive);
}

TEST_F(DeliveryFitRefreshTest, ThePreviewStartsNoSoonerThanItsDueTimeAndPlaysTheComps) {
    Refresh();
    ui_.editing.deliveryPreview = true;
    ui_.editing.deliveryPreviewDue = ui_.shell.uiClock + 0.4;  // as a click on the summary sets it
    const double clicked = ui_.shell.uiClock;
    for (double later : {0.1, 0.3, 0.39}) {
        ui_.shell.uiClock = clicked + later;
        Refresh();
        EXPECT_EQ(state_.previewsArranged, 0u) << later;
        EXPECT_FALSE(engine_.previewActive);
    }
    // The same sum as the due time, 10.0 + 0.4, so the two are exactly equal and the preview must
    // start at the due time itself, not just after it.
    ui_.shell.uiClock = clicked + 0.4;
    Refresh();
    EXPECT_EQ(state_.previewsArranged, 1u);
    ASSERT_TRUE(engine_.previewActive);
    // One comp, centred, with its fades; its two members hidden.
    ASSERT_EQ(engine_.previewBlocks.size(), 1u);
    EXPECT_EQ(engine_.previewBlocks[0].azimuth, 0.0f);
    EXPECT_EQ(engine_.previewFadeIns.size(), 1u);
    int hidden = 0;
    // Adding up the flags counts the replaced layers: two of the three give way to the comp.
    for (uint8_t h : engine_.previewReplaced) hidden += h;
    EXPECT_EQ(hidden, 2);
    // No rebuild while nothing changes; leaving it silences the comps.
    Refresh();
    EXPECT_EQ(state_.previewsArranged, 1u);
    // No Refresh follows, so leaving must itself stop the preview and empty its blocks.
    ExitDeliveryPreview(state_, engine_, ui_);
    EXPECT_FALSE(engine_.previewActive);
    EXPECT_TRUE(engine_.previewBlocks.empty());
}
