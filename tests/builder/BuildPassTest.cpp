// The build pass over whole projects with synthetic libraries: the layers of
// every shape (counts, weights, gains, placements), sketch layers for an
// empty library, which events a pass builds and which layers it replaces,
// the finishing steps, and repeatable builds with a fixed seed.
#include "builder/BuildPass.h"

#include "builder/BuildRandom.h"
#include "builder/SourceRegion.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "support/LibraryFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

// Gives the same number on every call, so anything that draws its seed from this source can be
// repeated exactly.
uint32_t FixedSeed() { return 20260101u; }

// GoogleTest makes a new fixture for each test, so library_ starts out with nothing loaded. A test
// that wants sounds calls UseLibrary first; one that skips it builds against an empty library.
class BuildPassTest : public ::testing::Test {
protected:
    // The caches are cleared before each test so that analyses made by an earlier test in the same
    // process cannot influence this one.
    void SetUp() override {
        SetBuildSeedSource(FixedSeed);
        ClearSourceAnalysisCaches();
    }
    // The seed source is set through a free function and outlives the fixture, so it is reset
    // here; otherwise FixedSeed would stay installed for whatever test runs next.
    void TearDown() override { SetBuildSeedSource(nullptr); }

    // Loads one generated library, which the tests reach as library_.libraries[0]. Tests that
    // index its files directly need a count above the highest index they use.
    void UseLibrary(size_t count, uint32_t seed = 1) {
        std::vector<SfxLibrary> libs;
        libs.push_back(MakeSyntheticLibrary("Synth", count, seed));
        SetLibraries(library_, std::move(libs));
    }
    // Returns the new event's index, which serves both to index doc.events and to match
    // Result::eventIdx in LayersOf.
    int32_t Add(Document& doc, float time, ShapeType shape, float weight = 0.4f) {
        return AddEvent(doc, time, shape, weight);
    }
    // Returns pointers into doc.results in the order the results are stored. A later Build on the
    // same document can move or remove those results, so the tests call this again after each
    // build instead of keeping the old list.
    std::vector<const Result*> LayersOf(const Document& doc, int32_t event) const {
        std::vector<const Result*> out;
        for (const Result& r : doc.results)
            if (r.eventIdx == event) out.push_back(&r);
        return out;
    }
    // With the defaults no event is named and no time range is set, which builds the whole
    // project. The two flags are fixed to false here; the series test needs them true and
    // therefore calls BuildEventLayers directly.
    void Build(Document& doc, int32_t event = -1, float t0 = -1, float t1 = -1, uint32_t seed = 0) {
        BuildEventLayers(doc, library_, event, t0, t1, false, false, seed);
    }

    LibraryManager library_;
};

// Fills both curves with constants, so the peak, lowest and highest value of a curve are one known
// number. The weight range is then zero wide, which the Fill and alloy tests use as their narrow
// case.
void SetFlat(TimelineEvent& e, float intensity, float weight) {
    std::fill(std::begin(e.intensity), std::end(e.intensity), intensity);
    std::fill(std::begin(e.weight), std::end(e.weight), weight);
}

TEST_F(BuildPassTest, EmptyLibraryGivesSketchLayersForEveryShape) {
    Document doc;
    const std::pair<ShapeType, const char*> shapes[] = {{ShapeType::Spot, "[Sketch] Spot"},
                                                        {ShapeType::Bloom, "[Sketch] Wash"},
                                                        {ShapeType::Contour, "[Sketch] Wash"},
                                                        {ShapeType::Fill, "[Sketch] Fill"},
                                                        {ShapeType::Scatter, "[Sketch] Scatter"}};
    for (size_t i = 0; i < 5; ++i) {
        // The document starts empty, so the index returned here equals i. The checks after the
        // build rely on that when they pass i to LayersOf.
        const int32_t e = Add(doc, static_cast<float>(i) * 10.0f, shapes[i].first);
        SetFlat(doc.events[static_cast<size_t>(e)], 0.9f, 0.4f);
    }
    const int32_t alloy = Add(doc, 60.0f, ShapeType::Bloom);
    doc.events[static_cast<size_t>(alloy)].alloy = true;
    doc.events[0].pinnedFiles = {"/pinned/a.wav"};  // pins are not placed without a pool
    doc.totalDuration = 100.0f;
    Build(doc);
    // Event 0 carries a pinned file, so requiring the sketch name on each of its layers also
    // proves that the pin was not placed.
    for (size_t i = 0; i < 5; ++i) {
        const auto layers = LayersOf(doc, static_cast<int32_t>(i));
        ASSERT_FALSE(layers.empty()) << shapes[i].second;
        for (const Result* r : layers) {
            EXPECT_EQ(r->name, shapes[i].second);
            EXPECT_TRUE(r->isSketch);
        }
    }
    // The event is a Bloom, which would otherwise be named Wash as above. The alloy flag decides
    // the sketch name ahead of the shape.
    for (const Result* r : LayersOf(doc, alloy)) EXPECT_EQ(r->name, "[Sketch] Alloy");
    EXPECT_EQ(doc.layerCount.load(), static_cast<int32_t>(doc.results.size()));
    EXPECT_TRUE(doc.hasBuild);
}

