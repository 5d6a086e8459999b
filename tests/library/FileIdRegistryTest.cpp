// File identity registry: content hash known answers, acquiring, registering,
// aliases, resolving moved files, id validation and id clashes.
#include "library/FileIdRegistry.h"
#include "library/LibraryIndex.h"
#include "library/LibraryManager.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// Truncating lets a test replace a file's content under the same path. The stream closes on
// return, so the next call that opens the path sees all the bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes (i * 31 + 7) mod 256: no two 64 KiB windows of it are alike at
// different offsets modulo 256, so a wrong read offset changes the hash.
std::string Pattern(size_t n, int salt = 0) {
    // The salt shifts every byte by the same amount, which gives different content of equal
    // length: byte 0 is 7 with salt 0 and 10 with salt 3. Equal arguments give equal content,
    // which the tests use to make copies.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7 + salt) & 255);
    return s;
}

// ---- scripted random source, for clash and failure cases -------------------

std::deque<std::vector<unsigned char>> gScriptedDraws;
// Makes each draw fail, whatever is still queued.
bool gScriptedFails = false;
// Counts calls, including those that fail, because it is raised before either failure check.
int gDrawCalls = 0;

// Takes the place of the registry's random source. It receives no context argument, so the script
// has to live in the globals above. Running out of queued draws counts as a failure, just like
// gScriptedFails.
bool ScriptedRandomBytes(void* buffer, uint32_t count) {
    ++gDrawCalls;
    if (gScriptedFails || gScriptedDraws.empty()) return false;
    std::vector<unsigned char> next = gScriptedDraws.front();
    gScriptedDraws.pop_front();
    // A short draw is repeated to fill the buffer: {0x11} becomes eight bytes of 0x11 and so the
    // id 1111111111111111. A draw needs at least one byte, as the index is taken modulo its size.
    for (uint32_t i = 0; i < count; ++i) static_cast<unsigned char*>(buffer)[i] = next[i % next.size()];
    return true;
}

// Gives each test a registry of its own that draws from the script. SetUp resets the globals
// because they outlive a test, and a leftover draw would shift the ids of the next one.
class ScriptedSource : public ::testing::Test {
protected:
    void SetUp() override {
        gScriptedDraws.clear();
        gScriptedFails = false;
        gDrawCalls = 0;
        registry.drawRandomBytes = &ScriptedRandomBytes;
    }
    FileIdRegistry registry;
};

}  // namespace

// ---- content hash ----------------------------------------------------------

// Expected values come from a separate FNV-1a-64 loop (Python) over the bytes
// the rule names: head 64 KiB, tail 64 KiB when longer, 8 size bytes LSB first.
TEST(ComputeFileIdTest, KnownAnswers) {
    ScopedTempDir dir;
    // The sizes sit around the block limits. At 65536 bytes the head is the whole file; at 65537
    // the tail overlaps all of the head but its first byte; at 200000 the tail starts at 134464
    // and the bytes between the blocks go unread.
    struct Case {
        const char* name;
        std::string content;
        uint64_t hash;
    } cases[] = {
        {"empty", "", 0x47fe0d7eaf8e51e3ull},
        {"hello", "hello", 0xe43d558b26c92424ull},
        {"exactly64k", Pattern(65536), 0x91387c9c757f8baaull},    // read once
        {"64kPlusOne", Pattern(65537), 0xbad23ea76871cdfbull},    // second read covers 1..65536
        {"over128k", Pattern(200000), 0x600f67c584690e87ull},
    };
    for (const Case& c : cases) {
        std::string path = dir / c.name;
        WriteBytes(path, c.content);
        uint64_t hash = 0, size = 0;
        ASSERT_TRUE(ComputeFileId(path, hash, size)) << c.name;
        EXPECT_EQ(hash, c.hash) << c.name;
        EXPECT_EQ(size, c.content.size()) << c.name;
    }
}

