#include "model/TimelineState.h"

#include "model/EventCreation.h"

#include <gtest/gtest.h>

#include <string>

TEST(TimelineState, DrawableLayerCountFollowsTheRunningJob) {
    Document doc;
    doc.results.resize(10);
    doc.layerCount.store(4, std::memory_order_release);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::None, 0), 10);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::Building, 0), 4);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::Rebuilding, 7), 7);
    // Counts beyond the list (a stale count) or below zero never index past it.
    doc.layerCount.store(25);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::Building, 0), 10);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::Rebuilding, 99), 10);
    EXPECT_EQ(DrawableLayerCount(doc, LayerJobKind::Rebuilding, -3), 0);
}

// After the event menu dropped layers in the frame, the count is cut to the
// list; a frame that drew none (no hold on the layers) stays at none.
TEST(TimelineState, DrawableLayersLeftAfterAnEditOfTheFrame) {
    Document doc;
    doc.results.resize(6);
    const struct {
        int32_t drawable, left;
    } cases[] = {{10, 6}, {4, 4}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(DrawableLayersLeft(doc, c.drawable), c.left) << c.drawable;
}

// Bounce and variations need a selection, built layers and an idle project;
// each says so in its own words.
TEST(TimelineState, BounceAndVariationsNeedASelectionABuildAndEdits) {
    struct Case {
        size_t selected;
        bool built, editable, allowed;
    };
    const Case cases[] = {{2, true, true, true},   {0, true, true, false}, {1, false, true, false},
                          {1, true, false, false}, {0, false, false, false}};
    for (const Case& c : cases) {
        Document doc;
        doc.hasBuild = c.built;
        const char* bounce = BounceDisabledReason(doc, c.selected, c.editable);
        const char* variations = VariationsDisabledReason(doc, c.selected, c.editable);
        if (c.allowed) {
            EXPECT_EQ(bounce, nullptr) << c.selected << c.built << c.editable;
            EXPECT_EQ(variations, nullptr) << c.selected << c.built << c.editable;
            continue;
        }
        ASSERT_NE(bounce, nullptr) << c.selected << c.built << c.editable;
        ASSERT_NE(variations, nullptr) << c.selected << c.built << c.editable;
        EXPECT_STREQ(bounce, "Nothing to bounce yet");
        EXPECT_STREQ(variations, "Build the selection first");
    }
}

TEST(TimelineState, ManualPlacementKeepsThePositionAfterSwitchingOff) {
    TimelineEvent e;
    e.panX = 0.7f;
    e.panY = -0.4f;
    // First switch on: nothing kept, so the position starts centre front.
    ToggleManualPlacement(e);
    EXPECT_TRUE(e.panManual);
    EXPECT_FLOAT_EQ(e.panX, 0.0f);
    EXPECT_FLOAT_EQ(e.panY, 1.0f);
    e.panX = -0.5f;
    e.panY = 0.25f;
    ToggleManualPlacement(e);
    EXPECT_FALSE(e.panManual);
    EXPECT_TRUE(e.panKept);
    ToggleManualPlacement(e);
    EXPECT_TRUE(e.panManual);
    EXPECT_FLOAT_EQ(e.panX, -0.5f);
    EXPECT_FLOAT_EQ(e.panY, 0.25f);
}

TEST(TimelineState, InspectorTexts) {
    EXPECT_EQ(PitchVariationText(0.5f), "\xC2\xB1" "12 semi");
    EXPECT_EQ(PitchVariationText(0.0f), "\xC2\xB1" "0 semi");
    EXPECT_EQ(PitchVariationText(1.0f), "\xC2\xB1" "24 semi");
    EXPECT_EQ(PitchVariationText(0.3f), "\xC2\xB1" "7 semi") << "a variation between semitones shows rounded";

    struct Case {
        float semitones, variation;
    };
    for (Case c : {Case{6.0f, 0.25f}, Case{24.0f, 1.0f}, Case{30.0f, 1.0f}, Case{-3.0f, 0.0f}}) {
        TimelineEvent e;
        e.locked = true;
        SetPitchVariation(e, c.semitones);
        EXPECT_FLOAT_EQ(e.pitchVariation, c.variation) << c.semitones;
        EXPECT_FLOAT_EQ(PitchVariationFromSemitones(c.semitones), c.variation) << c.semitones;
        EXPECT_FALSE(e.locked);
    }

    EXPECT_STREQ(IntensityCurveLabel(ShapeType::Bed), "VOLUME");
    EXPECT_STREQ(IntensityCurveLabel(ShapeType::Fill), "INTENSITY");
    EXPECT_STREQ(IntensityCurveLabel(ShapeType::Spot), "INTENSITY");
}

TEST(TimelineState, ScaleTuneToggle) {
    struct Case {
        int32_t from;
        int32_t to;
    };
    // Out of range reads as unsigned: negatives and 3 up show "Force Off" and
    // toggle to 0, like 2.
    for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 0}, Case{3, 0}, Case{-1, 0}, Case{-7, 0}}) {
        EXPECT_EQ(ScaleTuneTooltip(c.from), c.to == 0 ? "Pitch-tune to scale: Force Off - click to toggle"
                                                      : "Pitch-tune to scale: Follow Project - click to toggle")
            << c.from;
        EXPECT_EQ(ToggledScaleTune(c.from), c.to) << c.from;
    }
}

