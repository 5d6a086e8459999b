// Brightness queue for Clip and Bed weights (see BrightnessQueue.h).
//
// Hand-over protocol:
// - The UI thread owns the cache, the requested set, the request time and
//   every event. The worker touches only its own work list, the files it
//   analyses (AnalyseFile locks the file identity registry itself) and the
//   two hand-over lists under `lock`.
// - The worker appends one (key, brightness) at a time; the UI thread takes
//   the whole list at once.
// - At most one worker exists. The request pass starts one only after the
//   previous one cleared workerRunning, joins that previous thread, then
//   lowers the stop flag: a shutdown before a project switch raises it, and
//   a flag left raised would make every later worker end at once.
// - A stopped worker hands the keys it never reached back through
//   `unreached`; the next poll forgets them from the requested set, so they
//   are measured after all instead of being lost for the rest of the run.
#include "library/BrightnessQueue.h"

#include "library/LibraryManager.h"
#include "library/RegionMeasures.h"
#include "library/SoundFile.h"
#include "model/EditGuard.h"
#include "model/FixedText.h"
#include "model/Paths.h"
#include "platform/LoopWake.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

BrightnessQueue gBrightnessQueue;

namespace {

constexpr double kRequestIntervalSeconds = 2.0;

BrightnessBedRebuild gBedRebuild = nullptr;

float MeasureWithAnalyseFile(const BrightnessAnalyser& analyse, const std::string& path) {
    float brightness = 0.0f;
    bool ok = false;
    if (analyse) {
        ok = analyse(path, brightness);
    } else {
        AnalysedSound sound;
        ok = AnalyseFile(path, sound, nullptr);
        brightness = sound.brightness;
    }
    if (!ok) return 0.5f;
    if (std::isnan(brightness)) return 0.0f;
    return std::clamp(brightness, 0.0f, 1.0f);
}

// Step 1 of a poll: measured values into the cache and the events' negative
// weights. True when an event's weight changed.
bool ApplyMeasuredValues(BrightnessQueue& queue, Document& document) {
    std::vector<std::pair<std::string, float>> taken;
    std::vector<std::string> unreached;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        taken.swap(queue.measured);
        unreached.swap(queue.unreached);
    }
    for (const std::string& key : unreached) queue.requested.erase(key);
    bool changed = false;
    for (const auto& [key, brightness] : taken) {
        queue.cache[key] = brightness;
        for (TimelineEvent& event : document.events) {
            if (event.shape == ShapeType::Bed) {
                const size_t n = std::min(event.pinnedFiles.size(), event.bedLayerWeight.size());
                for (size_t i = 0; i < n; ++i) {
                    if (event.bedLayerWeight[i] >= 0.0f) continue;
                    const bool idMatches = i < event.pinnedFileIds.size() && event.pinnedFileIds[i] == key;
                    if ((idMatches || event.pinnedFiles[i] == key) && event.bedLayerWeight[i] != brightness) {
                        event.bedLayerWeight[i] = brightness;
                        changed = true;
                    }
                }
            } else if (event.shape == ShapeType::Clip && event.clipWeight < 0.0f) {
                if ((event.pinnedFileId == key || FixedText(event.pinnedFile) == key) && event.clipWeight != brightness) {
                    event.clipWeight = brightness;
                    changed = true;
                }
            }
        }
    }
    return changed;
}

// The serial and weight of each of an event's layers, in layer order.
std::vector<std::pair<uint32_t, float>> LayerWeights(const Document& document, int32_t event) {
    std::vector<std::pair<uint32_t, float>> weights;
    for (const Result& layer : document.results)
        if (layer.eventIdx == event) weights.emplace_back(layer.serial, layer.weight);
    return weights;
}

void StartWorker(BrightnessQueue& queue, std::vector<BrightnessWorkItem> list) {
    queue.workerRunning.store(true);
    if (queue.worker.joinable()) queue.worker.join();
    queue.stop.store(false);
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const BrightnessWorkItem& item : list) keys.push_back(item.key);
    try {
        queue.worker = std::thread(BrightnessWorker, std::ref(queue), std::move(list));
    } catch (const std::system_error&) {
        // No thread: its files are requested again at a later pass.
        queue.workerRunning.store(false);
        for (const std::string& key : keys) queue.requested.erase(key);
    }
}

} // namespace