TEST(ComputeFileIdTest, OnlyFirstAndLast64KiBCount) {
    ScopedTempDir dir;
    // Of 400000 bytes, the head covers 0 to 65535 and the tail 334464 to 399999. Byte 200000 lies
    // between them and byte 399990 in the tail. All three files have the same size, so the size
    // bytes cannot cause a difference.
    std::string a = Pattern(400000);
    std::string b = a;
    b[200000] ^= 0x55;  // middle byte, outside both hashed blocks
    std::string c = a;
    c[400000 - 10] ^= 0x55;  // inside the last block
    WriteBytes(dir / "a", a);
    WriteBytes(dir / "b", b);
    WriteBytes(dir / "c", c);
    uint64_t ha, hb, hc, size;
    ASSERT_TRUE(ComputeFileId(dir / "a", ha, size));
    ASSERT_TRUE(ComputeFileId(dir / "b", hb, size));
    ASSERT_TRUE(ComputeFileId(dir / "c", hc, size));
    // Files of equal size that differ just in the middle share a hash, and so count as the same
    // content for the registry.
    EXPECT_EQ(ha, hb);
    EXPECT_NE(ha, hc);
}

TEST(ComputeFileIdTest, RefusesWhatIsNotARegularFileAndLeavesOutputs) {
    ScopedTempDir dir;
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // A pipe, a folder, a device whose data has no end, a missing file and an empty path: each
    // must be refused without waiting or reading on.
    const std::string paths[] = {fifo, dir / "folder", "/dev/zero", dir / "missing.wav", ""};
    for (const std::string& path : paths) {
        // Marker values that show whether a refused call wrote to its outputs.
        uint64_t hash = 77, size = 88;
        // A FIFO with no writer would block a plain open forever.
        EXPECT_FALSE(ComputeFileId(path, hash, size)) << path;
        EXPECT_EQ(hash, 77u) << path;
        EXPECT_EQ(size, 88u) << path;
    }
}

TEST(ComputeFileIdTest, FollowsSymbolicLinks) {
    ScopedTempDir dir;
    WriteBytes(dir / "real", "hello");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    uint64_t hash = 0, size = 0;
    ASSERT_TRUE(ComputeFileId(dir / "link", hash, size));
    EXPECT_EQ(hash, 0xe43d558b26c92424ull);
    // Five bytes is the length of the target's content, so the size too is taken from behind the
    // link.
    EXPECT_EQ(size, 5u);
}

// Inside a memo scope one file is read once, whatever path names it; a file
// that changed is read again, and a path that failed is tried again.
TEST(ComputeFileIdTest, MemoScopeAnswersOneFileOnceAndRereadsAChangedOne) {
    ScopedTempDir dir;
    const std::string a = dir / "a.wav";
    WriteBytes(a, Pattern(200000));
    // The same content is written over a.wav later, so its hash is worked out here in advance.
    WriteBytes(dir / "b.wav", Pattern(300000, 3));
    std::filesystem::create_symlink(a, dir / "link.wav");
    uint64_t expectedA = 0, expectedB = 0, size = 0;
    // Both expected values are computed before the scope exists, so they come from direct reads
    // and not from remembered answers.
    ASSERT_TRUE(ComputeFileId(a, expectedA, size));
    ASSERT_TRUE(ComputeFileId(dir / "b.wav", expectedB, size));
    ASSERT_NE(expectedA, expectedB);
    {
        FileHashMemoScope scope;
        // Four names for one file: the plain path, one with a doubled slash, one that goes up and
        // comes back in through the folder's own name, and a symbolic link.
        for (const std::string& path : {a, dir.str() + "//a.wav", dir.str() + "/../" +
                                               dir.path().filename().string() + "/a.wav", dir / "link.wav"}) {
            uint64_t hash = 0;
            size = 0;
            ASSERT_TRUE(ComputeFileId(path, hash, size)) << path;
            EXPECT_EQ(hash, expectedA) << path;
            EXPECT_EQ(size, 200000u) << path;
        }
        {
            // The inner scope ends at the closing brace. The calls below still run inside the
            // outer one, which must go on working after that.
            FileHashMemoScope inner;  // leaves the outer scope in charge
        }
        // Rewritten with other content: its size and times differ, so it is
        // read again rather than answered from the scope.
        WriteBytes(a, Pattern(300000, 3));
        uint64_t hash = 0;
        ASSERT_TRUE(ComputeFileId(a, hash, size));
        EXPECT_EQ(hash, expectedB);
        EXPECT_EQ(size, 300000u);

        const std::string late = dir / "late.wav";
        // The failed attempt must not be remembered, or the file written on the next line would
        // stay unreadable for the rest of the scope.
        EXPECT_FALSE(ComputeFileId(late, hash, size));
        WriteBytes(late, "hello");
        ASSERT_TRUE(ComputeFileId(late, hash, size));
        EXPECT_EQ(hash, 0xe43d558b26c92424ull);
    }
}

