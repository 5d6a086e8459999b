// Bounce to clip: span, render and names (see BounceClip.h).
#include "export/BounceClip.h"

#include "documents/ProjectWriter.h"
#include "engine/BlockPlacement.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "engine/SampleBuffer.h"
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/ExportFailure.h"
#include "export/ExportPaths.h"
#include "export/FileWritePipeline.h"
#include "export/WavExport.h"
#include "model/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace {

bool PathTaken(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The limiter and the writer of one bounce: whatever way the render ends,
// they are released (an unfinished render abandons the file) and joined.
struct FollowerThreads {
    explicit FollowerThreads(WavFeed& rendered) : rendered_(rendered) {}
    ~FollowerThreads() {
        if (limiter.joinable() || writer.joinable()) Finish(-1);
    }
    FollowerThreads(const FollowerThreads&) = delete;
    FollowerThreads& operator=(const FollowerThreads&) = delete;
    // Publishes the whole render of `frames` frames, or abandons it when
    // frames < 0, and waits for both.
    void Finish(int64_t frames) {
        if (frames < 0)
            rendered_.Abandon();
        else
            rendered_.Publish(frames);
        if (limiter.joinable()) limiter.join();
        if (writer.joinable()) writer.join();
    }
    std::thread limiter, writer;

private:
    WavFeed& rendered_;
};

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
                                 std::atomic<float>* progress, uint64_t* pcmHash, const PrintIdentity* print) {
    float spanStart = 0.0f, spanEnd = 0.0f;
    if (!BounceTimeRange(engine.blocks, selection, spanStart, spanEnd)) return {};
    const int32_t rate = engine.sampleRate.load();
    if (rate < 1) return {};
    const int64_t frames = static_cast<int64_t>(std::ceil(static_cast<double>(spanEnd - spanStart) * rate)) + 1;
    if (frames < 1 || frames > static_cast<int64_t>(rate) * 3600) return {};

    std::vector<std::pair<int64_t, size_t>> byStart;
    const std::string path = folder + "/" + name + ".wav";
    if (!gExportWholeBuffers) {
        // Slice by slice: the blocks of each slice in the order of their
        // first output frame (the order the whole render sums them in), the
        // limiter's envelope carried across the slices.
        for (size_t i = 0; i < engine.blocks.size(); ++i)
            if (selection.count(engine.blocks[i].eventIdx))
                byStart.emplace_back(BlockOutputFrame(engine.blocks[i].start, spanStart, rate), i);
        std::stable_sort(byStart.begin(), byStart.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<size_t> indices;
        for (const auto& entry : byStart) indices.push_back(entry.second);
        SpanBlocks blocks(engine, nullptr, std::move(indices), spanStart, rate);
        MasterChainState chain;
        SlicedFill fill(2, frames, [&](OutputSpan span, float* const* out) {
            if (cancel && cancel->load()) return false;
            blocks.ForEach(span, [&](const CacheBlock& block, size_t i) {
                RenderBounceSpan(block, static_cast<int32_t>(i), engine, out[0], out[1], span, rate,
                                 engine.busGain[std::clamp(block.group, 0, 15)].load(), spanStart);
            });
            ApplyMasterChainSlice(engine, out, 2, span.frames, chain);
            if (progress) progress->store(0.9f * static_cast<float>(span.from + span.frames) / static_cast<float>(frames));
            return true;
        });
        std::function<bool()> write = [&] {
            return WriteBWFStream(path, 2, frames, std::ref(fill), 0, rate, spanStart, name.c_str(), false, false, ixml,
                                  pcmHash);
        };
        if (print) write = ArmedPrintWrite(*print, "bounce", kAppVersionText, rate, 2, std::move(write));
        if (!write()) return {};
        if (progress) progress->store(1.0f);
        start = spanStart;
        duration = static_cast<float>(static_cast<double>(frames) / rate);
        return path;
    }

    // The whole-buffer peer.
    // The blocks in the order of their first output frame: every frame before
    // the next block's first is final once the blocks before it are in, so
    // the limiter and the writer (with its fingerprint) follow the render on
    // threads of their own instead of starting after it.
    std::vector<std::pair<int64_t, size_t>> order;
    for (size_t i = 0; i < engine.blocks.size(); ++i)
        if (selection.count(engine.blocks[i].eventIdx))
            order.emplace_back(BlockOutputFrame(engine.blocks[i].start, spanStart, rate), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // From the engine's sample pool: pages the system hands over already read
    // as zeros and are not cleared a second time, and a bounce after another
    // takes the pages the last one gave back instead of faulting in new ones.
    SampleBuffer left, right;
    left.AssignZeros(static_cast<size_t>(frames));
    right.AssignZeros(static_cast<size_t>(frames));
    float* channels[2] = {left.data(), right.data()};
    WavFeed rendered, limited;
    bool written = false;
    FollowerThreads followers(rendered);
    try {
        followers.limiter = std::thread([&] {
            MasterChainState state;
            int64_t done = 0;
            while (done < frames) {
                // Whole chunks keep the chain's own skipping of untouched ones.
                const int64_t upTo = std::min(frames, done + kMasterChainChunkFrames);
                rendered.WaitFor(upTo);
                if (rendered.Abandoned()) break;
                ApplyMasterChainSpan(engine, channels, 2, done, upTo, state);
                done = upTo;
                limited.Publish(done);
            }
            if (done < frames) limited.Abandon();
        });
        followers.writer = std::thread([&] {
            std::function<bool()> write = [&] {
                return WriteBWFStereo(path, left.data(), right.data(), frames, rate, spanStart, name.c_str(), ixml,
                                      pcmHash, &limited);
            };
            // The print's bext is armed here, on the thread that writes.
            if (print) write = ArmedPrintWrite(*print, "bounce", kAppVersionText, rate, 2, std::move(write));
            written = write();
        });
    } catch (const std::system_error&) {
        NoteExportFailure("the bounce could not start its writer");
        return {};  // the followers that started are released and joined
    }

    for (size_t k = 0; k < order.size(); ++k) {
        if (cancel && cancel->load()) break;
        const size_t i = order[k].second;
        const CacheBlock& block = engine.blocks[i];
        const int32_t bus = std::clamp(block.group, 0, 15);
        RenderBounce(block, static_cast<int32_t>(i), engine, left.data(), right.data(), frames, rate,
                     engine.busGain[bus].load(), spanStart);
        if (k + 1 < order.size()) rendered.Publish(std::clamp<int64_t>(order[k + 1].first, 0, frames));
        if (progress) progress->store(0.9f * static_cast<float>(k + 1) / static_cast<float>(order.size()));
    }
    followers.Finish(cancel && cancel->load() ? -1 : frames);
    if (!written || limited.Abandoned()) return {};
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
