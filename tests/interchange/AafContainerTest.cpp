// The container our AAF writer makes, checked by an independent decoder
// (tests/tools/aaf_check.py over python3-olefile), and the reader on a
// 4096-byte-sector copy of it (tests/tools/cfb_rewrite_4k.py, our own small
// compound-file writer).
#include "interchange/AafFile.h"

#include "support/AafFixtures.h"
#include "support/PythonTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// The report is read word by word, so line breaks in it do not matter. The words "class X 6" give
// counts[X] = 6, and a clsid listed twice keeps its later count.
std::map<std::string, int> ClassCounts(const std::string& report) {
    std::map<std::string, int> counts;
    std::istringstream in(report);
    std::string word, clsid;
    int count;
    while (in >> word) {
        // A "class" whose next two fields do not parse leaves the stream in a failed state. The
        // loop then ends and nothing after that point is counted.
        if (word == "class" && in >> clsid >> count) counts[clsid] = count;
    }
    return counts;
}

class AafContainerTest : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so a machine without the module
    // reports these tests as skipped instead of failed.
    void SetUp() override {
        if (!HaveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
    }
    ScopedTempDir dir;
};

TEST_F(AafContainerTest, CheckerAcceptsWrittenFile) {
    const std::string path = dir / "session.aaf";
    AafFixtureSpec spec;
    spec.embedEssence = true;
    spec.extensionClass = true;
    ASSERT_EQ(WriteAafFixture(path, spec), "");
    std::string report;
    ASSERT_EQ(RunTestTool("aaf_check.py", {path}, report), 0) << report;
    EXPECT_EQ(report.substr(0, 3), "ok\n");
    // The lookups below use at(), which throws for a clsid the report does not list. A missing
    // class therefore fails the test at once and does not read as zero.
    const std::map<std::string, int> counts = ClassCounts(report);
    EXPECT_EQ(counts.at("0D010101-0101-3500-060E-2B3402060101"), 1);  // CompositionMob
    EXPECT_EQ(counts.at("0D010101-0101-3600-060E-2B3402060101"), 6);  // MasterMob
    EXPECT_EQ(counts.at("0D010101-0101-3700-060E-2B3402060101"), 6);  // SourceMob
    EXPECT_EQ(counts.at("0D010101-0101-2C00-060E-2B3402060101"), 6);  // WAVEDescriptor
    EXPECT_EQ(counts.at("0D010101-0101-2F00-060E-2B3402060101"), 1);  // Header
    EXPECT_EQ(counts.at("0D010101-0101-2300-060E-2B3402060101"), 1);  // EssenceData
    EXPECT_EQ(counts.at("5A11F0C0-1234-4321-8001-020304050607"), 1);  // the extension class
    EXPECT_GE(counts.at("0D010101-0201-0000-060E-2B3402060101"), 30); // ClassDefinitions
    EXPECT_NE(report.find("paths 6"), std::string::npos) << report;
    // The type definitions independent readers look every property up in.
    int typeDefinitions = 0;
    // rfind with position 0 is a starts-with test. The prefix also covers three clsids that are
    // not type definitions, so they are excluded by name before the counts are summed.
    for (const auto& [clsid, count] : counts)
        if (clsid.rfind("0D010101-02", 0) == 0 && clsid != "0D010101-0201-0000-060E-2B3402060101" &&
            clsid != "0D010101-0202-0000-060E-2B3402060101" && clsid != "0D010101-0225-0000-060E-2B3402060101")
            typeDefinitions += count;
    EXPECT_GE(typeDefinitions, 60);
}

