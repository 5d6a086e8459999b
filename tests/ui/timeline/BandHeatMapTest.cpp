// The band heat map: the stacking excess of single, equal, muted, offset and
// ducked layers; the map's column values against the plain per-column pass
// over every layer for several views of a generated project; the cached band
// weights following the layers' generation; and the overlay drawn in the
// timeline only with the switch on and a build present.
#include "ui/timeline/BandHeatMap.h"

#include "session/EventListEdits.h"
#include "support/ImGuiHeadless.h"
#include "support/TimelineFixtures.h"
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <random>

namespace {

Result Layer(float start, float duration, float weight) {
    Result r;
    r.startTime = start;
    r.duration = duration;
    r.weight = weight;
    return r;
}

int32_t Count(const Document& doc) { return static_cast<int32_t>(doc.results.size()); }

TEST(StackedValueAt, SingleEqualMutedOffsetAndDucked) {
    Document doc;
    doc.results = {Layer(0, 2, 0.5f)};
    for (int b = 0; b < 5; ++b)
        EXPECT_FLOAT_EQ(StackedValueAt(doc, Count(doc), 1.0f, b), 0.0f);
    doc.results.push_back(Layer(0, 2, 0.5f));
    for (int b = 0; b < 5; ++b)
        EXPECT_NEAR(StackedValueAt(doc, Count(doc), 1.0f, b), 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(StackedValueAt(doc, Count(doc), 2.0f, 2), 0.0f);  // the end is outside
    EXPECT_FLOAT_EQ(StackedValueAt(doc, Count(doc), 1.0f, 5), 0.0f);
    doc.results[1].muted = true;
    EXPECT_FLOAT_EQ(StackedValueAt(doc, Count(doc), 1.0f, 2), 0.0f);
    doc.results[1].muted = false;
    doc.results[1].deconOffset = 1.5f;  // now 1.5 .. 3.5
    EXPECT_FLOAT_EQ(StackedValueAt(doc, Count(doc), 1.0f, 2), 0.0f);
    EXPECT_NEAR(StackedValueAt(doc, Count(doc), 1.75f, 2), 1.0f, 1e-5f);
    // A layer ducked to half by its deconfliction curve adds half.
    doc.results[1].deconOffset = 0.0f;
    doc.results[1].hasDeconGain = true;
    LayerCurve<32>::Points half;
    half.fill(0.5f);
    doc.results[1].deconGain.Set(half);
    EXPECT_NEAR(StackedValueAt(doc, Count(doc), 1.0f, 2), 0.5f, 1e-5f);
    // Only the first layerCount layers count.
    EXPECT_FLOAT_EQ(StackedValueAt(doc, 1, 1.0f, 2), 0.0f);
}

Document GeneratedProject(int layers, unsigned seed) {
    Document doc;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < layers; ++i) {
        Result r = Layer(u(rng) * 60.0f, 0.2f + u(rng) * 6.0f, u(rng));
        r.layerGain = 0.3f + u(rng);
        r.userVolume = 0.5f + u(rng);
        r.muted = u(rng) < 0.1f;
        r.deconOffset = u(rng) < 0.3f ? u(rng) - 0.5f : 0.0f;
        if (u(rng) < 0.3f) {
            r.hasDeconGain = true;
            LayerCurve<32>::Points decon;
            for (float& g : decon)
                g = u(rng);
            r.deconGain.Set(decon);
        }
        doc.results.push_back(r);
    }
    return doc;
}

TEST(HeatColumns, MatchThePlainPassOverEveryLayer) {
    const Document doc = GeneratedProject(400, 7);
    struct View {
        float start, span, width;
    };
    for (const View v : {View{0, 60, 1000}, View{12.5f, 3.0f, 777}, View{-5, 80, 321}, View{59, 10, 40}}) {
        BandHeatMapCache cache;
        ComputeHeatColumns(cache, doc, Count(doc), v.start, v.span, v.width);
        const int32_t columns = static_cast<int32_t>(std::ceil(v.width / 4.0f));
        ASSERT_EQ(cache.values.size(), static_cast<size_t>(columns) * 5);
        int nonZero = 0;
        for (int32_t c = 0; c < columns; ++c) {
            const float t = v.start + static_cast<float>(c) * 4.0f / v.width * v.span;
            for (int b = 0; b < 5; ++b) {
                const float expected = StackedValueAt(doc, Count(doc), t, b);
                const float got = cache.values[static_cast<size_t>(c) * 5 + static_cast<size_t>(b)];
                EXPECT_NEAR(got, expected, 1e-4f * std::max(1.0f, expected)) << "column " << c << " band " << b;
                nonZero += got > 0.05f;
            }
        }
        if (v.span >= 10) {
            EXPECT_GT(nonZero, 0);
        }
    }
}

// Layer facts are gathered once per change of the layer list (or of a
// layer's volume); an unchanged view of unchanged layers computes nothing.
TEST(HeatColumns, RecomputedOnlyWhenTheLayersOrTheViewChange) {
    Document doc = GeneratedProject(50, 3);
    BandHeatMapCache cache;
    ComputeHeatColumns(cache, doc, Count(doc), 0, 60, 400);
    EXPECT_EQ(cache.gathers, 1);
    const std::vector<float> before = cache.values;
    ComputeHeatColumns(cache, doc, Count(doc), 0, 60, 400);
    EXPECT_EQ(cache.gathers, 1);
    // A change the generation does not announce is not seen...
    for (Result& r : doc.results)
        r.weight = 1.0f - r.weight;
    ComputeHeatColumns(cache, doc, Count(doc), 0, 60, 400);
    EXPECT_EQ(cache.values, before);
    // ... a new generation is, and so is a new view.
    ++doc.layersGeneration;
    ComputeHeatColumns(cache, doc, Count(doc), 0, 60, 400);
    EXPECT_EQ(cache.gathers, 2);
    EXPECT_NE(cache.values, before);
    const float t = 30.0f * 4.0f / 400.0f * 60.0f;
    EXPECT_NEAR(cache.values[30 * 5 + 2], StackedValueAt(doc, Count(doc), t, 2), 1e-4f);
    ComputeHeatColumns(cache, doc, Count(doc), 10, 20, 400);
    EXPECT_NEAR(cache.values[30 * 5 + 2], StackedValueAt(doc, Count(doc), 10 + 30 * 4.0f / 400.0f * 20.0f, 2), 1e-4f);
    ++gLayerLevelsRevision;
    ComputeHeatColumns(cache, doc, Count(doc), 10, 20, 400);
    EXPECT_EQ(cache.gathers, 3);
}

// The overlay in the timeline: cells only with the switch on and layers
// built.
TEST(HeatMapOverlay, DrawnOnlyWhenSwitchedOnWithABuild) {
    HeadlessImGui imgui;
    ResetTimelineProject(60);
    gDocument.hasBuild = true;
    for (int e = 0; e < 3; ++e) {
        gDocument.events.push_back(MakeEvent(10.0f, 5));
        gDocument.results.push_back(MakeLayer(e, 10.0f, 5, 0, e));
    }
    gDocument.trackLayout.groups[0].tracksInUse = 3;
    auto vertices = [] {
        TimelineFrame(ImVec2(-100, -100), false);
        TimelineFrame(ImVec2(-100, -100), false);
        return ImGui::GetDrawData()->TotalVtxCount;
    };
    gUIState.prefs.showSpectralHeatmap = false;
    const int off = vertices();
    gUIState.prefs.showSpectralHeatmap = true;
    const int on = vertices();
    EXPECT_GT(on, off + 5 * 4 * 10);  // at least ten columns of five bands
    gDocument.hasBuild = false;
    const int unbuiltOn = vertices();
    gUIState.prefs.showSpectralHeatmap = false;
    EXPECT_EQ(unbuiltOn, vertices());
}

} // namespace
