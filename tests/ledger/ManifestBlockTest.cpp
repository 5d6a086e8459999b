// Manifest blocks: built and read back (times, layers, print id), the codec
// in both directions with the inflate cap, the reader's failures, and file
// references from foreign manifests that must not re-point the user's ids.
#include "ledger/ManifestBlock.h"

#include "library/FileIdRegistry.h"
#include "model/Base64.h"
#include "model/FixedText.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Duration and shape are the same for each event built here, so a test can tell its events apart
// by time and keywords alone.
TimelineEvent MakeEvent(float time, const char* keywords) {
    TimelineEvent e;
    e.time = time;
    e.duration = 3.0f;
    e.shape = ShapeType::Contour;
    SetFixedText(e.keywords, keywords);
    return e;
}

// The index counts positions in the whole document's event list, and the start time is on the
// document's timeline. The tests rely on both to see what a clip manifest renumbers and what it
// leaves as it was. The path is derived from the id, so layers with different ids also differ in
// path.
Result MakeLayer(int32_t eventIdx, float start, const std::string& fileId) {
    Result r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.duration = 1.5f;
    r.filepath = "/sounds/" + fileId + ".wav";
    r.fileId = fileId;
    r.procMode = 2;
    return r;
}

// The parser is handed a whole iXML text and has to find the block inside it, so the tests wrap a
// block in a root element with whitespace on both sides before parsing.
std::string Host(const std::string& block) {
    return "<BWFXML>\n  " + block + "\n</BWFXML>\n";
}

// The payload is Base64 of the plain JSON, with no compression. The opening tag can be replaced on
// its own, which lets a test announce a codec that does not match the payload, or leave the
// attribute out, while the bytes stay the same.
std::string RawBlock(const std::string& json, const char* openTag = "<QUILLFEN_MANIFEST enc=\"raw\">") {
    return openTag + Base64Encode(json.data(), json.size()) + "</QUILLFEN_MANIFEST>";
}

// A zlib stream of `megabytes` MiB of zeros, made without holding them.
std::string ZeroBomb(int megabytes) {
    // Value initialization leaves the allocator fields null, which zlib reads as a request for its
    // default allocators. deflateInit looks at them, so they have to be set before the call.
    z_stream s{};
    deflateInit(&s, 1);
    // One zeroed MiB serves as the input of each round, so memory use stays at this buffer, the 64
    // KiB output buffer and the packed string, whatever size is asked for.
    std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 16);
    std::string packed;
    for (int i = 0; i < megabytes; ++i) {
        s.next_in = zeros.data();
        s.avail_in = static_cast<uInt>(zeros.size());
        // The last round alone asks zlib to finish. Finishing earlier would end the stream before
        // the remaining input was fed in. For one megabyte the first round is also the last.
        const int flush = i + 1 == megabytes ? Z_FINISH : Z_NO_FLUSH;
        int status;
        // A full output buffer means deflate may hold more output, so it is called again with
        // fresh space. Space left over means this round's input is used up, which is enough until
        // the last round. There the loop also waits for Z_STREAM_END, since without the stream's
        // trailer the result would be a truncated stream and not a large valid one.
        do {
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            status = deflate(&s, flush);
            // The bytes produced are the buffer size less the space left. With 65536 offered and
            // 65000 left, 536 bytes are appended.
            packed.append(reinterpret_cast<char*>(out.data()), out.size() - s.avail_out);
        } while (s.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&s);
    return packed;
}

// Sixteen hex digits and the terminating null fill the 17 characters. The zero padding keeps the
// width fixed for small hashes, and the cast matches the argument to the format on platforms where
// uint64_t is a plain unsigned long.
std::string HexText(const FileIdRecord& record) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(record.hash));
    return text;
}

} // namespace

