// Frame extraction for the picture trace: counts, times, sizes and colours of
// the delivered pictures, cancelling, and the shared-decoder fallback that
// puts the player back where it was.
#include "video/FrameExtraction.h"

#include "video/VideoPlayer.h"

#include "support/TempDir.h"
#include "support/VideoFixtures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Passed as the user pointer to both callbacks. OnFrame appends to the three vectors together, so
// entry i of each describes the same delivered picture.
struct Delivery {
    std::vector<int32_t> indices;
    std::vector<float> times;
    std::vector<int> seconds; // which step colour the centre pixel matched, -1 none
    int32_t width = 0, height = 0;
    int progressCalls = 0;
    // The default lies above a full fraction of 1, so a run finishes unless a test lowers it.
    float cancelAfter = 2.0f; // fraction at which progress answers -1
};

void OnFrame(int32_t index, float time, const uint8_t* pixels, int32_t width, int32_t height, void* user) {
    auto* d = static_cast<Delivery*>(user);
    d->indices.push_back(index);
    d->times.push_back(time);
    d->width = width;
    d->height = height;
    // Four bytes per pixel and rows without padding: for 160x90 the centre is (45 * 160 + 80) * 4
    // = byte 29120.
    const uint8_t* centre = pixels + (size_t(height / 2) * size_t(width) + size_t(width / 2)) * 4;
    int matched = -1;
    // The search stops at the first step colour within a distance of 40; a picture near none of
    // the ten keeps -1.
    for (int s = 0; s < 10 && matched < 0; ++s)
        if (ColourDistance(centre, StepColour(s)) <= 40)
            matched = s;
    d->seconds.push_back(matched);
}

float OnProgress(float fraction, void* user) {
    auto* d = static_cast<Delivery*>(user);
    ++d->progressCalls;
    return fraction >= d->cancelAfter ? -1.0f : fraction;
}

