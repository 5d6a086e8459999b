/*
 * Writes seeded noise to WAV files and points the sounds of a synthetic library at them, so that
 * renders read real audio. The files come first, since the library takes their paths.
 */
#include "support/BenchNoiseLibrary.h"

#include "tests/support/LibraryFixtures.h"

#include <sndfile.h>

#include <random>

std::vector<float> BenchNoise(size_t n, uint32_t seed, float amp) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::vector<std::string> WriteBenchNoiseFiles(const std::filesystem::path& dir, int count, double seconds,
                                              uint32_t seed) {
    std::vector<std::string> paths;
    for (int f = 0; f < count; ++f) {
        const std::string path = (dir / ("src" + std::to_string(f) + ".wav")).string();
        SF_INFO info{};
        info.samplerate = kBenchSourceRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        const std::vector<float> data =
            BenchNoise(static_cast<size_t>(seconds * kBenchSourceRate) * 2, seed + static_cast<uint32_t>(f));
        sf_writef_float(file, data.data(), static_cast<sf_count_t>(seconds * kBenchSourceRate));
        sf_close(file);
        paths.push_back(path);
    }
    return paths;
}

void SetBenchNoiseLibrary(LibraryManager& library, const std::vector<std::string>& paths) {
    SfxLibrary lib = MakeSyntheticLibrary("Bench", 480, 5);
    for (size_t i = 0; i < lib.files.size(); ++i) {
        AnalysedSound& sound = lib.files[i];
        // Many sounds share a file: with 24 paths and 480 sounds each file serves 20, sounds 0 and
        // 24 both reading the first. paths must not be empty.
        sound.path = paths[i % paths.size()];
        // Set here, not read from the file, so it has to agree with the length the files were
        // written with, as do the rate and channels below.
        sound.duration = 12.0f;
        sound.sampleRate = kBenchSourceRate;
        sound.channels = 2;
    }
    std::vector<SfxLibrary> libs;
    libs.push_back(std::move(lib));
    SetLibraries(library, std::move(libs));
}
