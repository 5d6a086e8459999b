// Both returned-session readers over every shape of file the tests write and
// over damaged copies of them: each file cut short at spread-out lengths,
// single bytes flipped across the whole file, and hostile values built on
// purpose (lengths at the ends of the 64-bit range, a warp whose input is
// one unit long, absurd speeds and rates, a sub-clip that plays itself). A
// read ends with a session whose clips are consistent or with a refusal that
// says why; under the sanitizer build any undefined step fails the run.
#include "interchange/AafSessionReader.h"
#include "interchange/SessionTextReader.h"
#include "support/AafFixtures.h"
#include "support/ReturnedAafFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
}

// What every read must leave: a refusal with its reason, or clips that name
// a track read and keep their channel fields paired.
void ExpectConsistent(bool read, const AafImportSession& session, const std::string& what) {
    if (!read) {
        EXPECT_FALSE(session.diagnostics.empty()) << what << ": refused without a reason";
        return;
    }
    for (const ReturnedClip& clip : session.clips) {
        ASSERT_TRUE(clip.trackIndex >= 0 && static_cast<size_t>(clip.trackIndex) < session.trackNames.size()) << what;
        ASSERT_EQ(clip.channelIndex < 0, clip.channelGroup < 0) << what;
        ASSERT_GE(clip.length, 0) << what;
    }
}

void ReadAaf(const std::string& path, const std::string& media, const std::string& what) {
    AafImportSession session;
    const bool read = ImportAafSession(path, media, session);
    ExpectConsistent(read, session, what);
}

// Hostile shapes made with the builder: each is one composition "Edit".
struct HostileShape {
    const char* name;
    std::function<void(ReturnedAafBuilder&, AafObject* master)> build;
};

const std::vector<HostileShape>& HostileShapes() {
    static const std::vector<HostileShape> shapes = {
        {"lengths at both ends of the range",
         [](ReturnedAafBuilder& b, AafObject* m) {
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Filler(kMax), b.Clip(m, kMax, kMax), b.Transition(kMin),
                                                                   b.Clip(m, kMin, kMin), b.Transition(kMax), b.Clip(m, 10)})}});
         }},
        {"a warp over one unit of input, and one over the whole range",
         [](ReturnedAafBuilder& b, AafObject* m) {
             AafObject* tiny = b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(m, 1, kMax)})}, {}, kMax);
             AafObject* huge = b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(m, kMax, 3), b.Transition(kMax)})}, {}, 1);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({tiny, huge, b.Clip(m, 10)})}});
         }},
        {"speeds that are zero, negative and enormous",
         [](ReturnedAafBuilder& b, AafObject* m) {
             std::vector<AafObject*> parts;
             for (AafRational speed : {AafRational{0, 1}, AafRational{-3, 1}, AafRational{2147483647, 1}, AafRational{1, 2147483647},
                                       AafRational{1, 0}})
                 parts.push_back(b.Group(kFixtureOpWarp, {b.Sequence({b.Clip(m, 700, 50)})}, {b.Constant(kFixtureParamRate, speed)}, 480));
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence(parts)}});
         }},
        {"warps nested to the depth limit, each a thousand times slower",
         [](ReturnedAafBuilder& b, AafObject* m) {
             AafObject* inner = b.Sequence({b.Clip(m, 1000, 7)});
             for (int i = 0; i < 70; ++i) inner = b.Group(kFixtureOpWarp, {inner}, {}, 1);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({inner})}});
         }},
        {"a sub-clip whose composition plays itself",
         [](ReturnedAafBuilder& b, AafObject* m) {
             AafObject* sub = b.Composition("Sub", {{"", {1, 2147483647}, b.Sequence({b.Filler(3), b.Clip(m, 90, 6)})}});
             AafObject* self = b.Clip(sub, 50, kMax);
             AafAppendComponent(AafGetSegment(AafGetSlots(sub)[0]), self);
             b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(sub, 9600, 36000), b.Clip(sub, 10, kMin)})}});
         }},
        {"tracks at absurd edit rates",
         [](ReturnedAafBuilder& b, AafObject* m) {
             b.Composition("Edit", {{"A", {1, 2147483647}, b.Sequence({b.Clip(m, kMax, kMax)})},
                                    {"B", {2147483647, 1}, b.Sequence({b.Clip(m, kMax, kMax)})},
                                    {"C", {-48000, 1}, b.Sequence({b.Clip(m, 10, 10)})}});
         }},
    };
    return shapes;
}

class HostileShapeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileShapeTest, ReadsWithoutAnUndefinedStep) {
    const HostileShape& shape = HostileShapes()[GetParam()];
    ScopedTempDir dir("qf-sweep");
    const std::string path = dir / "hostile.aaf";
    ReturnedAafBuilder b(path);
    AafObject* master = b.MasterMob("M", b.SourceMob("m.wav", "", 48000));
    shape.build(b, master);
    ASSERT_EQ(b.Save(), "") << shape.name;
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(path, dir / "media", session)) << shape.name;
    ExpectConsistent(true, session, shape.name);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileShapeTest, ::testing::Range<size_t>(0, HostileShapes().size()));