BrightnessQueue::~BrightnessQueue() {
    stop.store(true);
    if (worker.joinable()) worker.join();
}

void SetBrightnessBedRebuild(BrightnessBedRebuild rebuild) {
    gBedRebuild = rebuild;
}

BrightnessBedRebuild InstalledBrightnessBedRebuild() { return gBedRebuild; }

void RequestWeightBrightness(BrightnessQueue& queue, const LibraryManager& manager, bool& changed,
                             std::vector<BrightnessWorkItem>& list, const std::string& fileId,
                             const std::string& path, float& weight) {
    if (weight >= 0.0f || path.empty()) return;
    const float known = MeasureSoundBrightness(path, fileId, &manager.libraries, false);
    if (known >= 0.0f) {
        weight = known;
        changed = true;
        return;
    }
    const std::string& key = fileId.empty() ? path : fileId;
    if (auto cached = queue.cache.find(key); cached != queue.cache.end()) {
        weight = cached->second;
        changed = true;
        return;
    }
    if (queue.requested.count(key)) return;
    // A missing file is not recorded, so it is looked for again next time.
    if (!FileExists(path)) return;
    queue.requested.insert(key);
    list.push_back({key, path});
}

void BrightnessWorker(BrightnessQueue& queue, std::vector<BrightnessWorkItem> items) {
    size_t next = 0;
    for (; next < items.size(); ++next) {
        if (queue.stop.load()) break;
        const float value = MeasureWithAnalyseFile(queue.analyse, items[next].path);
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            queue.measured.emplace_back(items[next].key, value);
        }
        WakeFrameLoop();
    }
    if (next < items.size()) {
        std::lock_guard<std::mutex> guard(queue.lock);
        for (; next < items.size(); ++next) queue.unreached.push_back(std::move(items[next].key));
    }
    queue.workerRunning.store(false);
}

std::vector<int32_t> ApplyWeightUpdates(Document& document) {
    std::vector<int32_t> changed;
    // Render jobs read the layers; they change under their mutex.
    std::lock_guard<std::recursive_mutex> guard(document.layersMutex);
    for (int32_t i = 0; i < static_cast<int32_t>(document.events.size()); ++i) {
        const TimelineEvent& event = document.events[static_cast<size_t>(i)];
        if (event.shape == ShapeType::Bed) {
            if (!gBedRebuild) continue;
            const std::vector<std::pair<uint32_t, float>> before = LayerWeights(document, i);
            const uint32_t generation = document.layersGeneration;
            gBedRebuild(document, i);
            if (document.layersGeneration != generation || LayerWeights(document, i) != before) changed.push_back(i);
        } else if (event.shape == ShapeType::Clip && event.clipWeight >= 0.0f) {
            bool moved = false;
            for (Result& layer : document.results) {
                if (layer.eventIdx != i || layer.weight == event.clipWeight) continue;
                layer.weight = event.clipWeight;
                moved = true;
            }
            if (moved) changed.push_back(i);
        }
    }
    return changed;
}

float WeightBrightnessNow(const BrightnessQueue& queue, const LibraryManager& manager, const std::string& fileId,
                          const std::string& path) {
    if (path.empty()) return -1.0f;
    const float known = MeasureSoundBrightness(path, fileId, &manager.libraries, false);
    if (known >= 0.0f) return known;
    if (!FileExists(path)) return -1.0f;
    return MeasureWithAnalyseFile(queue.analyse, path);
}

