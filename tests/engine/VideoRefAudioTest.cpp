// The reference-audio slot and its mix: owner-tagged clearing, gain, rate
// stepping with interpolation, and the edges of the soundtrack.
#include "engine/VideoRefAudio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Builds interleaved stereo in which frame k holds k * 100 on the left and -k * 100 on the right,
// so a mixed value tells which frame was read and its sign tells the channel. Keep frames at 328
// or fewer: frame 327 gives 32700, and the next step would no longer fit in int16_t.
std::shared_ptr<VideoRefAudio> Ramp(int64_t frames, uint64_t owner) {
    auto audio = std::make_shared<VideoRefAudio>();
    audio->owner = owner;
    audio->frameCount = frames;
    for (int64_t k = 0; k < frames; ++k) {
        audio->samples.push_back(int16_t(k * 100));  // left rises
        audio->samples.push_back(int16_t(-k * 100)); // right falls
    }
    return audio;
}

// The slot, the gain and the start time outlive a test, so each test begins from an empty slot,
// unit gain and a video start of zero, and leaves the slot empty and the gain at zero.
class VideoRefAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        PublishVideoRefAudio(nullptr);
        SetVideoRefGain(1.0f);
        SetVideoRefStartTime(0.0f);
    }
    void TearDown() override {
        PublishVideoRefAudio(nullptr);
        SetVideoRefGain(0.0f);
    }
};

TEST_F(VideoRefAudioTest, UnloadingAVideoClearsOnlyTheSoundItPublished) {
    PublishVideoRefAudio(Ramp(10, 1));
    PublishVideoRefAudio(Ramp(10, 2)); // a newer video opened in the background
    EXPECT_FALSE(ClearVideoRefAudio(1)) << "the old video's unload must keep the new sound";
    ASSERT_NE(CurrentVideoRefAudio(), nullptr);
    EXPECT_EQ(CurrentVideoRefAudio()->owner, 2u);
    EXPECT_TRUE(ClearVideoRefAudio(2));
    EXPECT_EQ(CurrentVideoRefAudio(), nullptr);
    // The slot is already empty, so even the owner that was just cleared gets false.
    EXPECT_FALSE(ClearVideoRefAudio(2));
}

TEST_F(VideoRefAudioTest, MixAddsScaledSamplesAtTheSameRate) {
    PublishVideoRefAudio(Ramp(100, 1));
    std::vector<float> left(4, 0.5f), right(4, 0.0f);
    // A time of 10 / 48000 s puts output frame i on source frame 10 + i. The left buffer starts at
    // 0.5 to show that the mix adds to what is there: frame 0 becomes 0.5 + 1000 / 32768. One
    // frame of misalignment would shift a value by about 0.003, far beyond the tolerance.
    MixVideoRefAudio(left.data(), right.data(), 4, 10.0 / 48000.0, 48000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(left[size_t(i)], 0.5f + (10 + i) * 100 / 32768.0f, 1e-5f);
        EXPECT_NEAR(right[size_t(i)], -(10 + i) * 100 / 32768.0f, 1e-5f);
    }
}

TEST_F(VideoRefAudioTest, OutputAt44100StepsWithLinearInterpolation) {
    PublishVideoRefAudio(Ramp(100, 1));
    std::vector<float> left(10, 0.0f), right(10, 0.0f);
    MixVideoRefAudio(left.data(), right.data(), 10, 0.0, 44100);
    for (int i = 0; i < 10; ++i) {
        // Output frame 1 falls at source position 1.088, between 100 and 200, and so expects 108.8
        // / 32768.
        const double pos = i * 48000.0 / 44100.0; // the ramp is linear, so interpolation is exact
        EXPECT_NEAR(left[size_t(i)], pos * 100.0 / 32768.0, 1e-4) << i;
    }
}

TEST_F(VideoRefAudioTest, NothingIsAddedOutsideTheSoundOrAtTinyGain) {
    PublishVideoRefAudio(Ramp(8, 1));
    struct Case {
        double time;
        float gain;
        // Both bounds are inclusive output frames, and "touched" means a nonzero result: a frame
        // that adds the ramp's zero sample counts as outside.
        int firstTouched; // -1 none
        int lastTouched;
    } cases[] = {
        {0.0, 0.0001f, -1, -1},           // gain at or below 0.0001
        {-2.0 / 48000.0, 1.0f, 3, 7},     // starts before the sound: frames 0..1 untouched (frame 2 adds sample 0 = 0)
        {4.0 / 48000.0, 1.0f, 0, 2},      // frame 3 would read sample 7 + 1: untouched
        {1.0, 1.0f, -1, -1},              // far past the end
    };
    for (const Case& c : cases) {
        SetVideoRefGain(c.gain);
        std::vector<float> left(8, 0.0f), right(8, 0.0f);
        MixVideoRefAudio(left.data(), right.data(), 8, c.time, 48000);
        for (int i = 0; i < 8; ++i) {
            const bool inside = c.firstTouched >= 0 && i >= c.firstTouched && i <= c.lastTouched;
            if (inside)
                EXPECT_NE(left[size_t(i)], 0.0f) << "time " << c.time << " frame " << i;
            else
                EXPECT_EQ(left[size_t(i)], 0.0f) << "time " << c.time << " frame " << i;
        }
    }
}

TEST_F(VideoRefAudioTest, CallbackAlignsTheSoundWithTheVideoStartOnTheTimeline) {
    PublishVideoRefAudio(Ramp(100, 1));
    SetVideoRefStartTime(2.0f);
    std::vector<float> left(1, 0.0f), right(1, 0.0f);
    // The callback takes timeline time: 2 s of video start come off, leaving source frame 5, whose
    // left sample is 500.
    MixVideoRefAudioCallback(left.data(), right.data(), 1, 2.0 + 5.0 / 48000.0, 48000);
    EXPECT_NEAR(left[0], 500 / 32768.0f, 1e-5f);
}

} // namespace
