// Audio fingerprint of delivered files: every print hashes its file's decoded
// samples while the ledger's mutex is held, so its cost is what a long stem
// delays the next print by. Peer: decoding the same file with the same
// libsndfile calls and no hashing, the floor any fingerprint of the decoded
// sound pays. Files: 24-bit stereo 48 kHz WAV, 60 s (3 s in a quick run),
// warm page cache.
#include "ledger/PcmHash.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Fixture {
    BenchTempDir folder{"qf-pcmhash-bench"};
    std::string path;
    int64_t frames = 0;
};

Fixture& GetFixture() {
    static Fixture f = [] {
        Fixture fx;
        fx.path = (fx.folder.path() / "stem.wav").string();
        fx.frames = (BenchQuick() ? 3 : 60) * 48000;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(fx.path.c_str(), SFM_WRITE, &info);
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", fx.path.c_str());
            std::exit(1);
        }
        std::vector<float> block(2 * 4800);
        for (int64_t done = 0; done < fx.frames; done += 4800) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = 0.5f * std::sin(static_cast<float>(done * 2 + static_cast<int64_t>(i)) * 0.01f);
            sf_writef_float(file, block.data(), 4800);
        }
        sf_close(file);
        return fx;
    }();
    return f;
}

void SetBytes(benchmark::State& state, const Fixture& f) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.frames * 2 * 4);
}

void BM_ComputePcmHash(benchmark::State& state) {
    const Fixture& f = GetFixture();
    for (auto _ : state) benchmark::DoNotOptimize(ComputePcmHash(f.path));
    SetBytes(state, f);
}
BENCHMARK(BM_ComputePcmHash)->Unit(benchmark::kMillisecond);

void BM_DecodeOnlyPeer(benchmark::State& state) {
    const Fixture& f = GetFixture();
    std::vector<int> samples((65536 / 2 + 1) * 2);
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* file = sf_open(f.path.c_str(), SFM_READ, &info);
        int64_t sum = 0;
        for (sf_count_t got; (got = sf_readf_int(file, samples.data(), 65536 / 2 + 1)) > 0;) sum += samples[0];
        sf_close(file);
        benchmark::DoNotOptimize(sum);
    }
    SetBytes(state, f);
}
BENCHMARK(BM_DecodeOnlyPeer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
