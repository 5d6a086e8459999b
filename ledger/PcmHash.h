// The audio fingerprint of a delivered file: a hash of its decoded samples,
// so it survives any change of metadata (bext, iXML, name). No state; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// FNV-1a 64 (offset basis 0x14650fb0739d0383, prime 0x100000001b3) over every
// sample as a full-scale 32-bit integer, 4 bytes little-endian, in file
// order, then the frame count (8 bytes) and the channel count (4 bytes), both
// little-endian; 0 becomes 1. 0 when the file cannot be opened or holds no
// frame.
uint64_t ComputePcmHash(const std::string& path);

// The same fingerprint taken by a writer from the samples it writes, so the
// file need not be read back. Feed every sample in file order (interleaved),
// then Finish with the frame and channel counts.
class PcmHasher {
public:
    // Full-scale 32-bit samples (what a reader of any PCM depth decodes).
    void AddInt32(const int32_t* samples, size_t count);
    // 16-bit samples: each is the 32-bit sample << 16.
    void AddInt16(const int16_t* samples, size_t count);
    // Packed little-endian 24-bit PCM, 3 bytes a sample: each is the 32-bit
    // sample << 8.
    void AddPcm24(const uint8_t* bytes, size_t count);
    // The fingerprint; 0 when frames or channels is below 1.
    uint64_t Finish(uint64_t frames, uint32_t channels) const;

private:
    uint64_t hash_ = 0x14650fb0739d0383ull;
};
