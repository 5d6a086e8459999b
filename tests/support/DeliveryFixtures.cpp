// A delivered clip of a rendered project (see DeliveryFixtures.h).
#include "support/DeliveryFixtures.h"

#include "support/LedgerFixtures.h"

#include "engine/AudioEngine.h"
#include "engine/RenderPass.h"
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "ledger/PrintRecording.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/SoundFixtures.h"

#include <algorithm>
#include <cmath>
#include <mutex>

// Builds a small project in the global document, renders it and delivers one of its clips as a
// stereo Broadcast Wave file with its provenance. PlaceRenderedClips writes the tones, adds the
// events and fills the audio engine's cache; MakeDeliveredClipProject then mixes the second
// event's cache blocks into two channels, mints a print identity, embeds it and records the
// written file. Both work on shared globals, and the delivery relies on the render having finished
// first.
bool PlaceRenderedClips(const std::string& folder, const std::vector<FixtureClip>& clips) {
    Document& doc = gDocument;
    gUIState.project.projectSampleRate = 48000;
    doc.totalDuration = 30.0f;
    for (const FixtureClip& clip : clips) {
        const std::string path = folder + "/" + clip.name;
        if (!WriteSine(path, clip.seconds, 2, 48000, clip.hz)) return false;
        const int32_t index = AddEvent(doc, clip.time, ShapeType::Clip, 0.3f);
        TimelineEvent& event = doc.events[static_cast<size_t>(index)];
        SetFixedText(event.pinnedFile, path);
        event.usePinned = true;
        event.duration = static_cast<float>(clip.seconds);
    }
    // The render job only borrows this local flag, so the pointer is cleared again before the
    // function returns and the flag goes out of scope.
    std::atomic<bool> cancel{false};
    gRenderJob.cancel = &cancel;
    RenderAll(gAudioEngine, doc, gLibraryManager, -1.0f, -1.0f);
    gRenderJob.cancel = nullptr;
    return gAudioEngine.cacheReady.load() && doc.results.size() == doc.events.size();
}

bool MakeDeliveredClipProject(const std::string& folder, DeliveredClipProject& out) {
    Document& doc = gDocument;
    if (!PlaceRenderedClips(folder, {{"Door.wav", 1.0f, 1.0, 330.0},
                                     {"Spot.wav", 3.0f, 1.25, 550.0},
                                     {"Wind.wav", 6.0f, 1.5, 770.0}}))
        return false;

    // The fixed index stands for Spot.wav, the second clip placed, so the document must hold no
    // events beforehand.
    out.event = 1;
    out.eventCount = static_cast<int32_t>(doc.events.size());
    const TimelineEvent& event = doc.events[1];
    out.start = event.time;
    out.duration = event.duration;
    out.layerStarts.clear();
    for (const Result& layer : doc.results)
        if (layer.eventIdx == 1) out.layerStarts.push_back(layer.startTime);

    // The clip's sound as the render left it, from the file's start.
    const int64_t frames = std::lround(out.duration * 48000.0);
    std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    {
        // The cache blocks belong to the engine and are read under its mutex.
        std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
        for (const CacheBlock& block : gAudioEngine.blocks) {
            if (block.eventIdx != 1) continue;
            // The block's place relative to the clip's start: a block at 3.5 s of the clip at 3.0
            // s begins at frame 24000. Parts before the start or past the end are dropped below,
            // and overlapping blocks add up.
            const int64_t offset = std::lround((block.start - out.start) * 48000.0);
            for (int64_t i = 0; i < block.frames; ++i) {
                const int64_t at = offset + i;
                if (at < 0 || at >= frames) continue;
                const size_t k = static_cast<size_t>(i);
                left[static_cast<size_t>(at)] += block.left[k] * block.gain;
                right[static_cast<size_t>(at)] += (block.right.empty() ? block.left[k] : block.right[k]) * block.gain;
            }
        }
    }

    // The identity has to exist before the iXML is built, because the manifest carries its print
    // id.
    out.identity = MintPrintIdentity();
    if (!HasPrintId(out.identity)) return false;
    // The recipe describes the clip as starting at 0, while the manifest gets the event at its
    // real time together with out.start.
    TimelineEvent atZero = event;
    atZero.time = 0.0f;
    const std::string host = BuildRecipeIXml({atZero}, "Spot");
    const std::string ixml = InjectIxmlManifest(host, {event}, doc.results, doc.bannedFileIds, out.start,
                                                out.identity.printId, {1});
    out.delivered = folder + "/Reel 3 Spot.wav";
    SetCodingHistory(out.identity, "export", "2026.9.1", 48000, 2);
    const bool written = WriteBWFStereo(out.delivered, left.data(), right.data(), frames, 48000, out.start, "Spot",
                                        ixml);
    // Runs before the result is checked, so a failed write does not leave the overrides set for
    // the next file.
    ClearBwfOverrides();
    if (!written) return false;

    WrittenFileRecord file;
    file.path = out.delivered;
    file.identity = out.identity;
    file.kind = "clip";
    file.channelLayout = "stereo";
    file.channels = 2;
    file.sampleRate = 48000;
    file.duration = out.duration;
    file.start = out.start;
    // One file was handed over, so anything but one recorded print counts as failure.
    return RecordExportPrints({file}, "export", folder, "Reel") == 1;
}
