// Source files and a library for the render benchmarks: stereo 16-bit
// 44.1 kHz noise files, and a synthetic library whose sounds read them, the
// same for every benchmark that builds and renders a generated project.
#pragma once

#include "library/LibraryManager.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr int kBenchSourceRate = 44100;

// n samples of uniform noise in [-amp, amp], the same for the same seed.
std::vector<float> BenchNoise(size_t n, uint32_t seed, float amp = 0.3f);

// `count` stereo 16-bit 44.1 kHz files of noise, `seconds` long, in dir
// (file f drawn with seed + f); their paths.
std::vector<std::string> WriteBenchNoiseFiles(const std::filesystem::path& dir, int count, double seconds,
                                              uint32_t seed);

// A synthetic library of 480 sounds over 5 categories whose sounds read
// `paths` in turn (each taken as 12 s of 44.1 kHz stereo), set as the
// manager's only library.
void SetBenchNoiseLibrary(LibraryManager& library, const std::vector<std::string>& paths);
