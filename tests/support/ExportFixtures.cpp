// Rendered sessions for the export tests (see ExportFixtures.h).
#include "support/ExportFixtures.h"

#include "engine/RenderPass.h"
#include "export/BwfWriters.h"
#include "export/EssenceFiles.h"
#include "session/ExportCommands.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

// Supplies export tests with a rendered session, ways to hold, drive and end an export job, and
// readers for the files it leaves behind. RenderSession fills the document and rebuilds the
// engine's cache; a test can then let HeldAafEssenceWriter stall the job through gHoldAafEssences,
// pump it with ServeExportToEnd, or break it off with EndHeldExport. DeliveredFilesUnder,
// PrintedFilesUnder and RiffChunkBytes inspect the result on disk or in memory.
void RenderSession(const std::vector<SessionLayer>& layers, Document& document, AudioEngine& engine) {
    gUIState.project.projectSampleRate = 48000;
    document.events.clear();
    document.results.clear();
    float end = 1.0f;
    for (size_t i = 0; i < layers.size(); ++i) {
        const SessionLayer& spec = layers[i];
        TimelineEvent event;
        event.time = spec.startTime;
        event.duration = spec.duration;
        event.shape = ShapeType::Spot;
        event.panManual = spec.manualPan;
        event.panX = spec.panX;
        event.panY = spec.panY;
        event.panZ = spec.panZ;
        document.events.push_back(event);

        Result layer;
        layer.name = "layer" + std::to_string(i);
        layer.filepath = spec.path;
        layer.sourceOffset = spec.sourceOffset;
        layer.sourceDuration = spec.duration;
        layer.startTime = spec.startTime;
        layer.duration = spec.duration;
        layer.weight = 0.5f;
        // Event and layer are pushed in the same pass after both lists were cleared, so index i
        // names both. Each layer also gets a track of its own.
        layer.eventIdx = static_cast<int32_t>(i);
        layer.group = spec.group;
        layer.track = static_cast<int32_t>(i);
        layer.procMode = 2;
        layer.fmt = spec.fmt;
        layer.pitchShift = spec.pitchShift;
        layer.pitchVarShift = spec.pitchShift;  // what the render's pitch analysis keeps
        document.results.push_back(layer);
        end = std::max(end, spec.startTime + spec.duration);
    }
    // Leaves one second after the last layer: a layer from 2 s to 5 s gives 6 s, and a session
    // without layers gets 2 s.
    document.totalDuration = end + 1.0f;
    document.layerCount.store(static_cast<int32_t>(document.results.size()));
    RebuildCache(engine, document, false);
}

bool WriteBFormatTone(const std::string& path, double seconds) {
    SoundFixtureSpec spec;
    spec.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    spec.channels = 4;
    spec.frames = static_cast<int64_t>(seconds * 48000.0);
    spec.frequencyHz = 500.0;
    spec.amplitude = 0.4f;
    // The gains all differ, so the four channels can be told apart by level.
    spec.channelGains = {1.0f, 0.75f, 0.5f, 0.25f};
    spec.ambisonicBFormat = true;
    return WriteSoundFixture(path, spec);
}

namespace {

// Zeroes the per-delivery fields of the first bext chunk of a RIFF file.
void BlankBextStamp(std::vector<uint8_t>& bytes) {
    // The blanked range holds the originator reference, date and time. The time reference that
    // starts at 338 is kept, so a wrong start position still shows up in a comparison.
    constexpr size_t kReference = 288, kTimeEnd = 338, kHistory = 602;  // offsets in the bext body
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = uint32_t(bytes[at + 4]) | uint32_t(bytes[at + 5]) << 8 | uint32_t(bytes[at + 6]) << 16 |
                              uint32_t(bytes[at + 7]) << 24;
        const size_t body = at + 8, end = std::min(bytes.size(), body + size);
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       "bext")) {
            for (size_t i = body + kReference; i < std::min(end, body + kTimeEnd); ++i) bytes[i] = 0;
            for (size_t i = body + kHistory; i < end; ++i) bytes[i] = 0;
            return;
        }
        // RIFF chunks are padded to an even length that the size field leaves out: a body of 603
        // bytes is followed by one pad byte, so the next header lies 604 bytes on.
        at = body + size + (size & 1u);
    }
}

} // namespace

std::map<std::string, std::vector<uint8_t>> DeliveredFilesUnder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::vector<uint8_t>> files;
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty map instead of
    // an exception.
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::vector<uint8_t> bytes = ReadBytes(it->path().string());
        BlankBextStamp(bytes);
        // Keys are relative to the folder, so exports made into two different folders can be
        // compared directly.
        files[fs::relative(it->path(), folder).string()] = std::move(bytes);
    }
    return files;
}

size_t PrintedFilesUnder(const std::string& folder) {
    namespace fs = std::filesystem;
    size_t printed = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        if (!it->is_regular_file()) continue;
        const fs::path& path = it->path();
        // Reel.aaf, Spot.wav and a WAV directly inside "Audio Files" count as 2, since that last
        // one is essence belonging to an AAF. The extensions must be lower case.
        printed += path.extension() == ".aaf" ||
                   (path.extension() == ".wav" && path.parent_path().filename() != "Audio Files");
    }
    return printed;
}

std::atomic<bool> gHoldAafEssences{false};

// Stands in for WriteBWFClipMono when gAafEssenceWriter points to it: it polls until the flag
// clears, then writes the file as usual.
bool HeldAafEssenceWriter(const std::string& path, const float* samples, int64_t frames, int32_t rate, double start,
                          const char* description) {
    while (gHoldAafEssences.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return WriteBWFClipMono(path, samples, frames, rate, start, description);
}

void EndHeldExport() {
    // The hold goes first, because a thread waiting in HeldAafEssenceWriter leaves its loop only
    // once the flag is false. The normal writer is put back after the job has been stopped.
    gHoldAafEssences.store(false);
    StopExportJob();
    gAafEssenceWriter = WriteBWFClipMono;
}

// Serves the job from the calling thread for up to 120 seconds. True means only that no export is
// running any more, not that it succeeded; it is also returned at once when none was running.
bool ServeExportToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (gUIState.workers.exportRunning.load() && std::chrono::steady_clock::now() < deadline) {
        ServeExportJob();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !gUIState.workers.exportRunning.load();
}

std::vector<uint8_t> RiffChunkBytes(const std::vector<uint8_t>& file, const char* id) {
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint32_t size = uint32_t(file[at + 4]) | uint32_t(file[at + 5]) << 8 | uint32_t(file[at + 6]) << 16 |
                              uint32_t(file[at + 7]) << 24;
        // A size that reaches past the end of the file is cut to the bytes present. The result
        // excludes the header and the pad byte, and it is empty both for a missing chunk and for
        // one without a body.
        const size_t end = std::min(file.size(), at + 8 + size_t(size));
        if (std::equal(id, id + 4, file.begin() + static_cast<std::ptrdiff_t>(at)))
            return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                        file.begin() + static_cast<std::ptrdiff_t>(end));
        at = at + 8 + size_t(size) + (size & 1u);
    }
    return {};
}
