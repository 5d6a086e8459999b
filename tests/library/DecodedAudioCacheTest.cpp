// Waveform overviews (bin counts, peak and RMS values, the cache's rules and
// its use from several threads) and the re-conform's first-channel cache.
#include "library/DecodedAudioCache.h"
#include "library/SoundFile.h"

#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace {

// A float WAV whose frame f, channel c holds value(f, c).
template <typename Value>
bool WriteFloatFile(const std::string& path, int64_t frames, int channels, int sampleRate, Value value) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> samples(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<size_t>(f * channels + c)] = value(f, c);
    sf_count_t written = sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return written == frames;
}

} // namespace

TEST(WaveformOverviewTest, BinCountFollowsTheDuration) {
    ScopedTempDir temp("qf-wave");
    struct Case {
        int64_t frames;
        int sampleRate;
        size_t bins;
        float duration;
    } cases[] = {
        {4800, 48000, 64, 0.1f},        // short files get at least 64 bins (of 75 frames)
        {480000, 48000, 2000, 10.0f},   // 200 bins per second
        {960000, 8000, 16000, 120.0f},  // at most 16,000
        {10, 48000, 64, 10.0f / 48000}, // fewer frames than bins
    };
    for (const Case& c : cases) {
        const std::string path = temp / ("f" + std::to_string(c.frames) + ".wav");
        ASSERT_TRUE(WriteFloatFile(path, c.frames, 1, c.sampleRate, [](int64_t, int) { return 0.25f; }));
        WaveformOverview overview;
        ASSERT_TRUE(BuildWaveformOverview(path, overview)) << c.frames;
        EXPECT_EQ(overview.peaks.size(), c.bins) << c.frames;
        EXPECT_EQ(overview.rms.size(), c.bins);
        EXPECT_FLOAT_EQ(overview.duration, c.duration);
        EXPECT_EQ(overview.sampleRate, c.sampleRate);
        EXPECT_FLOAT_EQ(overview.peaks[0], 0.25f);
    }
}

TEST(WaveformOverviewTest, PeakAndRmsTakeEveryChannelOfEachBin) {
    ScopedTempDir temp("qf-wave");
    const std::string path = temp / "ramp.wav";
    // 0.1 s at 48 kHz: 64 bins of 75 frames. Bin b holds a on the left and
    // -a/2 on the right, a = (b + 1) / 100; the last frame is outside every bin.
    auto level = [](int64_t frame) { return static_cast<float>(frame / 75 + 1) / 100.0f; };
    ASSERT_TRUE(WriteFloatFile(path, 4801, 2, 48000, [&](int64_t f, int c) {
        if (f == 4800)
            return 1.0f;
        return c == 0 ? level(f) : -level(f) / 2;
    }));
    WaveformOverview overview;
    ASSERT_TRUE(BuildWaveformOverview(path, overview));
    ASSERT_EQ(overview.peaks.size(), 64u);
    for (size_t bin = 0; bin < 64; ++bin) {
        const float a = static_cast<float>(bin + 1) / 100.0f;
        EXPECT_FLOAT_EQ(overview.peaks[bin], a) << bin;
        EXPECT_NEAR(overview.rms[bin], std::sqrt((a * a + a * a / 4) / 2), 1e-6) << bin;
    }
}

TEST(WaveformOverviewTest, SilenceGivesZeros) {
    ScopedTempDir temp("qf-wave");
    const std::string path = temp / "silence.wav";
    ASSERT_TRUE(WriteFloatFile(path, 9600, 1, 48000, [](int64_t, int) { return 0.0f; }));
    WaveformOverview overview;
    ASSERT_TRUE(BuildWaveformOverview(path, overview));
    for (size_t bin = 0; bin < overview.peaks.size(); ++bin) {
        EXPECT_EQ(overview.peaks[bin], 0.0f);
        EXPECT_EQ(overview.rms[bin], 0.0f);
    }
}

TEST(WaveformCacheTest, MissingFileIsTriedAgainAndStoredEntriesStay) {
    ScopedTempDir temp("qf-wave");
    WaveformCache cache;
    const std::string path = temp / "late.wav";

    CacheFileWaveform(cache, "");
    CacheFileWaveform(cache, path);
    EXPECT_EQ(FindWaveformOverview(cache, path), nullptr);
    EXPECT_TRUE(cache.overviews.empty());

    ASSERT_TRUE(WriteFloatFile(path, 4800, 1, 48000, [](int64_t, int) { return 0.5f; }));
    CacheFileWaveform(cache, path);
    auto first = FindWaveformOverview(cache, path);
    ASSERT_NE(first, nullptr);
    EXPECT_FLOAT_EQ(first->peaks[0], 0.5f);

    // An entry is never refreshed while the cache lives.
    ASSERT_TRUE(WriteFloatFile(path, 4800, 1, 48000, [](int64_t, int) { return 0.125f; }));
    CacheFileWaveform(cache, path);
    EXPECT_EQ(FindWaveformOverview(cache, path), first);

    // Emptying keeps the overview a reader still holds alive.
    ClearWaveformCache(cache);
    EXPECT_EQ(FindWaveformOverview(cache, path), nullptr);
    EXPECT_FLOAT_EQ(first->peaks[0], 0.5f);
    CacheFileWaveform(cache, path);
    EXPECT_FLOAT_EQ(FindWaveformOverview(cache, path)->peaks[0], 0.125f);
}

