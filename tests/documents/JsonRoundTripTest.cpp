// Numbers through every store the shared JSON writer serves (project,
// recipe, chain, bus templates, delivered manifest): each edge value comes
// back as the same float, bit for bit, and writing what was read gives the
// same bytes as the first write. A six-digit writer put a layer at 34.979521 s
// (sample 1,679,017 at 48 kHz) back at 34.9795 s, a sample early.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "ledger/ManifestBlock.h"
#include "model/BusTemplate.h"
#include "model/FixedText.h"
#include "presets/BusTemplates.h"
#include "presets/Chains.h"
#include "presets/RecipeFiles.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// The values the old writer lost, the float extremes and the one float whose
// shortest text a double reading rounds to its neighbour.
const std::vector<float>& EdgeFloats() {
    // Built once and handed out by reference. The order counts: EdgeLayers makes one layer per
    // entry, and ExpectEdgeLayers pairs the layers by index.
    static const std::vector<float> values = {
        1e-7f,
        1.0f / 3.0f,
        3599.999f,
        7200.0000208f,
        34.979521f,
        1679017.0f / 48000.0f,
        1234.5677f,
        1e-40f,                                    // subnormal
        std::numeric_limits<float>::denorm_min(),  // smallest subnormal
        std::numeric_limits<float>::min(),
        -0.0f,
        0.0f,
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        std::bit_cast<float>(0x15ae43fdu),
        -std::bit_cast<float>(0x15ae43fdu),
        100000.0f,
    };
    return values;
}

// Only the values a 0..1 curve keeps as they are.
std::vector<float> UnitEdgeFloats() {
    std::vector<float> out;
    // Negative zero passes, because -0.0f < 0.0f is false, so the curves carry its sign bit too.
    // Eight values remain: 1e-7, 1/3, 1e-40, the two minima, both zeros and the positive bit
    // pattern.
    for (float v : EdgeFloats())
        if (!(v < 0.0f) && v <= 1.0f)
            out.push_back(v);
    return out;
}

// Repeats the values in turn until the curve is full, so with eight values point 9 gets values[1].
// The list must not be empty, since its size is the divisor, and curve must have room for
// kCurvePoints floats.
void FillCurve(float* curve, const std::vector<float>& values) {
    for (int i = 0; i < kCurvePoints; ++i)
        curve[i] = values[static_cast<size_t>(i) % values.size()];
}

// Compares the bit patterns because == is too lenient here: 0.0f and -0.0f are equal as floats but
// differ as 0x00000000 and 0x80000000, so a lost sign would go unnoticed.
void ExpectSameBits(float want, float got, const char* what) {
    EXPECT_EQ(std::bit_cast<uint32_t>(want), std::bit_cast<uint32_t>(got))
        << what << ": wrote " << want << ", read " << got;
}

void ExpectSameCurve(const float* want, const float* got, const char* what) {
    for (int i = 0; i < kCurvePoints; ++i)
        ExpectSameBits(want[i], got[i], what);
}

// One layer per edge value, the value in every number field the reader keeps
// unclamped.
std::vector<Result> EdgeLayers() {
    std::vector<Result> layers;
    for (float v : EdgeFloats()) {
        Result r;
        r.name = "edge";
        // Event 0 exists in both the project and the manifest test, so the index points at a real
        // event in each.
        r.eventIdx = 0;
        r.sourceOffset = v;
        r.sourceDuration = v;
        r.startTime = v;
        r.duration = v;
        r.weight = v;
        r.fadeIn = v;
        r.fadeOut = v;
        r.audioSyncOffset = v;
        r.layerGain = v;
        layers.push_back(r);
    }
    return layers;
}

