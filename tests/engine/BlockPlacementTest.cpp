// Block placement: one rounding for every render path, halves away from
// zero, negative times alike, and an offline range that starts off the grid
// lands on playback's grid.
#include "engine/BlockPlacement.h"
#include "engine/LayerRender.h"

#include <gtest/gtest.h>

TEST(BlockPlacementTest, StartsRoundToTheNearestFrame) {
    struct Case {
        double frames;  // start in frames
        int64_t expected;
    };
    const Case cases[] = {{0.0, 0},       {0.3, 0},   {0.5, 1},   {0.7, 1},   {12000.3, 12000}, {12000.5, 12001},
                          {12000.7, 12001}, {-0.3, 0}, {-0.5, -1}, {-0.7, -1}, {-1200.3, -1200}};
    for (const Case& c : cases) EXPECT_EQ(BlockStartFrame(c.frames / 48000.0, 48000), c.expected) << c.frames;
}

TEST(BlockPlacementTest, AnOfflineRangeCountsFromItsOwnRoundedStart) {
    // A block 0.7 frames past frame 48,000, rendered from a range starting at
    // 2 s: it lies 47,999 frames before the range, as playback places it.
    EXPECT_EQ(BlockOutputFrame((48000.0 + 0.7) / 48000.0, 2.0, 48000), 48001 - 96000);
    EXPECT_EQ(BlockOutputFrame(1.0, (48000.0 + 0.4) / 48000.0, 48000), 0);
}

TEST(BlockPlacementTest, LevelsReadEnvelopesWhereThePlacedSampleSounds) {
    CacheBlock block;
    block.frames = 4800;
    block.duration = 0.1f;
    block.left.assign(4800, 0.5f);
    block.start = static_cast<float>((1000.0 + 0.7) / 48000.0);
    AudioEngine engine;
    const LayerLevels levels = PrepareLayerLevels(block, 0, engine, 1.0f, 48000, 0.0f);
    ASSERT_TRUE(levels.active);
    EXPECT_EQ(levels.startFrame, 1001);
    // Sample 0 sounds 0.3 frames after the layer's true start.
    EXPECT_NEAR(levels.firstSampleSeconds * 48000.0, 0.3, 1e-3);
}
