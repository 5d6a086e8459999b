// Our compound-file writer and reader: files read back whole (many children,
// big streams in sectors, small ones in the mini stream, a FAT long enough to
// need DIFAT sectors), libgsf reading what we write, and damaged files
// (looping chains, sectors outside the file, directory cycles, streams longer
// than their chains, absurd header counts) refused with a message.
#include "interchange/CompoundFileReader.h"
#include "interchange/CompoundFileWriter.h"

#include "support/TempDir.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

// The round-trip, libgsf and damage tests take a tree from SampleTree, turn it into bytes with
// Build and save those with WriteBytes, because the readers open a path. Stream contents come from
// Pattern, so a test recomputes the expected bytes instead of storing them. U32 and SetU32 read
// and patch little-endian fields in the raw bytes, by which the damage test spoils one spot in a
// good file. FindChild and ReadAll then work on an opened CompoundFile, whose entries are
// addressed by index with 0 as the root.
uint32_t U32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    // The step through uint8_t matters where char is signed: a byte of 0xFE would otherwise widen
    // to 0xFFFFFFFE and set all the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}
// Overwrites four bytes in place, low byte first, and never grows the string, so at + 3 must lie
// inside it.
void SetU32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    // i * 31 alone repeats every 256 bytes, which would make all 512-byte sectors alike. The i >>
    // 9 term shifts each sector by one (byte 0 is seed, byte 512 is seed + 1), so neighbouring
    // sectors read in the wrong order show up.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
    return out;
}

const uint8_t kClsid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kHeaderClsid[16] = {0x41, 0x41, 0x46, 0x42, 0x0D, 0x00, 0x4F, 0x4D, 0x06, 0x0E, 0x2B, 0x34, 1, 1, 1, 0xFF};

// At 512 bytes a sector this takes 18433 sectors. A FAT sector maps 128 of them, so at least 145
// FAT sectors are needed, while the header has room to list 109. The odd 13 bytes leave the last
// sector partly filled.
constexpr size_t kDifatSize = 9 * 1024 * 1024 + 13;  // its FAT needs DIFAT sectors

// A storage "Items" of 300 small streams, a storage with a big stream and a
// 5000-byte stream, and an empty stream.
CompoundTree SampleTree(size_t bigSize = kDifatSize) {
    CompoundTree tree;
    // The returned id is the parent for the calls that follow. The order of these calls also fixes
    // the entry ids that DamagedFilesGiveAMessage computes, so an insertion here moves them.
    const uint32_t items = AddCompoundStorage(tree, 0, "Items", kClsid);
    // Sizes run from 0 to 299 * 7 = 2093 bytes, all below the format's 4096-byte cutoff, so these
    // streams belong in the mini stream.
    for (int i = 0; i < 300; ++i)
        AddCompoundStream(tree, items, "item{" + std::to_string(i) + "}", Pattern(static_cast<size_t>(i * 7), static_cast<uint8_t>(i)));
    const uint32_t big = AddCompoundStorage(tree, 0, "Big", nullptr);
    AddCompoundStream(tree, big, "Data-2702", Pattern(bigSize, 7));
    // Just above the 4096-byte cutoff, so it gets ordinary sectors: ten of them, the last one
    // partly filled.
    AddCompoundStream(tree, big, "medium", Pattern(5000, 9));
    AddCompoundStream(tree, 0, "empty", {});
    return tree;
}

