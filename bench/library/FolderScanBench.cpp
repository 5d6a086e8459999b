// Folder scan throughput: a cold scan (no index, every file analysed, none
// of the files in the page cache) and a warm rescan (current index, every
// row taken over) of ~2,000 generated sound files of 1 to 30 s with 1, 2 and
// all workers, beside `sox FILE -n stat` run over the same files with the
// same parallelism; and a no-change rescan of a 100,000-row library beside
// `find -printf` of the same tree.
//
// ColdScan times both sides in every round: each file of the corpus is
// dropped from the page cache (posix_fadvise POSIX_FADV_DONTNEED, after an
// fsync so no page is left dirty) before sox runs and again before the scan
// runs, so both read every byte from the disk. The sides alternate which
// goes first from round to round; the counters give the medians of the
// rounds and their ratio (scan/sox, the goal being at most 1.0).
// The corpora are generated into a fresh folder under $TMPDIR, removed at
// exit, so parallel runs never share one (QF_BENCH_QUICK=1: 20 short files
// and 500 rows). QF_BENCH_CORPUS_DIR names a folder of the user's own in
// which the full corpora are generated once and kept for later runs.
#include "library/FileIdRegistry.h"
#include "library/FolderScan.h"
#include "library/LibraryIndex.h"
#include "model/Paths.h"
#include "model/ThreadJoin.h"
#include "support/BenchQuick.h"
#include "support/BenchTempDir.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool gQuick = false;

struct Corpus {
    std::string folder;
    size_t files = 0;
    double megabytes = 0.0; // bytes of the sound files
};

std::string BenchRoot() {
    static const std::string root = [] {
        const char* kept = std::getenv("QF_BENCH_CORPUS_DIR");
        if (kept && *kept)
            return std::string(kept);
        static BenchTempDir temp("qf-bench-scan");
        return temp.path().string();
    }();
    return root;
}

double FolderMegabytes(const std::string& folder) {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return static_cast<double>(bytes) / 1e6;
}

// One sound file: a sine with noise, mono or stereo, 44.1 or 48 kHz, 16 or
// 24 bit, seconds long.
bool WriteBenchFile(const std::string& path, double seconds, int channels, int rate, bool pcm24, uint32_t seed) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | (pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    const double frequency = 100.0 + seed % 2000;
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    std::vector<float> block(static_cast<size_t>(4096 * channels));
    for (int64_t done = 0; done < frames;) {
        int64_t n = std::min<int64_t>(4096, frames - done);
        for (int64_t f = 0; f < n; ++f) {
            float tone = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * frequency * (done + f) / rate));
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t>(f * channels + c)] = tone + noise(random);
        }
        sf_writef_float(file, block.data(), n);
        done += n;
    }
    sf_close(file);
    return true;
}

// The sound corpus, generated once and reused by later runs.
const Corpus& SoundCorpus() {
    static Corpus corpus = [] {
        Corpus c;
        c.folder = BenchRoot() + (gQuick ? "/sounds-quick" : "/sounds");
        const size_t count = gQuick ? 20 : 2000;
        const std::string marker = c.folder + "/.complete";
        if (!fs::exists(marker)) {
            fs::remove_all(c.folder);
            std::mt19937 random(7);
            for (size_t i = 0; i < count; ++i) {
                const std::string sub = c.folder + "/set" + std::to_string(i % 20);
                fs::create_directories(sub);
                double seconds = gQuick ? 0.5 + (random() % 150) / 100.0 : 1.0 + (random() % 2900) / 100.0;
                WriteBenchFile(sub + "/sound" + std::to_string(i) + ".wav", seconds, 1 + static_cast<int>(i % 2),
                               i % 3 == 0 ? 44100 : 48000, i % 4 == 0, static_cast<uint32_t>(i + 1));
            }
            std::ofstream(marker) << count;
        }
        c.files = count;
        c.megabytes = FolderMegabytes(c.folder);
        return c;
    }();
    return corpus;
}

