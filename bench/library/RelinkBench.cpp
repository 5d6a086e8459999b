// Relinking missing sources against a large folder: 2,000 sources whose
// identities (content hash and size) are already known, moved into a folder
// of 100,000 files in 1,000 sub-folders, found again with RelinkFolder.
// Beside it, `find` listing the same folder: names only, and names with
// sizes (a stat per file, as the relink needs to compare sizes). The files
// are sparse (a size, no data blocks), so the corpus costs inodes only.
//
// RelinkFolder/registry:0 holds only the missing sources; /registry:1 also
// holds the 100,000 present files (a project after its library was scanned),
// which the relink resolves first.
#include "library/FileIdRegistry.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Corpus {
    BenchTempDir folder{"qf-relink-bench"};
    std::string tree;                    // the folder searched
    std::vector<FileIdRecord> missing;   // ids, old paths, content
    std::vector<FileIdRecord> present;   // every other file, where it is
    size_t fileCount = 0;
};

Corpus& GetCorpus() {
    static Corpus corpus = [] {
        Corpus c;
        if (c.folder.path().empty()) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        const size_t files = BenchQuick() ? 1000 : 100000;
        const size_t moved = BenchQuick() ? 20 : 2000;
        const size_t perFolder = 100;
        c.tree = (c.folder.path() / "tree").string();
        c.fileCount = files;
        for (size_t i = 0; i < files; ++i) {
            const std::string dir = c.tree + "/f" + std::to_string(i / perFolder);
            if (i % perFolder == 0) std::filesystem::create_directories(dir);
            const std::string path = dir + "/sound" + std::to_string(i) + ".wav";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Distinct sizes, zero content: the hash differs by the size alone.
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(200000 + 7 * i)) != 0) {
                std::perror("corpus");
                std::exit(1);
            }
            close(fd);
        }
        FileIdRegistry ids;
        const size_t stride = files / moved;
        for (size_t i = 0; i < files; ++i) {
            const std::string path =
                c.tree + "/f" + std::to_string(i / perFolder) + "/sound" + std::to_string(i) + ".wav";
            FileIdRecord record = AcquireFileId(ids, path);
            if (i % stride == 0 && c.missing.size() < moved) {
                record.path = "/gone/library/sound" + std::to_string(i) + ".wav";
                c.missing.push_back(record);
            } else {
                c.present.push_back(record);
            }
        }
        return c;
    }();
    return corpus;
}

void BM_RelinkFolder(benchmark::State& state) {
    const Corpus& corpus = GetCorpus();
    const bool withLibrary = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto registry = std::make_unique<FileIdRegistry>();
        for (const FileIdRecord& record : corpus.missing) RegisterSource(*registry, record);
        if (withLibrary) {
            for (const FileIdRecord& record : corpus.present) RegisterSource(*registry, record);
        }
        state.ResumeTiming();
        const int32_t found = registry->RelinkFolder(corpus.tree);
        if (found != static_cast<int32_t>(corpus.missing.size())) state.SkipWithError("not every source was found");
        state.PauseTiming();
        registry.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.fileCount));
    state.counters["found"] = static_cast<double>(corpus.missing.size());
}

void RunShell(benchmark::State& state, const std::string& command) {
    const Corpus& corpus = GetCorpus();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.fileCount));
}

void BM_FindListing(benchmark::State& state) {
    RunShell(state, "find '" + GetCorpus().tree + "' > /dev/null");
}

void BM_FindListingWithSizes(benchmark::State& state) {
    RunShell(state, "find '" + GetCorpus().tree + "' -printf '%s\\n' > /dev/null");
}

} // namespace

int main(int argc, char** argv) {
    GetCorpus();
    benchmark::RegisterBenchmark("RelinkFolder", BM_RelinkFolder)
        ->ArgName("registry")
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("FindListing", BM_FindListing)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("FindListingWithSizes", BM_FindListingWithSizes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