// Each case ties a layer count to a peak and a spread. SetFlat makes the whole intensity curve
// equal to the peak, so no other part of the curve can affect the count, and each case has its own
// document so no layers carry over.
TEST_F(BuildPassTest, SpotLevelCountsFollowPeakIntensity) {
    UseLibrary(300);
    struct Case {
        float peak;
        float spread;
        size_t layers;
    };
    const Case cases[] = {{0.3f, 0.67f, 2}, {0.95f, 0.67f, 4}, {0.5f, 0.0f, 3}, {1.0f, 0.0f, 4}};
    for (const Case& c : cases) {
        Document doc;
        const int32_t e = Add(doc, 2.0f, ShapeType::Spot);
        SetFlat(doc.events[0], c.peak, 0.4f);
        doc.events[0].spread = c.spread;
        Build(doc);
        EXPECT_EQ(LayersOf(doc, e).size(), c.layers) << c.peak;
        for (const Result* r : LayersOf(doc, e)) {
            EXPECT_FALSE(r->filepath.empty());
            // The tests fix one procMode for each kind of layer: 2 for Spot here, 1 for Fill parts
            // and 3 for alloy parts.
            EXPECT_EQ(r->procMode, 2);
            EXPECT_TRUE(r->syncAligned);
        }
    }
}

TEST_F(BuildPassTest, FinishingStepsGainsFadesOrderAndTracks) {
    UseLibrary(300);
    Document doc;
    // The Spot is added first but lies later, at 4 s, while the Fill lies at 1 s. Event order and
    // time order therefore differ, and the check on start times below has something to prove.
    Add(doc, 4.0f, ShapeType::Spot);
    SetFlat(doc.events[0], 0.6f, 0.5f);  // 3 layers
    Add(doc, 1.0f, ShapeType::Fill);
    doc.events[1].fillLayers = 3;
    Build(doc);
    // Gains by creation order: the pass creates Spot layers 0, 1, 2 in track order.
    std::map<int32_t, std::vector<const Result*>> byTrack;
    for (const Result* r : LayersOf(doc, 0)) byTrack[r->groupTrack].push_back(r);
    std::vector<float> spotGains, fillGains;
    // Results are stored by start time, not by creation, so the gains are collected first and put
    // in order afterwards.
    for (const Result* r : LayersOf(doc, 0)) spotGains.push_back(r->layerGain);
    for (const Result* r : LayersOf(doc, 1)) fillGains.push_back(r->layerGain);
    // Sorting through reverse iterators puts the largest gain first. Gain falls with each layer
    // created, so index k then belongs to the k-th layer after the first.
    std::sort(spotGains.rbegin(), spotGains.rend());
    std::sort(fillGains.rbegin(), fillGains.rend());
    ASSERT_EQ(spotGains.size(), 3u);
    ASSERT_EQ(fillGains.size(), 3u);
    // The expected gain is 1 / (1 + step * k), with a step of 0.3 for Spot and 0.12 for Fill. For
    // k = 2 that gives 1 / 1.6 = 0.625 for Spot and 1 / 1.24, about 0.806, for Fill.
    EXPECT_FLOAT_EQ(spotGains[1], 1.0f / 1.3f);
    EXPECT_FLOAT_EQ(spotGains[2], 1.0f / 1.6f);
    EXPECT_FLOAT_EQ(fillGains[1], 1.0f / 1.12f);
    EXPECT_FLOAT_EQ(fillGains[2], 1.0f / 1.24f);
    for (size_t i = 1; i < doc.results.size(); ++i) EXPECT_LE(doc.results[i - 1].startTime, doc.results[i].startTime);
    for (const Result& r : doc.results) {
        // A fade-in may take 45 % of the layer and both fades together 90 %, so at least a tenth
        // lies between them. A layer of 2 s can fade in for at most 0.9 s and fade for at most 1.8
        // s in all. The small additions only absorb float rounding.
        EXPECT_LE(r.fadeIn, 0.45f * r.duration + 1e-6f);
        EXPECT_LE(r.fadeIn + r.fadeOut, 0.9f * r.duration + 1e-5f);
        EXPECT_GE(r.track, 0);
        // No event here sets a pitch of its own, so the whole shift has to come from the variation
        // part.
        EXPECT_EQ(r.pitchShift, r.pitchVarShift);
    }
    // Layers sharing a track never overlap.
    std::map<int32_t, std::vector<const Result*>> tracks;
    // The results were just checked to be in start order, so each track's list is in start order
    // too. Comparing neighbours is then enough to rule out an overlap between any two layers; 1.1
    // ms is allowed for rounding.
    for (const Result& r : doc.results) tracks[r.track].push_back(&r);
    for (auto& [t, list] : tracks)
        for (size_t i = 1; i < list.size(); ++i)
            EXPECT_LE(list[i - 1]->startTime + list[i - 1]->duration, list[i]->startTime + 0.0011f) << t;
}

