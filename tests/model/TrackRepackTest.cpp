#include "model/TrackRepack.h"

#include "model/EngineHooks.h"
#include "model/BusChannels.h"
#include "model/TrackLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Result Layer(int32_t eventIdx, float start, float duration, int32_t group = 0) {
    Result r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.duration = duration;
    r.group = group;
    r.name = "L" + std::to_string(eventIdx);
    return r;
}

TimelineEvent EventOf(ShapeType shape, int32_t groupOverride = -1) {
    TimelineEvent e;
    e.shape = shape;
    e.groupOverride = groupOverride;
    return e;
}

int CountLines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// The same layers put back on the same busses again and again (a drag, an
// edit repeated) log one line; a different re-route logs its own.
TEST(TrackRepack, ARerouteIsLoggedOncePerChange) {
    Document doc;
    doc.events = {EventOf(ShapeType::Spot), EventOf(ShapeType::Fill)};
    doc.results = {Layer(0, 0, 1, 0), Layer(1, 0, 1, 2)};
    doc.trackLayout.busOrder[0] = 0, doc.trackLayout.busOrder[1] = 1, doc.trackLayout.busOrder[2] = 2;
    struct Step {
        int32_t staleGroup0, staleGroup1; // what the layers hold before the repack (-1: as routed)
        int lines;                       // re-route lines the repack writes
    };
    const Step steps[] = {
        {2, -1, 1}, // layer 0 stale: logged
        {2, -1, 0}, // the same layer to the same bus again: quiet
        {2, -1, 0},
        {-1, -1, 0}, // nothing stale
        {-1, 0, 1},  // another layer: logged
        {1, 0, 1},   // both: a new state, logged
        {1, 0, 0},
    };
    int n = 0;
    for (const Step& step : steps) {
        if (step.staleGroup0 >= 0) doc.results[0].group = step.staleGroup0;
        if (step.staleGroup1 >= 0) doc.results[1].group = step.staleGroup1;
        testing::internal::CaptureStdout();
        RepackAllTracks(doc);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CountLines(log, "whose bus had gone stale"), step.lines) << "step " << n << "\n" << log;
        EXPECT_EQ(doc.results[0].group, 0);
        EXPECT_EQ(doc.results[1].group, 2);
        ++n;
    }
}

TEST(TrackRepack, ReroutesPacksAndNumbers) {
    Document doc;
    // Spot -> FX A (bus 0), Fill -> FX C (bus 2), an override naming a deleted bus -> home.
    doc.events = {EventOf(ShapeType::Spot), EventOf(ShapeType::Fill), EventOf(ShapeType::Bloom, 40)};
    doc.results = {Layer(0, 0, 4, 2),  // stale bus: moved back to 0
                   Layer(0, 1, 4, 0), Layer(1, 0, 10, 2), Layer(2, 0, 1, 0),
                   Layer(-1, 5, 1, 1),  // no event: keeps its bus
                   Layer(7, 0, 1, 9)};  // no event, bus beyond the layout
    doc.trackLayout.busOrder[0] = 2, doc.trackLayout.busOrder[1] = 0, doc.trackLayout.busOrder[2] = 1;
    doc.trackLayout.groups[2].slotCount = 1;  // FX C declares 2 tracks, uses 1

    testing::internal::CaptureStdout();
    RepackAllTracks(doc);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Layout] re-routed 2 block(s) whose bus had gone stale"), std::string::npos) << log;

    const std::vector<Result>& r = doc.results;
    EXPECT_EQ(r[0].group, 0);
    EXPECT_EQ(r[3].group, 1);
    EXPECT_EQ(r[4].group, 1);
    EXPECT_EQ(r[5].group, 9);
    EXPECT_EQ(doc.trackLayout.groups[0].tracksInUse, 2);
    EXPECT_EQ(doc.trackLayout.groups[1].tracksInUse, 1);
    EXPECT_EQ(doc.trackLayout.groups[2].tracksInUse, 1);
    // Display order FX C (width 2), FX A (2), FX B (1).
    EXPECT_EQ(r[2].track, 0);
    EXPECT_EQ(r[0].track, 2 + r[0].groupTrack);
    EXPECT_EQ(r[1].track, 2 + r[1].groupTrack);
    EXPECT_NE(r[0].groupTrack, r[1].groupTrack);
    EXPECT_EQ(r[3].track, 4);
    EXPECT_EQ(r[4].track, 4);
    EXPECT_EQ(r[5].track, -1);
    for (const Result& layer : r) {
        if (layer.group >= 0 && layer.group < 3) {
            EXPECT_EQ(layer.track, layer.groupTrack + GroupFirstTrack(doc.trackLayout, layer.group));
        }
    }
}

