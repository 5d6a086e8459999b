// The audio diagnostics log.
#include "engine/AudioDiag.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

// Turns the engine's running counters into log lines that cover one interval each.
// MaybeWriteAudioDiag subtracts the snapshot in the caller's AudioDiagState from the current
// counts and moves the snapshot forward. If buffers or dropouts were counted, it then rolls a full
// log over and appends a line. The file is opened and closed for each line, so no handle is held
// between calls.
AudioDiagState gAudioDiag;

std::string AudioDiagPath() {
    const char* home = std::getenv("HOME");
    std::string dir;
    if (home && *home)
        dir = home;
    else if (const char* profile = std::getenv("USERPROFILE"))
        dir = profile;
    else
        dir = ".";
    return dir + "/Quillfen_audio_diag.log";
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// A log at its cap is moved aside (replacing the older one), so the two
// files together stay under twice the cap.
void RollOverIfFull(const std::string& path, int64_t maxBytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A log that does not exist yet sets ec and is left to fopen to create. A failed rename is
    // ignored too, and lines go on being added to the same file.
    if (ec || static_cast<int64_t>(size) < maxBytes) return;
    std::filesystem::rename(path, path + ".1", ec);
}

} // namespace

void MaybeWriteAudioDiag(const AudioEngine& engine, AudioDiagState& s, int64_t now) {
    const uint64_t buffers = engine.callbacks.load(std::memory_order_relaxed);
    const uint64_t dropouts = engine.dropouts.load(std::memory_order_relaxed);
    const uint64_t restores = engine.blocksRestored.load(std::memory_order_relaxed);
    if (!s.started) {
        s.started = true;
        s.startNs = s.lastLineNs = now;
        s.buffers = buffers;
        s.dropouts = dropouts;
        s.restores = restores;
        return;
    }
    // One second is the minimum: after a 5 s gap between calls, the line's counts cover all 5 s.
    if (static_cast<double>(now - s.lastLineNs) / 1e9 < 1.0) return;
    const uint64_t b = buffers - s.buffers, d = dropouts - s.dropouts, r = restores - s.restores;
    // The snapshot moves before the exits below, so counts from an interval that writes no line,
    // restores included, are not carried into the next one.
    s.lastLineNs = now;
    s.buffers = buffers;
    s.dropouts = dropouts;
    s.restores = restores;
    if (b == 0 && d == 0) return;
    const std::string path = AudioDiagPath();
    RollOverIfFull(path, s.maxBytes);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "a"));
    if (!file) return;
    // The buffer count already holds the dropped buffers: the share is of all.
    const double percent = b != 0 ? 100.0 * static_cast<double>(d) / static_cast<double>(b) : 0.0;
    std::fprintf(file.get(),
                 "t=%.2fs buffers=%llu dropouts=%llu (%.2f%%) restores=%llu evictPass[last=%.2fms max=%.2fms] "
                 "pendingRestores=%d",
                 static_cast<double>(now - s.startNs) / 1e9, static_cast<unsigned long long>(b),
                 static_cast<unsigned long long>(d), percent, static_cast<unsigned long long>(r), engine.lastEvictMs,
                 engine.longestEvictMs, engine.lastEvictPending);
    if (s.statusFormatter) {
        std::string status;
        s.statusFormatter(status);
        std::fprintf(file.get(), " %s", status.c_str());
    }
    std::fputc('\n', file.get());
}