// Builds the expected layers afresh instead of taking them as an argument, so a caller must have
// stored EdgeLayers in its original order.
void ExpectEdgeLayers(const std::vector<Result>& got) {
    const std::vector<Result> want = EdgeLayers();
    // A failed ASSERT leaves this helper only, not the test that called it. It keeps the loop from
    // indexing past a shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameBits(want[i].sourceOffset, got[i].sourceOffset, "sourceOffset");
        ExpectSameBits(want[i].sourceDuration, got[i].sourceDuration, "sourceDuration");
        ExpectSameBits(want[i].startTime, got[i].startTime, "startTime");
        ExpectSameBits(want[i].duration, got[i].duration, "duration");
        ExpectSameBits(want[i].weight, got[i].weight, "weight");
        ExpectSameBits(want[i].fadeIn, got[i].fadeIn, "fadeIn");
        ExpectSameBits(want[i].fadeOut, got[i].fadeOut, "fadeOut");
        ExpectSameBits(want[i].audioSyncOffset, got[i].audioSyncOffset, "audioSyncOffset");
        ExpectSameBits(want[i].layerGain, got[i].layerGain, "layerGain");
    }
}

TimelineEvent EdgeEvent(float time) {
    TimelineEvent e;
    e.time = time;
    e.duration = 4.0f;
    SetFixedText(e.keywords, "edge");
    FillCurve(e.weight, UnitEdgeFloats());
    FillCurve(e.intensity, UnitEdgeFloats());
    return e;
}

TEST(JsonRoundTrip, ProjectKeepsEveryValueAndRewritesTheSameBytes) {
    ScopedTempDir dir;
    const std::string path = dir / "Edge/Edge.qfproj";
    auto first = std::make_unique<ProjectFixture>();
    first->doc.totalDuration = 7200.0f;
    // The later event comes first on purpose or not, but the comparison below goes by index, so
    // loading has to keep the stored order and not sort by time.
    first->doc.events = {EdgeEvent(3599.999f), EdgeEvent(34.979521f)};
    first->doc.results = EdgeLayers();
    first->doc.hasBuild = true;
    first->masterGain = 1.0f / 3.0f;
    first->refGain = 1e-7f;
    std::string why;
    ASSERT_TRUE(SaveProject(path, first->Context(), why)) << why;
    // Read before the second save, which goes to the same path and replaces these bytes.
    const std::string saved = ReadTextFile(path);

    // A fresh fixture, so a value that matches below has come through the project on disk and not
    // from the state that was saved.
    auto second = std::make_unique<ProjectFixture>();
    ProjectSettings settings;
    ProjectLoadResult loaded = LoadProject(path, second->doc, &settings);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // Carries the loaded project and its settings into the second fixture. The second save takes
    // its Context from there, so without this step the gains read back would not be handed on for
    // rewriting.
    second->Apply(loaded, settings);
    ExpectEdgeLayers(second->doc.results);
    ASSERT_EQ(second->doc.events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ExpectSameBits(first->doc.events[i].time, second->doc.events[i].time, "time");
        ExpectSameCurve(first->doc.events[i].weight, second->doc.events[i].weight, "weight curve");
        ExpectSameCurve(first->doc.events[i].intensity, second->doc.events[i].intensity, "intensity curve");
    }
    ExpectSameBits(1.0f / 3.0f, settings.masterGain, "masterGain");
    ExpectSameBits(1e-7f, settings.refGain, "refGain");

    ASSERT_TRUE(SaveProject(path, second->Context(), why)) << why;
    EXPECT_EQ(ReadTextFile(path), saved);
}