TEST(WaveformCacheTest, UnreadableInputsAreNotStored) {
    ScopedTempDir temp("qf-wave");
    WaveformCache cache;
    WriteBytes(temp / "text.wav", {'n', 'o', 'p', 'e'});
    std::filesystem::create_directories(temp / "folder.wav");
    ASSERT_TRUE(WriteFloatFile(temp / "empty.wav", 0, 1, 48000, [](int64_t, int) { return 0.0f; }));
    for (const char* name : {"text.wav", "folder.wav", "empty.wav"}) {
        CacheFileWaveform(cache, temp / name);
        EXPECT_EQ(FindWaveformOverview(cache, temp / name), nullptr) << name;
    }
}

TEST(WaveformCacheTest, RenderWorkersAndTheTimelineShareTheCache) {
    ScopedTempDir temp("qf-wave");
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.push_back(temp / ("t" + std::to_string(i) + ".wav"));
        ASSERT_TRUE(WriteFloatFile(paths.back(), 4800 + i * 100, 1, 48000,
                                   [i](int64_t, int) { return 0.1f * static_cast<float>(i + 1) / 8.0f; }));
    }
    WaveformCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < paths.size(); ++i) {
                    const std::string& path = paths[(i + static_cast<size_t>(t)) % paths.size()];
                    if (t % 2 == 0) {
                        CacheFileWaveform(cache, path);
                    } else if (auto overview = FindWaveformOverview(cache, path)) {
                        EXPECT_EQ(overview->peaks.size(), 64u);
                    }
                }
                if (t == 3 && round == 1)
                    ClearWaveformCache(cache);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& path : paths)
        CacheFileWaveform(cache, path);
    EXPECT_EQ(cache.overviews.size(), paths.size());
}

// Overviews asked for from the window are built on the overview worker:
// the request returns at once, the path counts as pending until its
// overview is stored, a stored one is not asked for again, and an
// unreadable file leaves nothing pending.
TEST(WaveformCacheTest, RequestedOverviewsAreBuiltOnTheWorker) {
    ScopedTempDir temp("qf-wave");
    const std::string path = temp / "asked.wav", broken = temp / "broken.wav";
    ASSERT_TRUE(WriteFloatFile(path, 48000, 2, 48000, [](int64_t, int c) { return c == 0 ? 0.25f : -0.5f; }));
    WriteBytes(broken, {'n', 'o', 'p', 'e'});
    ClearWaveformCache();
    RequestFileWaveform(path);
    RequestFileWaveform(path);
    RequestFileWaveform(broken);
    RequestFileWaveform("");
    ASSERT_TRUE(WaitForFileWaveforms(std::chrono::seconds(30)));
    EXPECT_FALSE(FileWaveformPending(path));
    EXPECT_FALSE(FileWaveformPending(broken));
    const auto built = FindWaveformOverview(path);
    ASSERT_NE(built, nullptr);
    WaveformOverview direct;
    ASSERT_TRUE(BuildWaveformOverview(path, direct));
    EXPECT_EQ(built->peaks, direct.peaks);
    EXPECT_EQ(built->rms, direct.rms);
    EXPECT_EQ(FindWaveformOverview(broken), nullptr);

    RequestFileWaveform(path);
    EXPECT_FALSE(FileWaveformPending(path)) << "a stored overview is not read again";
    StopFileWaveformWorker();
    ClearWaveformCache();
}

TEST(AudioCacheTest, KeepsTheFirstChannelOfEveryFrame) {
    ScopedTempDir temp("qf-audiocache");
    const std::string path = temp / "six.wav";
    // Channel c of frame f: (f + 1) / 1024 on channel 0, 0.9 on the others.
    ASSERT_TRUE(WriteFloatFile(path, 3000, 6, 44100, [](int64_t f, int c) {
        return c == 0 ? static_cast<float>(f % 512 + 1) / 1024.0f : 0.9f;
    }));
    AudioCache cache;
    const std::shared_ptr<const AudioCacheEntry> entry = cache.Get(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sampleRate, 44100);
    ASSERT_EQ(entry->samples.size(), 3000u);
    for (size_t f = 0; f < 3000; ++f) {
        // libsndfile's integer read uses the full 32-bit scale.
        const double expected = static_cast<double>(f % 512 + 1) / 1024.0 * 2147483648.0;
        EXPECT_NEAR(entry->samples[f], expected, 256.0) << f;
    }
    EXPECT_EQ(cache.Get(path), entry); // read once
}

