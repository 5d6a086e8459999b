// A video's sound as the guide track: extracted at 48 kHz stereo 16-bit at
// the right pitch, absent for a silent video, and kept when a newer video
// replaces the one that was shown.
#include "engine/VideoRefAudio.h"
#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The guide track sits in one slot shared by the whole process, which VideoLoad fills and
// VideoUnload may empty. SetUp and TearDown both publish null so that no sound passes from one
// test to the next.
class ReferenceAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveFfmpegTool())
            return;
        dir_ = new ScopedTempDir("qf-refaudio");
        VideoFixtureSpec spec;
        spec.seconds = 3;
        spec.tone = true;
        // The && chain stops making files after the first failure. tone.ts is made from tone.mp4,
        // so it has to come after it.
        ready_ = MakeColourStepVideo(*dir_ / "tone.mp4", spec);
        spec.tone = false;
        ready_ = ready_ && MakeColourStepVideo(*dir_ / "silent.mp4", spec);
        spec.tone = true;
        ready_ = ready_ && MakeColourStepVideo(*dir_ / "tone2.mp4", spec);
        ready_ = ready_ && RemuxToMpegTs(*dir_ / "tone.mp4", *dir_ / "tone.ts");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!HaveFfmpegTool())
            GTEST_SKIP() << "the ffmpeg tool is not installed";
        ASSERT_TRUE(ready_);
        PublishVideoRefAudio(nullptr);
    }
    // A test may leave either player empty or already unloaded, so unloading must accept that.
    void TearDown() override {
        VideoUnload(a_);
        VideoUnload(b_);
        PublishVideoRefAudio(nullptr);
    }

    // Pitch of the left channel from its rising zero crossings.
    static double PitchHz(const VideoRefAudio& audio) {
        // Counts the places where the left channel goes from negative to zero or above. The
        // crossings enclose one period fewer than their number: at 1000 Hz they lie 48 frames
        // apart, so 101 of them span 4800 frames and give 100 * 48000 / 4800 = 1000. With fewer
        // than two crossings there is no period to measure, and the result is 0 without a division
        // by zero.
        int64_t crossings = 0, first = -1, last = -1;
        for (int64_t k = 1; k < audio.frameCount; ++k) {
            // Samples are interleaved, left then right, so frame k has its left sample at 2 * k.
            if (audio.samples[size_t(2 * (k - 1))] < 0 && audio.samples[size_t(2 * k)] >= 0) {
                if (first < 0)
                    first = k;
                last = k;
                ++crossings;
            }
        }
        return crossings > 1 ? double(crossings - 1) * 48000.0 / double(last - first) : 0.0;
    }

    static inline ScopedTempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    VideoPlayer a_, b_;
};

TEST_F(ReferenceAudioTest, AacToneBecomes48kStereoAtThePitchItHad) {
    // The same tone is read from two containers, and the unload at the end of each round lets the
    // second start with an empty slot.
    for (const char* file : {"tone.mp4", "tone.ts"}) {
        ASSERT_TRUE(VideoLoad(a_, (*dir_ / file).c_str())) << file;
        const std::shared_ptr<const VideoRefAudio> audio = CurrentVideoRefAudio();
        ASSERT_NE(audio, nullptr) << file;
        EXPECT_EQ(audio->sampleRate, 48000);
        EXPECT_EQ(audio->samples.size(), size_t(audio->frameCount) * 2);
        // AAC stores sound in fixed-size blocks, so the length may differ a little from 3 s; 0.1 s
        // is allowed.
        EXPECT_NEAR(double(audio->frameCount) / 48000.0, 3.0, 0.1) << file;
        EXPECT_NEAR(PitchHz(*audio), 1000.0, 5.0) << file;
        // Mono source: both channels carry it.
        const size_t mid = size_t(audio->frameCount / 2) * 2;
        // mid was halved before it was doubled, which keeps it even: it is a left sample, and mid
        // + 1 is the right one of the same frame.
        EXPECT_EQ(audio->samples[mid], audio->samples[mid + 1]);
        VideoUnload(a_);
        EXPECT_EQ(CurrentVideoRefAudio(), nullptr) << "unloading its own video empties the slot";
    }
}

TEST_F(ReferenceAudioTest, VideoWithoutSoundOpensWithSilentGuide) {
    ASSERT_TRUE(VideoLoad(a_, (*dir_ / "silent.mp4").c_str()));
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
    // With the gain at 1 the zeros below cannot come from a muted guide. The gain outlives this
    // test, so it is set back to 0 at the end.
    SetVideoRefGain(1.0f);
    float left[16] = {}, right[16] = {};
    MixVideoRefAudio(left, right, 16, 0.5, 48000);
    for (float v : left)
        EXPECT_EQ(v, 0.0f);
    SetVideoRefGain(0.0f);
}

// Loading b_ replaces a_'s sound in the slot. Unloading a_ must therefore check whose sound is
// there before emptying it, or the new video would go silent.
TEST_F(ReferenceAudioTest, AVideoOpenedInTheBackgroundKeepsItsSoundWhenTheOldOneIsUnloaded) {
    ASSERT_TRUE(VideoLoad(a_, (*dir_ / "tone.mp4").c_str())); // the shown video
    ASSERT_TRUE(VideoLoad(b_, (*dir_ / "tone2.mp4").c_str())); // the staged open
    const std::shared_ptr<const VideoRefAudio> staged = CurrentVideoRefAudio();
    ASSERT_NE(staged, nullptr);
    VideoUnload(a_); // the shell unloads the old live player, then moves the staged one in
    a_ = std::move(b_);
    // The moved-from player is replaced by a fresh one, so TearDown's unload of b_ works on a
    // known empty state. Ownership of the sound went along with the move, which is why unloading
    // a_ now empties the slot.
    b_ = VideoPlayer();
    EXPECT_EQ(CurrentVideoRefAudio(), staged);
    VideoUnload(a_);
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
}

TEST_F(ReferenceAudioTest, AFailedOpenLeavesTheShownVideosSoundAlone) {
    ASSERT_TRUE(VideoLoad(a_, (*dir_ / "tone.mp4").c_str()));
    const std::shared_ptr<const VideoRefAudio> shown = CurrentVideoRefAudio();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(VideoLoad(b_, (*dir_ / "missing.mp4").c_str()));
    // Comparing the pointers shows that the same sound object is still published, not an equal one
    // loaded again.
    EXPECT_EQ(CurrentVideoRefAudio(), shown);
}

} // namespace
