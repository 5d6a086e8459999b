// Locating returned clips in their original deliveries.
//
// - MatchByCorrelation: 500 processed clips (half gain plus noise at -30 dB,
//   3 s each; QF_BENCH_QUICK: 40) located in ten 10-minute originals (quick:
//   two of 2 minutes), each searched, as the plan builder does, in its
//   original clip's extent widened by its length and ten seconds on each
//   side, on two threads taking clips in turn. Goal: under 5 minutes, peak
//   heap under 4 GB (the originals themselves, 1.15 GB, are made before the
//   peak is reset). Peer in the same run:
//   TransformFloor: the same number of bare KISS FFT forward and inverse
//   transforms of the same sizes on the same two threads, the floor any
//   FFT correlation pays.
// - ExactSearch: 300 clips looked up bit for bit in one 1-hour original
//   (quick: 5 minutes, 30 clips): the original decoded from its file through
//   the AudioCache, its anchors indexed once, then every clip searched.
//   Peer: CatOriginal, `cat` of the same file to /dev/null.
// - ExactSearchLibrary: the exact search over a library of 1 and 10
//   originals, first decoded (a first re-conform) and then from the indexes
//   a first re-conform kept (a later one); see the section below.
#include "interchange/ReconformCorrelation.h"
#include "library/DecodedAudioCache.h"
#include "library/SoundFile.h"
#include "support/BenchQuick.h"
#include "support/BenchRepeat.h"
#include "support/BenchSpawn.h"
#include "support/BenchTempDir.h"
#include "support/HeapCounter.h"

#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kRate = 48000;
constexpr int kThreads = 2;

struct CorrelationShape {
    int originals, clips;
    int64_t originalSeconds, clipSeconds;
};

CorrelationShape Shape() { return BenchQuick() ? CorrelationShape{2, 40, 120, 3} : CorrelationShape{10, 500, 600, 3}; }

std::vector<int32_t> Noise(int64_t count, uint32_t seed, double level) {
    std::minstd_rand rng(seed);
    std::normal_distribution<float> dist(0.0f, static_cast<float>(level));
    std::vector<int32_t> out(static_cast<size_t>(count));
    for (int32_t& v : out) v = static_cast<int32_t>(std::clamp(dist(rng), -0.99f, 0.99f) * 2147483648.0f);
    return out;
}

struct Clip {
    int original;
    int64_t at;
    std::vector<int32_t> audio;
};

struct CorrelationData {
    std::vector<std::vector<int32_t>> originals;
    std::vector<Clip> clips;
};

const CorrelationData& Data() {
    static const CorrelationData data = [] {
        CorrelationData d;
        const CorrelationShape s = Shape();
        for (int k = 0; k < s.originals; ++k) d.originals.push_back(Noise(s.originalSeconds * kRate, 100 + k, 0.25));
        std::minstd_rand rng(7);
        const int64_t length = s.clipSeconds * kRate;
        for (int c = 0; c < s.clips; ++c) {
            Clip clip;
            clip.original = c % s.originals;
            clip.at = static_cast<int64_t>(rng() % static_cast<uint32_t>(s.originalSeconds * kRate - length));
            const std::vector<int32_t> hiss = Noise(length, 1000 + c, 0.25 * std::pow(10.0, -30.0 / 20.0));
            clip.audio.resize(static_cast<size_t>(length));
            const std::vector<int32_t>& o = d.originals[static_cast<size_t>(clip.original)];
            for (int64_t i = 0; i < length; ++i)
                clip.audio[static_cast<size_t>(i)] = o[static_cast<size_t>(clip.at + i)] / 2 + hiss[static_cast<size_t>(i)] / 2;
            d.clips.push_back(std::move(clip));
        }
        return d;
    }();
    return data;
}

// Runs work(k) for every clip on kThreads threads taking clips in turn.
template <class Work>
void ForEachClip(size_t count, Work work) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t k = next++; k < count; k = next++) work(k);
    };
    std::vector<std::jthread> pool;
    for (int t = 1; t < kThreads; ++t) pool.emplace_back(run);
    run();
}

void PeakCounters(benchmark::State& state, int64_t heapBefore, int64_t heapPeak) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_heap_MB"] = static_cast<double>(heapPeak - heapBefore) / 1e6;
    state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["limit_MB"] = 4000;
}

