/*
 * Covers the layer record Result: its default values, its serial, and the sharing of curves and
 * texts between copies. A newly constructed Result draws the next number from one counter used by
 * all threads, while copying, moving or assigning carries the source's number along, so a serial
 * follows the layer and not the object. Sharing is tested by comparing addresses: copies point at
 * the same storage until one side is written, yet equality goes by value.
 */
#include "model/Result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

TEST(Result, DefaultLayer) {
    Result r;
    EXPECT_TRUE(r.name.empty());
    EXPECT_TRUE(r.filepath.empty());
    EXPECT_TRUE(r.fileId.empty());
    EXPECT_FLOAT_EQ(r.fadeIn, 0.01f);
    EXPECT_FLOAT_EQ(r.fadeOut, 0.05f);
    EXPECT_FLOAT_EQ(r.diffuseness, 0.3f);
    EXPECT_EQ(r.srcFmt, -1);
    EXPECT_EQ(r.fmt, 0);
    EXPECT_EQ(r.group, 0);
    EXPECT_EQ(r.groupTrack, 0);
    EXPECT_EQ(r.procMode, 0);
    EXPECT_EQ(r.foldPin, 0);
    EXPECT_EQ(r.foldTarget, -1);
    EXPECT_EQ(r.deliveryFoldState, 0);
    EXPECT_EQ(r.deliveryFoldIndex, -1);
    EXPECT_EQ(r.detectedMidiNote, -1);
    EXPECT_EQ(r.soundHistoryCursor, -1);
    EXPECT_FLOAT_EQ(r.layerGain, 1.0f);
    EXPECT_FLOAT_EQ(r.userVolume, 1.0f);
    EXPECT_FLOAT_EQ(r.normGain, 1.0f);
    for (float g : r.eqGains) EXPECT_FLOAT_EQ(g, 1.0f);
    EXPECT_FLOAT_EQ(r.alloyMorph, 1.0f);
    EXPECT_EQ(r.alloyAlgo, 2);
    EXPECT_FLOAT_EQ(r.alloyTransferDepth, 0.2f);
    EXPECT_FLOAT_EQ(r.alloyAttackGraft, 0.03f);
    EXPECT_FLOAT_EQ(r.alloyMicroPitch, 0.03f);
    EXPECT_EQ(r.alloyFilterBands, 10);
    for (bool flag : {r.syncAligned, r.muted, r.isSketch, r.sourceMissing, r.hasFillGain, r.hasDeconGain,
                      r.hasDensityGain, r.hasIntGain, r.hasEqGains, r.fillLoop, r.hasAlloyCurves})
        EXPECT_FALSE(flag);
    // Unlike eqGains, which start at 1, these curves read as zeros in a new layer, while
    // hasIntGain and hasFillGain are false.
    EXPECT_TRUE(std::all_of(std::begin(r.intGain), std::end(r.intGain), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(std::begin(r.fillGain), std::end(r.fillGain), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(r.fillChunks.empty());
    EXPECT_TRUE(r.alloyMid.filepath.empty());
    EXPECT_FLOAT_EQ(r.alloyEnv.duration, 0.0f);
    EXPECT_TRUE(r.soundHistory.empty());
    EXPECT_EQ(std::size(r.fillGain), 128u);
    EXPECT_EQ(std::size(r.deconGain), 32u);
    EXPECT_EQ(std::size(r.densityGain), 32u);
    EXPECT_EQ(std::size(r.alloyWeightCurve), 32u);
    EXPECT_EQ(std::size(r.bandShares), 5u);
}

// Construction and TakeLayerSerial draw from the same counter: if a gets 7, b gets 8 and the
// direct call returns 9. This holds only while no other thread takes a serial in between.
TEST(Result, ConsecutiveSerials) {
    Result a;
    Result b;
    EXPECT_EQ(b.serial, a.serial + 1);
    EXPECT_GE(a.serial, 1u);
    const uint32_t next = TakeLayerSerial();
    EXPECT_EQ(next, b.serial + 1);
}

TEST(Result, CopyMoveAndAssignKeepTheSerial) {
    Result src;
    src.name = "door slam";
    src.filepath = "/sfx/door.wav";
    src.fillChunks = {{0, 100, 10}};
    src.alloyMid.filepath = "/sfx/metal.wav";
    src.soundHistory.resize(2);
    const uint32_t serial = src.serial;

    Result copy(src);
    EXPECT_EQ(copy.serial, serial);
    EXPECT_EQ(copy.name, "door slam");
    EXPECT_EQ(copy.fillChunks.size(), 1u);
    EXPECT_EQ(copy.alloyMid.filepath, "/sfx/metal.wav");

    // This layer draws a serial of its own when built; the assignment must overwrite it with the
    // one from src.
    Result assigned;
    assigned = src;
    EXPECT_EQ(assigned.serial, serial);
    EXPECT_EQ(assigned.soundHistory.size(), 2u);

    // Moving hands over the contents together with the serial. The lists left behind are checked
    // to be empty, so callers may rely on that.
    Result moved(std::move(copy));
    EXPECT_EQ(moved.serial, serial);
    EXPECT_EQ(moved.filepath, "/sfx/door.wav");
    EXPECT_TRUE(copy.fillChunks.empty());  // NOLINT: moved-from state is part of the record's contract
    EXPECT_TRUE(copy.soundHistory.empty());

    Result moveAssigned;
    moveAssigned = std::move(assigned);
    EXPECT_EQ(moveAssigned.serial, serial);
    EXPECT_EQ(moveAssigned.soundHistory.size(), 2u);

    // A vector growing moves its layers and keeps them the same layers.
    std::vector<Result> layers(3);
    const uint32_t first = layers[0].serial;
    // Growing from 3 to 103 elements reallocates in practice, and the first layer would show a new
    // serial if relocation counted as making a layer.
    for (int i = 0; i < 100; ++i) layers.emplace_back();
    EXPECT_EQ(layers[0].serial, first);
}

TEST(Result, SerialsFromManyThreadsAreDistinct) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // Sized before the threads start, so the outer vector never reallocates under them. Each
    // thread appends only to its own inner vector, which is why no lock is needed.
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kPerThread; ++i) taken[t].push_back(Result().serial);
        });
    // The threads must have ended before their vectors are read below.
    for (std::thread& th : threads) th.join();
    std::vector<uint32_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal serials side by side, so finding no adjacent pair proves them all
    // distinct.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // Four threads times 2000 layers make 8000 serials; distinct and spanning exactly 7999, they
    // leave no gaps. Anything else drawing serials during the test would break this.
    EXPECT_EQ(all.back() - all.front(), static_cast<uint32_t>(kThreads * kPerThread - 1));
}

