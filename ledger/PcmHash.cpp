// Audio fingerprint of a delivered file (see PcmHash.h).
#include "ledger/PcmHash.h"

#include "library/SoundFile.h"

#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QF_PCM24_HASH_WIDE 1
#endif

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

#if QF_PCM24_HASH_WIDE
// 24-bit PCM hashed sixteen samples at a time (see the commentary before
// AddPcm24).
constexpr uint64_t PowerOfPrime(unsigned n) {
    uint64_t power = 1;
    for (unsigned i = 0; i < n; ++i) power *= kFnvPrime;
    return power;
}

bool WideHashRuns() {
    static const bool runs = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
                             __builtin_cpu_supports("pclmul");
    return runs;
}

// Runs of 16 samples taken together: each round of the low-byte chain (one
// bit of every step) is done for all of them side by side, with only the
// carry from one run into the next taken in turn.
constexpr size_t kRunSamples = 16, kRunsTogether = 16;
constexpr size_t kGroupSamples = kRunSamples * kRunsTogether;

// The hash after `groups` groups of kGroupSamples samples (3 bytes each)
// from `hash`.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,pclmul"))) uint64_t
HashPcm24Wide(uint64_t hash, const uint8_t* bytes, size_t groups) {
    // A run's 64 hashed bytes: a zero, then the sample's three bytes.
    alignas(64) uint8_t spread[64], products[128], gather[6][64];
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 4; ++j) spread[4 * k + j] = static_cast<uint8_t>(j == 0 ? 0 : 3 * k + j - 1);
    for (int u = 0; u < 128; ++u) products[u] = static_cast<uint8_t>(u * (kFnvPrime & 0xffu));
    // The 48 sample bytes of a run (the zeros add nothing to the sum), eight
    // to a register of 64-bit lanes, each weighing prime^(64 - its step).
    __m512i weights[6];
    for (int j = 0; j < 6; ++j) {
        alignas(64) uint64_t w[8];
        for (int lane = 0; lane < 8; ++lane) {
            const int nonZero = 8 * j + lane, step = nonZero / 3 * 4 + nonZero % 3 + 1;
            w[lane] = PowerOfPrime(static_cast<unsigned>(64 - step));
            for (int b = 0; b < 8; ++b) gather[j][8 * lane + b] = static_cast<uint8_t>(step);
        }
        weights[j] = _mm512_load_si512(w);
    }
    const __m512i spreadIndex = _mm512_load_si512(spread);
    const __m512i productsLow = _mm512_load_si512(products), productsHigh = _mm512_load_si512(products + 64);
    const __mmask64 packed = _cvtu64_mask64((1ull << 48) - 1);
    const __mmask64 sampleBytes = _cvtu64_mask64(0xEEEEEEEEEEEEEEEEull);  // byte 0 of every sample is zero
    const __mmask64 laneLowByte = _cvtu64_mask64(0x0101010101010101ull);
    const __m512i runPower = _mm512_set1_epi64(static_cast<long long>(PowerOfPrime(64)));
    const __m128i allOnes = _mm_set1_epi64x(-1);
    __m512i sum = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(hash));
    unsigned low = static_cast<unsigned>(hash & 0xffu);
    __m512i data[kRunsTogether], lows[kRunsTogether];
    uint64_t through[kRunsTogether];
    for (size_t g = 0; g < groups; ++g, bytes += 3 * kGroupSamples) {
        for (size_t r = 0; r < kRunsTogether; ++r) {
            data[r] = _mm512_maskz_permutexvar_epi8(sampleBytes, spreadIndex,
                                                    _mm512_maskz_loadu_epi8(packed, bytes + 48 * r));
            lows[r] = _mm512_setzero_si512();
        }
        // The low byte before every step, bit k of every run, then the
        // carries from run to run.
        unsigned lowAfter = 0;
        for (unsigned k = 0; k < 8; ++k) {
            const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << k));
            const __m512i below = _mm512_set1_epi8(static_cast<char>((1u << k) - 1));
            for (size_t r = 0; r < kRunsTogether; ++r) {
                __m512i flip = data[r];  // bit 0 is flipped by the byte alone
                if (k > 0) {
                    const __m512i u = _mm512_and_si512(_mm512_xor_si512(lows[r], data[r]), below);
                    flip = _mm512_xor_si512(flip, _mm512_permutex2var_epi8(productsLow, u, productsHigh));
                }
                // Bit i of `through`: the XOR of the flips of steps 0..i (a
                // carry-less multiply by all ones).
                const __m128i flips =
                    _mm_cvtsi64_si128(static_cast<long long>(_cvtmask64_u64(_mm512_test_epi8_mask(flip, bit))));
                through[r] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(flips, allOnes, 0)));
            }
            uint64_t in = (low >> k) & 1u;
            for (size_t r = 0; r < kRunsTogether; ++r) {
                lows[r] = _mm512_mask_add_epi8(lows[r], _cvtu64_mask64((through[r] << 1) ^ (0 - in)), lows[r], bit);
                in ^= through[r] >> 63;
            }
            lowAfter |= static_cast<unsigned>(in << k);
        }
        low = lowAfter;
        for (size_t r = 0; r < kRunsTogether; ++r) {
            const __m512i xored = _mm512_xor_si512(lows[r], data[r]);
            sum = _mm512_mullo_epi64(sum, runPower);
            for (int j = 0; j < 6; ++j) {
                const __m512i index = _mm512_load_si512(gather[j]);
                const __m512i step = _mm512_sub_epi64(_mm512_maskz_permutexvar_epi8(laneLowByte, index, xored),
                                                      _mm512_maskz_permutexvar_epi8(laneLowByte, index, lows[r]));
                sum = _mm512_add_epi64(sum, _mm512_mullo_epi64(step, weights[j]));
            }
        }
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, sum);
    uint64_t total = 0;
    for (uint64_t lane : lanes) total += lane;
    return total;
}
#endif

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

// 24-bit PCM, where nearly every delivered byte goes, is hashed sixteen
// samples (64 hashed bytes) at a time where the processor can, to the same
// value. Hashing a byte, h = (h ^ byte) * prime, only changes h's low byte
// before the multiply, so h ^ byte = h + d with d = (low ^ byte) - low, and
// after a run of bytes
//     h' = h * prime^n + sum of d_i * prime^(n - i),
// a sum whose terms are independent once every d_i is known. The d_i need
// only the chain of low bytes, low' = ((low ^ byte) * 0xb3) mod 256, and
// bit k of low' is bit k of (low ^ byte) flipped by bit k of
// ((low ^ byte) mod 2^k) * 0xb3: given the bits below k of every step, bit
// k of all 64 steps is a running XOR of one word, which one carry-less
// multiply by all ones gives. The serial chain of three multiplies a sample
// becomes eight such rounds for sixteen samples, done for sixteen such runs
// side by side.
void PcmHasher::AddPcm24(const uint8_t* bytes, size_t count) {
#if QF_PCM24_HASH_WIDE
    if (count >= kGroupSamples && WideHashRuns()) {
        const size_t groups = count / kGroupSamples;
        hash_ = HashPcm24Wide(hash_, bytes, groups);
        bytes += 3 * kGroupSamples * groups;
        count -= kGroupSamples * groups;
    }
#endif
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