TEST_F(BuildPassTest, FillPartsHonourFillLayersAndTheCap) {
    UseLibrary(400);
    // A request for 30 parts comes out as 24, which is the cap, while 5 is below it and is met
    // exactly.
    for (const auto& [fillLayers, parts] : {std::pair{30, 24}, std::pair{5, 5}}) {
        Document doc;
        Add(doc, 0.0f, ShapeType::Fill);
        doc.events[0].fillLayers = fillLayers;
        Build(doc);
        const auto layers = LayersOf(doc, 0);
        EXPECT_EQ(layers.size(), static_cast<size_t>(parts));
        for (const Result* r : layers) {
            EXPECT_EQ(r->procMode, 1);
            EXPECT_TRUE(r->hasFillGain);
        }
    }
    // A narrow weight range is widened and gets three parts.
    Document doc;
    // fillLayers is left at its default here, so the number of parts follows from the weight curve
    // instead of from a request.
    Add(doc, 0.0f, ShapeType::Fill);
    // A flat curve at 0.5 has no range. It is widened by 0.05 to each side, so the outer two of
    // the three parts land on 0.45 and 0.55.
    SetFlat(doc.events[0], 0.5f, 0.5f);
    Build(doc);
    std::vector<float> weights;
    for (const Result* r : LayersOf(doc, 0)) weights.push_back(r->weight);
    // The layers arrive in start order, which says nothing about weight, so they are sorted before
    // the outer parts are read by index.
    std::sort(weights.begin(), weights.end());
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_NEAR(weights[0], 0.45f, 1e-5f);
    EXPECT_NEAR(weights[2], 0.55f, 1e-5f);
}

TEST_F(BuildPassTest, AlloyPartsFollowTheWeightRange) {
    UseLibrary(400);
    Document doc;
    Add(doc, 0.0f, ShapeType::Bloom);
    doc.events[0].alloy = true;
    SetFlat(doc.events[0], 0.1f, 0.3f);  // low intensity: no band layers
    Add(doc, 10.0f, ShapeType::Contour);
    doc.events[1].alloy = true;
    // Only the intensity set here lasts, because the next line overwrites the weights. The low
    // value keeps band layers out, as for the first event, so the counts below are alloy parts
    // alone.
    SetFlat(doc.events[1], 0.1f, 0.0f);
    // The weight climbs evenly from 0.2 at point 0 to 0.8 at point 255. Three parts spread over
    // that range sit at 0.2, 0.5 and 0.8, which are the values checked at the end.
    for (int i = 0; i < 256; ++i) doc.events[1].weight[i] = 0.2f + 0.6f * static_cast<float>(i) / 255.0f;
    doc.totalDuration = 30.0f;
    Build(doc);
    const auto flat = LayersOf(doc, 0);
    // A flat weight curve gives a single alloy part at the curve's own weight. This differs from
    // Fill, where the same kind of curve is widened and split into three.
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_NEAR(flat[0]->weight, 0.3f, 1e-5f);
    EXPECT_EQ(flat[0]->procMode, 3);
    EXPECT_TRUE(flat[0]->hasAlloyCurves);
    // An alloy layer names a second source in alloyMid besides its own filepath, and with a
    // library loaded that source must be filled in.
    EXPECT_FALSE(flat[0]->alloyMid.filepath.empty());
    EXPECT_NE(flat[0]->name.str().find("_01"), std::string::npos);
    std::vector<float> weights;
    for (const Result* r : LayersOf(doc, 1)) weights.push_back(r->weight);
    std::sort(weights.begin(), weights.end());
    ASSERT_EQ(weights.size(), 3u);
    EXPECT_NEAR(weights[0], 0.2f, 1e-4f);
    EXPECT_NEAR(weights[1], 0.5f, 1e-4f);
    EXPECT_NEAR(weights[2], 0.8f, 1e-4f);
}

