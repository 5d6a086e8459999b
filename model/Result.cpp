#include "model/Result.h"
#include "model/LayerPrefetch.h"

// Constant-initialised, so layers made during static initialisation still
// get serials from 1 upward.
std::atomic<uint32_t> gLayerSerialCounter{1};

uint32_t TakeLayerSerial() {
    // Only uniqueness matters, not ordering with other memory.
    return gLayerSerialCounter.fetch_add(1, std::memory_order_relaxed);
}

void PrefetchLayerHolders(const Result& r) {
    for (const SharedText* text : {&r.name, &r.filepath, &r.fileId})
        if (!text->empty()) __builtin_prefetch(&text->str(), 1);
    for (const float* curve : {r.fillGain.data(), r.deconGain.data(), r.densityGain.data(), r.intGain.data(),
                               r.alloyWeightCurve.data(), r.alloyIntensityCurve.data()})
        __builtin_prefetch(curve, 1);
    for (const AlloySource* alloy : {&r.alloyMid, &r.alloyHigh, &r.alloyEnv})
        if (!alloy->filepath.empty()) {
            __builtin_prefetch(&alloy->filepath.str(), 1);
            __builtin_prefetch(&alloy->fileId.str(), 1);
            __builtin_prefetch(&alloy->name.str(), 1);
        }
}
