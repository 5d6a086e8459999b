// Fold-comp handles from the members' material (the engine really renders
// the members), their lengths and the LFE send; and a 5.1 comp delivered on
// a declared 5.1 track: six essences, each with the comp's handles.
#include "export/AafExport.h"
#include "export/FoldCompHandles.h"

#include "engine/RenderPass.h"
#include "export/ExportFailure.h"
#include "interchange/AafFile.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 48000;

TEST(FoldCompHandleConstants, LengthsAndLfeSend) {
    // Zero means no handles, while any negative length, however small, and NaN fall to 480000
    // frames, which is ten seconds at this rate. Half a second gives 0.5 * 48000 = 24000.
    const struct {
        float seconds;
        int32_t frames;
    } cases[] = {{0.0f, 0}, {-1.0f, 480000}, {-0.001f, 480000}, {std::nanf(""), 480000}, {0.5f, 24000}, {2.0f, 96000}};
    for (const auto& c : cases) EXPECT_EQ(FoldCompHandleFrames(c.seconds, kRate), c.frames) << c.seconds;
    // A rate of zero gives zero frames instead of a length.
    EXPECT_EQ(FoldCompHandleFrames(1.0f, 0), 0);
    EXPECT_FLOAT_EQ(kAafLfeSend, 0.3162278f);
    // The send is a linear gain: 10^(-10/20) = 0.3162278, or -10 dB.
    EXPECT_NEAR(20.0 * std::log10(kAafLfeSend), -10.0, 1e-5);
    // The send is all or nothing here: a result with 0.8 of its share in band 0 gets the full
    // constant, one with everything in band 4 gets none.
    Result sub;
    sub.bandShares[0] = 0.8f;
    sub.bandShares[2] = 0.2f;
    Result bright;
    bright.bandShares[4] = 1.0f;
    EXPECT_EQ(AafLfeSendFor(sub), kAafLfeSend);
    EXPECT_EQ(AafLfeSendFor(bright), 0.0f);
}

// Holds one folded pair in the state the handle code reads: rendered member blocks in the engine,
// member and comp results in the document, and a separate block standing for the comp.
class FoldCompTest : public testing::Test {
protected:
    void SetUp() override {
        // The failure reason is global, so one left by an earlier test would otherwise show up in
        // this test's messages.
        ClearExportFailure();
        ASSERT_TRUE(WriteSine(media / "tone.wav", 6.0, 1, kRate, 440.0));
    }

    // Two members folded into a comp (the third layer) that spans
    // [1, 2) s; each member's source has material on both sides.
    void Fold(float secondStart) {
        SessionLayer a;
        a.path = media / "tone.wav";
        a.startTime = 1.0f;
        a.duration = 1.0f;
        // Reading seconds 2 to 3 of a six-second file leaves two seconds before and three after,
        // more than the half second of handle the tests ask for.
        a.sourceOffset = 2.0f;
        SessionLayer b = a;
        b.startTime = secondStart;
        // The second member ends at 2 s whatever its start, so only its head side varies between
        // tests.
        b.duration = 2.0f - secondStart;
        RenderSession({a, b}, document, engine);
        // The comp starts as a copy of the first member's result and is appended after both
        // members, which makes it index 2. The members' fold index and the comp block's result
        // index must both match that position.
        Result comp = document.results[0];
        comp.name = "comp";
        comp.deliveryFoldState = 2;
        comp.fmt = 0;
        comp.track = 0;
        comp.eventIdx = 0;
        document.results.push_back(comp);
        for (int i = 0; i < 2; ++i) {
            document.results[static_cast<size_t>(i)].deliveryFoldState = 1;
            document.results[static_cast<size_t>(i)].deliveryFoldIndex = 2;
        }
        // The samples are the first member's, copied only to have a valid block. Start and length
        // are then set to exactly 1 s and 48000 frames, because the handles are measured from
        // these edges.
        compBlock = engine.blocks[0];
        compBlock.resultIndex = 2;
        compBlock.start = 1.0f;
        compBlock.frames = kRate;
    }

    ScopedTempDir media{"qf-fold-media"};
    Document document;
    AudioEngine engine;
    CacheBlock compBlock;
};

