// Delivery fit: the two reports that ship unfitted, pools and their costs,
// conversion and spill, muted events, merged comps counted once, the
// delivered numbering, index alignment, and a golden report for a
// three-bus session.
#include "export/DeliveryFit.h"

#include "model/BusChannels.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

Result Layer(float start, float duration, int32_t eventIdx, int32_t group, int32_t fmt, float x = 0.5f,
             const char* name = nullptr) {
    Result r;
    r.name = name ? name : "layer" + std::to_string(eventIdx);
    r.filepath = "/sounds/x.wav";
    r.startTime = start;
    r.duration = duration;
    r.eventIdx = eventIdx;
    r.group = group;
    r.fmt = fmt;
    r.procMode = 2;
    r.bandShares[2] = x;
    r.bandShares[3] = 1.0f - x;
    return r;
}

// Replaces a bus's declaration, so a test may call it twice on one bus. An empty slot list leaves
// slotCount at 0, which makes the bus free. The caller sets busCount and busOrder itself, and the
// slots must fit the group's fixed array.
void SetBus(TrackLayout& layout, int32_t g, const char* name, std::vector<TrackSlot> slots, int32_t tracksInUse) {
    TrackGroup& group = layout.groups[g];
    std::snprintf(group.name, sizeof group.name, "%s", name);
    group.slotCount = static_cast<int32_t>(slots.size());
    for (size_t s = 0; s < slots.size(); ++s) group.slots[s] = slots[s];
    group.tracksInUse = tracksInUse;
}

// Declares n tracks of one format; in these tests fmt 0 is mono, 1 is stereo and 2 is 5.1, so
// Slot(4, 0) means four mono tracks.
TrackSlot Slot(int32_t n, int32_t fmt) {
    TrackSlot s;
    s.n = n;
    s.fmt = fmt;
    return s;
}

// Holds one fit's inputs and its output. Run reads the fields as they stand, so a test changes
// layout, layers and events first and looks at fit afterwards.
struct FitCase {
    TrackLayout layout;
    std::vector<Result> layers;
    std::vector<TimelineEvent> events;
    DeliveryFit fit;
    AudioEngine engine;

    FitCase() {
        layout.busCount = 1;
        SetBus(layout, 0, "FX", {}, 1);
        // Layers refer to events by index, so the list has to exist before any fit; the highest
        // index used below is 11.
        events.resize(64);
    }
    void Run(DeliveryFitOptions options = {}) { FitDelivery(fit, layers, events, layout, engine, 48000, options); }
};

} // namespace

TEST(DeliveryFitTest, NothingDeclaredShipsTheSessionAsItIs) {
    FitCase c;
    c.layers = {Layer(0, 1, 0, 0, 1), Layer(0, 1, 1, 0, 1)};
    c.layers[1].track = 1;
    // Only the event is muted, not the layer, so the muted flag expected in the result has to come
    // through eventIdx.
    c.events[1].muted = true;
    c.layout.groups[0].tracksInUse = 2;
    c.Run();
    EXPECT_EQ(c.fit.report, "Delivery: no bus declares tracks - the session ships at full width (2 tracks).\n");
    EXPECT_EQ(c.fit.conformed, 0);
    ASSERT_EQ(c.fit.results.size(), 2u);
    EXPECT_FALSE(c.fit.results[0].muted);
    EXPECT_TRUE(c.fit.results[1].muted);
    EXPECT_EQ(c.fit.results[1].track, 1);

    // The bus now declares a track, so only the option can keep the session at full width.
    SetBus(c.layout, 0, "FX", {Slot(1, 1)}, 2);
    DeliveryFitOptions keep;
    keep.keepSourceChannels = true;
    c.Run(keep);
    EXPECT_EQ(c.fit.conformed, 0);
    EXPECT_EQ(c.fit.report,
              "Delivery: Channels = \"Keep source channels\" - every layer ships with its own channels, at full width "
              "(2 tracks). Nothing folded, nothing converted. Bus declarations apply to \"Conform to layout\" "
              "deliveries and are not used by this export.\n");
}