TEST_F(BuildPassTest, WashAndScatterLayers) {
    UseLibrary(600);
    Document doc;
    Add(doc, 0.0f, ShapeType::Bloom);
    Add(doc, 10.0f, ShapeType::Scatter);
    doc.events[1].duration = 1.0f;
    SetFlat(doc.events[1], 1.0f, 0.5f);
    Build(doc);
    const auto wash = LayersOf(doc, 0);
    ASSERT_FALSE(wash.empty());
    // A wash layer may start ahead of its event, but by no more than the event's syncOffset.
    for (const Result* r : wash) {
        EXPECT_GE(r->startTime, doc.events[0].time - doc.events[0].syncOffset - 1e-4f);
        EXPECT_TRUE(r->hasIntGain);
    }
    // 16 slots of 0.0625 s at level 1: about 1.9 hits a slot, at most 8 per slot.
    const auto hits = LayersOf(doc, 1);
    // The hits are drawn at random, so the count is bounded, not fixed. About 1.9 hits in each of
    // 16 slots gives some 30; the limits of 16 and 48 correspond to averages of one and three a
    // slot.
    EXPECT_GE(hits.size(), 16u);
    EXPECT_LE(hits.size(), 16u * 3u);
    for (const Result* r : hits) {
        EXPECT_LE(r->duration, 0.6f + 0.08f);
        EXPECT_GE(r->startTime, 10.0f - 1e-4f);
    }
}

TEST_F(BuildPassTest, PinnedFilesComeFirstAndExactLayersStopsThere) {
    UseLibrary(200);
    // This reference points into library_ and stays usable because the library is not replaced
    // again in this test.
    const AnalysedSound& pinned = library_.libraries[0].files[17];
    Document doc;
    Add(doc, 3.0f, ShapeType::Spot);
    SetFlat(doc.events[0], 1.0f, 0.5f);
    // One pin is a sound of the library and the other a path the library does not know, so both
    // ways of placing a pin are covered.
    doc.events[0].pinnedFiles = {pinned.path, "/not/in/library.wav"};
    // The ids run parallel to pinnedFiles, one entry for each pin.
    doc.events[0].pinnedFileIds = {"", ""};
    Build(doc);
    auto layers = LayersOf(doc, 0);
    std::set<int32_t> ordinals;
    int pinnedSeen = 0;
    for (const Result* r : layers) {
        if (r->filepath == pinned.path) ++pinnedSeen;
        // A pin that is not in the library still gets a layer. Its name is the last part of the
        // path, and its source duration stays 0.
        if (r->filepath == "/not/in/library.wav") {
            ++pinnedSeen;
            EXPECT_EQ(r->name, "library.wav");
            EXPECT_EQ(r->sourceDuration, 0.0f);
        }
    }
    EXPECT_EQ(pinnedSeen, 2);
    EXPECT_EQ(layers.size(), 4u);  // level 5 capped by n = 3 + 1: two drawn after two pinned
    // With exactLayers set, the rebuild keeps to the two pins. The two drawn layers of the first
    // build must disappear, which takes the count from 4 to 2.
    doc.events[0].exactLayers = true;
    Build(doc);
    EXPECT_EQ(LayersOf(doc, 0).size(), 2u);
}

