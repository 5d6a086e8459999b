// Bounce to clip: span, render and names (see BounceClip.h).
#include "export/BounceClip.h"

#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/ExportPaths.h"
#include "model/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

bool PathTaken(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

bool BounceTimeRange(const std::vector<CacheBlock>& blocks, const std::set<int32_t>& selection, float& start,
                     float& end) {
    start = 1e30f;
    end = -1e30f;
    bool any = false;
    for (const CacheBlock& block : blocks) {
        if (!selection.count(block.eventIdx) || block.muted || block.frames < 1) continue;
        start = std::min(start, block.start);
        end = std::max(end, block.start + block.duration);
        any = true;
    }
    return any && end > start;
}

std::string BounceSelectionToWav(const AudioEngine& engine, const std::set<int32_t>& selection,
                                 const std::string& folder, const std::string& name, float& start, float& duration,
                                 std::string_view ixml, const std::atomic<bool>* cancel,
                                 std::atomic<float>* progress) {
    float spanStart = 0.0f, spanEnd = 0.0f;
    if (!BounceTimeRange(engine.blocks, selection, spanStart, spanEnd)) return {};
    const int32_t rate = engine.sampleRate.load();
    if (rate < 1) return {};
    const int64_t frames = static_cast<int64_t>(std::ceil(static_cast<double>(spanEnd - spanStart) * rate)) + 1;
    if (frames < 1 || frames > static_cast<int64_t>(rate) * 3600) return {};

    std::vector<float> left(static_cast<size_t>(frames), 0.0f), right(static_cast<size_t>(frames), 0.0f);
    const size_t count = engine.blocks.size();
    for (size_t i = 0; i < count; ++i) {
        if (cancel && cancel->load()) return {};
        const CacheBlock& block = engine.blocks[i];
        if (!selection.count(block.eventIdx)) continue;
        const int32_t bus = std::clamp(block.group, 0, 15);
        RenderBounce(block, static_cast<int32_t>(i), engine, left.data(), right.data(), frames, rate,
                     engine.busGain[bus].load(), spanStart);
        if (progress) progress->store(0.9f * static_cast<float>(i + 1) / static_cast<float>(count));
    }
    ApplyLimiter(engine, left.data(), right.data(), frames);
    if (cancel && cancel->load()) return {};

    const std::string path = folder + "/" + name + ".wav";
    if (!WriteBWFStereo(path, left.data(), right.data(), frames, rate, spanStart, name.c_str(), ixml)) return {};
    if (progress) progress->store(1.0f);
    start = spanStart;
    duration = static_cast<float>(static_cast<double>(frames) / rate);
    return path;
}

std::string GetBounceDir() {
    const std::string documents = GetUserDocumentsDir();
    if (documents.empty()) return {};
    const std::string folder = documents + "/Bounces";
    std::error_code ignored;  // a folder that cannot be made fails the write later
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::string MakeUniqueWavNames(const std::string& folder, const std::string& base) {
    if (!PathTaken(folder + "/" + base + ".wav")) return base;
    for (int n = 2; n <= 9999; ++n) {
        char candidate[256];
        std::snprintf(candidate, sizeof candidate, "%s %d", base.c_str(), n);
        if (!PathTaken(folder + "/" + candidate + ".wav")) return candidate;
    }
    return {};
}

std::string CleanExportFileName(std::string_view name, const char* fallback, size_t maxBytes) {
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) out.push_back(c);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // What is left goes through the export's one sanitiser: control bytes,
    // "." and ".." never reach a path.
    return SanitizeExportName(FitFileName("", out, "", maxBytes), fallback);
}