std::string Build(const CompoundTree& tree) {
    std::string bytes, why;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can't be used in a function that
    // returns a value. After a failure the caller still goes on with whatever bytes holds.
    EXPECT_TRUE(BuildCompoundFile(tree, kHeaderClsid, bytes, why)) << why;
    return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the data is flushed before a
    // reader opens the path. An existing file is truncated, which lets the damage test reuse one
    // name.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A failed listing and a missing name both give kNoCompoundEntry, and the listing's message is
// dropped. Names are compared exactly, case included.
uint32_t FindChild(CompoundFile& file, uint32_t storage, const std::string& name) {
    std::vector<uint32_t> children;
    std::string why;
    if (!ListCompoundChildren(file, storage, children, why)) return kNoCompoundEntry;
    for (uint32_t child : children)
        if (file.entries[child].name == name) return child;
    return kNoCompoundEntry;
}

// The entry indexes file.entries directly, so it must be a real id and not kNoCompoundEntry.
std::vector<uint8_t> ReadAll(CompoundFile& file, uint32_t entry) {
    std::vector<uint8_t> out(file.entries[entry].size);
    std::string why;
    EXPECT_TRUE(ReadCompoundStream(file, entry, 0, out.data(), out.size(), why)) << why;
    return out;
}

TEST(CompoundFileTest, WrittenFileReadsBackWhole) {
    ScopedTempDir dir;
    const std::string path = dir / "x.cfb";
    const std::string bytes = Build(SampleTree());
    // Guards the sample itself: if it shrank, the rest of the test could pass without touching the
    // DIFAT sectors.
    EXPECT_GT(U32(bytes, 72), 0u);  // DIFAT sectors in use
    WriteBytes(path, bytes);
    CompoundFile file;
    std::string why;
    ASSERT_TRUE(OpenCompoundFile(path, file, why)) << why;
    EXPECT_EQ(std::memcmp(file.headerClsid, kHeaderClsid, 16), 0);
    std::vector<uint32_t> top;
    ASSERT_TRUE(ListCompoundChildren(file, 0, top, why)) << why;
    EXPECT_EQ(top.size(), 3u);
    const uint32_t items = FindChild(file, 0, "Items");
    ASSERT_NE(items, kNoCompoundEntry);
    EXPECT_EQ(std::memcmp(file.entries[items].clsid, kClsid, 16), 0);
    std::vector<uint32_t> children;
    ASSERT_TRUE(ListCompoundChildren(file, items, children, why));
    EXPECT_EQ(children.size(), 300u);
    // Covers the empty stream, the shortest one (7 bytes), a middle one and the longest. For 299
    // the seed wraps to 43, as it did when the tree was built.
    for (int i : {0, 1, 150, 299}) {
        const uint32_t entry = FindChild(file, items, "item{" + std::to_string(i) + "}");
        ASSERT_NE(entry, kNoCompoundEntry) << i;
        EXPECT_EQ(ReadAll(file, entry), Pattern(static_cast<size_t>(i * 7), static_cast<uint8_t>(i))) << i;
    }
    const uint32_t big = FindChild(file, 0, "Big");
    const uint32_t data = FindChild(file, big, "Data-2702");
    EXPECT_EQ(ReadAll(file, data), Pattern(9 * 1024 * 1024 + 13, 7));
    EXPECT_EQ(ReadAll(file, FindChild(file, big, "medium")), Pattern(5000, 9));
    // Pieces across sector boundaries, and a read past the end.
    const std::vector<uint8_t> whole = Pattern(9 * 1024 * 1024 + 13, 7);
    std::vector<uint8_t> piece(1000);
    // Offset 4000000 is byte 256 of the stream's sector 7812, so the 1000 bytes come as 256, 512
    // and 232 from three sectors.
    ASSERT_TRUE(ReadCompoundStream(file, data, 4000000, piece.data(), piece.size(), why)) << why;
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + 4000000));
    // Starts 10 bytes before the end and asks for 1000. The read must fail as a whole rather than
    // return a short piece.
    EXPECT_FALSE(ReadCompoundStream(file, data, whole.size() - 10, piece.data(), piece.size(), why));
    EXPECT_NE(why.find("past the end"), std::string::npos) << why;
    EXPECT_EQ(file.entries[FindChild(file, 0, "empty")].size, 0u);
}

TEST(CompoundFileTest, LibgsfReadsWhatWeWrite) {
    ScopedTempDir dir;
    const std::string path = dir / "x.cfb";
    WriteBytes(path, Build(SampleTree()));
    gsf_init();
    GsfInput* input = gsf_input_stdio_new(path.c_str(), nullptr);
    ASSERT_NE(input, nullptr);
    GsfInfile* root = gsf_infile_msole_new(input, nullptr);
    ASSERT_NE(root, nullptr);
    GsfInfile* items = GSF_INFILE(gsf_infile_child_by_name(root, "Items"));
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(gsf_infile_num_children(items), 300);
    GsfInput* item = gsf_infile_child_by_name(items, "item{42}");
    ASSERT_NE(item, nullptr);
    const std::vector<uint8_t> expected = Pattern(42 * 7, 42);
    std::vector<uint8_t> got(expected.size());
    ASSERT_NE(gsf_input_read(item, got.size(), got.data()), nullptr);
    EXPECT_EQ(got, expected);
    GsfInfile* big = GSF_INFILE(gsf_infile_child_by_name(root, "Big"));
    GsfInput* data = gsf_infile_child_by_name(big, "Data-2702");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(gsf_input_size(data), 9 * 1024 * 1024 + 13);
    std::vector<uint8_t> tail(13);
    // Seeks to the start of the last, 13-byte sector, so libgsf has to follow the whole chain
    // through the FAT.
    gsf_input_seek(data, 9 * 1024 * 1024, G_SEEK_SET);
    ASSERT_NE(gsf_input_read(data, tail.size(), tail.data()), nullptr);
    const std::vector<uint8_t> whole = Pattern(9 * 1024 * 1024 + 13, 7);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.end() - 13));
    // Each of these calls gave the test a reference of its own, which is dropped here once.
    for (GObject* object : {G_OBJECT(data), G_OBJECT(big), G_OBJECT(item), G_OBJECT(items), G_OBJECT(root), G_OBJECT(input)})
        g_object_unref(object);
}