TEST_F(BuildPassTest, WhichEventsAPassBuilds) {
    UseLibrary(300);
    Document doc;
    doc.totalDuration = 60.0f;
    Add(doc, 3.0f, ShapeType::Spot);   // 0: span 3..4.5
    Add(doc, 7.0f, ShapeType::Spot);   // 1: in range
    Add(doc, 20.0f, ShapeType::Spot);  // 2: outside
    Add(doc, 8.0f, ShapeType::Spot);   // 3: locked
    doc.events[0].duration = 4.0f;     // 3..7 overlaps (5, 10)
    doc.events[3].locked = true;
    for (TimelineEvent& e : doc.events) SetFlat(e, 0.6f, 0.4f);
    // A pass over the whole project skips the locked event, so event 3 has no layers until it is
    // named further down.
    Build(doc);
    EXPECT_TRUE(LayersOf(doc, 3).empty());
    ASSERT_FALSE(LayersOf(doc, 0).empty());
    // Kept so that the ranged build can be shown to leave the event at 20 s as it was.
    const size_t ofTwo = LayersOf(doc, 2).size();

    // Two rules meet here: layers are removed from events whose span overlaps the range, but only
    // events whose own time lies inside it are rebuilt. Event 0 starts at 3 and reaches 7, so it
    // loses its layers; event 1 at 7 is built again.
    Build(doc, -1, 5.0f, 10.0f);
    EXPECT_TRUE(LayersOf(doc, 0).empty());  // removed by the overlap, not rebuilt: its time is outside
    EXPECT_FALSE(LayersOf(doc, 1).empty());
    EXPECT_EQ(LayersOf(doc, 2).size(), ofTwo);
    EXPECT_TRUE(LayersOf(doc, 3).empty());

    Build(doc, 3);  // a locked event builds when named
    EXPECT_FALSE(LayersOf(doc, 3).empty());
    const size_t before = doc.results.size();
    // If the old layers stayed beside the new ones, the total would grow, so an equal count shows
    // a replacement.
    Build(doc, 3);  // and replaces its own layers
    EXPECT_EQ(doc.results.size(), before);
    Build(doc, 99);  // out of range: nothing built, nothing lost
    EXPECT_EQ(doc.results.size(), before);
}

TEST_F(BuildPassTest, SameSeedSameLayers) {
    UseLibrary(2000, 9);
    // Returns a newly made document on each call, so the compared builds share their inputs but
    // none of each other's results.
    auto makeProject = [] {
        Document doc;
        doc.totalDuration = 120.0f;
        const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill, ShapeType::Scatter};
        // The settings repeat with different periods, so they meet in changing combinations.
        // Shapes repeat every 5 events, alloy falls on events 1, 8 and 15, and hero on 0, 6, 12
        // and 18.
        for (int i = 0; i < 20; ++i) {
            const int32_t e = AddEvent(doc, static_cast<float>(i) * 5.0f, shapes[i % 5], 0.2f + 0.03f * static_cast<float>(i));
            doc.events[static_cast<size_t>(e)].pitchVariation = (i % 3) * 0.1f;
            doc.events[static_cast<size_t>(e)].alloy = i % 7 == 1;
            doc.events[static_cast<size_t>(e)].hero = i % 6 == 0;
            SetFixedText(doc.events[static_cast<size_t>(e)].keywords, i % 2 ? "door" : "");
        }
        return doc;
    };
    Document a = makeProject();
    Document b = makeProject();
    Build(a, -1, -1, -1, 7);
    Build(b, -1, -1, -1, 7);
    ASSERT_EQ(a.results.size(), b.results.size());
    // Makes sure the loop below compares a sizeable build; two empty builds would also be equal.
    ASSERT_GT(a.results.size(), 40u);
    // Even the floats are compared exactly. The same seed must lead to the same draws in the same
    // order, and one extra or missing draw would shift the picks after it.
    for (size_t i = 0; i < a.results.size(); ++i) {
        const Result& x = a.results[i];
        const Result& y = b.results[i];
        EXPECT_EQ(x.name, y.name) << i;
        EXPECT_EQ(x.filepath, y.filepath) << i;
        EXPECT_EQ(x.eventIdx, y.eventIdx) << i;
        EXPECT_EQ(x.sourceOffset, y.sourceOffset) << i;
        EXPECT_EQ(x.startTime, y.startTime) << i;
        EXPECT_EQ(x.duration, y.duration) << i;
        EXPECT_EQ(x.track, y.track) << i;
        EXPECT_EQ(x.pitchShift, y.pitchShift) << i;
        EXPECT_EQ(x.alloyMid.filepath, y.alloyMid.filepath) << i;
    }
    // Another seed gives another build.
    Document c = makeProject();
    Build(c, -1, -1, -1, 8);
    // A different layer count already settles it. The loop is then skipped, which also keeps the
    // index inside c.results when that build is shorter.
    bool differs = c.results.size() != a.results.size();
    for (size_t i = 0; !differs && i < a.results.size(); ++i) differs = a.results[i].filepath != c.results[i].filepath;
    EXPECT_TRUE(differs);
}

