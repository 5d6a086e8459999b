// The audio fingerprint of a delivered file: a hash of its decoded samples,
// so it survives any change of metadata (bext, iXML, name). No state; any
// thread.
#pragma once

#include <cstdint>
#include <string>

// FNV-1a 64 (offset basis 0x14650fb0739d0383, prime 0x100000001b3) over every
// sample as a full-scale 32-bit integer, 4 bytes little-endian, in file
// order, then the frame count (8 bytes) and the channel count (4 bytes), both
// little-endian; 0 becomes 1. 0 when the file cannot be opened or holds no
// frame.
uint64_t ComputePcmHash(const std::string& path);