void BM_MatchByCorrelation(benchmark::State& state) {
    const CorrelationData& data = Data();
    int64_t before = 0, peak = 0;
    int found = 0;
    for (auto _ : state) {
        before = HeapLiveBytes();
        ResetHeapPeak();
        std::atomic<int> hits{0};
        ForEachClip(data.clips.size(), [&](size_t k) {
            const Clip& clip = data.clips[k];
            const int64_t c = static_cast<int64_t>(clip.audio.size());
            const int64_t margin = c + 10 * kRate;
            const CorrelationMatch m = ReconformOffsetByCorrelation(
                clip.audio, 0, c, data.originals[static_cast<size_t>(clip.original)], clip.at - margin,
                clip.at + c + margin);
            if (m.found && !m.reversed && m.lag == clip.at) ++hits;
        });
        found = hits.load();
        peak = HeapPeakBytes();
    }
    if (found != static_cast<int>(data.clips.size())) state.SkipWithError("a clip was not located");
    PeakCounters(state, before, peak);
    state.counters["clips"] = static_cast<double>(data.clips.size());
    state.counters["limit_s"] = 300;
}

// The transforms one clip's search makes: the sizes follow the blocked
// correlation (about four times the query, never more than the whole search).
struct TransformCount {
    int size = 0;
    int forward = 0, inverse = 0;
};

TransformCount TransformsOf(int64_t n, int64_t m) {
    const int64_t whole = 2 * static_cast<int64_t>(kiss_fft_next_fast_size(static_cast<int>((n + m + 1) / 2)));
    const int64_t blocked = 2 * static_cast<int64_t>(kiss_fft_next_fast_size(static_cast<int>(2 * n)));
    const int64_t N = std::min(whole, blocked);
    const int64_t blocks = (m - n + 1 + (N - n)) / (N - n + 1);
    return {static_cast<int>(N), static_cast<int>(2 + blocks), static_cast<int>(2 * blocks)};
}

void BM_TransformFloor(benchmark::State& state) {
    const CorrelationData& data = Data();
    int64_t before = 0, peak = 0;
    for (auto _ : state) {
        before = HeapLiveBytes();
        ResetHeapPeak();
        ForEachClip(data.clips.size(), [&](size_t k) {
            const Clip& clip = data.clips[k];
            const int64_t c = static_cast<int64_t>(clip.audio.size());
            const int64_t length = static_cast<int64_t>(data.originals[static_cast<size_t>(clip.original)].size());
            const int64_t w0 = std::max<int64_t>(clip.at - c - 10 * kRate, 0);
            const int64_t w1 = std::min<int64_t>(clip.at + 2 * c + 20 * kRate, length);
            const TransformCount t = TransformsOf(c, w1 - w0);
            kiss_fftr_cfg forward = kiss_fftr_alloc(t.size, 0, nullptr, nullptr);
            kiss_fftr_cfg inverse = kiss_fftr_alloc(t.size, 1, nullptr, nullptr);
            std::vector<float> samples(static_cast<size_t>(t.size));
            for (int i = 0; i < t.size; ++i) samples[static_cast<size_t>(i)] = clip.audio[static_cast<size_t>(i % c)] * 4.6e-10f;
            std::vector<kiss_fft_cpx> spectrum(static_cast<size_t>(t.size / 2 + 1));
            for (int i = 0; i < t.forward; ++i) kiss_fftr(forward, samples.data(), spectrum.data());
            for (int i = 0; i < t.inverse; ++i) kiss_fftri(inverse, spectrum.data(), samples.data());
            benchmark::DoNotOptimize(samples.data());
            kiss_fftr_free(forward);
            kiss_fftr_free(inverse);
        });
        peak = HeapPeakBytes();
    }
    PeakCounters(state, before, peak);
}

//-----------------------------------------------------------------------------
// Exact search
//-----------------------------------------------------------------------------

struct ExactShape {
    int64_t seconds;
    int clips;
};

ExactShape Exact() { return BenchQuick() ? ExactShape{300, 30} : ExactShape{3600, 300}; }

const BenchTempDir& Folder() {
    static BenchTempDir folder("qf-reconform-bench");
    return folder;
}

std::string OriginalPath() { return (Folder().path() / "original.wav").string(); }