std::vector<int32_t> MeasurePendingWeights(const BrightnessQueue& queue, Document& document,
                                           const LibraryManager& manager) {
    static const std::string kNoId;
    // Measured first, each file once however many events pin it, with no
    // lock held: reading a long file takes a while.
    std::unordered_map<std::string, float> measured;
    auto measure = [&](const std::string& fileId, const std::string& path) {
        const std::string& key = fileId.empty() ? path : fileId;
        if (!measured.count(key)) measured[key] = WeightBrightnessNow(queue, manager, fileId, path);
    };
    auto valueOf = [&](const std::string& fileId, const std::string& path) {
        const auto it = measured.find(fileId.empty() ? path : fileId);
        return it == measured.end() ? -1.0f : it->second;
    };
    auto bedSlots = [](const TimelineEvent& event) {
        return std::min(event.pinnedFiles.size(), event.bedLayerWeight.size());
    };
    auto idOf = [](const TimelineEvent& event, size_t i) -> const std::string& {
        return i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : kNoId;
    };
    const auto& events = std::as_const(document).events;
    for (const TimelineEvent& event : events) {
        if (event.shape == ShapeType::Bed) {
            for (size_t i = 0; i < bedSlots(event); ++i)
                if (event.bedLayerWeight[i] < 0.0f) measure(idOf(event, i), event.pinnedFiles[i]);
        } else if (event.shape == ShapeType::Clip && event.clipWeight < 0.0f && event.pinnedFile[0] != '\0') {
            measure(event.pinnedFileId, std::string(FixedText(event.pinnedFile)));
        }
    }
    if (measured.empty()) return {};
    bool any = false;
    {
        // Written as the render job writes an event: under the edit lock.
        std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
        for (TimelineEvent& event : document.events) {
            if (event.shape == ShapeType::Bed) {
                for (size_t i = 0; i < bedSlots(event); ++i) {
                    const float value = valueOf(idOf(event, i), event.pinnedFiles[i]);
                    if (event.bedLayerWeight[i] >= 0.0f || value < 0.0f) continue;
                    event.bedLayerWeight[i] = value;
                    any = true;
                }
            } else if (event.shape == ShapeType::Clip && event.clipWeight < 0.0f && event.pinnedFile[0] != '\0') {
                const float value = valueOf(event.pinnedFileId, std::string(FixedText(event.pinnedFile)));
                if (value < 0.0f) continue;
                event.clipWeight = value;
                any = true;
            }
        }
        if (any) CountEventsChange();
    }
    return any ? ApplyWeightUpdates(document) : std::vector<int32_t>{};
}

std::vector<int32_t> PollBrightnessQueue(BrightnessQueue& queue, Document& document, UIState& ui,
                                         const LibraryManager& manager) {
    std::vector<int32_t> changed;
    if (ui.workers.busy.load()) return changed;
    // A weight the program measured by itself never marks the project (a
    // close does not ask for it); the next save writes it.
    if (ApplyMeasuredValues(queue, document))
        changed = ApplyWeightUpdates(document);

    if (ui.shell.uiClock < queue.nextRequestTime || queue.workerRunning.load()) return changed;
    queue.nextRequestTime = ui.shell.uiClock + kRequestIntervalSeconds;
    bool known = false;
    std::vector<BrightnessWorkItem> list;
    static const std::string kNoId;
    for (TimelineEvent& event : document.events) {
        if (event.shape == ShapeType::Bed) {
            event.bedLayerWeight.resize(event.pinnedFiles.size(), -1.0f);
            for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
                const std::string& id = i < event.pinnedFileIds.size() ? event.pinnedFileIds[i] : kNoId;
                RequestWeightBrightness(queue, manager, known, list, id, event.pinnedFiles[i],
                                        event.bedLayerWeight[i]);
            }
        } else if (event.shape == ShapeType::Clip && event.pinnedFile[0] != '\0') {
            RequestWeightBrightness(queue, manager, known, list, event.pinnedFileId,
                                    std::string(FixedText(event.pinnedFile)), event.clipWeight);
        }
    }
    if (known) {
        const std::vector<int32_t> more = ApplyWeightUpdates(document);
        changed.insert(changed.end(), more.begin(), more.end());
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    }
    if (!list.empty()) StartWorker(queue, std::move(list));
    return changed;
}

std::vector<int32_t> PollBrightnessQueue() {
    return PollBrightnessQueue(gBrightnessQueue, gDocument, gUIState, gLibraryManager);
}

void StopBrightnessWorker(BrightnessQueue& queue) {
    queue.stop.store(true);
    if (queue.worker.joinable()) queue.worker.join();
}

void StopBrightnessWorker() {
    StopBrightnessWorker(gBrightnessQueue);
}
