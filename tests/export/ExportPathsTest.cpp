// Export names: the one character rule, "." and "..", and names cut to the
// file-name limit with their suffixes kept.
#include "export/ExportPaths.h"

#include <gtest/gtest.h>

TEST(ExportPathsTest, HostileNamesBecomeSafeNameParts) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Each replaced byte yields its own underscore, so the six characters after "slash" give six
    // underscores and the three control bytes give three. The two UTF-8 bytes of the accented
    // letter pass through unchanged.
    const Case cases[] = {
        {"door", "door"},
        {"a/b:c", "a_b_c"},
        {"FX/A", "FX_A"},
        {"back\\slash*?\"<>|", "back_slash______"},
        {"tab\there", "tab_here"},
        {std::string("nul\x01\x1f\x7f", 6), "nul___"},
        {"..", "fallback"},
        {".", "fallback"},
        {"", "fallback"},
        {"...", "..."},  // not a folder reference
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(SanitizeExportName(c.in, "fallback"), c.out) << c.in;
    // The fallback goes through the character rule as well, so a fallback that is itself a folder
    // reference or holds a slash still cannot reach the disk as given.
    EXPECT_EQ(SanitizeExportName("..", ".."), "_");
    EXPECT_EQ(SanitizeExportName("", "a/b"), "a_b");
}

TEST(ExportPathsTest, ASoundFilesExtensionIsNotDeliveredTwice) {
    // Only one extension comes off, whatever its case: "a.wav.wav" keeps its first ".wav". A name
    // that is nothing but the extension stays whole, since stripping it would leave an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"door.wav", "door"},      {"Door.WAV", "Door"},   {"rain.aiff", "rain"}, {"hit.flac", "hit"},
        {"door", "door"},          {".wav", ".wav"},       {"a.wav.wav", "a.wav"}, {"take.wav 2", "take.wav 2"},
        {"notes.txt", "notes.txt"}, {"wave", "wave"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(WithoutSoundExtension(in), out) << in;
}

TEST(ExportPathsTest, LongNamesAreCutInTheirNamePart) {
    const std::string head = "Session - ";
    const std::string tail = "_2 ~QF12345678.wav";
    EXPECT_EQ(FitFileName(head, "door", tail), "Session - door_2 ~QF12345678.wav");
    const std::string longName(300, 'x');
    // Head and tail take 10 and 18 bytes, so the name is left with kMaxFileNameBytes - 28 of its
    // 300.
    const std::string fitted = FitFileName(head, longName, tail);
    EXPECT_EQ(fitted.size(), kMaxFileNameBytes);
    EXPECT_EQ(fitted.substr(0, head.size()), head);
    EXPECT_EQ(fitted.substr(fitted.size() - tail.size()), tail);
    // A multi-byte character is never split.
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
    const std::string cut = FitFileName(head, accents, tail);
    // At most, not equal: when the room left is an odd number of bytes, the last one stays unused
    // because each letter takes two.
    EXPECT_LE(cut.size(), kMaxFileNameBytes);
    EXPECT_EQ((cut.size() - head.size() - tail.size()) % 2, 0u);
    // A head too long on its own is cut too, keeping a piece of the name.
    const std::string longHead(400, 'h');
    // The head alone absorbs the cut here, so the short name survives whole, directly before the
    // extension.
    const std::string both = FitFileName(longHead, "name", ".wav");
    EXPECT_EQ(both.size(), kMaxFileNameBytes);
    EXPECT_NE(both.find("name.wav"), std::string::npos);
}