TEST_F(FoldCompTest, HandlesComeFromTheMembersMaterial) {
    Fold(1.0f);
    const FoldCompHandles none = RenderFoldCompHandles(document.results, 2, compBlock, engine, kRate, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(none.headFrames, 0);
    EXPECT_TRUE(none.head.empty());
    const FoldCompHandles h = RenderFoldCompHandles(document.results, 2, compBlock, engine, kRate, 0.5f, 0.0f, 0.0f);
    ASSERT_EQ(h.head.size(), 1u);
    ASSERT_EQ(h.tail.size(), 1u);
    // Up to half a second each side, silence cut; the tone sounds right up
    // to the comp's edges.
    EXPECT_GT(h.headFrames, kRate / 2 - 100);
    EXPECT_LE(h.headFrames, kRate / 2);
    EXPECT_GT(h.tailFrames, kRate / 2 - 100);
    EXPECT_LE(h.tailFrames, kRate / 2);
    float peak = 0.0f;
    for (float v : h.head[0]) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
    // No member outside the comp: out of range.
    EXPECT_EQ(RenderFoldCompHandles(document.results, 7, compBlock, engine, kRate, 0.5f, 0.0f, 0.0f).headFrames, 0);
}

TEST_F(FoldCompTest, AMemberStartingAfterTheCompAddsNoHead) {
    // Three samples after the comp's start: outside the two-sample margin.
    Fold(1.0f + 3.0f / kRate);
    // The first member starts exactly with the comp and would supply a head by itself, hiding the
    // result for the late one.
    document.results[0].deliveryFoldState = 0;  // only the late member folds
    const FoldCompHandles h = RenderFoldCompHandles(document.results, 2, compBlock, engine, kRate, 0.5f, 0.0f, 0.0f);
    EXPECT_EQ(h.headFrames, 0);
    EXPECT_GT(h.tailFrames, 0);
}

TEST_F(FoldCompTest, AFiveOneCompOnADeclaredTrackCarriesItsHandles) {
    Fold(1.0f);
    Result& comp = document.results[2];
    comp.fmt = 2;
    compBlock.hasSourceChannels = 1;
    // Six constant channels of the comp's own length, so any extra frames in the delivered files
    // can only be handles.
    compBlock.sourceChannels.assign(6, SampleBuffer(static_cast<size_t>(kRate), 0.1f));
    compBlock.sourceChannelRoles = {0, 1, 2, 3, 4, 5};
    const std::vector<CacheBlock> comps = {compBlock};
    TrackLayout layout;
    layout.busCount = 1;
    layout.busOrder[0] = 0;
    layout.groups[0].slotCount = 1;
    layout.groups[0].slots[0] = TrackSlot{1, 2, {}};
    layout.groups[0].tracksInUse = 1;
    ScopedTempDir out{"qf-fold-out"};
    AafExportOptions options;
    options.outputFolder = out.str();
    options.sessionName = "Comp";
    // The options hold plain pointers to the results, engine, comps and layout, so these must
    // outlive the export call.
    options.blocks = &document.results.Items();
    options.engine = &engine;
    options.foldComps = &comps;
    options.sampleRate = kRate;
    options.busNames = {"FX A"};
    options.handleSeconds = 0.5f;
    options.declaredLayout = &layout;
    options.multichannelTracks = true;
    options.markers = false;
    ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
    // Rendered again with the same half second as the export, to get the exact trimmed lengths
    // instead of assuming 24000 frames a side.
    const FoldCompHandles h = RenderFoldCompHandles(document.results, 2, compBlock, engine, kRate, 0.5f, 0.0f, 0.0f);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out.path() / "Comp" / "Audio Files")) {
        ++files;
        SF_INFO info{};
        SNDFILE* file = sf_open(entry.path().c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        // Every channel file must have the same length, head and tail included, or the channels
        // would not line up under one track.
        EXPECT_EQ(info.frames, kRate + h.headFrames + h.tailFrames) << entry.path();
        sf_close(file);
    }
    // Also guards the loop above, whose checks would all pass on an empty folder.
    EXPECT_EQ(files, 6u);
    // One combined track: the six channels under the combiner.
    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead((out.path() / "Comp" / "Comp.aaf").string(), file, why), kAafOk) << why;
    EXPECT_EQ(AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0]).size(), 2u);
}

} // namespace