class FrameExtractionTest : public ::testing::Test {
protected:
    // The videos are made once for the whole suite. Each && skips the remaining steps after a
    // failure, so ready_ is true only when every file was made.
    static void SetUpTestSuite() {
        if (!HaveFfmpegTool())
            return;
        dir_ = new ScopedTempDir("qf-extract");
        VideoFixtureSpec spec;
        spec.width = 320;
        spec.height = 180;
        spec.keyInterval = 25;
        ready_ = MakeColourStepVideo(*dir_ / "steps.mp4", spec);
        // The spec is reused: slow.mp4 keeps the 320x180 size and the key interval of 25, and
        // changes only its rate and length.
        spec.fps = 5;
        spec.seconds = 4;
        ready_ = ready_ && MakeColourStepVideo(*dir_ / "slow.mp4", spec);
        ready_ = ready_ && MakePatternVideo(*dir_ / "short.mp4", 64, 64, 0.5);
        ready_ = ready_ && RemuxToMpegTs(*dir_ / "steps.mp4", *dir_ / "steps.ts");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The skip has to come before the ready_ check: without the tool nothing was made, and the
    // assertion would fail instead of skipping.
    void SetUp() override {
        if (!HaveFfmpegTool())
            GTEST_SKIP() << "the ffmpeg tool is not installed";
        ASSERT_TRUE(ready_);
    }
    // The forced decoder choice is not part of the fixture object, so it is reset here, even after
    // a failed assertion, to keep it from reaching the next test.
    void TearDown() override {
        ForceSharedDecoderForExtraction(false);
        VideoUnload(player_);
    }

    static inline ScopedTempDir* dir_ = nullptr;
    static inline bool ready_ = false;
    VideoPlayer player_;
};

TEST_F(FrameExtractionTest, TenSecondsGiveOnePicturePerAnalysisStep) {
    for (bool shared : {false, true}) {
        // The shared decoder seeks for every picture, so it is read at a lower rate.
        const int rate = shared ? 4 : 10;
        ForceSharedDecoderForExtraction(shared);
        ASSERT_TRUE(VideoLoad(player_, (*dir_ / "steps.mp4").c_str()));
        Delivery d;
        EXPECT_EQ(ExtractVideoFrames(player_, float(rate), 160, OnFrame, &d, OnProgress, &d), 10 * rate);
        ASSERT_EQ(d.indices.size(), size_t(10 * rate));
        EXPECT_EQ(d.width, 160);
        EXPECT_EQ(d.height, 90);
        EXPECT_EQ(d.progressCalls, 10 * rate);
        for (int i = 0; i < 10 * rate; ++i) {
            EXPECT_EQ(d.indices[size_t(i)], i);
            // The step is rounded to float before multiplying, so the expected time carries the
            // same rounding: frame 7 at rate 10 is 7 * 0.1f.
            EXPECT_FLOAT_EQ(d.times[size_t(i)], float(i) * float(1.0 / rate));
            // Integer division gives the second a frame falls in: at rate 4, frame 7 is at 1.75 s
            // and must show step 1.
            EXPECT_EQ(d.seconds[size_t(i)], i / rate) << "frame " << i << (shared ? " shared" : " private");
        }
    }
}

TEST_F(FrameExtractionTest, MpegTsPicturesLineUpWithTheirTimes) {
    for (bool shared : {false, true}) {
        ForceSharedDecoderForExtraction(shared);
        ASSERT_TRUE(VideoLoad(player_, (*dir_ / "steps.ts").c_str()));
        Delivery d;
        EXPECT_EQ(ExtractVideoFrames(player_, 1.0f, 80, OnFrame, &d, nullptr, nullptr), 10);
        for (size_t i = 0; i < d.seconds.size(); ++i)
            EXPECT_EQ(d.seconds[i], int(i)) << "frame " << i << (shared ? " shared" : " private");
    }
}

TEST_F(FrameExtractionTest, SharedDecoderPutsThePlayerBackAtItsFrame) {
    ForceSharedDecoderForExtraction(true);
    ASSERT_TRUE(VideoLoad(player_, (*dir_ / "steps.mp4").c_str()));
    VideoSeek(player_, 4.5f);
    // The seek completes over repeated updates; the limit of 5000 keeps a stuck seek from hanging
    // the test.
    for (int i = 0; i < 5000 && VideoSeekPending(player_); ++i)
        VideoUpdate(player_);
    Delivery d;
    ExtractVideoFrames(player_, 2.0f, 0, OnFrame, &d, nullptr, nullptr);
    EXPECT_EQ(d.width, 320) << "a maximum width of 0 keeps the player's size";
    VideoPlay(player_);
    const double start = VideoClockSeconds();
    // Playing 0.3 s on from 4.5 s should reach about 4.8 s, still inside step 4, which lasts until
    // 5 s.
    while (VideoClockSeconds() - start < 0.3)
        VideoUpdate(player_);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(CopyVideoFrame(player_, rgba));
    const uint8_t* centre = &rgba[(size_t(90) * 320 + 160) * 4];
    EXPECT_LE(ColourDistance(centre, StepColour(4)), 40) << "playback goes on from the shown frame";
    EXPECT_NEAR(player_.currentTime, 4.8f, 0.25f);
}

TEST_F(FrameExtractionTest, RatesShortVideosAndCancelling) {
    ASSERT_TRUE(VideoLoad(player_, (*dir_ / "slow.mp4").c_str()));
    {
        Delivery d; // a rate of 0.5 counts as 1 per second
        EXPECT_EQ(ExtractVideoFrames(player_, 0.5f, 0, OnFrame, &d, nullptr, nullptr), 4);
    }
    {
        Delivery d; // a 5 fps video at 10 fps: each picture serves two analysis frames
        EXPECT_EQ(ExtractVideoFrames(player_, 10.0f, 0, OnFrame, &d, nullptr, nullptr), 40);
        // Ten analysis frames fall in each second: frame 13 is at 1.3 s and must show step 1.
        for (size_t i = 0; i < d.seconds.size(); ++i)
            EXPECT_EQ(d.seconds[i], int(i) / 10);
    }
    for (bool shared : {false, true}) {
        ForceSharedDecoderForExtraction(shared);
        Delivery d;
        // With 0 the first progress call already answers -1, yet the result is 1: the picture
        // delivered before the cancel still counts.
        d.cancelAfter = 0.0f;
        EXPECT_EQ(ExtractVideoFrames(player_, 10.0f, 0, OnFrame, &d, OnProgress, &d), 1);
    }
    ForceSharedDecoderForExtraction(false);
    Delivery none;
    // Without a frame callback nothing is extracted and the count is 0, even with a video loaded.
    EXPECT_EQ(ExtractVideoFrames(player_, 10.0f, 0, nullptr, &none, nullptr, nullptr), 0);
    ASSERT_TRUE(VideoLoad(player_, (*dir_ / "short.mp4").c_str()));
    EXPECT_EQ(ExtractVideoFrames(player_, 1.0f, 0, OnFrame, &none, nullptr, nullptr), 0)
        << "a video shorter than one step delivers nothing";
    VideoUnload(player_);
    EXPECT_EQ(ExtractVideoFrames(player_, 10.0f, 0, OnFrame, &none, nullptr, nullptr), 0);
}

} // namespace