// The clip lists its events in another order than the document and leaves event 0 out, so a mix-up
// between document index, clip index and layer order shows in at least one of the checks.
TEST(ManifestBlockTest, RoundTripKeepsTimesLayersAndId) {
    const std::vector<TimelineEvent> doc = {MakeEvent(10.0f, "a"), MakeEvent(12.0f, "b"), MakeEvent(20.0f, "c")};
    const std::vector<Result> layers = {MakeLayer(0, 10.0f, "00000000000000a0"), MakeLayer(2, 20.5f, "00000000000000c0"),
                                        MakeLayer(1, 12.0f, "00000000000000b0")};
    // A clip holding events 2 and 1, in that order, starting at 12 s.
    const std::vector<TimelineEvent> clipEvents = {doc[2], doc[1]};
    const std::string id(32, 'e');
    testing::internal::CaptureStdout();
    // The last argument runs parallel to clipEvents and gives the document index of each. Document
    // event 2 becomes clip event 0 and document event 1 becomes clip event 1. The layer of event 0
    // has no place in the clip and is dropped, which leaves two of the three layers.
    const std::string block = BuildManifestBlock(clipEvents, layers, {}, 12.0f, id, {2, 1});
    const std::string log = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix without scanning the block.
    ASSERT_EQ(block.rfind("<QUILLFEN_MANIFEST enc=\"deflate\">", 0), 0u);
    EXPECT_EQ(log.rfind("[Manifest] 2 block(s), ", 0), 0u) << log;

    Manifest m;
    ASSERT_TRUE(ParseManifest(Host(block), m));
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.appVersion, "2026.9.1");
    EXPECT_EQ(m.printId, id);
    EXPECT_FLOAT_EQ(m.t0, 12.0f);
    // Event times are stored relative to the clip start: 20 - 12 = 8 for the first and 12 - 12 = 0
    // for the second. A reader adds t0 to get back to the timeline. Layer start times are not
    // shifted, so the layer at 20.5 s still reads 20.5.
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_FLOAT_EQ(m.events[0].time, 8.0f);  // relative to t0
    EXPECT_FLOAT_EQ(m.events[1].time + m.t0, 12.0f);
    ASSERT_EQ(m.results.size(), 2u);
    EXPECT_TRUE(m.hasLayers);
    // Layer order kept, times unchanged, event index renumbered to the clip.
    EXPECT_FLOAT_EQ(m.results[0].startTime, 20.5f);
    // This layer belonged to document event 2, which stands first in the clip, so its index
    // becomes 0.
    EXPECT_EQ(m.results[0].eventIdx, 0);
    EXPECT_EQ(m.results[1].eventIdx, 1);

    // An empty print id leaves the key out instead of writing an empty value, and a manifest
    // without the key reads back with an empty printId.
    const std::string noId = BuildManifestJson(clipEvents, layers, {}, 0.0f, "");
    EXPECT_EQ(noId.find("\"printId\""), std::string::npos);
    EXPECT_EQ(noId.back(), '\n');
    Manifest m2;
    ParseManifest(Host(RawBlock(noId)), m2);
    EXPECT_EQ(m2.printId, "");
}

// A block needs at least one layer that belongs to a chosen event. The first call has no layers.
// In the second the only layer points at event 3 while event 0 alone is chosen, so nothing remains
// after the remap. Both give an empty string, which callers can test for.
TEST(ManifestBlockTest, WhatGetsNoBlock) {
    const std::vector<TimelineEvent> events = {MakeEvent(0.0f, "a")};
    EXPECT_EQ(BuildManifestBlock(events, {}, {}, 0.0f, "", {0}), "");
    EXPECT_EQ(BuildManifestBlock(events, {MakeLayer(3, 0.0f, "0000000000000003")}, {}, 0.0f, "", {0}), "");
}

TEST(ManifestBlockTest, RemapBlocksToEvents) {
    const std::vector<Result> layers = {MakeLayer(0, 0, "0000000000000001"), MakeLayer(5, 0, "0000000000000002"),
                                        MakeLayer(7, 0, "0000000000000003")};
    // An empty selection stands for no selection: each layer is kept with the index it came with.
    // It does not mean that nothing was chosen.
    const std::vector<Result> all = RemapBlocksToEvents(layers, {});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].eventIdx, 5);

    // Position 0 is first noted for event 7 and then replaced by position 2, while event 5 gets
    // position 1. The layer of event 0 is not in the selection and falls out. The results follow
    // the order of the layers, not of the selection, so the layer of event 5 comes first.
    const std::vector<Result> chosen = RemapBlocksToEvents(layers, {7, 5, 7});
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].fileId, "0000000000000002");
    EXPECT_EQ(chosen[0].eventIdx, 1);
    EXPECT_EQ(chosen[1].eventIdx, 2);  // the last position of a repeated index
}

