// Channel roles: defaults by count and channel order, and the file's own map.
#include "library/ChannelMap.h"

#include "library/SoundFile.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using Roles = std::vector<int32_t>;

// One row of the table: the three inputs handed to ResolveChannelMap and the map expected back.
// Roles are compared in channel order, so {0, 2, 1} puts the centre, role 2, on the second
// channel.
struct DefaultCase {
    int32_t channels;
    // Channel order used where the file gives none. For six channels, 0 and 2 expect {0, 1, 2, 3,
    // 4, 5}, while 1 is film order with the LFE, role 3, at the end.
    int32_t fallback;
    // How the channels are to be read: 0 decides by count, 1 is surround, 2 discrete and 3
    // ambisonic.
    int32_t mode;
    Roles roles;
    bool rolesKnown;
    bool ambisonic;
    bool multiMono;
};

TEST(ChannelMapTest, DefaultRolesByCountOrderAndMode) {
    // Unknown layouts still carry one role per channel, so these vectors have the length of the
    // channel count. Counts of zero and below expect an empty list instead.
    const Roles u3(3, kSourceRoleUnknown), u6(6, kSourceRoleUnknown), u7(7, kSourceRoleUnknown), u9(9, kSourceRoleUnknown),
        u10(10, kSourceRoleUnknown), u16(16, kSourceRoleUnknown), u12(12, kSourceRoleUnknown);
    const DefaultCase cases[] = {
        {0, 0, 0, {}, false, false, false},
        {-3, 0, 0, {}, false, false, false},
        {1, 0, 2, {2}, true, false, false}, // one channel is centre whatever the mode
        {2, 0, 0, {0, 1}, true, false, false},
        {2, 1, 0, {0, 1}, true, false, false},
        {3, 0, 0, {0, 1, 2}, true, false, false},
        {3, 1, 0, {0, 2, 1}, true, false, false},
        {4, 1, 0, {0, 1, 4, 5}, true, false, false},
        {5, 0, 0, {0, 1, 2, 4, 5}, true, false, false},
        {5, 1, 0, {0, 2, 1, 4, 5}, true, false, false},
        {6, 0, 0, {0, 1, 2, 3, 4, 5}, true, false, false},
        {6, 2, 0, {0, 1, 2, 3, 4, 5}, true, false, false},
        {6, 1, 0, {0, 2, 1, 4, 5, 3}, true, false, false},
        {8, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7}, true, false, false},
        {8, 1, 0, {0, 2, 1, 4, 5, 6, 7, 3}, true, false, false},
        {10, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, false, false},
        {10, 1, 0, u10, false, false, false}, // no film order for 10 channels
        {12, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, true, false, false},
        {12, 1, 0, u12, false, false, false},
        {7, 0, 0, u7, false, false, false},
        {9, 0, 0, u9, false, true, false},   // 9 or 16 channels: higher-order B-format
        {16, 0, 0, u16, false, true, false},
        {9, 0, 1, u9, false, false, false},  // ...unless read as surround
        {6, 0, 2, u6, false, false, true},   // discrete
        {3, 0, 3, u3, false, true, false},   // ambisonic by choice
        {2, 0, 3, {kSourceRoleUnknown, kSourceRoleUnknown}, false, true, false},
    };
    for (const DefaultCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, fallback " << c.fallback << ", mode " << c.mode);
        // A null file leaves count, fallback and mode as the sole inputs, which is why fromFile
        // must stay false in each row.
        ClipChannelMap map = ResolveChannelMap(nullptr, c.channels, c.fallback, c.mode);
        EXPECT_EQ(map.roles, c.roles);
        EXPECT_EQ(map.rolesKnown, c.rolesKnown);
        EXPECT_EQ(map.ambisonic, c.ambisonic);
        EXPECT_EQ(map.multiMono, c.multiMono);
        EXPECT_FALSE(map.fromFile);
    }
}