// A series of one-event steps (as the Build runs them) places each step's
// layers on the tracks without moving the others, never two overlapping on a
// track, names where its new layers went, and, packed once at its end, leaves
// the very layers and tracks a whole packing after every step leaves. Crowded
// events of every plain shape on their busses, heroes and a small library, so the picks read
// the re-use of every earlier layer.
TEST_F(BuildPassTest, ASeriesPlacesEachStepsLayersAndEndsAsAPackingAfterEveryStep) {
    UseLibrary(40, 5);
    Document film;
    film.totalDuration = 90.0f;
    const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill, ShapeType::Scatter};
    // The second thirty events fall 0.2 s after the first thirty: event 0 is at 1.0 s, event 30 at
    // 1.2 s and event 1 at 2.3 s. Each pair lies close enough to compete for tracks.
    for (int i = 0; i < 60; ++i) {
        const int32_t e = Add(film, 1.0f + 1.3f * static_cast<float>(i % 30) + 0.2f * static_cast<float>(i / 30),
                              shapes[i % 5], 0.1f + 0.013f * static_cast<float>(i));
        film.events[static_cast<size_t>(e)].hero = i % 9 == 4;
    }
    // Both copies are taken before anything is built, so the two ways of building start from the
    // same state.
    Document packed = film;
    Document placed = film;
    BuildSeries series;
    const float tolerance = 0.001f;
    for (int32_t i = 0; i < static_cast<int32_t>(film.events.size()); ++i) {
        BuildEventLayers(packed, library_, i, -1.0f, -1.0f, true, true, 0);
        // The arguments match the call above except for the series, which is carried from step to
        // step and must be the same object throughout.
        BuildEventLayers(placed, library_, i, -1.0f, -1.0f, true, true, 0, series);
        // Track numbers count within a bus, so the key needs both; track 0 of one bus and track 0
        // of another are different tracks.
        std::map<std::pair<int32_t, int32_t>, std::vector<const Result*>> onTrack;
        for (const Result& r : placed.results) {
            ASSERT_GE(r.groupTrack, 0) << "step " << i;
            ASSERT_LT(r.groupTrack, placed.trackLayout.groups[r.group].tracksInUse) << "step " << i;
            onTrack[{r.group, r.groupTrack}].push_back(&r);
        }
        // Every pair is tested, so the check does not depend on the order of the results. Two
        // layers overlap when each starts before the other ends; subtracting the tolerance lets
        // layers that merely touch pass.
        for (const auto& [track, layers] : onTrack)
            for (size_t a = 0; a < layers.size(); ++a)
                for (size_t b = a + 1; b < layers.size(); ++b)
                    ASSERT_FALSE(layers[a]->startTime < layers[b]->startTime + layers[b]->duration - tolerance &&
                                 layers[b]->startTime < layers[a]->startTime + layers[a]->duration - tolerance)
                        << "step " << i << ": two layers overlap on bus " << track.first << " track " << track.second;
        if (i > 0) {
            ASSERT_TRUE(series.newLayersKnown) << "step " << i;
            // Collects the positions of this step's layers in ascending order. The vectors are
            // compared as a whole, so the series has to report the same positions in the same
            // order.
            std::vector<size_t> mine;
            for (size_t k = 0; k < placed.results.size(); ++k)
                if (placed.results[k].eventIdx == i) mine.push_back(k);
            EXPECT_EQ(series.newLayers, mine) << "step " << i;
        }
    }
    // Has to run before the comparison, because the tracks given step by step need not match those
    // of a whole packing until this call.
    FinishBuildSeries(placed, series);
    ASSERT_EQ(placed.results.size(), packed.results.size());
    ASSERT_GT(placed.results.size(), 150u);
    for (size_t k = 0; k < packed.results.size(); ++k) {
        const Result& x = packed.results[k];
        const Result& y = placed.results[k];
        EXPECT_EQ(x.filepath, y.filepath) << k;
        EXPECT_EQ(x.eventIdx, y.eventIdx) << k;
        EXPECT_EQ(x.sourceOffset, y.sourceOffset) << k;
        EXPECT_EQ(x.startTime, y.startTime) << k;
        EXPECT_EQ(x.duration, y.duration) << k;
        EXPECT_EQ(x.layerGain, y.layerGain) << k;
        EXPECT_EQ(x.group, y.group) << k;
        EXPECT_EQ(x.groupTrack, y.groupTrack) << k;
        EXPECT_EQ(x.track, y.track) << k;
    }
    std::set<int32_t> busses;
    for (const Result& r : placed.results) busses.insert(r.group);
    // With a single bus in use the group comparisons above would hold trivially, so the layers
    // must be spread over several.
    EXPECT_GT(busses.size(), 1u);
    for (int32_t b = 0; b < kMaxBusses; ++b)
        EXPECT_EQ(placed.trackLayout.groups[b].tracksInUse, packed.trackLayout.groups[b].tracksInUse) << b;
}