TEST(ManifestBlockTest, CodecNamesAndFailures) {
    const std::string json = BuildManifestJson({MakeEvent(1.0f, "x")}, {MakeLayer(0, 1.0f, "00000000000000f1")}, {},
                                               0.0f, "");
    // The message is compared with the complete standard output of the parse, so an empty one also
    // asserts that nothing was printed. Codec trouble is reported by name, while a malformed tag,
    // payload or JSON root fails silently.
    struct Case {
        const char* what;
        std::string ixml;
        bool ok;
        const char* message;
    };
    // A missing or empty enc attribute is read as raw. The damaged deflate row needs no special
    // bytes, because plain JSON is not a zlib stream.
    const Case cases[] = {
        {"no enc attribute", RawBlock(json, "<QUILLFEN_MANIFEST>"), true, ""},
        {"empty enc", RawBlock(json, "<QUILLFEN_MANIFEST enc=\"\">"), true, ""},
        {"unknown codec", RawBlock(json, "<QUILLFEN_MANIFEST enc=\"lzma\">"), false,
         "[Manifest] unknown payload codec \"lzma\" - cannot read\n"},
        {"damaged deflate", RawBlock(json, "<QUILLFEN_MANIFEST enc=\"deflate\">"), false,
         "[Manifest] inflate failed - payload unreadable\n"},
        {"bad base64", "<QUILLFEN_MANIFEST enc=\"raw\">!!!!</QUILLFEN_MANIFEST>", false, ""},
        {"no closing tag", "<QUILLFEN_MANIFEST enc=\"raw\">e30=", false, ""},
        {"no tag end", "<QUILLFEN_MANIFEST enc=\"raw\"", false, ""},
        {"not an object", RawBlock("[]"), false, ""},
    };
    for (const Case& c : cases) {
        Manifest m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParseManifest(Host(c.ixml), m), c.ok) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.what;
    }

    Manifest eventsOnly;
    // Failure does not mean an untouched output: the event list is filled in although the parse
    // returns false for want of layers. A caller that wants just the events can use them, but must
    // not take the return value as a sign that the manifest is empty.
    EXPECT_FALSE(ParseManifest(Host(RawBlock(R"({"events": [{"time": 1}], "results": []})")), eventsOnly));
    EXPECT_EQ(eventsOnly.events.size(), 1u);
    EXPECT_FALSE(eventsOnly.hasLayers);
}

TEST(ManifestBlockTest, HighlyCompressedManifestIsRead) {
    // Many identical layers: the JSON is far more than 16 times its deflated
    // size and far over 64 KB.
    std::vector<Result> layers(400, MakeLayer(0, 5.0f, "00000000000000aa"));
    const std::string json = BuildManifestJson({MakeEvent(0.0f, "a")}, layers, {}, 0.0f, "");
    std::string payload, codec;
    ManifestDeflate(json, payload, codec);
    // The deflater reports which codec it chose. With any other answer the ratio checked next
    // would say nothing about inflating, so the test stops here.
    ASSERT_EQ(codec, "deflate");
    // The ratio is taken against the decoded bytes, since Base64 adds a third to the size. An
    // inflater that sized its output by a small fixed multiple of the input would cut this
    // manifest short.
    ASSERT_GT(json.size(), 16 * Base64Decode(payload).size());
    std::string back;
    ASSERT_TRUE(ManifestInflate(payload, codec, back));
    EXPECT_EQ(back, json);
}

TEST(ManifestBlockTest, DecompressionBombIsRefused) {
    const std::string packed = ZeroBomb(65);  // 65 MiB of zeros in well under 1 MB
    ASSERT_LT(packed.size(), 1000000u);
    const std::string payload = Base64Encode(packed.data(), packed.size());
    std::string json;
    testing::internal::CaptureStdout();
    // The stream itself is well formed, so the refusal comes from the output cap, which lies at 8
    // MiB or more and below 65 MiB going by the two streams tried here. The caller gets the same
    // message as for damaged data and no partial output.
    EXPECT_FALSE(ManifestInflate(payload, "deflate", json));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Manifest] inflate failed - payload unreadable\n");
    EXPECT_TRUE(json.empty());

    // Below the cap the same kind of stream reads.
    const std::string fits = ZeroBomb(8);
    EXPECT_TRUE(ManifestInflate(Base64Encode(fits.data(), fits.size()), "deflate", json));
    EXPECT_EQ(json.size(), 8u << 20);
}