// ---- id format ---------------------------------------------------------------

TEST(IsValidFileIdTest, OnlySixteenLowerCaseHexDigits) {
    struct Case {
        // A std::string rather than a C string, so that the row with an embedded NUL keeps its
        // length of 16 and is refused for its characters, not for being short.
        std::string id;
        bool valid;
    } cases[] = {
        {"0123456789abcdef", true},
        {"ffffffffffffffff", true},
        {"0000000000000000", true},
        {"0123456789ABCDEF", false},   // upper case
        {"0123456789abcde", false},    // 15
        {"0123456789abcdef0", false},  // 17
        {"", false},
        {"0123456789abcdeg", false},
        {"x\tEVIL\n0123456789", false},
        {"0123456789abcd f", false},
        {std::string("0123456789abcd\0f", 16), false},
        {"-123456789abcdef", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidFileId(c.id), c.valid) << c.id;
}

// ---- acquiring -----------------------------------------------------------------

TEST(AcquireFileIdTest, SameContentSharesOneIdAndRemembersTheNewPath) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    WriteBytes(dir / "first.wav", Pattern(1000));
    WriteBytes(dir / "copy.wav", Pattern(1000));
    // The same length with another salt, so size alone cannot tell this file from the first two
    // and the hash has to.
    WriteBytes(dir / "other.wav", Pattern(1000, 1));

    FileIdRecord first = AcquireFileId(registry, dir / "first.wav");
    ASSERT_TRUE(IsValidFileId(first.fileId));
    EXPECT_EQ(first.path, dir / "first.wav");
    EXPECT_NE(first.hash, 0u);
    EXPECT_EQ(first.size, 1000u);

    FileIdRecord copy = AcquireFileId(registry, dir / "copy.wav");
    EXPECT_EQ(copy.fileId, first.fileId);
    // The returned record describes the identity and not the request, so a caller that needs the
    // path it asked about must keep it itself.
    EXPECT_EQ(copy.path, dir / "first.wav");  // the primary path, not the new one
    const FileIdentity& identity = registry.identities.at(first.fileId);
    ASSERT_EQ(identity.knownPaths.size(), 1u);
    EXPECT_EQ(identity.knownPaths[0], dir / "copy.wav");

    FileIdRecord other = AcquireFileId(registry, dir / "other.wav");
    ASSERT_TRUE(IsValidFileId(other.fileId));
    EXPECT_NE(other.fileId, first.fileId);
    EXPECT_EQ(registry.identities.size(), 2u);
}

TEST(AcquireFileIdTest, KeepsAtMostEightKnownPaths) {
    FileIdRegistry registry;
    // AcquireId takes the hash and size as given, so these paths need not exist. The matching pair
    // 1234 and 10 is what joins all the calls into one identity.
    FileIdRecord first = registry.AcquireId("/a/0.wav", 1234, 10);
    registry.AcquireId("/a/0.wav", 1234, 10);  // the primary path is never a known path
    for (int i = 1; i <= 12; ++i) registry.AcquireId("/a/" + std::to_string(i) + ".wav", 1234, 10);
    registry.AcquireId("/a/3.wav", 1234, 10);  // already known: not added twice
    const FileIdentity& identity = registry.identities.at(first.fileId);
    ASSERT_EQ(identity.knownPaths.size(), kMaxKnownPaths);
    // The first eight extra paths stay and later ones are dropped: 1 to 8 are kept, while 9 to 12
    // find the list full.
    EXPECT_EQ(identity.knownPaths.front(), "/a/1.wav");
    EXPECT_EQ(identity.knownPaths.back(), "/a/8.wav");
}

TEST(AcquireFileIdTest, UnreadableFileGetsNoIdAndLeavesTheRegistryAlone) {
    FileIdRegistry registry;
    uint32_t generation = registry.generation;
    FileIdRecord record = AcquireFileId(registry, "/no/such/file.wav");
    // An empty id is the sign of failure. The record still carries the requested path, with hash
    // and size left at zero.
    EXPECT_TRUE(record.fileId.empty());
    EXPECT_EQ(record.path, "/no/such/file.wav");
    EXPECT_EQ(record.hash, 0u);
    EXPECT_EQ(record.size, 0u);
    EXPECT_TRUE(registry.identities.empty());
    // An unchanged generation means that answers already resolved stay valid, which is right as
    // nothing was added.
    EXPECT_EQ(registry.generation, generation);
}