// 100,000 tiny files (never opened by a no-change rescan) and a current index
// whose rows match their sizes and times.
const Corpus& RowCorpus(std::string& indexPath) {
    static std::string libraries;
    static Corpus corpus = [] {
        Corpus c;
        c.folder = BenchRoot() + (gQuick ? "/rows-quick/Rows" : "/rows/Rows");
        libraries = BenchRoot() + (gQuick ? "/rows-quick/libs" : "/rows/libs");
        const size_t count = gQuick ? 500 : 100000;
        const std::string marker = c.folder + "/.complete";
        if (!fs::exists(marker)) {
            fs::remove_all(c.folder);
            fs::remove_all(libraries);
            fs::create_directories(libraries);
            SfxLibrary library;
            library.folder = c.folder;
            library.name = "Rows";
            std::mt19937_64 random(11);
            for (size_t i = 0; i < count; ++i) {
                const std::string sub = c.folder + "/folder" + std::to_string(i % 100);
                if (i < 100)
                    fs::create_directories(sub);
                AnalysedSound sound;
                sound.path = sub + "/Door_Slam_" + std::to_string(i) + ".wav";
                sound.name = "Door_Slam_" + std::to_string(i);
                std::ofstream(sound.path) << "x" << i;
                sound.size = fs::file_size(sound.path);
                sound.modifiedTime = FileModifiedTime(sound.path);
                char id[17];
                std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
                sound.fileId = id;
                sound.hash = random() | 1;
                sound.description = "Heavy wooden door slam with a short room tail";
                sound.keywords = "door slam wood heavy";
                sound.duration = 2.5f;
                sound.sampleRate = 48000.0f;
                sound.channels = 2;
                sound.bitDepth = 24;
                library.files.push_back(std::move(sound));
            }
            SaveLibraryIndex(library, LibraryIndexPath(libraries, "Rows"));
            std::ofstream(marker) << count;
        }
        c.files = count;
        return c;
    }();
    indexPath = LibraryIndexPath(libraries, "Rows");
    return corpus;
}

// Runs one scan of folder to its end; seconds taken.
double RunScan(LibraryManager& manager, const std::string& folder, int workers) {
    manager.maxScanWorkers = workers;
    auto start = std::chrono::steady_clock::now();
    StartScan(manager, folder, true, -1, false);
    JoinWorkerThread(manager.scanThread);
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> lock(manager.scanResultLock);
    manager.finishedScans.clear();
    return taken.count();
}

int AllWorkers() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : static_cast<int>(std::min(n, 16u));
}

void ReportFiles(benchmark::State& state, const Corpus& corpus, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["files/s"] = static_cast<double>(corpus.files) / seconds;
    state.counters["MB/s"] = corpus.megabytes / seconds;
}