TEST(ManifestBlockTest, ForeignFileRefsNeverRepointKnownIds) {
    ScopedTempDir dir("qf-manifest");
    const std::string local = dir / "Local.wav";
    const std::string other = dir / "Other.wav";
    const std::string newSound = dir / "New.wav";
    ASSERT_TRUE(WriteSine(local, 0.5));
    ASSERT_TRUE(WriteNoise(other, 0.5));
    ASSERT_TRUE(WriteSine(newSound, 0.25, 1, 48000, 1000.0));
    // The user's own file is registered before the manifest is read, which makes its id one that
    // the registry already knows when the foreign claim for it arrives.
    const FileIdRecord known = AcquireFileId(gFileIdRegistry, local);
    ASSERT_FALSE(known.fileId.empty());
    uint64_t newHash = 0, newSize = 0;
    // The third sound is hashed here so that the manifest can make a claim about it that is true.
    // It differs from the first in length and pitch, so the two do not share a content hash.
    ASSERT_TRUE(ComputeFileId(newSound, newHash, newSize));
    char newHashText[17];
    std::snprintf(newHashText, sizeof newHashText, "%016llx", static_cast<unsigned long long>(newHash));

    // A manifest from elsewhere: it claims the user's id for another file,
    // claims content for an unknown id whose file here differs, names a
    // file that does exist here with the right content, and one that is not
    // here at all but claims the content of the user's file.
    const std::string json = std::string(R"({"events": [{}], "results": [{}], "fileRefs": [)") +
                             R"({"id": ")" + known.fileId + R"(", "hash": "0123456789abcdef", "size": "99", "path": ")" +
                             other + R"("},)" + R"({"id": "1111111111111111", "hash": "0123456789abcdef", "path": ")" +
                             other + R"("},)" + R"({"id": "2222222222222222", "hash": ")" + newHashText + R"(", "path": ")" +
                             newSound + R"("},)" + R"({"id": "3333333333333333", "hash": ")" + HexText(known) +
                             R"(", "size": ")" + std::to_string(known.size) + R"(", "path": "/elsewhere/Local.wav"}]})";
    Manifest m;
    // Reading a manifest also offers its file references to the global registry, so the parse is
    // the step under test. A reference that is turned down does not fail the parse: there is one
    // layer, and that is enough for true.
    ASSERT_TRUE(ParseManifest(Host(RawBlock(json)), m));

    FileIdRecord after;
    // The claim on the known id named another existing file, hash and size. Path, hash and size
    // are each compared because taking over any one of them would tie the user's id to foreign
    // content.
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, known.fileId, after));
    EXPECT_EQ(after.path, local);
    EXPECT_EQ(after.hash, known.hash);
    EXPECT_EQ(after.size, known.size);
    EXPECT_EQ(gFileIdRegistry.Resolve(known.fileId), local);

    FileIdRecord unused;
    // The path exists here, but its content does not have the claimed hash, so the id is not
    // registered at all.
    EXPECT_FALSE(LookupFileIdentity(gFileIdRegistry, "1111111111111111", unused));
    FileIdRecord verified;
    // The file on this machine was found to hold the claimed content, so the id is registered with
    // both path and hash.
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "2222222222222222", verified));
    EXPECT_EQ(verified.path, newSound);
    EXPECT_EQ(verified.hash, newHash);
    FileIdRecord pathOnly;
    // With no file at the path there is nothing to check the claim against. The id is kept with
    // its path, and the hash stays 0 for unknown. Had the claimed hash and size been stored, two
    // ids would share the content of the user's file, and looking that file up could yield the
    // foreign one.
    ASSERT_TRUE(LookupFileIdentity(gFileIdRegistry, "3333333333333333", pathOnly));
    EXPECT_EQ(pathOnly.hash, 0u);  // its content claim was not taken
    // The user's file is still identified as the user's id.
    EXPECT_EQ(AcquireFileId(gFileIdRegistry, local).fileId, known.fileId);
}