namespace {

// One curve of a layer: copies share its points, a write on either side
// replaces only that side's block, and equality is by value.
template <size_t N>
void ExpectSharedUntilWritten(LayerCurve<N> Result::*member, const char* name) {
    // The same checks run for several curves, so the trace tells which one failed.
    SCOPED_TRACE(name);
    Result empty;
    EXPECT_TRUE(std::all_of((empty.*member).begin(), (empty.*member).end(), [](float v) { return v == 0.0f; }));
    Result zeros;
    (zeros.*member).Set(typename LayerCurve<N>::Points{});
    EXPECT_TRUE(empty.*member == zeros.*member) << "a curve never set equals one set to zeros";

    Result src;
    typename LayerCurve<N>::Points ramp;
    // The ramp runs from 1/N up to 1 and holds no zero, so it cannot be mistaken for a curve that
    // was never set.
    for (size_t i = 0; i < N; ++i) ramp[i] = static_cast<float>(i + 1) / static_cast<float>(N);
    (src.*member).Set(ramp);
    // The address of the points stands for the block: equal addresses mean shared, different ones
    // mean separate.
    const float* points = (src.*member).data();

    Result copy = src;
    EXPECT_EQ((copy.*member).data(), points) << "a copy shares the points";
    // Sharing must survive two levels of copying, src into list and list into listCopy, with all
    // of them still on one block.
    std::vector<Result> list(3, src);
    std::vector<Result> listCopy = list;
    EXPECT_EQ((listCopy[2].*member).data(), points);

    (copy.*member).SetPoint(N - 1, -0.0f);
    EXPECT_NE((copy.*member).data(), points) << "a write takes a block of its own";
    EXPECT_EQ((src.*member).data(), points) << "and leaves the shared one alone";
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), (src.*member).begin()));
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end() - 1, (copy.*member).begin()));
    // Since -0.0f compares equal to 0.0f, only the sign bit shows that the point was stored
    // exactly as given.
    EXPECT_TRUE(std::signbit((copy.*member)[N - 1]));
    EXPECT_FALSE(src == copy);

    (listCopy[2].*member).Set(ramp);
    EXPECT_TRUE(listCopy[2] == list[2]) << "separate blocks with the same points are equal";
    // Both layers receive the same ramp with a NaN at point 0. Comparing raw bytes would call them
    // equal; comparing float values must not.
    ramp[0] = std::nanf("");
    (listCopy[2].*member).Set(ramp);
    (list[2].*member).Set(ramp);
    EXPECT_FALSE(listCopy[2] == list[2]) << "a NaN point never equals itself, as a plain float";
    // Rewriting list[2] has left its neighbour on the block that src still uses.
    EXPECT_EQ((list[0].*member).data(), points);

    (copy.*member).Clear();
    EXPECT_TRUE(std::all_of((copy.*member).begin(), (copy.*member).end(), [](float v) { return v == 0.0f; }));
}

}  // namespace