TEST(AudioCacheTest, FloatAndPcmFilesGiveTheSameScale) {
    ScopedTempDir temp("qf-audiocache");
    // Whole multiples of 2^24 survive every sample format exactly.
    std::vector<int> values(1000);
    for (size_t f = 0; f < values.size(); ++f)
        values[f] = static_cast<int>((f % 200) - 100) * (1 << 24);
    AudioCache cache;
    std::vector<std::shared_ptr<const AudioCacheEntry>> entries;
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_32, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                       SF_FORMAT_WAV | SF_FORMAT_DOUBLE}) {
        const std::string path = temp / ("f" + std::to_string(format) + ".wav");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT || (format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE) {
            std::vector<float> floats(values.begin(), values.end());
            for (float& v : floats)
                v /= 2147483648.0f;
            ASSERT_EQ(sf_writef_float(file, floats.data(), 1000), 1000);
        } else {
            ASSERT_EQ(sf_writef_int(file, values.data(), 1000), 1000);
        }
        sf_close(file);
        entries.push_back(cache.Get(path));
        ASSERT_NE(entries.back(), nullptr) << format;
    }
    for (const auto& entry : entries) {
        ASSERT_EQ(entry->samples.size(), 1000u);
        for (size_t f = 0; f < 1000; ++f)
            EXPECT_EQ(entry->samples[f], values[f]) << f;
    }
}

// A stretch read from an open file holds what the whole decode holds there,
// for every sample format and with more than one channel; a stretch past
// the end is refused.
TEST(AudioCacheTest, StretchReadsMatchTheWholeDecode) {
    ScopedTempDir temp("qf-audiocache");
    constexpr int64_t kFrames = 150000;  // more than one read chunk
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                       SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_PCM_32}) {
        SCOPED_TRACE(format);
        const std::string path = temp / ("s" + std::to_string(format) + ".audio");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> frames(static_cast<size_t>(kFrames) * 2);
        uint32_t rng = 11;
        for (float& v : frames) {
            rng = rng * 1664525u + 1013904223u;
            v = static_cast<float>(rng >> 8) / 16777216.0f - 0.5f;
        }
        ASSERT_EQ(sf_writef_float(file, frames.data(), kFrames), kFrames);
        sf_close(file);
        AudioCache cache;
        const auto whole = cache.Get(path);
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(whole->samples.size(), static_cast<size_t>(kFrames));
        SoundFileHandle handle = OpenSoundFile(path);
        ASSERT_TRUE(handle);
        const struct {
            int64_t from, count;
            bool readable;
        } cases[] = {{0, 64, true},          {70000, 65536 + 100, true}, {kFrames - 10, 10, true},
                     {123, 0, true},         {kFrames - 10, 11, false},  {-1, 5, false}};
        for (const auto& c : cases) {
            std::vector<int32_t> out(static_cast<size_t>(std::max<int64_t>(c.count, 1)), 7);
            ASSERT_EQ(ReadFirstChannelRange(handle, c.from, c.count, out.data()), c.readable) << c.from;
            for (int64_t k = 0; c.readable && k < c.count; ++k)
                ASSERT_EQ(out[static_cast<size_t>(k)], whole->samples[static_cast<size_t>(c.from + k)]) << c.from + k;
        }
    }
}

TEST(AudioCacheTest, FileThatFailedOnceStaysEmpty) {
    ScopedTempDir temp("qf-audiocache");
    const std::string path = temp / "later.wav";
    AudioCache cache;
    EXPECT_EQ(cache.Get(""), nullptr);
    EXPECT_EQ(cache.Get(path), nullptr);
    ASSERT_TRUE(WriteSine(path, 0.1));
    EXPECT_EQ(cache.Get(path), nullptr);
    EXPECT_EQ(cache.size(), 1u);

    AudioCache fresh;
    EXPECT_NE(fresh.Get(path), nullptr);
}

// Decoded originals are held under the byte budget: the least recently used
// is let go (its holders keep it), and a later request reads it again.
TEST(AudioCacheTest, LetsTheLeastRecentlyUsedGoOverItsBudget) {
    ScopedTempDir temp("qf-audiocache");
    const std::string a = temp / "a.wav", b = temp / "b.wav", c = temp / "c.wav";
    for (const std::string& path : {a, b, c})
        ASSERT_TRUE(WriteSine(path, 1.0, 1, 48000)); // 48,000 samples = 192,000 bytes each
    AudioCache cache(400000);                        // room for two
    const auto first = cache.Get(a);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(cache.Get(b), nullptr);
    ASSERT_NE(cache.Get(a), nullptr); // a is now the most recent
    ASSERT_NE(cache.Get(c), nullptr); // lets b go
    EXPECT_EQ(cache.bytes(), 2u * 48000u * sizeof(int32_t));
    EXPECT_EQ(cache.Get(a), first);   // still held
    const auto again = cache.Get(b);  // read again, a let go now
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->samples.size(), 48000u);
    EXPECT_LE(cache.bytes(), 400000u);
    EXPECT_EQ(first->samples.size(), 48000u); // a holder keeps what was let go
}
