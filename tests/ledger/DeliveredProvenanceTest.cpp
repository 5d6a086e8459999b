// The event menu's answers about a clip's record, worked out on a worker of
// their own: a file asked about again after the answers were forgotten,
// while its old answer was still being worked out, is answered anew, so
// that waiting for the answers never ends with one of them missing.
#include "ledger/DeliveredProvenance.h"

#include "model/FixedText.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// A 16-bit mono WAV of `bytes` bytes of silence, sparse on disk: its
// fingerprint decodes every sample, which keeps the worker busy a while.
bool WriteLongSilence(const std::string& path, uint32_t bytes) {
    auto le32 = [](std::ofstream& out, uint32_t v) {
        const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
        out.write(b, 4);
    };
    auto le16 = [](std::ofstream& out, uint16_t v) {
        const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
        out.write(b, 2);
    };
    {
        std::ofstream out(path, std::ios::binary);
        out.write("RIFF", 4);
        le32(out, 36 + bytes);
        out.write("WAVEfmt ", 8);
        le32(out, 16);
        le16(out, 1);      // PCM
        le16(out, 1);      // mono
        le32(out, 48000);  // rate
        le32(out, 96000);  // bytes a second
        le16(out, 2);      // block
        le16(out, 16);     // bits
        out.write("data", 4);
        le32(out, bytes);
        if (!out) return false;
    }
    return ::truncate(path.c_str(), static_cast<off_t>(44 + static_cast<uint64_t>(bytes))) == 0;
}

TEST(DeliveredProvenanceTest, AFileAskedAgainAfterAForgetIsAnswered) {
    ScopedUserFolders user;
    ScopedTempDir dir{"qf-probe"};
    const std::string path = dir / "Long ambience.wav";
    ASSERT_TRUE(WriteLongSilence(path, 1u << 27));
    TimelineEvent clip;
    clip.shape = ShapeType::Clip;
    SetFixedText(clip.pinnedFile, path);

    ForgetClipManifests();
    bool known = true;
    EXPECT_FALSE(ClipHasManifest(clip, &known));
    EXPECT_FALSE(known) << "the first ask only queues the file";
    // Let the worker take the file up, then forget while it works.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ForgetClipManifests();
    EXPECT_FALSE(ClipHasManifest(clip, &known));
    EXPECT_FALSE(known);
    ASSERT_TRUE(WaitForClipManifests(std::chrono::seconds(120)));
    EXPECT_FALSE(ClipHasManifest(clip, &known)) << "silence carries no record";
    EXPECT_TRUE(known) << "asked again after the forget: answered, not dropped";
    StopClipManifestWorker();
    ForgetClipManifests();
}

} // namespace
