// The document a running job reads (see JobCopy.h).
#include "model/JobCopy.h"

#include "model/EditGuard.h"

#include <mutex>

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
    copy.events = from.events.Items();
    copy.results = from.results.Items();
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