TEST(ChannelMapTest, FileMapWinsOverDefaults) {
    ScopedTempDir dir;
    SoundFixtureSpec spec;
    // The extensible WAV header has the speaker mask that a channel map is stored in, so the
    // format and the map belong together.
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.channels = 6;
    spec.frames = 4800;
    // Side channels instead of rear (mask 0x60F); libsndfile takes a map
    // only in the mask's bit order.
    spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(dir / "six.wav", spec));
    SoundFileHandle f = OpenSoundFile(dir / "six.wav");
    ASSERT_NE(f.get(), nullptr);
    // Film order is asked for, but the file's own map decides.
    ClipChannelMap map = ResolveChannelMap(f.get(), 6, 1, 0);
    EXPECT_TRUE(map.fromFile);
    EXPECT_TRUE(map.rolesKnown);
    // The defaults for this call would be {0, 2, 1, 4, 5, 3}, so the roles themselves also show
    // that the fallback was passed over.
    EXPECT_EQ(map.roles, (Roles{0, 1, 2, 3, 4, 5}));

    // The back-pair form of 5.1 (mask 0x3F) is the same 5.1: its back pair
    // is the surround pair.
    spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(dir / "six-back.wav", spec));
    SoundFileHandle back = OpenSoundFile(dir / "six-back.wav");
    ASSERT_NE(back.get(), nullptr);
    // With no side pair in the file, the rear channels take roles 4 and 5, the same ones the side
    // channels took above.
    EXPECT_EQ(ResolveChannelMap(back.get(), 6, 1, 0).roles, (Roles{0, 1, 2, 3, 4, 5}));

    // Format and length carry over from the six-channel spec. The count and the map have to change
    // together, since the map holds one entry per channel.
    spec.channels = 8;
    spec.channelMap = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                       SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT,
                       SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    ASSERT_TRUE(WriteSoundFixture(dir / "eight.wav", spec));
    SoundFileHandle g = OpenSoundFile(dir / "eight.wav");
    ClipChannelMap map8 = ResolveChannelMap(g.get(), 8, 1, 0);
    EXPECT_TRUE(map8.fromFile);
    // Here both pairs are present, so the rear pair becomes 6 and 7 and the side pair 4 and 5. The
    // rear pair comes first in the file, hence 6, 7 before 4, 5.
    EXPECT_EQ(map8.roles, (Roles{0, 1, 2, 3, 6, 7, 4, 5}));
}

TEST(ChannelMapTest, FileWithoutMapTakesDefaults) {
    ScopedTempDir dir;
    SoundFixtureSpec spec;
    // No channel map is set in the spec, so the file opens normally but leaves the roles to the
    // defaults.
    spec.channels = 6;
    spec.frames = 4800;
    ASSERT_TRUE(WriteSoundFixture(dir / "plain.wav", spec));
    SoundFileHandle f = OpenSoundFile(dir / "plain.wav");
    ASSERT_NE(f.get(), nullptr);
    ClipChannelMap map = ResolveChannelMap(f.get(), 6, 1, 0);
    EXPECT_FALSE(map.fromFile);
    // Fallback 1 gives film order for six channels, just as it does in the table with no file at
    // all.
    EXPECT_EQ(map.roles, (Roles{0, 2, 1, 4, 5, 3}));
}

TEST(ChannelMapTest, BFormatIsAmbisonicUnlessReadAsSurround) {
    ScopedTempDir dir;
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
    spec.channels = 4;
    spec.frames = 4800;
    spec.ambisonicBFormat = true;
    ASSERT_TRUE(WriteSoundFixture(dir / "bformat.wav", spec));
    SoundFileHandle f = OpenSoundFile(dir / "bformat.wav");
    ASSERT_NE(f.get(), nullptr);
    // libsndfile reports the B-format GUID, not a W X Y Z channel map.
    ClipChannelMap autoMap = ResolveChannelMap(f.get(), 4, 0, 0);
    EXPECT_TRUE(autoMap.ambisonic);
    EXPECT_TRUE(autoMap.fromFile);
    // The same open file is resolved a second time with mode 1. The B-format mark is then set
    // aside and the four-channel default is used, so fromFile turns false although the file has
    // not changed.
    ClipChannelMap surround = ResolveChannelMap(f.get(), 4, 0, 1);
    EXPECT_FALSE(surround.ambisonic);
    EXPECT_FALSE(surround.fromFile);
    EXPECT_TRUE(surround.rolesKnown);
    EXPECT_EQ(surround.roles, (Roles{0, 1, 4, 5}));
}

} // namespace
