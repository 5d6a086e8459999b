// Our RIFF chunk code on files libsndfile wrote and on sparse files past
// 2 GiB (their holes take no disk space): the iXML append with its pad bytes
// and 64-bit offsets, the refusal to pass 4 GiB, a failed append leaving the
// file as it was, the extensible finish in place (mask, "fact" renamed), and
// the bext body rewrite. Every file is checked by tests/tools/riff_walk.py.
#include "export/RiffChunks.h"

#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::map<std::string, std::string> Walk(const std::string& path, std::string* text = nullptr) {
    std::string out;
    const int status = RunProgram(PythonProgram(), {TestToolPath("riff_walk.py"), path}, out);
    if (text) *text = out;
    auto values = ParseKeyValues(out, ' ');
    values["status"] = std::to_string(status);
    return values;
}

int64_t Get(const std::map<std::string, std::string>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? -1 : std::stoll(it->second);
}

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

void PutLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 24-bit stereo RIFF/WAVE header whose "data" chunk holds dataBytes bytes
// that are never written: the file is sparse, so a multi-gigabyte file costs
// no disk space.
bool WriteSparseWave(const std::string& path, uint64_t dataBytes) {
    std::string head = "RIFF";
    PutLe32(head, static_cast<uint32_t>(4 + 24 + 8 + dataBytes));
    head += "WAVEfmt ";
    PutLe32(head, 16);
    head += std::string("\x01\x00\x02\x00", 4);
    PutLe32(head, 48000);
    PutLe32(head, 288000);
    head += std::string("\x06\x00\x18\x00", 4);
    head += "data";
    PutLe32(head, static_cast<uint32_t>(dataBytes));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
              ftruncate(fd, off_t(head.size() + dataBytes)) == 0;
    return close(fd) == 0 && ok;
}

std::string Ixml(size_t bytes) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><NOTE>";
    const std::string tail = "</NOTE></BWFXML>\n";
    text += std::string(bytes - text.size() - tail.size(), 'n');
    return text + tail;
}

class RiffChunksTest : public testing::Test {
protected:
    ScopedTempDir dir_{"qf-riff"};
};

TEST_F(RiffChunksTest, AppendAddsTheChunkWithItsPadBytes) {
    struct Case {
        int64_t frames;  // mono 16-bit: an odd count leaves the file odd
        size_t ixml;
    };
    for (const Case c : {Case{4800, 1000}, Case{4801, 1000}, Case{4800, 1001}, Case{4801, 1001}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " " + std::to_string(c.ixml));
        const std::string path = dir_ / "append.wav";
        SoundFixtureSpec spec;
        spec.frames = c.frames;
        ASSERT_TRUE(WriteSoundFixture(path, spec));
        const uint64_t before = FileSize(path);
        const std::string text = Ixml(c.ixml);
        ASSERT_TRUE(AppendIXML(path, text.data(), text.size()));
        std::string report;
        const auto w = Walk(path, &report);
        ASSERT_EQ(w.at("status"), "0") << report;
        EXPECT_EQ(Get(w, "riff_size"), Get(w, "file_length") - 8);
        EXPECT_EQ(Get(w, "ixml_size"), int64_t(c.ixml));
        EXPECT_EQ(uint64_t(Get(w, "file_length")), before + (before & 1) + 8 + c.ixml + (c.ixml & 1));
        // libsndfile reads the appended chunk too.
        std::vector<RiffChunk> chunks;
        uint32_t riff = 0;
        ASSERT_TRUE(ListRiffChunks(path, chunks, riff));
        EXPECT_EQ(chunks.back().id, "iXML");
        EXPECT_EQ(chunks.back().size, c.ixml);
    }
}

