// File identity hashing: every scanned or refreshed file is identified by its
// first and last 64 KiB, byte-at-a-time FNV-1a-64. Measured over many 1 MB
// files (warm page cache) beside b2sum over the same 128 KiB per file.
//
// Peers:
// - B2sumSameBytes: the 128 KiB each id reads (head + tail) is copied once
//   into a sample file per source; one b2sum process hashes all sample files.
//   Same bytes, same page-cache state, one process start: the fair peer.
// - B2sumHeadTailPipeline: `{ head -c 65536 f; tail -c 65536 f; } | b2sum`
//   per file, the shell way of doing the same job; mostly process starts.
#include "library/FileIdRegistry.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kFileBytes = 1 << 20;
constexpr size_t kHashedBytes = 2 * 65536;

struct Corpus {
    BenchTempDir folder{"qf-fileid-bench"};
    std::vector<std::string> files;
    std::filesystem::path samples;  // head + tail of each file, for the b2sum peer
};

Corpus& GetCorpus() {
    static Corpus corpus = [] {
        Corpus c;
        const size_t count = BenchQuick() ? 5 : 500;
        if (c.folder.path().empty()) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        c.samples = c.folder.path() / "samples";
        std::filesystem::create_directories(c.folder.path() / "files");
        std::filesystem::create_directories(c.samples);
        std::vector<char> bytes(kFileBytes);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < count; ++i) {
            for (size_t b = 0; b < kFileBytes; b += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                for (int k = 0; k < 8; ++k) bytes[b + k] = static_cast<char>(state >> (8 * k));
            }
            std::string name = "sound" + std::to_string(i) + ".wav";
            std::string path = (c.folder.path() / "files" / name).string();
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            std::ofstream sample(c.samples / name, std::ios::binary);
            sample.write(bytes.data(), 65536);
            sample.write(bytes.data() + kFileBytes - 65536, 65536);
            c.files.push_back(path);
        }
        return c;
    }();
    return corpus;
}

void BM_ComputeFileId(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    for (auto _ : state) {
        for (const std::string& path : corpus.files) {
            uint64_t hash = 0, size = 0;
            if (!ComputeFileId(path, hash, size)) state.SkipWithError("hash failed");
            benchmark::DoNotOptimize(hash);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size() * kHashedBytes));
}

// Hashing plus the registry: what the scan's analysis workers do per file.
void BM_AcquireFileId(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    FileIdRegistry registry;
    for (auto _ : state) {
        for (const std::string& path : corpus.files) benchmark::DoNotOptimize(AcquireFileId(registry, path));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size() * kHashedBytes));
}

void RunShell(benchmark::State& state, const std::string& command) {
    const Corpus& corpus = GetCorpus();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.files.size() * kHashedBytes));
}

void BM_B2sumSameBytes(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    RunShell(state, "cd '" + corpus.samples.string() + "' && b2sum -- * > /dev/null");
}

void BM_B2sumHeadTailPipeline(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    RunShell(state, "for f in '" + (corpus.folder.path() / "files").string() +
                        "'/*; do { head -c 65536 \"$f\"; tail -c 65536 \"$f\"; } | b2sum; done > /dev/null");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("ComputeFileId", BM_ComputeFileId)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AcquireFileId", BM_AcquireFileId)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("B2sumSameBytes", BM_B2sumSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("B2sumHeadTailPipeline", BM_B2sumHeadTailPipeline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(BenchQuick() ? 1 : 3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
