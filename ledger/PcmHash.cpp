// Audio fingerprint of a delivered file (see PcmHash.h).
#include "ledger/PcmHash.h"

#include "library/SoundFile.h"

#include <vector>

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

inline uint64_t HashLittleEndian(uint64_t hash, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        hash ^= (value >> (8 * i)) & 0xffu;
        hash *= kFnvPrime;
    }
    return hash;
}

} // namespace

void PcmHasher::AddInt32(const int32_t* samples, size_t count) {
    uint64_t h = hash_;
    for (size_t i = 0; i < count; ++i) h = HashLittleEndian(h, static_cast<uint32_t>(samples[i]), 4);
    hash_ = h;
}

// In the two loops below a sample's zero low bytes only multiply, so they
// are folded into the product that ends the sample before: one multiply
// fewer on the hash's serial chain per sample.
void PcmHasher::AddInt16(const int16_t* samples, size_t count) {
    if (count == 0) return;
    constexpr uint64_t kPrime2 = kFnvPrime * kFnvPrime, kPrime3 = kPrime2 * kFnvPrime;
    uint64_t h = hash_ * kPrime2;
    for (size_t i = 0; i + 1 < count; ++i) {
        const uint16_t v = static_cast<uint16_t>(samples[i]);
        h = (h ^ (v & 0xffu)) * kFnvPrime;
        h = (h ^ (v >> 8)) * kPrime3;
    }
    const uint16_t last = static_cast<uint16_t>(samples[count - 1]);
    h = (h ^ (last & 0xffu)) * kFnvPrime;
    hash_ = (h ^ (last >> 8)) * kFnvPrime;
}

void PcmHasher::AddPcm24(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    constexpr uint64_t kPrime2 = kFnvPrime * kFnvPrime;
    uint64_t h = hash_ * kFnvPrime;
    for (size_t i = 0; i + 1 < count; ++i, bytes += 3) {
        h = (h ^ bytes[0]) * kFnvPrime;
        h = (h ^ bytes[1]) * kFnvPrime;
        h = (h ^ bytes[2]) * kPrime2;
    }
    h = (h ^ bytes[0]) * kFnvPrime;
    h = (h ^ bytes[1]) * kFnvPrime;
    hash_ = (h ^ bytes[2]) * kFnvPrime;
}

uint64_t PcmHasher::Finish(uint64_t frames, uint32_t channels) const {
    if (frames < 1 || channels < 1) return 0;
    uint64_t h = HashLittleEndian(hash_, frames, 8);
    h = HashLittleEndian(h, channels, 4);
    return h == 0 ? 1 : h;
}

uint64_t ComputePcmHash(const std::string& path) {
    SoundFileHandle file = OpenSoundFile(path);
    if (!file) return 0;
    const int channels = file.info().channels;
    if (channels < 1 || file.info().frames < 1) return 0;
    const sf_count_t blockFrames = 65536 / channels + 1;
    std::vector<int> samples(static_cast<size_t>(blockFrames) * static_cast<size_t>(channels));
    PcmHasher hasher;
    uint64_t total = 0;
    for (;;) {
        const sf_count_t got = sf_readf_int(file.get(), samples.data(), blockFrames);
        if (got <= 0) break;
        hasher.AddInt32(samples.data(), static_cast<size_t>(got) * static_cast<size_t>(channels));
        total += static_cast<uint64_t>(got);
    }
    return hasher.Finish(total, static_cast<uint32_t>(channels));
}