TEST(JsonRoundTrip, RecipeAndChainKeepTheirCurves) {
    EventPreset recipe;
    SetFixedText(recipe.name, "Edge");
    recipe.shape = 1;
    FillCurve(recipe.weight, UnitEdgeFloats());
    FillCurve(recipe.intensity, UnitEdgeFloats());
    const std::string text = RecipeJsonText(recipe);
    // The recipe is parsed from the text in memory; the test creates nothing at the path it
    // passes.
    const EventPreset back = ParseRecipeText(text, "/r/Edge.qfrecipe");
    ExpectSameCurve(recipe.weight, back.weight, "recipe weight");
    ExpectSameCurve(recipe.intensity, back.intensity, "recipe intensity");
    EXPECT_EQ(RecipeJsonText(back), text);

    // The second time is rounded to the float grid near 10, where steps are about 0.00000095, so
    // taking 10 off again gives about 0.33333302 and not 0.33333334. The expected relTime is
    // therefore computed by the same subtraction.
    const std::vector<TimelineEvent> events = {EdgeEvent(10.0f), EdgeEvent(10.0f + 1.0f / 3.0f)};
    const ChainItem chain = ParseChainText(ChainJsonText("Edge", events, {0, 1}), "/c/Edge.qfchain");
    ASSERT_EQ(chain.entries.size(), 2u);
    ExpectSameBits((10.0f + 1.0f / 3.0f) - 10.0f, chain.entries[1].relTime, "relTime");
    // EdgeEvent gives both events the same curves, so events[0] serves as the reference for either
    // entry.
    for (const ChainEntry& entry : chain.entries) {
        ExpectSameCurve(events[0].weight, entry.weight, "chain weight");
        ExpectSameCurve(events[0].intensity, entry.intensity, "chain intensity");
    }
}

TEST(JsonRoundTrip, BusTemplatesKeepTheirTargets) {
    // The writer takes its templates from the global gBusTemplates and the parser fills it, so the
    // list is copied before the test puts its own there.
    const std::vector<BusTemplate> saved = gBusTemplates;
    BusTemplate t;
    t.name = "Edge";
    t.busCount = 3;
    // Six digits would not hold these: they would come out as -23.3333, -60 and -6.
    const float targets[3] = {-23.333334f, -59.999996f, -6.0000005f};
    for (int b = 0; b < 3; ++b) {
        SetFixedText(t.buses[b].name, "Bus");
        t.buses[b].targetLUFS = targets[b];
    }
    gBusTemplates = {t};
    const std::string text = BusTemplatesJsonText();
    // Emptied first, so the template found after parsing must come from the text.
    gBusTemplates.clear();
    ASSERT_TRUE(ParseBusTemplates(text));
    ASSERT_EQ(gBusTemplates.size(), 1u);
    for (int b = 0; b < 3; ++b)
        ExpectSameBits(targets[b], gBusTemplates[0].buses[b].targetLUFS, "targetLUFS");
    EXPECT_EQ(BusTemplatesJsonText(), text);
    gBusTemplates = saved;
}

TEST(JsonRoundTrip, DeliveredManifestKeepsItsLayers) {
    const std::vector<TimelineEvent> events = {EdgeEvent(0.0f)};
    std::vector<Result> layers = EdgeLayers();
    // EdgeLayers leaves fileId alone, so an id is set here. ExpectEdgeLayers does not look at it,
    // but the comparison of the two manifest texts at the end starts from these layers.
    for (Result& r : layers)
        r.fileId = "00000000000000a0";
    const float t0 = 3599.999f;
    const std::string id(32, 'e');
    // Keeps whatever the builder prints out of the test log; the captured text is dropped.
    testing::internal::CaptureStdout();
    const std::string block = BuildManifestBlock(events, layers, {}, t0, id, {0});
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(block.empty());
    Manifest m;
    // The block is an XML fragment, so it is placed inside a BWFXML root before parsing.
    ASSERT_TRUE(ParseManifest("<BWFXML>\n  " + block + "\n</BWFXML>\n", m));
    ExpectSameBits(t0, m.t0, "t0");
    // The layers must match the unshifted originals, start times included, even though t0 is not
    // zero.
    ExpectEdgeLayers(m.results);
    ASSERT_EQ(m.events.size(), 1u);
    ExpectSameCurve(events[0].intensity, m.events[0].intensity, "manifest intensity");
    // The manifest holds events realigned to the print start, so the expected side realigns the
    // originals by the same t0. Comparing the texts also covers the print id and the layers' file
    // ids.
    EXPECT_EQ(BuildManifestJson(m.events, m.results, {}, m.t0, m.printId),
              BuildManifestJson(RealignEventsToPrint(events, t0), layers, {}, t0, id));
}

} // namespace