TEST(TrackRepack, GenerationRisesOnlyWhenThePackingChanges) {
    Document doc;
    doc.events = {EventOf(ShapeType::Spot)};
    doc.results = {Layer(0, 0, 2), Layer(0, 1, 2)};
    RepackAllTracks(doc);
    const uint32_t first = doc.trackAssignmentGeneration;
    EXPECT_EQ(first, 1u);
    RepackAllTracks(doc);
    EXPECT_EQ(doc.trackAssignmentGeneration, first);
    doc.results[1].startTime = 5.0f;  // no longer overlapping: both on track 0
    RepackAllTracks(doc);
    EXPECT_EQ(doc.results[1].groupTrack, 0);
    EXPECT_EQ(doc.trackAssignmentGeneration, first + 1);
}

TEST(TrackRepack, RepackWhileTheCallerHoldsTheLayersMutex) {
    Document doc;
    doc.events = {EventOf(ShapeType::Spot)};
    doc.results = {Layer(0, 0, 2)};
    std::lock_guard<std::recursive_mutex> held(doc.layersMutex);
    RepackAllTracks(doc);  // recursive: must not block
    EXPECT_EQ(doc.results[0].track, 0);
}

TEST(TrackRepack, OverlapReport) {
    Document doc;
    // Twelve overlapping neighbour pairs on track 0, plus pairs that must not count.
    for (int i = 0; i < 13; ++i) {
        Result r = Layer(0, static_cast<float>(i), 1.5f);
        r.track = 0;
        doc.results.push_back(r);
    }
    auto add = [&](int32_t track, float start, float duration, bool muted = false) {
        Result r = Layer(1, start, duration);
        r.track = track;
        r.muted = muted;
        doc.results.push_back(r);
    };
    add(1, 0, 2.03f), add(1, 2, 1);           // 30 ms: tolerated
    add(2, 0, 5, true), add(2, 1, 1);          // muted never checked
    add(3, 0, 0), add(3, 0, 1);                // zero length never checked
    add(-1, 0, 9), add(-1, 1, 1);              // no track
    testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyTrackPacking(doc, "test"), 12);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(log, "[Layout] OVERLAP on track 0 (test): \"L0\" (event 0, bus 0) runs to "), 8) << log;
    EXPECT_NE(log.find("runs to 1.500s but \"L0\" (event 0, bus 0) starts at 1.000s - 0.500s of overlap\n"),
              std::string::npos);
    EXPECT_NE(log.find("[Layout] \xE2\x80\xA6" "and 4 more overlapping pair(s)\n"), std::string::npos);
}

TEST(TrackRepack, RestackHandsThePackingToTheEngine) {
    gDocument = Document();
    std::vector<std::string> calls;
    gEngineHooks = EngineHooks();
    gEngineHooks.setNormalizeLUFS = [&](bool on) { calls.push_back(on ? "norm on" : "norm off"); };
    gEngineHooks.setBusTargetLUFS = [&](int32_t bus, float) { calls.push_back("target " + std::to_string(bus)); };
    gEngineHooks.restoreCacheAfterRepack = [&] { calls.push_back("restore"); };

    RestackTracks();  // no layers: nothing for the engine
    EXPECT_TRUE(calls.empty());

    gDocument.events = {EventOf(ShapeType::Spot)};
    gDocument.results = {Layer(0, 0, 1)};
    gDocument.normalizeLUFS = false;
    RestackTracks();
    EXPECT_EQ(calls, (std::vector<std::string>{"norm off", "target 0", "target 1", "target 2", "restore"}));
    EXPECT_EQ(gDocument.results[0].track, 0);
    gEngineHooks = EngineHooks();
    gDocument = Document();
}
