// The writers on files of real size (run only with QF_SLOW_TESTS=1; they
// write 4.3 GB and 2.1 GiB and take a minute or more): a mono file of exactly
// the largest frame count the 4 GB limit allows, read back to its last
// sample by libsndfile and by ffprobe, and a 2.1 GiB stereo file that
// keeps a 60,000-byte iXML appended past the 2 GiB mark. The audio comes
// from mapped zero pages, so the inputs cost no memory.
#include "export/BwfWriters.h"
#include "export/ExportFailure.h"

#include "library/IXmlChunk.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <sys/mman.h>

namespace {

// Zero-filled floats backed by the kernel's zero page until written.
class MappedSamples {
public:
    explicit MappedSamples(int64_t count) : bytes_(size_t(count) * sizeof(float)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
    }
    ~MappedSamples() {
        if (data_) munmap(data_, bytes_);
    }
    MappedSamples(const MappedSamples&) = delete;
    MappedSamples& operator=(const MappedSamples&) = delete;
    float* data() const { return data_; }

private:
    size_t bytes_;
    float* data_ = nullptr;
};

// The bytes of ffprobe's hex dumps ("00000010: 0051 fc..  .Q."), in order.
std::vector<uint8_t> DumpedBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 10 || line[8] != ':' || line[9] != ' ') continue;
        const size_t end = line.find("  ", 10);
        std::string hex;
        for (char c : line.substr(10, end == std::string::npos ? std::string::npos : end - 10))
            if (c != ' ') hex += c;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

class BwfLargeFilesTest : public testing::Test {
protected:
    void SetUp() override {
        const char* slow = std::getenv("QF_SLOW_TESTS");
        if (!slow || std::string(slow) != "1")
            GTEST_SKIP() << "writes 4.3 GB and 2.1 GiB files: run with QF_SLOW_TESTS=1";
        ClearExportFailure();
    }
    ScopedTempDir dir_{"qf-bwf-large"};
};

TEST_F(BwfLargeFilesTest, TheLargestMonoFileIsWrittenWhole) {
    const int64_t frames = WavFrameLimit(1);
    ASSERT_EQ(frames, 1431306240);
    MappedSamples samples(frames);
    ASSERT_NE(samples.data(), nullptr);
    samples.data()[0] = 0.25f;
    samples.data()[frames - 1] = 0.5f;
    const std::string path = dir_ / "limit.wav";
    ASSERT_TRUE(WriteBWFClipMono(path, samples.data(), frames, 48000, 0.0, "at the limit")) << gExportFailureReason;
    const uint64_t length = std::filesystem::file_size(path);
    EXPECT_GT(length, uint64_t(kWavDataLimitBytes));
    EXPECT_LT(length, 0x100000000ull);

    // Ours: libsndfile, seeking to the last frame.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, frames);
    ASSERT_EQ(sf_seek(file, frames - 1, SEEK_SET), frames - 1);
    float last = 0.0f;
    ASSERT_EQ(sf_readf_float(file, &last, 1), 1);
    sf_close(file);
    EXPECT_NEAR(last, 0.5f, 1e-6f);

    // ffprobe's: it counts every frame, and its dump of the last packets
    // ends with the last sample's three bytes.
    std::string out;
    ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=duration_ts", "-of", "flat", path}, out,
                         false),
              0);
    EXPECT_EQ(ParseKeyValues(out, '=')["streams.stream.0.duration_ts"], std::to_string(frames));
    const std::string lastHalfSecond = std::to_string(double(frames) / 48000.0 - 0.5) + "%";
    ASSERT_EQ(RunProgram("ffprobe", {"-v", "error", "-select_streams", "a:0", "-read_intervals", lastHalfSecond,
                                     "-show_packets", "-show_data", "-of", "default=nw=1", path},
                         out, false),
              0);
    const std::vector<uint8_t> tail = DumpedBytes(out);
    ASSERT_GE(tail.size(), 3u) << out.substr(0, 400);
    const int32_t value = int32_t(uint32_t(tail[tail.size() - 3]) << 8 | uint32_t(tail[tail.size() - 2]) << 16 |
                                  uint32_t(tail[tail.size() - 1]) << 24) >> 8;
    EXPECT_EQ(value, 4194304);  // 0.5 at 24 bits
}

TEST_F(BwfLargeFilesTest, ALongIxmlSurvivesPastTwoGigabytes) {
    const int64_t frames = 376000000;  // 2.1 GiB of 24-bit stereo: past the 2 GiB mark
    MappedSamples left(frames), right(frames);
    ASSERT_NE(left.data(), nullptr);
    ASSERT_NE(right.data(), nullptr);
    std::string ixml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><NOTE>";
    ixml += std::string(60000 - ixml.size() - 17, 'n') + "</NOTE></BWFXML>\n";
    ASSERT_EQ(ixml.size(), 60000u);
    const std::string path = dir_ / "long.wav";
    ASSERT_TRUE(WriteBWFStereo(path, left.data(), right.data(), frames, 48000, 3600.0, "long", ixml))
        << gExportFailureReason;

    std::string out;
    ASSERT_EQ(RunProgram(PythonProgram(), {TestToolPath("riff_walk.py"), path, "--ixml", path + ".xml"}, out), 0)
        << out;
    const auto values = ParseKeyValues(out, ' ');
    EXPECT_EQ(std::stoll(values.at("riff_size")), std::stoll(values.at("file_length")) - 8);
    EXPECT_EQ(values.at("ixml_size"), "60000");
    const std::vector<std::string> chunks = ValuesOf(out, "chunk", ' ');
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().substr(0, 4), "iXML");
    EXPECT_GT(std::stoll(chunks.back().substr(5)), 0x80000000ll);  // its offset

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(ReadIXMLChunk(file), ixml);
    sf_close(file);
    if (HaveProgram("xmllint")) {
        EXPECT_EQ(RunProgram("xmllint", {"--noout", path + ".xml"}, out), 0) << out;
    }
}

} // namespace