TEST_F(RiffChunksTest, AppendRefusesWhatIsNotAWaveFile) {
    const std::string text = Ixml(200);
    EXPECT_FALSE(AppendIXML(dir_ / "missing.wav", text.data(), text.size()));
    ASSERT_TRUE(WriteBytes(dir_ / "short.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}));
    EXPECT_FALSE(AppendIXML(dir_ / "short.wav", text.data(), text.size()));  // 12 bytes: nothing to append to
    ASSERT_TRUE(WriteBytes(dir_ / "text.wav", std::vector<uint8_t>(64, 'x')));
    EXPECT_FALSE(AppendIXML(dir_ / "text.wav", text.data(), text.size()));
    EXPECT_EQ(FileSize(dir_ / "text.wav"), 64u);
    SoundFixtureSpec spec;
    ASSERT_TRUE(WriteSoundFixture(dir_ / "ok.wav", spec));
    const uint64_t size = FileSize(dir_ / "ok.wav");
    EXPECT_FALSE(AppendIXML(dir_ / "ok.wav", nullptr, 10));
    EXPECT_FALSE(AppendIXML(dir_ / "ok.wav", text.data(), 0));
    EXPECT_EQ(FileSize(dir_ / "ok.wav"), size);
}

TEST_F(RiffChunksTest, AppendPastTwoGigabytesUsesWholeOffsets) {
    // 2.1 GB and 3.9 GB of audio: a signed 32-bit end offset would fail both.
    for (const uint64_t data : {uint64_t(2100000000), uint64_t(3900000000)}) {
        SCOPED_TRACE(data);
        const std::string path = dir_ / "sparse.wav";
        ASSERT_TRUE(WriteSparseWave(path, data));
        const std::string text = Ixml(60001);
        ASSERT_TRUE(AppendIXML(path, text.data(), text.size()));
        std::string report;
        const auto w = Walk(path, &report);
        ASSERT_EQ(w.at("status"), "0") << report;
        EXPECT_EQ(Get(w, "riff_size"), Get(w, "file_length") - 8);
        EXPECT_EQ(Get(w, "ixml_size"), 60001);
        EXPECT_EQ(Get(w, "data_size"), int64_t(data));
        std::vector<RiffChunk> chunks;
        uint32_t riff = 0;
        ASSERT_TRUE(ListRiffChunks(path, chunks, riff));
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[2].offset, 44 + data);
        std::filesystem::remove(path);
    }
}

TEST_F(RiffChunksTest, AppendNeverPassesFourGigabytes) {
    const std::string path = dir_ / "full.wav";
    const uint64_t data = 0xFFFFFFFFull - 36 - 1000;  // room for 991 more bytes
    ASSERT_TRUE(WriteSparseWave(path, data));
    const uint64_t size = FileSize(path);
    const std::string text = Ixml(2000);
    EXPECT_FALSE(AppendIXML(path, text.data(), text.size()));
    EXPECT_EQ(FileSize(path), size);
    const std::string small = Ixml(980);
    EXPECT_TRUE(AppendIXML(path, small.data(), small.size()));
    EXPECT_LE(FileSize(path) - 8, 0xFFFFFFFFull);
}

TEST_F(RiffChunksTest, AFailedAppendLeavesTheFileAsItWas) {
    const std::string path = dir_ / "limited.wav";
    SoundFixtureSpec spec;
    ASSERT_TRUE(WriteSoundFixture(path, spec));
    const std::vector<uint8_t> before = ReadBytes(path);
    const std::string text = Ixml(60000);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit {before.size() + 1000, before.size() + 1000};
        std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool appended = AppendIXML(path, text.data(), text.size());
        std::fflush(stdout);
        _exit(appended ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(RiffChunksTest, FinalizeSetsTheMaskAndRenamesFactInPlace) {
    const std::string path = dir_ / "wavex.wav";
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.channels = 6;
    spec.frames = 4800;
    ASSERT_TRUE(WriteSoundFixture(path, spec));
    std::string report;
    ASSERT_NE(Walk(path, &report).at("status"), "1");
    ASSERT_NE(report.find("chunk fact"), std::string::npos) << report;  // libsndfile writes one
    const uint64_t size = FileSize(path);
    ASSERT_TRUE(FinalizeWavFile(path, 0x60F));
    const auto w = Walk(path, &report);
    EXPECT_EQ(report.find("chunk fact"), std::string::npos) << report;
    EXPECT_NE(report.find("chunk JUNK"), std::string::npos) << report;
    EXPECT_EQ(w.at("mask"), "0x60f");
    EXPECT_EQ(FileSize(path), size);  // nothing copied, nothing moved
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 4800);
    sf_close(file);

    // A plain WAV is walked and left alone.
    const std::string plain = dir_ / "plain.wav";
    ASSERT_TRUE(WriteSoundFixture(plain, SoundFixtureSpec{}));
    const std::vector<uint8_t> bytes = ReadBytes(plain);
    EXPECT_TRUE(FinalizeWavFile(plain, 0x3F));
    EXPECT_EQ(ReadBytes(plain), bytes);
    EXPECT_FALSE(FinalizeWavFile(dir_ / "missing.wav", 0x3F));
}

TEST_F(RiffChunksTest, BextBodyBecomesVersionOneWithOurLineAlone) {
    const std::string path = dir_ / "bext.wav";
    SoundFixtureSpec spec;
    spec.bextDescription = "take";
    ASSERT_TRUE(WriteSoundFixture(path, spec));
    std::string report;
    auto w = Walk(path, &report);
    ASSERT_EQ(w.at("bext_version"), "2") << report;  // libsndfile's own
    ASSERT_NE(w.at("coding_history"), "");           // and its own line
    // The room is what libsndfile sized for its own line (the writers hand it
    // ours first, so the chunk always has room for it).
    const std::string line = "A=PCM,F=48000,W=24,M=mono,T=Quillfen";
    ASSERT_TRUE(PatchBextBody(path, line));
    w = Walk(path);
    EXPECT_EQ(w.at("bext_version"), "1");
    EXPECT_EQ(w.at("coding_history"), line + "\\r\\n");
    EXPECT_EQ(w.at("coding_history_tail_nul"), "1");
    ASSERT_TRUE(PatchBextBody(path, ""));
    w = Walk(path);
    EXPECT_EQ(w.at("coding_history"), "");
    EXPECT_EQ(w.at("coding_history_tail_nul"), "1");
    // A line longer than the chunk's room is refused, the file untouched.
    const std::vector<uint8_t> bytes = ReadBytes(path);
    EXPECT_FALSE(PatchBextBody(path, std::string(4000, 'h')));
    EXPECT_EQ(ReadBytes(path), bytes);
    // No bext chunk at all.
    ASSERT_TRUE(WriteSoundFixture(dir_ / "plain.wav", SoundFixtureSpec{}));
    EXPECT_FALSE(PatchBextBody(dir_ / "plain.wav", line));
}

} // namespace