TEST(CompoundFileTest, WriterRefusesBadNames) {
    std::string bytes, why;
    CompoundTree twice;
    AddCompoundStream(twice, 0, "same", {1});
    // Differs from its sibling only in case, which the format ignores when comparing names.
    AddCompoundStream(twice, 0, "SAME", {2});
    EXPECT_FALSE(BuildCompoundFile(twice, kHeaderClsid, bytes, why));
    EXPECT_NE(why.find("two entries"), std::string::npos) << why;
    CompoundTree longName;
    // One character over the limit: the name field holds 32 UTF-16 units, and the last is the
    // terminator.
    AddCompoundStream(longName, 0, std::string(32, 'x'), {1});
    EXPECT_FALSE(BuildCompoundFile(longName, kHeaderClsid, bytes, why));
    EXPECT_NE(why.find("too long"), std::string::npos) << why;
}

// Damaged copies of the sample file, each made by one patch.
struct Damage {
    const char* label;
    std::function<void(std::string&)> patch;
    const char* expected;  // in the open's message, or in a read's when the open passes
};

TEST(CompoundFileTest, DamagedFilesGiveAMessage) {
    ScopedTempDir dir;
    const std::string good = Build(SampleTree(100000));
    // Header offset 48 holds the first directory sector, and offset 76 the first listed FAT
    // sector.
    const uint32_t firstDir = U32(good, 48);
    const uint32_t fat0 = U32(good, 76);
    // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512; sector 3, for
    // instance, is at 2048.
    const size_t dirAt = (size_t{firstDir} + 1) * 512;
    const size_t fatAt = (size_t{fat0} + 1) * 512;
    // Entry ids follow the order the tree was built in: 0 root, 1 Items, 2.. items.
    const size_t bigEntry = 1 + 1 + 300;
    // Gives 303, after Big at 302. Entries take 128 bytes, and the patches count from the first
    // directory sector, so they rely on the directory's sectors lying one after another.
    const size_t dataEntry = bigEntry + 1;
    const std::vector<Damage> cases = {
        {"truncated header", [](std::string& b) { b.resize(300); }, "not a compound file"},
        {"not a compound file", [](std::string& b) { b[0] = 'X'; }, "not a compound file"},
        {"big-endian marker", [](std::string& b) { b[28] = static_cast<char>(0xFF); b[29] = static_cast<char>(0xFE); }, "big-endian"},
        {"unknown sector size", [](std::string& b) { b[30] = 10; }, "unsupported version"},
        {"absurd FAT count", [](std::string& b) { SetU32(b, 44, 0xFFFFFF); }, "counts more sectors"},
        {"directory outside the file", [](std::string& b) { SetU32(b, 48, 0x7FFFFFF0); }, "points outside the file"},
        {"directory chain loops", [&](std::string& b) { SetU32(b, fatAt + 4 * firstDir, firstDir); }, "a loop?"},
        {"FAT sector outside the file", [](std::string& b) { SetU32(b, 76, 0x00FFFFF0); }, "outside the file"},
        {"sibling points to itself",
         [&](std::string& b) {
             const uint32_t child = U32(b, dirAt + 76);  // the root's tree
             // Offset 68 is the left sibling, so the root's child now leads back to itself.
             SetU32(b, dirAt + 128 * child + 68, child);
         },
         "placed twice"},
        {"child points past the directory", [&](std::string& b) { SetU32(b, dirAt + 76, 0x00FFFFFF); }, "does not exist"},
        {"stream longer than its chain",
         [&](std::string& b) { SetU32(b, dirAt + 128 * dataEntry + 120, 60 * 1024 * 1024); },
         "runs past"},
        {"cut inside the big stream", [](std::string& b) { b.resize(b.size() / 2); }, ""},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case keeps one patch from leaking into the next.
        std::string bytes = good;
        c.patch(bytes);
        const std::string path = dir / "bad.cfb";
        WriteBytes(path, bytes);
        CompoundFile file;
        std::string why;
        if (!OpenCompoundFile(path, file, why)) {
            EXPECT_NE(why.find(c.expected), std::string::npos) << why;
            continue;
        }
        // The damage lies past the header: listing and reading everything must fail somewhere.
        bool failed = false;
        // Walks the tree from the root and stops at the first failure, so that why still holds the
        // message of the call that failed.
        std::vector<uint32_t> stack = {0};
        while (!stack.empty() && !failed) {
            const uint32_t storage = stack.back();
            stack.pop_back();
            std::vector<uint32_t> children;
            if (!ListCompoundChildren(file, storage, children, why)) {
                failed = true;
                break;
            }
            for (uint32_t child : children) {
                if (file.entries[child].type == 1) stack.push_back(child);
                if (file.entries[child].type != 2) continue;
                // The cap keeps a damaged size from forcing a huge allocation. The patched 60 MiB
                // fits under it, so that read asks for the full claimed length and overruns the
                // chain.
                std::vector<uint8_t> data(std::min<uint64_t>(file.entries[child].size, 64 * 1024 * 1024));
                if (!ReadCompoundStream(file, child, 0, data.data(), data.size(), why)) {
                    failed = true;
                    break;
                }
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    }
}

} // namespace
