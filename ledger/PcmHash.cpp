// Audio fingerprint of a delivered file (see PcmHash.h).
#include "ledger/PcmHash.h"

#include "library/SoundFile.h"

#include <vector>

namespace {

constexpr uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

inline uint64_t HashLittleEndian(uint64_t hash, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        hash ^= (value >> (8 * i)) & 0xffu;
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace

uint64_t ComputePcmHash(const std::string& path) {
    SoundFileHandle file = OpenSoundFile(path);
    if (!file) return 0;
    const int channels = file.info().channels;
    if (channels < 1 || file.info().frames < 1) return 0;
    const sf_count_t blockFrames = 65536 / channels + 1;
    std::vector<int> samples(static_cast<size_t>(blockFrames) * static_cast<size_t>(channels));
    uint64_t hash = kFnvOffsetBasis;
    uint64_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_int(file.get(), samples.data(), blockFrames);
        if (got <= 0) break;
        const size_t count = static_cast<size_t>(got) * static_cast<size_t>(channels);
        for (size_t i = 0; i < count; ++i) hash = HashLittleEndian(hash, static_cast<uint32_t>(samples[i]), 4);
        total += static_cast<uint64_t>(got);
    }
    if (total == 0) return 0;
    hash = HashLittleEndian(hash, total, 8);
    hash = HashLittleEndian(hash, static_cast<uint32_t>(channels), 4);
    return hash == 0 ? 1 : hash;
}