TEST(DeliveryFitTest, LayersGoToTheCheapestPool) {
    struct Case {
        const char* name;
        std::vector<TrackSlot> slots;
        int32_t fmt;
        int32_t groupTrack;  // the layer's delivered track within the bus
        // srcFmtAfter is the format before conversion, or -1 where the layer keeps its own format.
        int32_t fmtAfter, srcFmtAfter;
    };
    // Delivered tracks are numbered in slot order. With two stereo slots before four mono, stereo
    // has 0 and 1 and mono starts at 2; with the mono slots first, stereo starts at 4.
    const Case cases[] = {
        {"mono on stereo only", {Slot(2, 1)}, 0, 0, 1, 0},
        {"mono with a mono pool", {Slot(2, 1), Slot(4, 0)}, 0, 2, 0, -1},
        // 5.1 costs 1 + 2 x 4 = 9 in stereo against 1 + 2 x 5 = 11 in mono.
        {"5.1 prefers stereo", {Slot(4, 0), Slot(2, 1)}, 2, 4, 1, 2},
        {"stereo stays stereo", {Slot(4, 0), Slot(2, 1)}, 1, 4, 1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FitCase c;
        SetBus(c.layout, 0, "FX", k.slots, 1);
        c.layers = {Layer(0, 1, 0, 0, k.fmt)};
        c.Run();
        // This is 1 in the last case too, where no format changes, so it does not count
        // conversions.
        ASSERT_EQ(c.fit.conformed, 1);
        const Result& r = c.fit.results[0];
        EXPECT_EQ(r.groupTrack, k.groupTrack);
        EXPECT_EQ(r.track, k.groupTrack);
        EXPECT_EQ(r.fmt, k.fmtAfter);
        EXPECT_EQ(r.srcFmt, k.srcFmtAfter);
    }
}

TEST(DeliveryFitTest, PoolsFollowTheSlotsInOrderOfFirstAppearance) {
    FitCase c;
    // Stereo 0, 1, 6, 7 and mono 2..5: four simultaneous stereo layers
    // land on the stereo pool's four tracks.
    SetBus(c.layout, 0, "FX", {Slot(2, 1), Slot(4, 0), Slot(2, 1)}, 1);
    // All four start at 0 and last equally long, so no two can share a track and the pool has to
    // use both of its stereo slots.
    for (int32_t i = 0; i < 4; ++i) c.layers.push_back(Layer(0, 1, i, 0, 1));
    c.Run();
    std::vector<int32_t> tracks;
    for (const Result& r : c.fit.results) tracks.push_back(r.groupTrack);
    // Which layer gets which track is left open; only the set of tracks matters.
    std::sort(tracks.begin(), tracks.end());
    EXPECT_EQ(tracks, (std::vector<int32_t>{0, 1, 6, 7}));
    // 2 + 4 + 2 declared tracks: the four mono tracks count although nothing plays on them.
    EXPECT_EQ(c.fit.deliveredTracks, 8u);
    EXPECT_TRUE(c.fit.folds.empty());
}

TEST(DeliveryFitTest, SpillMovesToTheNextPoolAndTheLastPoolsLeftoversAreCounted) {
    FitCase c;
    // One stereo and one mono track; three simultaneous stereo layers, none
    // foldable with another (one is pinned, the other two are pinned apart).
    SetBus(c.layout, 0, "FX", {Slot(1, 1), Slot(1, 0)}, 1);
    for (int32_t i = 0; i < 3; ++i) {
        c.layers.push_back(Layer(0, 1, i, 0, 1));
        // The pin keeps the layers from folding, so the shortage must show as a spill: one stays
        // stereo, one is converted to mono, and one finds no track.
        c.layers.back().foldPin = 1;
    }
    c.Run();
    int32_t mono = 0, unplaced = 0;
    for (const Result& r : c.fit.results) {
        if (r.deliveryFoldState == kFoldUnplaced) {
            ++unplaced;
            // An unplaced layer stays in results with track -1, so code that reads a track must
            // check the fold state first.
            EXPECT_EQ(r.track, -1);
        } else if (r.fmt == 0) {
            ++mono;
            EXPECT_EQ(r.srcFmt, 1);
        }
    }
    EXPECT_EQ(mono, 1);
    EXPECT_EQ(unplaced, 1);
    EXPECT_EQ(c.fit.unplacedCount, 1);
    EXPECT_NE(c.fit.report.find("*** WARNING: 1 layer could not be placed"), std::string::npos);
}

TEST(DeliveryFitTest, AMutedEventsLayersAreNeitherPlacedNorCounted) {
    FitCase c;
    // One track for two simultaneous layers: if the muted one were counted, a fold or an unplaced
    // layer would appear.
    SetBus(c.layout, 0, "FX", {Slot(1, 1)}, 2);
    c.layers = {Layer(0, 1, 0, 0, 1), Layer(0, 1, 1, 0, 1)};
    c.layers[1].groupTrack = 1;
    c.layers[1].track = 1;
    c.events[1].muted = true;
    c.Run();
    EXPECT_EQ(c.fit.unplacedCount, 0);
    EXPECT_TRUE(c.fit.results[1].muted);
    EXPECT_EQ(c.fit.results[1].deliveryFoldState, kFoldNormal);
    // The muted layer keeps the session's track number, even though the bus now declares only
    // track 0.
    EXPECT_EQ(c.fit.results[1].groupTrack, 1);
    EXPECT_TRUE(c.fit.folds.empty());
}

TEST(DeliveryFitTest, ThreeOverlappingStereoLayersOnTwoStereoTracksMakeOneFold) {
    FitCase c;
    SetBus(c.layout, 0, "FX", {Slot(2, 1)}, 3);
    c.layers = {Layer(0.0f, 2, 0, 0, 1, 0.5f), Layer(0.1f, 2, 1, 0, 1, 0.51f), Layer(0.2f, 2, 2, 0, 1, 0.9f)};
    c.Run();
    ASSERT_EQ(c.fit.folds.size(), 1u);
    EXPECT_EQ(c.fit.folds[0].members.size(), 2u);
    // The comp is appended after the three session layers, at index 3; layerCount leaves it out.
    EXPECT_EQ(c.fit.results.size(), 4u);
    EXPECT_EQ(c.fit.layerCount, 3);
    // Members take their comp's track.
    const Result& comp = c.fit.results[3];
    for (int32_t m : c.fit.folds[0].members) {
        EXPECT_EQ(c.fit.results[m].track, comp.track);
        // The index points at the comp in results, not at the entry in folds, which would be 0
        // here.
        EXPECT_EQ(c.fit.results[m].deliveryFoldIndex, 3);
    }
    const size_t folds = c.fit.report.find("\nFolds\n");
    ASSERT_NE(folds, std::string::npos);
    EXPECT_NE(c.fit.report.find("(spectral merge, 2 layers)", folds), std::string::npos);
    EXPECT_NE(c.fit.report.find("1 fold\n"), std::string::npos);
    EXPECT_TRUE(IndicesStillAligned(c.fit.results, c.layers));
}

TEST(DeliveryFitTest, MergedCompsCountAsOneFold) {
    FitCase c;
    // Four simultaneous layers on one track need two rounds of merging: the close pairs 0.1 with
    // 0.12 and 0.9 with 0.92, then what they became. Both entries stay in folds, but only one is
    // active.
    SetBus(c.layout, 0, "FX", {Slot(1, 1)}, 4);
    c.layers = {Layer(0, 2, 0, 0, 1, 0.1f), Layer(0, 2, 1, 0, 1, 0.12f), Layer(0, 2, 2, 0, 1, 0.9f),
                Layer(0, 2, 3, 0, 1, 0.92f)};
    c.Run();
    EXPECT_EQ(c.fit.folds.size(), 2u);
    EXPECT_EQ(CountActiveFolds(c.fit), 1);
    EXPECT_NE(c.fit.report.find("-> delivery 1 tracks, 1 fold\n"), std::string::npos);
    size_t listed = 0;
    // Each fold's heading ends in this text, so counting it counts the folds the report lists.
    for (size_t at = c.fit.report.find(" layers)\n"); at != std::string::npos; at = c.fit.report.find(" layers)\n", at + 1))
        ++listed;
    EXPECT_EQ(listed, 1u);
}

TEST(DeliveryFitTest, IndicesStillAlignedComparesSerials) {
    std::vector<Result> session = {Layer(0, 1, 0, 0, 1), Layer(0, 1, 1, 0, 1)};
    std::vector<Result> fitted = session;
    fitted.push_back(Layer(0, 1, 2, 0, 1));  // a comp appended
    EXPECT_TRUE(IndicesStillAligned(fitted, session));
    EXPECT_TRUE(IndicesStillAligned({}, {}));
    EXPECT_FALSE(IndicesStillAligned({session[0]}, session));
    // Everything but the serial still matches, which shows that equal content at the same index is
    // not enough.
    fitted[1].serial = TakeLayerSerial();
    EXPECT_FALSE(IndicesStillAligned(fitted, session));
}

TEST(DeliveryFitTest, GoldenReportForAThreeBusSession) {
    FitCase c;
    c.layout.busCount = 3;
    // The bus order decides the delivered numbering: Dialog gets tracks 0 and 1, FX 2 to 7 and Amb
    // 8.
    for (int32_t p = 0; p < 3; ++p) c.layout.busOrder[p] = p;
    SetBus(c.layout, 0, "Dialog", {}, 2);
    SetBus(c.layout, 1, "FX", {Slot(2, 1), Slot(4, 0)}, 7);
    SetBus(c.layout, 2, "Amb", {Slot(1, 1)}, 2);
    // Dialog: two layers on its own two tracks.
    c.layers.push_back(Layer(0.0f, 3.0f, 0, 0, 0, 0.5f, "line one"));
    c.layers.push_back(Layer(1.0f, 3.0f, 1, 0, 0, 0.5f, "line two"));
    c.layers[1].groupTrack = 1;
    c.layers[0].track = 0;
    c.layers[1].track = 1;
    // FX: three stereo layers at once (one fold) and five mono layers at
    // once on four mono tracks (another fold).
    c.layers.push_back(Layer(2.0f, 2.0f, 2, 1, 1, 0.50f, "whoosh A"));
    // A and B are the closest pair and fold. The mono tracks are idle until 5.0 s, yet the
    // expected result is a fold and not a spill to mono.
    c.layers.push_back(Layer(2.1f, 2.0f, 3, 1, 1, 0.51f, "whoosh B"));
    c.layers.push_back(Layer(2.2f, 2.0f, 4, 1, 1, 0.95f, "whoosh C"));
    // Starts run from 5.0 to 5.4 s and each lasts 1.5 s, so all five overlap and four mono tracks
    // fall one short.
    for (int32_t i = 0; i < 5; ++i)
        c.layers.push_back(Layer(5.0f + 0.1f * static_cast<float>(i), 1.5f, 5 + i, 1, 0, 0.2f + 0.15f * static_cast<float>(i),
                                 ("debris " + std::to_string(i + 1)).c_str()));
    // Amb: two pinned beds on one declared track.
    c.layers.push_back(Layer(0.0f, 8.0f, 10, 2, 1, 0.5f, "room tone"));
    c.layers.push_back(Layer(4.0f, 8.0f, 11, 2, 1, 0.5f, "wind"));
    // The beds overlap from 4 to 8 s; unpinned, they could fold into the one track and the warning
    // would not be tested.
    c.layers[c.layers.size() - 1].foldPin = 1;
    c.layers[c.layers.size() - 2].foldPin = 1;
    c.Run();
    // The whole text is compared, so a change to the report's wording, column widths or order must
    // be made here as well.
    const char* golden =
        "Delivery: 2 busses declare tracks\n"
        "Session 11 tracks -> delivery 9 tracks, 2 folds\n"
        "\n"
        "Busses\n"
        "  Dialog               free  (2 tracks, as the session)\n"
        "  FX                   declares 2 stereo + 4 mono         6 used\n"
        "  Amb                  declares 1 stereo                  1 used\n"
        "\n"
        "Folds\n"
        "  whoosh A +1  (spectral merge, 2 layers)\n"
        "      whoosh A                                     2.00s   2.00s\n"
        "      whoosh B                                     2.10s   2.00s\n"
        "  debris 2 +1  (spectral merge, 2 layers)\n"
        "      debris 2                                     5.10s   1.50s\n"
        "      debris 3                                     5.20s   1.50s\n"
        "\n"
        "Every folded clip carries the Revert-to-Source manifest of its\n"
        "members, so it can be exploded back into them - in-project, or from\n"
        "the exported BWAV after a round trip through Pro Tools.\n"
        "\n"
        "*** WARNING: 1 layer could not be placed and are NOT in this\n"
        "delivery. Raise the declaration on the bus that is full, or bounce\n"
        "events together on the timeline.\n";
    EXPECT_EQ(c.fit.report, golden) << c.fit.report;
    // 2 + 7 + 2 tracks in use; the delivery has 2 free + 6 + 1 = 9.
    EXPECT_EQ(c.fit.sessionTracks, 11u);
    EXPECT_EQ(c.fit.deliveredTracks, 9u);
    EXPECT_EQ(c.fit.unplacedCount, 1);
    // The free bus keeps its packing; the declaring busses follow it.
    EXPECT_EQ(c.fit.results[0].track, 0);
    EXPECT_EQ(c.fit.results[1].track, 1);
    // Indices 2 to 9 are the eight FX layers. Comps are appended after index 11, so the session's
    // indices still hold.
    for (size_t i = 2; i < 10; ++i) {
        EXPECT_GE(c.fit.results[i].track, 2);
        EXPECT_LT(c.fit.results[i].track, 8);
    }
    EXPECT_EQ(c.fit.results[10].track, 8);  // the room tone came first
    EXPECT_EQ(c.fit.results[11].deliveryFoldState, kFoldUnplaced);
}
