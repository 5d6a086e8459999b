// Designed layer names and the first word of a sound's name.
#include "builder/DesignedName.h"

#include "library/CategoryInference.h"

#include <gtest/gtest.h>

namespace {

TEST(DesignedName, CleanSoundName) {
    // Leading separators are skipped, and the word ends at the next underscore, hyphen, dot or
    // space. If nothing is left, the result is "Sound".
    const std::pair<const char*, const char*> cases[] = {
        {"Door_Slam_01", "Door"}, {"--x", "x"}, {"_-. ", "Sound"}, {"", "Sound"},
        {"Metal-Hit", "Metal"},   {"glass.wav", "glass"}, {" Lead", "Lead"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(CleanSoundName(in), out) << in;
}

TEST(DesignedName, Build) {
    const auto doorSlam = ParseKeywordTerms("door +slam");
    // The prefix is looked up and not spelled out, so this line checks only how the name is put
    // together.
    EXPECT_EQ(DesignedName::Build(doorSlam, "x", "", 0), FindUcsCategory(doorSlam) + "_Door Slam_01");
    EXPECT_EQ(DesignedName::Build(ParseKeywordTerms("punch"), "x", "", 0), "HIT_Punch_01");
    EXPECT_EQ(DesignedName::Build({}, "Glass_Break_03", "Metal-Hit", 1), "DSGNMisc_Glass Metal Designed_02");
    // Both sounds begin with the same word, which is used once.
    EXPECT_EQ(DesignedName::Build({}, "Glass_Break", "Glass_Smash", 0), "DSGNMisc_Glass Designed_01");
    EXPECT_EQ(DesignedName::Build({}, "", "", 0), "DSGNMisc_Sound Designed_01");
    // An excluded term adds no word, so the name falls back to the sounds.
    EXPECT_EQ(DesignedName::Build(ParseKeywordTerms("-glass"), "Wind_Gust", "", 9), "DSGNMisc_Wind Designed_10");
    // Numbers count from one and are padded to two digits, but 100 is not cut.
    EXPECT_EQ(DesignedName::Build(ParseKeywordTerms("water -wood"), "a", "b", 99), "WATR_Water_100");
}

} // namespace