// Drops every sound file of the corpus from the page cache.
void DropFromPageCache(const Corpus& corpus) {
    for (const auto& entry : fs::recursive_directory_iterator(corpus.folder)) {
        if (!entry.is_regular_file())
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double TimeShell(const std::string& command);

std::string SoxStatCommand(const Corpus& corpus, int64_t processes) {
    return "find '" + corpus.folder + "' -name '*.wav' -print0 | xargs -0 -P" + std::to_string(processes) +
           " -I{} sox {} -n stat 2>/dev/null";
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

// A cold scan with state.range(0) workers beside `sox stat` with as many
// processes, over the same files, both from a dropped page cache.
void BM_ColdScan(benchmark::State& state) {
    const Corpus& corpus = SoundCorpus();
    const int workers = static_cast<int>(state.range(0));
    const std::string sox = SoxStatCommand(corpus, workers);
    std::vector<double> scanTimes, soxTimes;
    for (auto _ : state) {
        double scanSeconds = 0, soxSeconds = 0;
        const bool soxFirst = soxTimes.size() % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            DropFromPageCache(corpus);
            if ((side == 0) == soxFirst) {
                soxSeconds = TimeShell(sox);
                continue;
            }
            const std::string libraries = BenchRoot() + "/libs-cold";
            fs::remove_all(libraries);
            fs::create_directories(libraries);
            LibraryManager manager;
            manager.librariesFolder = libraries;
            scanSeconds = RunScan(manager, corpus.folder, workers);
            if (manager.scanAnalysed.load() != corpus.files)
                state.SkipWithError("not every file was analysed");
        }
        if (soxSeconds < 0) {
            state.SkipWithError("sox failed");
            break;
        }
        scanTimes.push_back(scanSeconds);
        soxTimes.push_back(soxSeconds);
        state.SetIterationTime(scanSeconds);
        std::printf("ColdScan/%d round %zu: scan %.3f s, sox stat %.3f s, scan/sox %.3f\n", workers,
                    scanTimes.size(), scanSeconds, soxSeconds, scanSeconds / soxSeconds);
        std::fflush(stdout);
    }
    const double scan = Median(scanTimes), soxMedian = Median(soxTimes);
    state.counters["scan_s"] = scan;
    state.counters["sox_s"] = soxMedian;
    state.counters["scan/sox"] = soxMedian > 0 ? scan / soxMedian : 0.0;
    state.counters["files/s"] = scan > 0 ? static_cast<double>(corpus.files) / scan : 0.0;
}

void BM_WarmScan(benchmark::State& state) {
    const Corpus& corpus = SoundCorpus();
    const std::string libraries = BenchRoot() + "/libs-warm";
    LibraryManager manager;
    manager.librariesFolder = libraries;
    // One untimed scan per run brings the index up to date: it only reads
    // the rows over when the index is current, and analyses what changed
    // when the corpus was generated anew since the index was written.
    static bool primed = false;
    if (!primed) {
        fs::create_directories(libraries);
        RunScan(manager, corpus.folder, AllWorkers());
        primed = true;
    }
    for (auto _ : state) {
        double seconds = RunScan(manager, corpus.folder, static_cast<int>(state.range(0)));
        if (manager.scanReused.load() != corpus.files)
            state.SkipWithError("not every row was taken over");
        ReportFiles(state, corpus, seconds);
    }
}

double TimeShell(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    return status == 0 ? taken.count() : -1.0;
}

void BM_SoxStat(benchmark::State& state) {
    const Corpus& corpus = SoundCorpus();
    const std::string command = SoxStatCommand(corpus, state.range(0));
    for (auto _ : state) {
        double seconds = TimeShell(command);
        if (seconds < 0) {
            state.SkipWithError("sox failed");
            break;
        }
        ReportFiles(state, corpus, seconds);
    }
}

void BM_NoChangeRescan(benchmark::State& state) {
    std::string indexPath;
    const Corpus& corpus = RowCorpus(indexPath);
    LibraryManager manager;
    manager.librariesFolder = fs::path(indexPath).parent_path().string();
    for (auto _ : state) {
        double seconds = RunScan(manager, corpus.folder, static_cast<int>(state.range(0)));
        if (manager.scanReused.load() != corpus.files)
            state.SkipWithError("not every row was taken over");
        state.SetIterationTime(seconds);
        state.counters["files/s"] = static_cast<double>(corpus.files) / seconds;
    }
}

void BM_FindPrintf(benchmark::State& state) {
    std::string indexPath;
    const Corpus& corpus = RowCorpus(indexPath);
    const std::string command = "find '" + corpus.folder + "' -type f -printf '%s %T@\\n' > /dev/null";
    for (auto _ : state) {
        double seconds = TimeShell(command);
        state.SetIterationTime(seconds);
        state.counters["files/s"] = static_cast<double>(corpus.files) / seconds;
    }
}

} // namespace

int main(int argc, char** argv) {
    gQuick = BenchQuick();
    const int all = AllWorkers();
    std::vector<int64_t> workers = {1, 2};
    if (all > 2)
        workers.push_back(all);
    for (int64_t n : workers) {
        using Function = void (*)(benchmark::State&);
        const std::pair<const char*, Function> kinds[] = {
            {"ColdScan", BM_ColdScan}, {"WarmScan", BM_WarmScan}, {"SoxStat", BM_SoxStat}};
        for (const auto& [name, function] : kinds) {
            // The cold scan's rounds give medians beside sox; the others run once.
            const bool rounds = function == BM_ColdScan && !gQuick;
            benchmark::RegisterBenchmark(name, function)
                ->Arg(n)
                ->Iterations(rounds ? 3 : 1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("NoChangeRescan", BM_NoChangeRescan)
        ->Arg(all)
        ->Iterations(gQuick ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FindPrintf", BM_FindPrintf)
        ->Iterations(gQuick ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