// Every AAF the fixtures write, cut short and with single bytes flipped.
TEST(ReturnedSessionSweep, DamagedAafFilesReadOrSayWhy) {
    ScopedTempDir dir("qf-sweep");
    WriteReturnedAafSeeds(dir.str());
    AafFixtureSpec rich;
    rich.tracks = 3;
    rich.clipsPerTrack = 2;
    rich.embedEssence = true;
    WriteAafFixture(dir / "rich.aaf", rich);
    const std::string damaged = dir / "damaged.aaf";
    int reads = 0;
    for (const char* seed : {"returned.aaf", "warped.aaf", "rich.aaf"}) {
        const Bytes bytes = ReadAll(dir / seed);
        ASSERT_GT(bytes.size(), 512u) << seed;
        ReadAaf(dir / seed, dir / "media", seed);
        // Cut at 8 lengths spread over the file, sector edges among them.
        for (size_t k = 1; k <= 8; ++k) {
            const size_t size = k % 2 ? bytes.size() * k / 9 : (bytes.size() * k / 9) & ~size_t{511};
            WriteAll(damaged, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)));
            ReadAaf(damaged, dir / "media", std::string(seed) + " cut at " + std::to_string(size));
            ++reads;
        }
        // One byte flipped at 24 places spread over the file: the header,
        // the directory, the FAT and the property streams all get some.
        for (size_t k = 0; k < 24; ++k) {
            Bytes copy = bytes;
            const size_t at = (copy.size() - 1) * k / 23;
            copy[at] ^= static_cast<uint8_t>(0xFF - k);
            WriteAll(damaged, copy);
            ReadAaf(damaged, dir / "media", std::string(seed) + " flipped at " + std::to_string(at));
            ++reads;
        }
    }
    EXPECT_EQ(reads, 3 * (8 + 24));
}

// Session text cut at every fifth length and with every third byte
// flipped; and values that are out of every range.
TEST(ReturnedSessionSweep, DamagedSessionTextReadsOrSaysWhy) {
    const std::string sample =
        "SESSION NAME:\tReel\r\nSAMPLE RATE:\t48000.000000\r\nBIT DEPTH:\t24-bit\r\n"
        "SESSION START TIMECODE:\t01:00:00;00\r\nTIMECODE FORMAT:\t29.97 Drop Frame\r\n\r\n"
        "T R A C K  L I S T I N G\r\nTRACK NAME:\tFX 1\r\nCHANNEL \tEVENT   \tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\r\n"
        "1\t1\tHit\t01:00:05;00\t01:00:06;00\t00:00:01;00\r\n2\t1\tHit\t01:00:05;00\t01:00:06;00\t00:00:01;00\r\n"
        "1\t2\t(fade in)\t01:00:07;00\t01:00:07;10\t00:00:00;10\r\n1\t3\tRoom\t7+08\t10+08\t3+00\r\n"
        "1\t4\tAir\t240240\t336336\t96096\r\n1\t5\tTail\t0:05.005\t0:07.007\t0:02.002\r\n\r\n"
        "M A R K E R S  L I S T I N G\r\n#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\r\n"
        "1\t01:00:02;00\t96000\tSamples\tspot hit\t\r\n";
    ScopedTempDir dir("qf-sweep");
    const std::string path = dir / "s.txt";
    auto read = [&](const std::string& text, const std::string& what) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        AafImportSession session;
        ExpectConsistent(ReadProToolsSessionText(path, session), session, what);
    };
    read(sample, "the sample");
    for (size_t size = 0; size < sample.size(); size += 5) read(sample.substr(0, size), "cut at " + std::to_string(size));
    for (size_t at = 0; at < sample.size(); at += 3) {
        std::string copy = sample;
        copy[at] = static_cast<char>(copy[at] ^ 0x5A);
        read(copy, "flipped at " + std::to_string(at));
    }
    const char* hostile[] = {
        "SAMPLE RATE:\t1e308", "SAMPLE RATE:\t-48000", "SAMPLE RATE:\tnan", "SAMPLE RATE:\t1e-308",
        "TIMECODE FORMAT:\t1e308 Frame", "TIMECODE FORMAT:\t1e-300 Frame", "TIMECODE FORMAT:\tinf Frame",
        "SESSION START TIMECODE:\t2147483647:59:59:2147483647", "SESSION START TIMECODE:\t-1:00:00:00",
        "1\t2147483647\tBig\t99999999999999999999\t-99999999999999999999\t9223372036854775807",
        "-2147483648\t1\tNeg\t01:00:05:00\t01:00:06:00\t00:00:01:00", "1\t1\tSub\t01:00:05:00.999999999\t\t",
        "1\t1\tFeet\t999999999999+15\t1+99.99\t-1+00",
    };
    // Each both among the header fields (after the good ones, so it wins)
    // and among the clip rows.
    for (const char* line : hostile) {
        for (const char* before : {"T R A C K", "1\t4\tAir"}) {
            std::string text = sample;
            text.insert(text.find(before), std::string(line) + "\r\n");
            read(text, std::string(line) + " before " + before);
        }
    }
}

} // namespace