TEST(TimelineState, FillAndBedKeepDrawnIntensity) {
    for (int s = 0; s < kShapeTypeCount; ++s) {
        TimelineEvent e;
        e.shape = static_cast<ShapeType>(s);
        e.intensityMode = 0;
        const bool keeps = e.shape == ShapeType::Fill || e.shape == ShapeType::Bed;
        EXPECT_EQ(KeepDrawnIntensityMode(e), keeps) << s;
        EXPECT_EQ(e.intensityMode, keeps ? 2 : 0) << s;
        EXPECT_FALSE(KeepDrawnIntensityMode(e));
    }
}

TEST(TimelineState, RecomputeEventWeightFollowsTheSyncPoint) {
    Document doc;
    TimelineEvent& bloom = doc.events[AddEvent(doc, 0.0f, ShapeType::Bloom, 0.5f)];
    bloom.syncOffset = 0.0f;  // sync at the start: the peak moves there
    RecomputeEventWeight(bloom);
    EXPECT_FLOAT_EQ(bloom.intensity[0], 1.0f);
    EXPECT_NEAR(bloom.intensity[255], 0.0f, 1e-6f);

    // No duration: the peak sits halfway.
    bloom.duration = 0.0f;
    bloom.syncOffset = 3.0f;
    RecomputeEventWeight(bloom);
    EXPECT_NEAR(bloom.intensity[0], 0.0f, 1e-6f);
    EXPECT_GT(bloom.intensity[127], 0.999f);

    // A drawn intensity or a user shape's curve is left alone.
    TimelineEvent drawn = bloom;
    drawn.intensityMode = 2;
    drawn.syncOffset = 0.0f;
    drawn.duration = 4.0f;
    RecomputeEventWeight(drawn);
    EXPECT_EQ(drawn.intensity[0], bloom.intensity[0]);
    TimelineEvent user = bloom;
    user.userShapeIdx = 0;
    user.syncOffset = 0.0f;
    user.duration = 4.0f;
    RecomputeEventWeight(user);
    EXPECT_EQ(user.intensity[0], bloom.intensity[0]);
}

namespace {

void Pick(Result& layer, const std::string& name) {
    layer.name = name;
    layer.filepath = "/sfx/" + name + ".wav";
    layer.sourceOffset = static_cast<float>(name.size());
}

}  // namespace