TEST(Result, CurvesAreSharedByCopiesUntilWritten) {
    ExpectSharedUntilWritten(&Result::fillGain, "fillGain");
    ExpectSharedUntilWritten(&Result::deconGain, "deconGain");
    ExpectSharedUntilWritten(&Result::densityGain, "densityGain");
    ExpectSharedUntilWritten(&Result::intGain, "intGain");
    ExpectSharedUntilWritten(&Result::alloyWeightCurve, "alloyWeightCurve");
    ExpectSharedUntilWritten(&Result::alloyIntensityCurve, "alloyIntensityCurve");
}

// A layer's texts are shared by its copies like its curves: a copy points at
// the same characters, and assigning a text to one copy leaves the others
// with what they had.
TEST(Result, TextsAreSharedByCopiesUntilAssigned) {
    Result a;
    a.name = "Door Slam Heavy 12";
    a.filepath = "/lib/foley/doors/door slam heavy 12.wav";
    a.fileId = "0123456789abcdef";
    a.alloyMid.filepath = "/lib/alloy/mid.wav";
    const Result b = a;
    // The addresses of the strings are compared, not their text, because two separate strings with
    // equal text would pass a plain comparison.
    EXPECT_EQ(&a.name.str(), &b.name.str());
    EXPECT_EQ(&a.filepath.str(), &b.filepath.str());
    EXPECT_EQ(&a.fileId.str(), &b.fileId.str());
    EXPECT_EQ(&a.alloyMid.filepath.str(), &b.alloyMid.filepath.str());

    a.name = "Door Slam Light";
    a.fileId.clear();
    EXPECT_EQ(b.name, "Door Slam Heavy 12");
    EXPECT_EQ(b.fileId, "0123456789abcdef");
    EXPECT_TRUE(a.fileId.empty());
    EXPECT_FALSE(a == b);
    a.name = std::string("Door Slam Heavy ") + "12";  // the same text in a buffer of its own
    // This shares the id with b again, while the name above stays in a separate buffer; equality
    // must hold in both situations.
    a.fileId = b.fileId;
    EXPECT_TRUE(a == b);
}

// The text reads as the std::string it holds: compared, ordered, hashed and
// joined as one, with empty text (assigned or never set) the empty string.
TEST(Result, SharedTextReadsAsItsString) {
    const SharedText none;
    const SharedText emptied = std::string();
    const SharedText door = "door";
    const std::string doorString = "door";
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(emptied.empty());
    EXPECT_EQ(none, emptied);
    EXPECT_EQ(none.str(), "");
    EXPECT_STREQ(none.c_str(), "");
    EXPECT_EQ(door, doorString);
    EXPECT_EQ(doorString, door);
    EXPECT_EQ(door, std::string_view("door"));
    EXPECT_NE(door, "doors");
    EXPECT_LT(door, SharedText("window"));
    EXPECT_GT(door, std::string("alarm"));
    EXPECT_EQ(door.size(), 4u);
    EXPECT_EQ(door + ".wav", "door.wav");
    EXPECT_EQ("/lib/" + door, "/lib/door");
    EXPECT_EQ(std::hash<SharedText>()(door), std::hash<std::string>()(doorString));
    // The view owns nothing, so it is valid only while the text it was taken from keeps its
    // characters.
    const std::string_view view = door;
    EXPECT_EQ(view, "door");
}