TEST_F(BuildPassTest, ClipAndBedLayersAreRefreshedInPlace) {
    UseLibrary(50);
    ScopedTempDir dir("qf-buildclip");
    const std::string clip = dir / "door.wav";
    const std::string bedA = dir / "rain.wav";
    // Clip and Bed events play files named on the event itself, so real files are written to disk
    // instead of using library sounds.
    ASSERT_TRUE(WriteSine(clip, 1.0));
    ASSERT_TRUE(WriteSine(bedA, 2.0));
    Document doc;
    const int32_t c = Add(doc, 1.0f, ShapeType::Clip);
    // A Clip takes its one file from pinnedFile, while the Bed below takes its files from the
    // pinnedFiles list.
    SetFixedText(doc.events[static_cast<size_t>(c)].pinnedFile, clip);
    const int32_t b = Add(doc, 2.0f, ShapeType::Bed);
    doc.events[static_cast<size_t>(b)].pinnedFiles = {bedA};
    Build(doc);
    ASSERT_EQ(LayersOf(doc, c).size(), 1u);
    ASSERT_EQ(LayersOf(doc, b).size(), 1u);
    // The serials are copied out because the layer pointers may not survive the next build. An
    // unchanged serial later shows that the layer was kept and not made anew.
    const uint32_t clipSerial = LayersOf(doc, c)[0]->serial;
    const uint32_t bedSerial = LayersOf(doc, b)[0]->serial;
    // Muting marks the layer with a setting made after the build, so the test can see whether such
    // settings survive a refresh.
    for (Result& r : doc.results)
        if (r.eventIdx == c) r.muted = true;
    // Unlocked, rebuilt in full and by index: still the same layers.
    Build(doc);
    Build(doc, c);
    ASSERT_EQ(LayersOf(doc, c).size(), 1u);
    EXPECT_EQ(LayersOf(doc, c)[0]->serial, clipSerial);
    EXPECT_TRUE(LayersOf(doc, c)[0]->muted);
    ASSERT_EQ(LayersOf(doc, b).size(), 1u);
    EXPECT_EQ(LayersOf(doc, b)[0]->serial, bedSerial);
}

TEST_F(BuildPassTest, BannedSoundsAreNeverPicked) {
    UseLibrary(60);
    Document doc;
    for (int i = 0; i < 50; ++i) doc.bannedFiles.push_back(library_.libraries[0].files[static_cast<size_t>(i)].path);
    // The ids run parallel to bannedFiles. Filling up the first 50 keeps the two lists aligned, so
    // the next entry in both can ban file 50 by its id alone. Of the 60 sounds only 51 to 59
    // remain free.
    doc.bannedFileIds.assign(doc.bannedFiles.size(), "");
    doc.bannedFiles.push_back("");
    doc.bannedFileIds.push_back(library_.libraries[0].files[50].fileId);
    Add(doc, 0.0f, ShapeType::Fill);
    Add(doc, 8.0f, ShapeType::Spot);
    Build(doc);
    std::set<std::string> banned(doc.bannedFiles.begin(), doc.bannedFiles.end());
    // File 50 is banned through its id and its path is not in bannedFiles, so the path is added
    // here for the comparison.
    banned.insert(library_.libraries[0].files[50].path);
    for (const Result& r : doc.results) EXPECT_EQ(banned.count(r.filepath), 0u) << r.filepath;
}

} // namespace
