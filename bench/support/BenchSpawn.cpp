// Peer programs of benchmarks: see BenchSpawn.h.
#include "support/BenchSpawn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

// Runs a program found through PATH and waits for it; argv must name at least the program. True
// only if it started, exited by itself and returned 0, so death by a signal counts as failure.
bool RunPeerProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the call; posix_spawnp asks for non-const
    // pointers and a null at the end.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the program's standard output, which would mix with the benchmark's report; its
    // errors still show.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    const bool ran = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    posix_spawn_file_actions_destroy(&actions);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SourceToolPath(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Once the variable is set it decides alone: a tool missing there gives an empty string, with
    // no second try beside the executable.
    if (const char* source = std::getenv("QF_SOURCE_DIR"); source && *source) {
        const fs::path path = fs::path(source) / "tests/tools" / name;
        return fs::exists(path, ec) ? path.string() : std::string();
    }
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return {};
    // Four steps up from the executable: /src/build/bench/session/Foo leads to /src.
    const fs::path path = exe.parent_path().parent_path().parent_path().parent_path() / "tests/tools" / name;
    return fs::exists(path, ec) ? path.string() : std::string();
}

// Returns the wall time of the last iteration, or 0 if the first one failed. conv=fdatasync makes
// dd flush the data before it exits, so the time covers the disk and not just the page cache.
double TimeDdWrite(benchmark::State& state, const std::string& path, uint64_t mib) {
    const std::string count = "count=" + std::to_string(mib);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!RunPeerProgram({"dd", "if=/dev/zero", "of=" + path, "bs=1M", count, "conv=fdatasync", "status=none"})) {
            state.SkipWithError("dd failed");
            break;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Removed outside the timing, so that each iteration writes a new file and the deletion is
        // not counted.
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    return seconds;
}
