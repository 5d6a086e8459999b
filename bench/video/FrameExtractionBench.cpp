// Picture-trace reading and analysis of a long film. A 10-minute 1080p H.264
// test pattern (24 fps, ffmpeg's default key-frame interval) is made once per
// run with the ffmpeg tool; QF_BENCH_QUICK=1 makes it 5 s at 320 x 180.
//
// Peers and limits, measured in the same run on the same file:
// - ExtractVideoFrames at 10 analysis frames per second, 160 pixels wide,
//   beside `ffmpeg -i file -vf fps=10,scale=160:-1 -f null -`, which decodes
//   and scales the same pictures (goal: within 1.5x of it).
// - FeedTraceFrame and DetectPictureEvents per analysis frame (items/s), on
//   the pictures the extraction delivered.
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"
#include "tests/support/VideoFixtures.h"

#include "model/TraceRecords.h"
#include "video/FrameExtraction.h"
#include "video/TraceDetect.h"
#include "video/TraceMeasure.h"
#include "video/VideoPlayer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Film {
    BenchTempDir folder{"qf-video-bench"};
    std::string path;
    // The analysis pictures, for the measurement benchmarks.
    std::vector<std::vector<uint8_t>> pictures;
    int32_t width = 0, height = 0;
};

Film& GetFilm() {
    static Film film = [] {
        Film f;
        f.path = (f.folder.path() / "film.mp4").string();
        const bool quick = BenchQuick();
        const bool made = quick ? MakePatternVideo(f.path, 320, 180, 5.0, 24)
                                : MakePatternVideo(f.path, 1920, 1080, 600.0, 24);
        if (!made) {
            std::fprintf(stderr, "could not make the benchmark film with ffmpeg\n");
            std::exit(1);
        }
        return f;
    }();
    return film;
}

void KeepPicture(int32_t, float, const uint8_t* pixels, int32_t width, int32_t height, void* user) {
    Film* f = static_cast<Film*>(user);
    f->width = width;
    f->height = height;
    f->pictures.emplace_back(pixels, pixels + size_t(width) * size_t(height) * 4);
}

void CountPicture(int32_t, float, const uint8_t*, int32_t, int32_t, void* user) { ++*static_cast<int64_t*>(user); }

void BM_ExtractVideoFrames(benchmark::State& state) {
    Film& film = GetFilm();
    VideoPlayer player;
    if (!VideoLoad(player, film.path.c_str())) {
        state.SkipWithError("cannot open the film");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state)
        ExtractVideoFrames(player, 10.0f, 160, CountPicture, &frames, nullptr, nullptr);
    state.SetItemsProcessed(frames);
    state.counters["filmSeconds"] = player.duration;
    VideoUnload(player);
}
BENCHMARK(BM_ExtractVideoFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FfmpegCliFpsScale(benchmark::State& state) {
    Film& film = GetFilm();
    for (auto _ : state) {
        if (!RunTool({"ffmpeg", "-i", film.path, "-vf", "fps=10,scale=160:-1", "-f", "null", "-"}))
            state.SkipWithError("ffmpeg failed");
    }
}
BENCHMARK(BM_FfmpegCliFpsScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

Film& FilmWithPictures() {
    Film& film = GetFilm();
    if (film.pictures.empty()) {
        VideoPlayer player;
        if (VideoLoad(player, film.path.c_str()))
            ExtractVideoFrames(player, 10.0f, 160, KeepPicture, &film, nullptr, nullptr);
        VideoUnload(player);
    }
    return film;
}

void BM_FeedTraceFrame(benchmark::State& state) {
    Film& film = FilmWithPictures();
    const int32_t n = int32_t(film.pictures.size());
    TraceResult result;
    TraceAnalysis analysis(result);
    for (auto _ : state) {
        BeginTraceAnalysis(analysis, float(n) / 10.0f, 10.0f);
        for (int32_t i = 0; i < n; ++i)
            FeedTraceFrame(analysis, i, float(i) / 10.0f, film.pictures[size_t(i)].data(), film.width, film.height);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_FeedTraceFrame)->Unit(benchmark::kMillisecond);

void BM_DetectPictureEvents(benchmark::State& state) {
    Film& film = FilmWithPictures();
    const int32_t n = int32_t(film.pictures.size());
    TraceResult result;
    TraceAnalysis analysis(result);
    BeginTraceAnalysis(analysis, float(n) / 10.0f, 10.0f);
    for (int32_t i = 0; i < n; ++i)
        FeedTraceFrame(analysis, i, float(i) / 10.0f, film.pictures[size_t(i)].data(), film.width, film.height);
    const std::vector<TraceFrame> measured = result.frames;
    size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        result.frames = measured;
        analysis.framesFed.store(n);
        state.ResumeTiming();
        DetectPictureEvents(analysis, TraceParams());
        events = result.events.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.counters["events"] = double(events);
}
BENCHMARK(BM_DetectPictureEvents)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