// The original as a 16-bit file, written in pieces; the clips are its
// samples at the file's scale (what the AudioCache reads back).
const std::vector<std::pair<int64_t, std::vector<int32_t>>>& ExactClips() {
    static const std::vector<std::pair<int64_t, std::vector<int32_t>>> clips = [] {
        std::vector<std::pair<int64_t, std::vector<int32_t>>> out;
        const ExactShape s = Exact();
        SF_INFO info{};
        info.samplerate = static_cast<int>(kRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(OriginalPath().c_str(), SFM_WRITE, &info);
        if (!file) return out;
        std::minstd_rand rng(5);
        std::vector<short> block(static_cast<size_t>(kRate));
        std::vector<int32_t> whole;
        whole.reserve(static_cast<size_t>(s.seconds * kRate));
        for (int64_t second = 0; second < s.seconds; ++second) {
            for (short& v : block) {
                v = static_cast<short>(static_cast<int>(rng() % 60000) - 30000);
                whole.push_back(static_cast<int32_t>(v) * 65536);
            }
            sf_write_short(file, block.data(), static_cast<sf_count_t>(block.size()));
        }
        sf_close(file);
        for (int c = 0; c < s.clips; ++c) {
            const int64_t length = (1 + c % 4) * kRate;
            const int64_t at = static_cast<int64_t>(rng() % static_cast<uint32_t>(whole.size() - length));
            out.emplace_back(at, std::vector<int32_t>(whole.begin() + at, whole.begin() + at + length));
        }
        return out;
    }();
    return clips;
}

void BM_ExactSearch(benchmark::State& state) {
    const auto& clips = ExactClips();
    if (clips.empty()) {
        state.SkipWithError("the original could not be written");
        return;
    }
    int64_t before = 0, peak = 0;
    int found = 0;
    for (auto _ : state) {
        before = HeapLiveBytes();
        ResetHeapPeak();
        AudioCache cache;
        const auto original = cache.Get(OriginalPath());
        if (!original) {
            state.SkipWithError("the original could not be read");
            return;
        }
        const ExactAnchorIndex index = BuildExactAnchorIndex(original->samples);
        found = 0;
        for (const auto& [at, audio] : clips) {
            int64_t offset = -1;
            if (ReconformExactOffset(audio, 0, static_cast<int64_t>(audio.size()), original->samples, at, offset,
                                     &index) &&
                offset == at)
                ++found;
        }
        peak = HeapPeakBytes();
    }
    if (found != static_cast<int>(clips.size())) state.SkipWithError("a clip was not found");
    PeakCounters(state, before, peak);
    state.counters["clips"] = static_cast<double>(clips.size());
}

void BM_CatOriginal(benchmark::State& state) {
    if (ExactClips().empty()) {
        state.SkipWithError("the original could not be written");
        return;
    }
    for (auto _ : state)
        if (!RunPeerProgram({"cat", OriginalPath()})) state.SkipWithError("cat failed");
}

//-----------------------------------------------------------------------------
// Exact search over a library of originals
//-----------------------------------------------------------------------------

// A library of originals (each 6 minutes; quick: 1 minute), 300 clips (quick:
// 30) taken from them in turn. Decoded: what a first re-conform does, every
// original decoded and indexed, then every clip searched. KeptIndex: what a
// later re-conform does, the indexes kept from the first (built outside the
// timing) and only the stretches the candidates name read from the files.
// Each at 1x and 10x the library: the kept road stays flat.
struct LibraryShape {
    int64_t seconds;
    int clips;
};

LibraryShape Library() { return BenchQuick() ? LibraryShape{60, 30} : LibraryShape{360, 300}; }

struct LibraryClip {
    int original;
    int64_t at;
    std::vector<int32_t> audio;
};

struct LibraryData {
    std::vector<std::string> paths;
    std::vector<ExactAnchorIndex> kept;  // per original
    std::vector<int64_t> lengths;
    std::vector<LibraryClip> clips;
};

const LibraryData& LibraryOf(int originals) {
    static std::map<int, LibraryData> libraries;
    auto found = libraries.find(originals);
    if (found != libraries.end()) return found->second;
    LibraryData& d = libraries[originals];
    const LibraryShape s = Library();
    std::minstd_rand rng(11);
    for (int k = 0; k < originals; ++k) {
        const std::string path = (Folder().path() / ("library-" + std::to_string(k) + ".wav")).string();
        SF_INFO info{};
        info.samplerate = static_cast<int>(kRate);
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!file) return d;
        std::vector<short> block(static_cast<size_t>(kRate));
        for (int64_t second = 0; second < s.seconds; ++second) {
            for (short& v : block) v = static_cast<short>(static_cast<int>(rng() % 60000) - 30000);
            sf_write_short(file, block.data(), static_cast<sf_count_t>(block.size()));
        }
        sf_close(file);
        d.paths.push_back(path);
    }
    AudioCache cache;
    for (int k = 0; k < originals; ++k) {
        const auto audio = cache.Get(d.paths[static_cast<size_t>(k)]);
        if (!audio) return d;
        d.kept.push_back(BuildExactAnchorIndex(audio->samples));
        d.lengths.push_back(static_cast<int64_t>(audio->samples.size()));
        for (int c = k; c < s.clips; c += originals) {
            const int64_t length = (1 + c % 4) * kRate;
            const int64_t at = static_cast<int64_t>(rng() % static_cast<uint32_t>(audio->samples.size() - length));
            d.clips.push_back(LibraryClip{k, at, std::vector<int32_t>(audio->samples.begin() + at,
                                                                      audio->samples.begin() + at + length)});
        }
    }
    return d;
}

