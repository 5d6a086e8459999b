// The document a running job reads (see JobCopy.h).
#include "model/JobCopy.h"

#include "model/EditGuard.h"
#include "model/LayerPrefetch.h"
#include "platform/PageMemory.h"

#include <mutex>
#include <type_traits>
#include <vector>

namespace {

constexpr size_t kLayersAhead = 8;

// A copy of a list of records: a large project's lists are tens of
// megabytes the process has not written yet, mapped in one call rather than
// trapped page by page as the copy first writes them. Layers ask for the
// texts and curves they share a few records ahead.
template <typename T>
std::vector<T> CopyOfRecords(const std::vector<T>& from) {
    std::vector<T> copy;
    copy.reserve(from.size());
    PrefaultForWrite(copy.data(), from.size() * sizeof(T));
    for (size_t i = 0; i < from.size(); ++i) {
        if constexpr (std::is_same_v<T, Result>)
            if (i + kLayersAhead < from.size()) PrefetchLayerHolders(from[i + kLayersAhead]);
        copy.push_back(from[i]);
    }
    return copy;
}

} // namespace

Document CopyDocumentForJob(Document& live) {
    std::lock_guard<std::recursive_mutex> edit(gEngineMutex);
    std::lock_guard<FreshRecursiveMutex> layers(live.layersMutex);
    const Document& from = live;
    Document copy;
    copy.totalDuration = from.totalDuration;
    copy.fps = from.fps;
    copy.startTC = from.startTC;
    copy.maxEventDuration = from.maxEventDuration;
    copy.scaleType = from.scaleType;
    copy.scaleRoot = from.scaleRoot;
    copy.pitchShiftProb = from.pitchShiftProb;
    copy.freqShiftIntensity = from.freqShiftIntensity;
    copy.reverseProb = from.reverseProb;
    copy.normalizeLUFS = from.normalizeLUFS;
    copy.alloyAlgorithm = from.alloyAlgorithm;
    copy.alloyTransferDepth = from.alloyTransferDepth;
    copy.alloyAttackGraft = from.alloyAttackGraft;
    copy.alloyMicroPitch = from.alloyMicroPitch;
    copy.alloyFilterBands = from.alloyFilterBands;
    copy.events = CopyOfRecords(from.events.Items());
    copy.results = CopyOfRecords(from.results.Items());
    copy.layerCount.store(static_cast<int32_t>(from.results.size()));
    copy.layersGeneration = from.layersGeneration;
    copy.trackAssignmentHash = from.trackAssignmentHash;
    copy.trackAssignmentGeneration = from.trackAssignmentGeneration;
    copy.hasBuild = from.hasBuild;
    copy.userShapes = from.userShapes;
    copy.trackLayout = from.trackLayout;
    copy.bannedFiles = from.bannedFiles;
    copy.bannedFileIds = from.bannedFileIds;
    return copy;
}

BuildInputs BuildInputsOf(const Document& document) {
    BuildInputs inputs;
    inputs.fps = document.fps;
    inputs.totalDuration = document.totalDuration;
    return inputs;
}
