// The rendered tone session of the delivery benchmarks (see BenchToneSession.h).
#include "support/BenchToneSession.h"

#include "engine/RenderPass.h"
#include "model/TrackRepack.h"
#include "model/UIState.h"
#include "support/QuietStdout.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;

} // namespace

// Builds the whole tone in memory as interleaved floats, then writes it in one call; libsndfile
// converts to 16-bit. A short write returns false but leaves the file behind.
bool WriteBenchTone(const std::string& path, double seconds, int channels, double hz) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const int64_t frames = static_cast<int64_t>(seconds * kRate);
    std::vector<float> buffer(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buffer[static_cast<size_t>(i * channels + c)] =
                0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * (1.0 + 0.1 * c) * static_cast<double>(i) / kRate));
    const bool ok = sf_writef_float(file, buffer.data(), frames) == frames;
    sf_close(file);
    return ok;
}

BenchToneSession::BenchToneSession(const std::string& folder, float seconds, int layers) {
    const std::string sources = folder + "/sources";
    std::filesystem::create_directories(sources);
    const char* names[] = {"a.wav", "b.wav", "c.wav"};
    // Tones of 180, 350 and 520 Hz. A failed write returns early, leaving ok false and doc without
    // layers.
    for (int k = 0; k < 3; ++k)
        if (!WriteBenchTone(sources + "/" + names[k], 45.0, k == 1 ? 1 : 2, 180.0 + 170.0 * k)) return;
    // Global state, and it stays set after the constructor.
    gUIState.project.projectSampleRate = kRate;
    doc.totalDuration = seconds;
    // The fixed seed repeats the same layout on each run; adding or reordering draws below changes
    // it.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < layers; ++i) {
        // The cap keeps the layer inside the timeline: with seconds = 40 a length is at most 30,
        // so its start falls within the first 10 s.
        const float length = std::min(seconds * 0.75f, 15.0f + 25.0f * unit(rng));
        TimelineEvent event;
        event.time = unit(rng) * (seconds - length);
        event.duration = length;
        event.shape = i % 3 == 0 ? ShapeType::Spot : (i % 3 == 1 ? ShapeType::Bloom : ShapeType::Fill);
        doc.events.push_back(event);
        Result layer;
        layer.name = "layer " + std::to_string(i);
        layer.filepath = sources + "/" + names[i % 3];
        // Offset plus length stays within 44 s, inside the 45 s source.
        layer.sourceOffset = unit(rng) * (44.0f - length);
        layer.sourceDuration = length;
        layer.startTime = event.time;
        layer.duration = length;
        layer.weight = 0.5f;
        // Event and layer are pushed together, so i indexes both.
        layer.eventIdx = i;
        layer.procMode = 2;
        // i % 3 == 1 is b.wav, the mono source; the stereo ones get 1.
        layer.fmt = i % 3 == 1 ? 0 : 1;
        doc.results.push_back(layer);
    }
    doc.layerCount.store(static_cast<int32_t>(doc.results.size()));
    RepackAllTracks(doc);
    // Declared before the rebuild, so its log lines are silenced until the constructor ends.
    QuietStdout quiet;
    RebuildCache(engine, doc, false);
    ok = engine.cacheReady.load() && engine.blocks.size() == doc.results.size();
}