// The meta model the file carries is what independent readers go by: the
// written MetaDictionary lists every class with its property definitions and
// every type they name, so the checker finds each property and type.
TEST_F(AafContainerTest, MetaDictionaryDefinesEveryPropertyAndType) {
    const std::string path = dir / "session.aaf";
    ASSERT_EQ(WriteAafFixture(path, {}), "");
    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead(path, file, why), kAafOk) << why;
    const std::vector<AafObject*>& classes = AafGetObjects(file->metaDictionary, kPidMetaDictionaryClassDefinitions);
    const std::vector<AafObject*>& types = AafGetObjects(file->metaDictionary, kPidMetaDictionaryTypeDefinitions);
    EXPECT_GE(types.size(), 60u);
    // Header: every one of its baseline properties is defined, with a type
    // reference that resolves among the type definitions.
    std::set<std::vector<uint8_t>> typeKeys;
    // The keys are the raw identification bytes as stored. A property's type reference can then be
    // compared byte for byte, without decoding either side.
    for (AafObject* type : types) typeKeys.insert(AafFindProperty(type, kPidMetaDefinitionIdentification)->data);
    bool sawHeader = false;
    for (AafObject* def : classes) {
        AafAuid id;
        ASSERT_TRUE(AafGetAuid(def, kPidMetaDefinitionIdentification, id));
        // The property check covers the Header class alone. The flag set below keeps the test from
        // passing when the loop never meets that class.
        if (id != kAafClassHeader) continue;
        sawHeader = true;
        std::set<uint16_t> pids;
        for (AafObject* property : AafGetObjects(def, kPidClassDefinitionProperties)) {
            uint16_t pid = 0;
            ASSERT_TRUE(AafGetUInt16(property, kPidPropertyDefinitionLocalIdentification, pid));
            pids.insert(pid);
            const AafProperty* type = AafFindProperty(property, kPidPropertyDefinitionType);
            ASSERT_NE(type, nullptr);
            // This comes before the lookup because a reference stored in another form would carry
            // more than the bare 16 bytes and could not match a key.
            ASSERT_EQ(type->form, kAafFormData);  // a plain AUID, as readers bootstrap the meta model
            EXPECT_TRUE(typeKeys.count(type->data)) << pid;
        }
        for (uint16_t pid : {0x3B01, 0x3B02, 0x3B03, 0x3B04, 0x3B05, 0x3B06, 0x3B07, 0x3B09}) EXPECT_TRUE(pids.count(pid)) << pid;
    }
    EXPECT_TRUE(sawHeader);
}

TEST_F(AafContainerTest, CheckerRejectsAFileWithoutSignature) {
    const std::string path = dir / "session.aaf";
    ASSERT_EQ(WriteAafFixture(path, {}), "");
    {
        // Opening for both input and output keeps the existing contents, where output alone would
        // truncate the file. The inner block closes the stream, so the change is on disk before
        // the checker runs.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 8 is just past the compound file's own 8-byte magic number. The file is still
        // recognisable as a compound file, and just four bytes after the magic change.
        file.seekp(8);
        // The length is passed explicitly because the text starts with a zero byte and would count
        // as empty if measured as a C string.
        file.write("\0\0\0\0", 4);
    }
    std::string report;
    EXPECT_EQ(RunTestTool("aaf_check.py", {path}, report), 1) << report;
    EXPECT_NE(report.find("signature"), std::string::npos) << report;
}

TEST_F(AafContainerTest, ReaderReadsA4096ByteSectorFile) {
    const std::string path = dir / "session.aaf";
    const std::string big = dir / "session4k.aaf";
    AafFixtureSpec spec;
    spec.embedEssence = true;
    spec.extensionClass = true;
    // The fixture writer fills in the ids and essence bytes it used, and the checks at the end
    // compare what the reader returns with them.
    AafFixtureFacts facts;
    ASSERT_EQ(WriteAafFixture(path, spec, &facts), "");
    std::string report;
    ASSERT_EQ(RunTestTool("cfb_rewrite_4k.py", {path, big}, report), 0) << report;
    {
        std::ifstream in(big, std::ios::binary);
        char head[32];
        in.read(head, sizeof head);
        // Both header fields are little-endian 16-bit numbers, so their low bytes are enough here.
        // The shift is a power of two: 12 gives 4096, where the usual 512-byte sectors have 9.
        EXPECT_EQ(head[26], 4);   // major version 4
        EXPECT_EQ(head[30], 12);  // sector shift: 4096 bytes
    }
    // The independent checker sees the copy before our reader does. A failure further down then
    // points at the reader and not at the rewriting tool.
    ASSERT_EQ(RunTestTool("aaf_check.py", {big}, report), 0) << report;

    AafFilePtr file;
    std::string why;
    ASSERT_EQ(AafFileOpenExistingRead(big, file, why), kAafOk) << why;
    EXPECT_EQ(AafGetMobs(*file, AafMobKind::Master).size(), 6u);
    AafObject* mob = AafGetMobs(*file, AafMobKind::Composition)[0];
    EXPECT_EQ(AafGetName(mob), u"Quillfen Timeline");
    AafObject* clip = AafGetComponentAt(AafGetSegment(AafGetSlots(mob)[1]), 1);
    EXPECT_TRUE(AafIsA(clip, kAafClassSourceClip));
    AafObject* master = AafResolveRef(*file, clip);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(AafGetMobID(master), facts.masterIds[0]);
    const auto attrs = AafGetTaggedInt32List(AafGetSlots(mob)[1], kAafPropTimelineMobAttributeList);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].value, 2);
    AafObject* essence = AafLookupEssenceData(*file, facts.sourceIds[0]);
    uint64_t size = 0;
    // The size is asked for first because the caller supplies the buffer. The read must then
    // return that full size, since a short read would leave zeros at the end of the buffer.
    ASSERT_TRUE(AafEssenceDataSize(essence, size));
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(AafEssenceDataRead(essence, 0, bytes.data(), bytes.size()), size);
    EXPECT_EQ(bytes, facts.essence);
}

} // namespace