// The library of the benchmark's argument, or null (the run skipped) when
// it could not be written.
const LibraryData* LibraryOrSkip(benchmark::State& state) {
    const LibraryData& d = LibraryOf(static_cast<int>(state.range(0)));
    if (!d.clips.empty()) return &d;
    state.SkipWithError("the library could not be written");
    return nullptr;
}

// Every clip must be found at its own place; the counters name the sizes.
void ReportLibrarySearch(benchmark::State& state, const LibraryData& d, int found) {
    if (found != static_cast<int>(d.clips.size())) state.SkipWithError("a clip was not found");
    state.counters["clips"] = static_cast<double>(d.clips.size());
    state.counters["originals"] = static_cast<double>(d.paths.size());
}

void BM_ExactSearchLibraryDecoded(benchmark::State& state) {
    const LibraryData* library = LibraryOrSkip(state);
    if (!library) return;
    const LibraryData& d = *library;
    int found = 0;
    for (auto _ : state) {
        AudioCache cache;
        found = 0;
        for (size_t k = 0; k < d.paths.size(); ++k) {
            const auto original = cache.Get(d.paths[k]);
            if (!original) continue;
            const ExactAnchorIndex index = BuildExactAnchorIndex(original->samples);
            for (const LibraryClip& clip : d.clips) {
                if (clip.original != static_cast<int>(k)) continue;
                int64_t offset = -1;
                if (ReconformExactOffset(clip.audio, 0, static_cast<int64_t>(clip.audio.size()), original->samples,
                                         clip.at, offset, &index) &&
                    offset == clip.at)
                    ++found;
            }
        }
    }
    ReportLibrarySearch(state, d, found);
}

void BM_ExactSearchLibraryKeptIndex(benchmark::State& state) {
    const LibraryData* library = LibraryOrSkip(state);
    if (!library) return;
    const LibraryData& d = *library;
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (size_t k = 0; k < d.paths.size(); ++k) {
            SoundFileHandle file = OpenSoundFile(d.paths[k]);
            const OriginalSampleReader read = [&](int64_t from, int64_t count, int32_t* out) {
                return ReadFirstChannelRange(file, from, count, out);
            };
            for (const LibraryClip& clip : d.clips) {
                if (clip.original != static_cast<int>(k)) continue;
                int64_t offset = -1;
                if (ReconformExactOffsetFromIndex(clip.audio, 0, static_cast<int64_t>(clip.audio.size()),
                                                  d.lengths[k], read, clip.at, d.kept[k],
                                                  offset) == ExactSearchAnswer::Found &&
                    offset == clip.at)
                    ++found;
            }
        }
    }
    ReportLibrarySearch(state, d, found);
}

} // namespace

int main(int argc, char** argv) {
    RepeatWithMinimum(benchmark::RegisterBenchmark("MatchByCorrelation", BM_MatchByCorrelation), 3)->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("TransformFloor", BM_TransformFloor), 3)->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("ExactSearch", BM_ExactSearch), 3)->Iterations(1);
    RepeatWithMinimum(benchmark::RegisterBenchmark("CatOriginal", BM_CatOriginal), 3)->Iterations(1);
    for (int originals : {1, 10}) {
        RepeatWithMinimum(benchmark::RegisterBenchmark("ExactSearchLibraryDecoded", BM_ExactSearchLibraryDecoded), 3)
            ->Arg(originals)
            ->Iterations(1);
        RepeatWithMinimum(
            benchmark::RegisterBenchmark("ExactSearchLibraryKeptIndex", BM_ExactSearchLibraryKeptIndex), 3)
            ->Arg(originals)
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
