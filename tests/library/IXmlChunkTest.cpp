// iXML chunk reading (padding, absence, size cap) and delivered base names.
#include "library/IXmlChunk.h"

#include "library/SoundFile.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(IXmlChunkTest, ReadsTextWithoutLibsndfilePadding) {
    ScopedTempDir dir;
    // 997 bytes: libsndfile stores 1000, the last three NUL.
    std::string text = "<BWFXML><Description>door</Description>";
    text += std::string(997 - text.size() - 9, 'x') + "</BWFXML>";
    ASSERT_EQ(text.size(), 997u);
    SoundFixtureSpec spec;
    spec.frames = 4800;
    spec.ixml = text;
    ASSERT_TRUE(WriteSoundFixture(dir / "x.wav", spec));
    SoundFileHandle f = OpenSoundFile(dir / "x.wav");
    ASSERT_NE(f.get(), nullptr);
    EXPECT_EQ(ReadIXMLChunk(f.get()), text);
}

TEST(IXmlChunkTest, NoChunkOrNoFileGivesEmpty) {
    ScopedTempDir dir;
    ASSERT_TRUE(WriteSine(dir / "plain.wav", 0.1));
    SoundFileHandle f = OpenSoundFile(dir / "plain.wav");
    ASSERT_NE(f.get(), nullptr);
    EXPECT_EQ(ReadIXMLChunk(f.get()), "");
    EXPECT_EQ(ReadIXMLChunk(nullptr), "");
}

TEST(IXmlChunkTest, ChunkOverTheCapIsRefusedWithAMessage) {
    ScopedTempDir dir;
    // libsndfile cannot write an iXML chunk this big, so the RIFF is made by hand.
    ASSERT_TRUE(WriteRiffWithIXml(dir / "big.wav", kIXmlReadCap + 1));
    SoundFileHandle f = OpenSoundFile(dir / "big.wav");
    ASSERT_NE(f.get(), nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(f.info().frames, 4800);
    testing::internal::CaptureStdout();
    std::string text = ReadIXMLChunk(f.get());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "");
    EXPECT_EQ(printed, "[iXML] chunk is 1048577 bytes, over the 1048576-byte read cap - refusing "
                       "(provenance present but unread)\n");
}

TEST(IXmlChunkTest, ChunkAtTheCapIsRead) {
    ScopedTempDir dir;
    ASSERT_TRUE(WriteRiffWithIXml(dir / "cap.wav", kIXmlReadCap));
    SoundFileHandle f = OpenSoundFile(dir / "cap.wav");
    ASSERT_NE(f.get(), nullptr);
    testing::internal::CaptureStdout();
    std::string text = ReadIXMLChunk(f.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(text.size(), kIXmlReadCap);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
}

TEST(IXmlChunkTest, DeliveredBaseNameTable) {
    const struct {
        const char* name;
        const char* base;
    } cases[] = {
        {"Door_Slam-t123456", "Door_Slam-t123456"},
        {"Door_Slam-t123456_v2", "Door_Slam-t123456"},
        {"Door-t1234567890x", "Door-t1234567890"},
        {"Door-t12345", ""},                           // five digits are no stamp
        {"A-t111111_B-t222222_C", "A-t111111_B-t222222"}, // the last stamp wins
        {"A-t111111_B-t22", "A-t111111"},             // ...the last qualifying one
        {"Rain~QFab12CD34", "Rain~QFab12CD34"},
        {"Rain~QFab12CD34_mix", "Rain~QFab12CD34"},
        {"Rain~QFab12CD3", ""},                        // seven characters
        {"Rain~QFab12-D34", ""},                       // not all letters or digits
        {"X~QFaaaaaaaa~QF12345678", "X~QFaaaaaaaa~QF12345678"},
        {"X~QFaaaaaaaa~QF1234", ""},                   // the last marker decides
        {"Door-t123456~QFab12CD34", "Door-t123456"},   // the stamp is tried first
        {"Plain name", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DeliveredBaseName(c.name), c.base) << c.name;
}

} // namespace
