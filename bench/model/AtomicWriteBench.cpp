// Atomic file writes: AtomicWriteFile (a temporary file of the writer's own,
// stale temporary files of the target looked for in its folder, fsync of the
// file and of the folder) beside the plain peer every writer used before:
// one shared "<target>.tmp" truncated, written, synced and renamed. Both
// write the same bytes into an empty folder and into a folder of 10,000
// other files (the folder listing is the new cost). The disk's sync is the
// limit for small files.
#include "model/AtomicWrite.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A folder with count other files in it, made once per count.
const std::string& Folder(size_t count) {
    static BenchTempDir empty("qf-atomic-bench");
    static BenchTempDir crowded("qf-atomic-bench");
    static bool filled = false;
    if (count == 0) return empty.path().native();
    if (!filled) {
        for (size_t i = 0; i < count; ++i) std::ofstream(crowded.path() / ("other" + std::to_string(i) + ".wav")) << 'x';
        filled = true;
    }
    return crowded.path().native();
}

size_t CrowdSize() { return BenchQuick() ? 200 : 10000; }

// The old way: one shared temporary name for every writer.
bool PlainWriteRename(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

void BM_AtomicWriteFile(benchmark::State& state) {
    const std::string& folder = Folder(state.range(1) ? CrowdSize() : 0);
    const std::string content(static_cast<size_t>(state.range(0)), 'q');
    const std::string path = folder + "/target.qflib";
    for (auto _ : state)
        if (!AtomicWriteFile(path, content)) state.SkipWithError("write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainWriteRename(benchmark::State& state) {
    const std::string& folder = Folder(state.range(1) ? CrowdSize() : 0);
    const std::string content(static_cast<size_t>(state.range(0)), 'q');
    const std::string path = folder + "/plain.qflib";
    for (auto _ : state)
        if (!PlainWriteRename(path, content)) state.SkipWithError("write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The stale-file search alone, in a folder of many files.
void BM_RemoveStaleTempFiles(benchmark::State& state) {
    const std::string path = Folder(state.range(0) ? CrowdSize() : 0) + "/target.qflib";
    for (auto _ : state) RemoveStaleTempFiles(path);
}

}  // namespace

// Arguments: bytes written, and 1 for the folder of many files.
BENCHMARK(BM_AtomicWriteFile)->Args({1024, 0})->Args({1024, 1})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteRename)->Args({1024, 0})->Args({1024, 1})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoveStaleTempFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