TEST(AcquireFileIdTest, ConcurrentAcquisitionsOfOneContentAgree) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    for (int i = 0; i < 8; ++i) WriteBytes(dir / ("f" + std::to_string(i)), Pattern(70000));
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread writes just its own element of ids, so the vector needs no lock. The index
        // is captured by value because the loop changes it while threads run.
        threads.emplace_back([&, i] { ids[i] = AcquireFileId(registry, dir / ("f" + std::to_string(i))).fileId; });
    }
    for (auto& t : threads) t.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    // Finding the content and creating its entry must be one step under the lock. Otherwise two
    // threads could both find nothing and each make an id.
    EXPECT_EQ(registry.identities.size(), 1u);
    // Eight paths were acquired. Whichever came first is the primary path and the other seven are
    // known paths, which is still within the limit of eight.
    EXPECT_EQ(registry.identities.at(ids[0]).knownPaths.size(), 7u);
}

// Several threads acquire, register, look up and resolve the same files in
// the process registry while another writes and reads back an index of them
// (reading an index registers every row). Each content must keep one id, an
// id met in a document must become an alias of it, and the registry must end
// consistent.
TEST(FileIdRegistryStressTest, AcquireRegisterResolveAndIndexLoadsShareTheRegistry) {
    ScopedTempDir dir;
    constexpr int kFiles = 6;
    constexpr int kRounds = 240;
    // Content no other test of this binary writes: the process registry is shared.
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(dir / ("s" + std::to_string(i) + ".wav"));
        WriteBytes(paths.back(), Pattern(3000 + static_cast<size_t>(i), 97 + i));
    }
    std::vector<FileIdRecord> first;
    for (const std::string& path : paths) {
        // The ids are settled before any thread starts, so the threads compare against values that
        // no longer change.
        first.push_back(AcquireFileId(gFileIdRegistry, path));
        ASSERT_TRUE(IsValidFileId(first.back().fileId)) << path;
    }
    // A second path of file 0's content, for the resolver to choose from.
    const std::string copy = dir / "s0-copy.wav";
    WriteBytes(copy, Pattern(3000, 97));

    // Document ids of the same contents (aliases to be) and of contents the
    // registry has never read (new entries).
    auto documentId = [](int thread, int round) {
        // Two fixed digits, two for the thread number and twelve for the round make 16 digits,
        // plus the ending NUL. Thread 1 and round 10 give 5a0100000000000a.
        char text[17];
        std::snprintf(text, sizeof text, "5a%02x%012x", thread, round);
        return std::string(text, 16);
    };

    // Checks inside the threads raise this counter, and it is compared with zero once after all of
    // them have joined.
    std::atomic<int> failures{0};
    auto expect = [&failures](bool ok) {
        if (!ok) failures.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The offset t starts the threads on different files, so at any given round they
                // ask for different contents.
                const int k = (round + t) % kFiles;
                // File 0 is asked for through its copy in odd rounds. With six files, t = 1
                // reaches file 0 at rounds 5, 11, 17 and so on, which are odd; t = 0 and t = 2
                // reach it in even rounds and use the first path.
                const std::string& path = (k == 0 && round % 2) ? copy : paths[static_cast<size_t>(k)];
                FileIdRecord got = AcquireFileId(gFileIdRegistry, path);
                expect(got.fileId == first[static_cast<size_t>(k)].fileId);
                FileIdRecord looked;
                // The hash is compared only when the lookup succeeded, since looked is not filled
                // in otherwise.
                expect(LookupFileIdentity(gFileIdRegistry, got.fileId, looked) && looked.hash == got.hash);
                const std::string where = gFileIdRegistry.Resolve(got.fileId);
                expect(where == paths[static_cast<size_t>(k)] || (k == 0 && where == copy));
            }
        });
    }
    // The first argument of documentId keeps three groups of ids apart and is not a thread index:
    // 1 marks aliases, 2 entries without content and 3 the ids that go through the index file.
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            const FileIdRecord& known = first[static_cast<size_t>(round % kFiles)];
            // An unknown id of known content becomes an alias of its id.
            const std::string alias = documentId(1, round);
            RegisterSource(gFileIdRegistry, {alias, known.path, known.hash, known.size});
            expect(gFileIdRegistry.Resolve(alias) == gFileIdRegistry.Resolve(known.fileId));
            // An id whose content was never read is a new entry.
            RegisterSource(gFileIdRegistry, {documentId(2, round), dir / "gone.wav", 0, 0});
            // The entry exists but its one path does not, so it resolves to an empty string rather
            // than to a file.
            expect(gFileIdRegistry.Resolve(documentId(2, round)).empty());
        }
    });
    // The library and the index file belong to this thread alone. What it shares with the others
    // is the process registry, which loading the index writes to.
    threads.emplace_back([&] {
        SfxLibrary library;
        library.folder = dir.str();
        for (int i = 0; i < kFiles; ++i) {
            AnalysedSound sound;
            sound.path = paths[static_cast<size_t>(i)];
            sound.fileId = first[static_cast<size_t>(i)].fileId;
            sound.hash = first[static_cast<size_t>(i)].hash;
            sound.size = first[static_cast<size_t>(i)].size;
            library.files.push_back(sound);
        }
        const std::string indexPath = dir / "Stress.qflib";
        for (int round = 0; round < kRounds / 6; ++round) {
            // A fresh id each round makes every load register one more alias for file 0, 40 in
            // all, while the other rows repeat ids the registry already has.
            library.files[0].fileId = documentId(3, round); // a document's id for file 0's content
            expect(SaveLibraryIndex(library, indexPath));
            SfxLibrary read;
            expect(LoadLibraryIndex(indexPath, read) && read.files.size() == library.files.size());
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // The lock is held for the direct reads of the registry below. FindFileIdEntry and
    // CanonicalFileId run under it, and a std::mutex must not be locked twice by one thread, so
    // neither may take it.
    std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
    for (int i = 0; i < kFiles; ++i) {
        const FileIdRecord& known = first[static_cast<size_t>(i)];
        EXPECT_EQ(FindFileIdEntry(gFileIdRegistry, known.hash, known.size), known.fileId) << i;
        EXPECT_LE(gFileIdRegistry.identities.at(known.fileId).knownPaths.size(), kMaxKnownPaths);
    }
    for (int round = 0; round < kRounds; ++round) {
        // The remainder picks the same file that the alias thread picked for this round, so round
        // 8 must lead to file 2.
        EXPECT_EQ(CanonicalFileId(gFileIdRegistry, documentId(1, round)),
                  first[static_cast<size_t>(round % kFiles)].fileId);
    }
    for (int round = 0; round < kRounds / 6; ++round)
        EXPECT_EQ(CanonicalFileId(gFileIdRegistry, documentId(3, round)), first[0].fileId);
    // Aliases take one step to an entry.
    for (const auto& [alias, target] : gFileIdRegistry.aliases) {
        EXPECT_EQ(gFileIdRegistry.identities.count(target), 1u) << alias;
        EXPECT_EQ(gFileIdRegistry.aliases.count(target), 0u) << alias;
    }
}

// ---- new ids: clashes and a failing random source ------------------------------

TEST_F(ScriptedSource, ClashingDrawIsDrawnAgain) {
    // The first draw goes to a. The second is the same value and is rejected for b, which then
    // takes the third. The bytes appear in the id in order, two digits each.
    gScriptedDraws = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                      {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
                      {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
    FileIdRecord a = registry.AcquireId("/a.wav", 111, 1);
    FileIdRecord b = registry.AcquireId("/b.wav", 222, 2);
    EXPECT_EQ(a.fileId, "0123456789abcdef");
    EXPECT_EQ(b.fileId, "fedcba9876543210");
    // One call for a and two for b. A retry asks the source again for all the bytes rather than
    // altering the rejected id.
    EXPECT_EQ(gDrawCalls, 3);
    EXPECT_EQ(registry.identities.size(), 2u);
}

TEST_F(ScriptedSource, DrawClashingWithAnAliasIsDrawnAgain) {
    // An alias key is an id a document uses; handing it out again would
    // make two files share it.
    gScriptedDraws = {{0x11}, {0x22}, {0x33}};
    FileIdRecord a = registry.AcquireId("/a.wav", 111, 1);
    ASSERT_EQ(a.fileId, "1111111111111111");
    // The record has a's content under another id, so that id becomes an alias and no draw is
    // used. The next draw, {0x22}, then meets the alias.
    RegisterSource(registry, {"2222222222222222", "/elsewhere/a.wav", 111, 1});
    ASSERT_EQ(registry.aliases.count("2222222222222222"), 1u);
    FileIdRecord b = registry.AcquireId("/b.wav", 222, 2);
    EXPECT_EQ(b.fileId, "3333333333333333");
}

TEST_F(ScriptedSource, AllZeroDrawIsDrawnAgain) {
    // The id of sixteen zeros passes IsValidFileId, but the registry does not hand it out and
    // moves on to the second draw.
    gScriptedDraws = {{0x00}, {0x5a}};
    FileIdRecord a = registry.AcquireId("/a.wav", 111, 1);
    EXPECT_EQ(a.fileId, "5a5a5a5a5a5a5a5a");
}

TEST_F(ScriptedSource, FailingSourceGivesNoIdAndChangesNothing) {
    gScriptedFails = true;
    uint32_t generation = registry.generation;
    FileIdRecord a = registry.AcquireId("/a.wav", 111, 1);
    FileIdRecord b = registry.AcquireId("/b.wav", 222, 2);
    EXPECT_TRUE(a.fileId.empty());
    EXPECT_TRUE(b.fileId.empty());
    EXPECT_EQ(a.path, "/a.wav");
    EXPECT_TRUE(registry.identities.empty());
    // The content index has to stay empty as well. An entry left there would point to an identity
    // that was never made.
    EXPECT_TRUE(registry.contentIndex.empty());
    EXPECT_EQ(registry.generation, generation);
}

TEST_F(ScriptedSource, SourceThatKeepsRepeatingGivesUp) {
    // The first of the twenty draws goes to a, and the other nineteen all clash for b. It ends
    // with an empty id instead of sharing a's, and no entry is added.
    for (int i = 0; i < 20; ++i) gScriptedDraws.push_back({0x42});
    FileIdRecord a = registry.AcquireId("/a.wav", 111, 1);
    ASSERT_EQ(a.fileId, "4242424242424242");
    FileIdRecord b = registry.AcquireId("/b.wav", 222, 2);
    EXPECT_TRUE(b.fileId.empty());
    EXPECT_EQ(registry.identities.size(), 1u);
}

TEST(FileIdDrawTest, RealSourceGivesDistinctWellFormedIds) {
    FileIdRegistry registry;
    std::set<std::string> seen;
    // Counting from 1 gives each call its own content, since i serves as both hash and size. Zero
    // is left out because a hash of 0 is not indexed.
    for (uint64_t i = 1; i <= 200; ++i) {
        FileIdRecord r = registry.AcquireId("/f" + std::to_string(i), i, i);
        ASSERT_TRUE(IsValidFileId(r.fileId)) << r.fileId;
        seen.insert(r.fileId);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// ---- registering sources from documents -------------------------------------------

TEST(RegisterSourceTest, UnknownIdOfKnownContentBecomesAnAlias) {
    FileIdRegistry registry;
    FileIdRecord survivor = registry.AcquireId("/lib/door.wav", 999, 5000);
    const std::string oldId = "00000000000000aa";
    RegisterSource(registry, {oldId, "/project/Audio/door.wav", 999, 5000});

    EXPECT_EQ(registry.identities.count(oldId), 0u);
    // Looking up the old id answers with the surviving id and its primary path, so documents that
    // still use the old one keep working.
    FileIdRecord looked;
    ASSERT_TRUE(LookupFileIdentity(registry, oldId, looked));
    EXPECT_EQ(looked.fileId, survivor.fileId);
    EXPECT_EQ(looked.path, "/lib/door.wav");
    EXPECT_EQ(looked.hash, 999u);
    EXPECT_EQ(looked.size, 5000u);
    const FileIdentity& identity = registry.identities.at(survivor.fileId);
    ASSERT_EQ(identity.knownPaths.size(), 1u);
    // The path from the document is kept as a known path, which gives Resolve another place to
    // look if the library's file goes away.
    EXPECT_EQ(identity.knownPaths[0], "/project/Audio/door.wav");
}

TEST(RegisterSourceTest, KnownIdWithoutContentTakesTheRecordsContent) {
    FileIdRegistry registry;
    const std::string id = "1234567890abcdef";
    // Hash 0 and size 0 stand for content that has not been read. If such records were indexed,
    // all unread sources would be taken for one file.
    RegisterSource(registry, {id, "/a.wav", 0, 0});
    EXPECT_TRUE(FindFileIdEntry(registry, 0, 0).empty());
    EXPECT_TRUE(registry.contentIndex.empty());  // hash 0 is never indexed

    // The same id now arrives with content. The empty hash and size are filled in and the content
    // becomes findable.
    RegisterSource(registry, {id, "/b.wav", 4242, 77});
    const FileIdentity& identity = registry.identities.at(id);
    EXPECT_EQ(identity.path, "/a.wav");  // the primary path stays
    EXPECT_EQ(identity.hash, 4242u);
    EXPECT_EQ(identity.size, 77u);
    ASSERT_EQ(identity.knownPaths.size(), 1u);
    EXPECT_EQ(identity.knownPaths[0], "/b.wav");
    EXPECT_EQ(FindFileIdEntry(registry, 4242, 77), id);
    // Hash and size together form the key, so an equal hash with a size of 78 is a different
    // content.
    EXPECT_TRUE(FindFileIdEntry(registry, 4242, 78).empty());
    // Acquiring that content now finds the registered id.
    EXPECT_EQ(registry.AcquireId("/c.wav", 4242, 77).fileId, id);
}

TEST(RegisterSourceTest, MalformedIdsAreDropped) {
    FileIdRegistry registry;
    // Path and content are the same for each record, so the id alone decides. The last one has
    // sixteen good digits and fails because of the newline after them.
    const std::string bad[] = {"", "x\tEVIL\nrow", "ABCDEF0123456789", "abc", "0123456789abcdef\n"};
    for (const std::string& id : bad) RegisterSource(registry, {id, "/a.wav", 5, 5});
    EXPECT_TRUE(registry.identities.empty());
    EXPECT_TRUE(registry.aliases.empty());
    EXPECT_TRUE(registry.contentIndex.empty());
    EXPECT_EQ(registry.generation, 0u);
}

TEST(RegisterSourceTest, EveryRegistrationRaisesTheGeneration) {
    FileIdRegistry registry;
    RegisterSource(registry, {"00000000000000a1", "/a.wav", 10, 1});  // new entry
    RegisterSource(registry, {"00000000000000a1", "/b.wav", 10, 1});  // known id
    RegisterSource(registry, {"00000000000000a2", "/c.wav", 10, 1});  // alias
    // The three calls take different routes (a new entry, a known id and an alias), and each
    // raises the counter by exactly one. Resolve relies on this to notice changes.
    EXPECT_EQ(registry.generation, 3u);
    FileIdRecord out;
    EXPECT_FALSE(LookupFileIdentity(registry, "", out));
    EXPECT_FALSE(LookupFileIdentity(registry, "00000000000000ff", out));
}

// ---- resolving -------------------------------------------------------------------

TEST(ResolveTest, KnownPathTakesOverWhenThePrimaryIsGone) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    WriteBytes(dir / "a.wav", Pattern(3000));
    WriteBytes(dir / "b.wav", Pattern(3000));
    FileIdRecord a = AcquireFileId(registry, dir / "a.wav");
    // The content is equal, so this adds b.wav as a known path of a's identity, and it can step in
    // later.
    AcquireFileId(registry, dir / "b.wav");
    EXPECT_EQ(registry.Resolve(a.fileId), dir / "a.wav");

    std::filesystem::remove(dir / "a.wav");
    ++registry.generation;  // any change makes the next resolve look again
    EXPECT_EQ(registry.Resolve(a.fileId), dir / "b.wav");
    const FileIdentity& identity = registry.identities.at(a.fileId);
    EXPECT_EQ(identity.path, dir / "b.wav");
    ASSERT_EQ(identity.knownPaths.size(), 1u);
    // The two paths change places. The lost primary stays on the list, so the file can be found
    // there again if it returns.
    EXPECT_EQ(identity.knownPaths[0], dir / "a.wav");

    std::filesystem::remove(dir / "b.wav");
    ++registry.generation;
    EXPECT_EQ(registry.Resolve(a.fileId), "");
    // The reference taken earlier still sees the update, because Resolve changes the entry in
    // place. A present value of 0 records that the last look found no file.
    EXPECT_EQ(identity.present, 0);
}

TEST(ResolveTest, KnownPathOfTheWrongSizeIsSkipped) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    WriteBytes(dir / "wrong.wav", Pattern(10));
    WriteBytes(dir / "right.wav", Pattern(20));
    // The hash 5 is given by hand and not computed from the files, while the size of 20 is the
    // real size of right.wav. The shorter wrong.wav comes first in the list and has to be passed
    // over.
    FileIdRecord r = registry.AcquireId(dir / "gone.wav", 5, 20);
    registry.AcquireId(dir / "wrong.wav", 5, 20);
    registry.AcquireId(dir / "right.wav", 5, 20);
    EXPECT_EQ(registry.Resolve(r.fileId), dir / "right.wav");
}

TEST(ResolveTest, AnswerIsReusedWithinOneGeneration) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    WriteBytes(dir / "a.wav", Pattern(100));
    FileIdRecord a = AcquireFileId(registry, dir / "a.wav");
    EXPECT_EQ(registry.Resolve(a.fileId), dir / "a.wav");
    std::filesystem::remove(dir / "a.wav");
    EXPECT_EQ(registry.Resolve(a.fileId), dir / "a.wav");  // no disk access until the registry changes
    // This source has nothing to do with a.wav, but registering it raises the generation. That
    // outdates the remembered answers of all entries, so a.wav is looked for again and found
    // missing.
    RegisterSource(registry, {"00000000000000b1", "/x.wav", 0, 0});
    EXPECT_EQ(registry.Resolve(a.fileId), "");
}

TEST(ResolveTest, SizeZeroMatchesAnyFileAndAliasesResolve) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    WriteBytes(dir / "any.wav", Pattern(123));
    // A size of 0 means that the size is unknown, so a 123-byte file at the path is accepted.
    RegisterSource(registry, {"00000000000000c1", dir / "any.wav", 0, 0});
    EXPECT_EQ(registry.Resolve("00000000000000c1"), dir / "any.wav");

    // The entry above has hash 0 and is not in the content index, so this call draws a new id
    // although the path is the same. The id registered next becomes an alias of this one.
    FileIdRecord withContent = registry.AcquireId(dir / "any.wav", 31, 123);
    RegisterSource(registry, {"00000000000000c2", "/old/place.wav", 31, 123});
    EXPECT_EQ(registry.Resolve("00000000000000c2"), registry.Resolve(withContent.fileId));
    EXPECT_EQ(registry.Resolve(""), "");
    EXPECT_EQ(registry.Resolve("00000000000000ff"), "");
}

TEST(ResolveTest, AFifoIsNeverPresent) {
    ScopedTempDir dir;
    FileIdRegistry registry;
    std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // With size 0 the length cannot rule the pipe out, so it must be refused for its file type.
    RegisterSource(registry, {"00000000000000d1", fifo, 0, 0});
    EXPECT_EQ(registry.Resolve("00000000000000d1"), "");
    EXPECT_FALSE(LocalFileMatches(fifo, FileIdentity{}));
    EXPECT_FALSE(LocalFileMatches("", FileIdentity{}));
}

// ---- description lookup ------------------------------------------------------------

TEST(LookupFileTextTest, FindsByIdOrPathAndNotDuringAScan) {
    SfxLibrary library;
    library.name = "Doors";
    AnalysedSound sound;
    sound.path = "/lib/door.wav";
    sound.fileId = "00000000000000e1";
    sound.description = "Door slam heavy";
    library.files.push_back(sound);
    // The lookup reads the process-wide library manager, so the test adds its library there and
    // has to remove it again at the end.
    gLibraryManager.libraries.push_back(library);

    EXPECT_EQ(LookupFileText("00000000000000e1", ""), "Door slam heavy");
    // Either the id or the path is enough for a match. An empty value must not match, as the next
    // check shows with both left empty.
    EXPECT_EQ(LookupFileText("", "/lib/door.wav"), "Door slam heavy");
    EXPECT_EQ(LookupFileText("", ""), "");
    EXPECT_EQ(LookupFileText("00000000000000e2", "/lib/other.wav"), "");
    // While a scan runs, even an id found a moment ago gives an empty text, so callers must take
    // that as no answer for now.
    gLibraryManager.scanning = true;
    EXPECT_EQ(LookupFileText("00000000000000e1", ""), "");
    // Both globals are put back, since later tests in the same process would otherwise see a
    // running scan or a leftover library.
    gLibraryManager.scanning = false;
    gLibraryManager.libraries.clear();
}