TEST(TimelineState, SoundHistoryBackAndForward) {
    Result layer;
    Pick(layer, "a");
    EXPECT_FALSE(StepSoundHistoryBack(layer));  // nothing earlier
    EXPECT_TRUE(layer.soundHistory.empty());

    PushLayerTake(layer);  // a re-pick records "a" ...
    Pick(layer, "bb");         // ... and draws "bb"
    ASSERT_TRUE(StepSoundHistoryBack(layer));
    // The live pick was recorded so forward can return to it.
    ASSERT_EQ(layer.soundHistory.size(), 2u);
    EXPECT_EQ(layer.soundHistory[1].name, "bb");
    EXPECT_EQ(layer.soundHistoryCursor, 0);
    EXPECT_EQ(layer.name, "a");
    EXPECT_EQ(layer.filepath, "/sfx/a.wav");
    EXPECT_FALSE(StepSoundHistoryBack(layer));

    ASSERT_TRUE(StepSoundHistoryForward(layer));
    EXPECT_EQ(layer.soundHistoryCursor, 1);
    EXPECT_EQ(layer.name, "bb");
    EXPECT_FLOAT_EQ(layer.sourceOffset, 2.0f);
    EXPECT_FALSE(StepSoundHistoryForward(layer));
}

TEST(TimelineState, SoundHistoryHoldsAtMostTwenty) {
    Result layer;
    for (int i = 0; i < 30; ++i) {
        Pick(layer, "s" + std::to_string(i));
        PushLayerTake(layer);
        EXPECT_LE(layer.soundHistory.size(), static_cast<size_t>(kLayerSoundHistoryMax));
    }
    EXPECT_EQ(layer.soundHistory.size(), 20u);
    EXPECT_EQ(layer.soundHistory.front().name, "s10");
    EXPECT_EQ(layer.soundHistory.back().name, "s29");
    // Stepping back from the live pick with a full history still keeps 20:
    // the record drops the oldest entry, so the first step shows the live
    // pick just recorded and the second the pick before it.
    Pick(layer, "live");
    ASSERT_TRUE(StepSoundHistoryBack(layer));
    EXPECT_EQ(layer.soundHistory.size(), 20u);
    EXPECT_EQ(layer.soundHistory.front().name, "s11");
    EXPECT_EQ(layer.soundHistory.back().name, "live");
    EXPECT_EQ(layer.soundHistoryCursor, 19);
    EXPECT_EQ(layer.name, "live");
    ASSERT_TRUE(StepSoundHistoryBack(layer));
    EXPECT_EQ(layer.soundHistoryCursor, 18);
    EXPECT_EQ(layer.name, "s29");

    // A re-pick while an older entry is shown drops it and the entries after
    // it, then records the pick in use: no entry twice.
    ASSERT_TRUE(StepSoundHistoryBack(layer));
    EXPECT_EQ(layer.soundHistoryCursor, 17);
    PushLayerTake(layer);
    EXPECT_EQ(layer.soundHistoryCursor, -1);
    EXPECT_EQ(layer.soundHistory.size(), 18u);
    EXPECT_EQ(layer.soundHistory.back().name, "s28");
    EXPECT_EQ(layer.soundHistory[16].name, "s27");
}

TEST(TimelineState, FoldInstructions) {
    Result layer;
    Result partner;
    ToggleNeverFold(layer);
    EXPECT_EQ(layer.foldPin, 1);
    EXPECT_EQ(layer.foldTarget, -1);
    ToggleNeverFold(layer);
    EXPECT_EQ(layer.foldPin, 0);

    SetFoldPartner(layer, static_cast<int32_t>(partner.serial));
    EXPECT_EQ(layer.foldPin, 2);
    EXPECT_EQ(layer.foldTarget, static_cast<int32_t>(partner.serial));
    ToggleNeverFold(layer);  // never fold replaces the partner
    EXPECT_EQ(layer.foldPin, 1);
    EXPECT_EQ(layer.foldTarget, -1);
    SetFoldPartner(layer, static_cast<int32_t>(partner.serial));
    SetFoldPartner(layer, -1);
    EXPECT_EQ(layer.foldPin, 0);
    EXPECT_EQ(layer.foldTarget, -1);
}
