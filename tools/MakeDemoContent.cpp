// Makes the demo content shipped beside the program ("DemoContent"): a small
// sound library synthesised here (metal and designed impacts, whooshes,
// risers, wind, room tone and forest ambiences, in folders named by their
// UCS category), recipes and a chain that find those sounds, and a demo
// project whose events of several shapes are built from the library with
// the program's own build and saved with their layers, so it plays as soon
// as it is opened. With a path to ffmpeg the project also gets a generated
// reference picture. Nothing comes from outside: every sample and frame is
// made by this program or by ffmpeg's own generators.
//
// Usage: quillfen_demo_content OUTPUT_FOLDER [--ffmpeg PATH]
// The content is made in a folder beside OUTPUT_FOLDER and renamed over it
// once complete, so an interrupted run leaves the previous content whole.
#include "builder/BuildRandom.h"
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "engine/AudioEngine.h"
#include "engine/Playback.h"
#include "engine/RenderPass.h"
#include "library/FolderScan.h"
#include "library/LibraryManager.h"
#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/ReverbParams.h"
#include "presets/Chains.h"
#include "presets/RecipeFiles.h"
#include "presets/Recipes.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;
constexpr const char* kLibraryName = "Quillfen Demo Sounds";
constexpr const char* kProjectName = "Quillfen Demo";
constexpr float kProjectSeconds = 20.0f;

// A small reproducible noise source (xorshift32).
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed * 2654435761u + 1u) {}
    float operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(state) / 2147483648.0f - 1.0f;
    }
};

// A state-variable band-pass whose centre may move sample by sample.
struct BandPass {
    float low = 0.0f, band = 0.0f;
    float operator()(float in, float centreHz, float q) {
        const float f = 2.0f * static_cast<float>(std::sin(kPi * std::min(centreHz, kRate / 6.0f) / kRate));
        low += f * band;
        const float high = in - low - band / q;
        band += f * high;
        return band;
    }
};

struct OnePoleLowPass {
    float y = 0.0f;
    float operator()(float in, float cutoffHz) {
        const float a = 1.0f - static_cast<float>(std::exp(-2.0 * kPi * cutoffHz / kRate));
        y += a * (in - y);
        return y;
    }
};

// Channels interleaved; peak-normalised to `peak` and written as 16-bit WAV.
bool WriteWav(const fs::path& path, std::vector<float> samples, int channels, float peak) {
    float top = 0.0f;
    for (float s : samples) top = std::max(top, std::fabs(s));
    if (top > 0.0f)
        for (float& s : samples) s *= peak / top;
    // Short fades at both ends so no sound starts or stops with a click.
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    const size_t fade = std::min<size_t>(frames / 4, kRate / 200);
    for (size_t i = 0; i < fade; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(fade);
        for (int c = 0; c < channels; ++c) {
            samples[i * channels + c] *= g;
            samples[(frames - 1 - i) * channels + c] *= g;
        }
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "demo content: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
    return written == static_cast<sf_count_t>(frames);
}

// A struck metal object: inharmonic partials ringing down, a noisy strike.
std::vector<float> MetalImpact(uint32_t seed) {
    Noise noise(seed);
    const double base = 180.0 + 70.0 * (seed % 5);
    const double ratios[] = {1.0, 2.32, 3.87, 5.21, 6.93, 8.44};
    const double seconds = 1.1 + 0.1 * (seed % 3);
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n);
    BandPass strike;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double s = 0.0;
        for (int p = 0; p < 6; ++p)
            s += std::sin(2.0 * kPi * base * ratios[p] * (1.0 + 0.003 * p * (seed % 3)) * t) *
                 std::exp(-t * (3.0 + 2.2 * p)) / (1.0 + p);
        const double hit = strike(noise(), 4200.0f, 1.2f) * std::exp(-t * 60.0);
        out[i] = static_cast<float>(s + 1.8 * hit);
    }
    return out;
}

// A designed boom: a falling sine body under a burst of low noise.
std::vector<float> DesignedImpact(uint32_t seed) {
    Noise noise(seed + 100);
    const double seconds = 1.6 + 0.2 * (seed % 3);
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n);
    OnePoleLowPass rumble;
    double phase = 0.0;
    const double startHz = 110.0 + 15.0 * (seed % 4);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hz = 38.0 + (startHz - 38.0) * std::exp(-t * 6.0);
        phase += 2.0 * kPi * hz / kRate;
        const double body = std::sin(phase) * std::exp(-t * 2.4);
        const double grit = rumble(noise(), 900.0f) * std::exp(-t * 9.0) * 3.0;
        out[i] = static_cast<float>(std::tanh(1.6 * (body + grit)));
    }
    return out;
}

// A whoosh: band-passed noise whose centre sweeps up and back down under a
// bell-shaped swell, panned across when stereo.
std::vector<float> Whoosh(uint32_t seed, int channels) {
    Noise noise(seed + 200);
    const double seconds = 1.2 + 0.15 * (seed % 4);
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n * channels);
    BandPass filter;
    const double peakAt = 0.45 + 0.05 * (seed % 3);
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n);
        const double swell = std::exp(-std::pow((x - peakAt) / 0.16, 2.0));
        const float centre = static_cast<float>(350.0 + 2600.0 * swell);
        const double s = filter(noise(), centre, 2.5f) * swell;
        if (channels == 1) {
            out[i] = static_cast<float>(s);
        } else {
            const double pan = x * kPi / 2.0;
            out[i * 2] = static_cast<float>(s * std::cos(pan));
            out[i * 2 + 1] = static_cast<float>(s * std::sin(pan));
        }
    }
    return out;
}

// A riser: noise and a tone climbing together, cut off at the top.
std::vector<float> Riser(uint32_t seed) {
    Noise noise(seed + 300);
    const double seconds = 2.5 + 0.25 * (seed % 3);
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n);
    BandPass filter;
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n);
        const double hz = 120.0 * std::pow(8.0, x);
        phase += 2.0 * kPi * hz / kRate;
        const double air = filter(noise(), static_cast<float>(500.0 + 5000.0 * x * x), 1.5f);
        out[i] = static_cast<float>((0.5 * std::sin(phase) + air) * x * x);
    }
    return out;
}

// Stereo ambiences: `kind` 0 wind gusts, 1 room tone, 2 forest (soft air
// with short bird-like chirps).
std::vector<float> Ambience(int kind, uint32_t seed) {
    Noise noise(seed + 400 + 50 * kind);
    const double seconds = 3.0;
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(n * 2);
    OnePoleLowPass lowL, lowR, hum;
    BandPass gustL, gustR;
    double chirpPhase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double l = 0.0, r = 0.0;
        if (kind == 0) {
            const double gust = 0.55 + 0.45 * std::sin(2.0 * kPi * (0.31 + 0.04 * seed) * t + seed);
            const float centre = static_cast<float>(300.0 + 500.0 * gust);
            l = gustL(noise(), centre, 0.9f) * gust;
            r = gustR(noise(), centre * 1.1f, 0.9f) * gust;
        } else if (kind == 1) {
            const double mains = 0.03 * std::sin(2.0 * kPi * 50.0 * t) + 0.015 * std::sin(2.0 * kPi * 100.0 * t);
            l = lowL(noise(), 400.0f) + mains;
            r = lowR(noise(), 400.0f) + mains + 0.2 * hum(noise(), 60.0f);
        } else {
            l = lowL(noise(), 2500.0f) * 0.4;
            r = lowR(noise(), 2500.0f) * 0.4;
            // A chirp every so often: a fast upward glide, panned by seed.
            const double every = 0.9 + 0.13 * seed;
            const double local = std::fmod(t + 0.37 * seed, every);
            if (local < 0.12) {
                chirpPhase += 2.0 * kPi * (2800.0 + 9000.0 * local) / kRate;
                const double c = std::sin(chirpPhase) * std::sin(kPi * local / 0.12) * 0.5;
                const double pan = std::fmod(0.3 + 0.41 * std::floor((t + 0.37 * seed) / every), 1.0);
                l += c * (1.0 - pan);
                r += c * pan;
            }
        }
        out[i * 2] = static_cast<float>(l);
        out[i * 2 + 1] = static_cast<float>(r);
    }
    return out;
}

// One category folder of the library: its UCS category id, the sounds' name
// and how each is made.
struct SoundSet {
    const char* catId;
    const char* fxName;
    int count;
    int channels;
    std::vector<float> (*make)(uint32_t seed, int channels);
};

const SoundSet kSoundSets[] = {
    {"METLImpt", "Metal Clang", 8, 1, [](uint32_t s, int) { return MetalImpact(s); }},
    {"DSGNImpt", "Deep Boom", 5, 1, [](uint32_t s, int) { return DesignedImpact(s); }},
    {"WHSH", "Air Whoosh", 6, 2, [](uint32_t s, int c) { return Whoosh(s, c); }},
    {"DSGNRise", "Noise Riser", 4, 1, [](uint32_t s, int) { return Riser(s); }},
    {"WINDGust", "Wind Gusts", 4, 2, [](uint32_t s, int) { return Ambience(0, s); }},
    {"AMBRoom", "Room Tone", 3, 2, [](uint32_t s, int) { return Ambience(1, s); }},
    {"AMBForst", "Forest Morning", 4, 2, [](uint32_t s, int) { return Ambience(2, s); }},
};

// The library's files, as "<category id>/<category id>_<name> NN_QFEN_Demo.wav".
bool WriteLibrary(const fs::path& folder, int& files) {
    files = 0;
    for (const SoundSet& set : kSoundSets) {
        const fs::path sub = folder / set.catId;
        fs::create_directories(sub);
        for (int k = 1; k <= set.count; ++k) {
            char name[160];
            std::snprintf(name, sizeof name, "%s_%s %02d_QFEN_Demo.wav", set.catId, set.fxName, k);
            if (!WriteWav(sub / name, set.make(static_cast<uint32_t>(k), set.channels), set.channels, 0.7f))
                return false;
            ++files;
        }
    }
    return true;
}

// Analyses the library with the program's own scan, as a user's folder scan
// would, and makes it the only library.
bool ScanLibrary(const fs::path& folder) {
    LibraryManager& manager = gLibraryManager;
    manager.scanning = true;
    ScanParameters params;
    params.folder = folder.string();
    params.name = kLibraryName;
    params.deep = true;
    params.workerLimit = 4;
    ScanLibraryFolder(manager, params);
    if (manager.finishedScans.size() != 1 || manager.finishedScans.front().files.empty()) {
        std::fprintf(stderr, "demo content: the library scan found no sounds\n");
        return false;
    }
    manager.libraries = std::move(manager.finishedScans);
    manager.finishedScans.clear();
    return true;
}

struct DemoEvent {
    float time;
    ShapeType shape;
    float duration;
    const char* keywords;
    float gain;
};

// The project's events: a bed of forest air under the whole reel, wind
// rising into a whoosh pass, metal hits, a boom and a softer clang.
const DemoEvent kEvents[] = {
    {0.0f, ShapeType::Fill, 20.0f, "forest", 0.6f},
    {1.0f, ShapeType::Spot, 1.5f, "clang", 1.0f},
    {2.5f, ShapeType::Bloom, 3.0f, "gusts", 0.8f},
    {5.5f, ShapeType::Spot, 1.5f, "whoosh", 1.0f},
    {7.0f, ShapeType::Contour, 3.0f, "riser", 0.8f},
    {10.0f, ShapeType::Spot, 2.0f, "boom", 1.0f},
    {12.0f, ShapeType::Spot, 1.5f, "clang", 0.7f},
    {16.5f, ShapeType::Spot, 1.5f, "whoosh", 1.0f},
    {17.5f, ShapeType::Spot, 2.0f, "boom", 1.0f},
};

void MakeDocument() {
    Document& d = gDocument;
    d = Document();
    d.totalDuration = kProjectSeconds;
    d.fps = 24.0f;
    for (const DemoEvent& e : kEvents) {
        const int32_t index = AddEvent(d, e.time, e.shape, 0.5f);
        TimelineEvent& event = d.events[static_cast<size_t>(index)];
        SetFixedText(event.keywords, e.keywords);
        event.duration = e.duration;
        event.gain = e.gain;
    }
}

// Builds every event with the program's build and render pass, from a fixed
// seed; afterwards
// every event is locked, as after a Build in the window.
bool BuildDocument() {
    // One seed, so every build of the program ships the same demo.
    SetBuildSeedSource([] { return uint32_t{7}; });
    SetEngineSampleRate(gAudioEngine, kRate);
    RenderAll(gAudioEngine, gDocument, gLibraryManager, -1.0f, -1.0f);
    if (gDocument.results.empty()) {
        std::fprintf(stderr, "demo content: the build made no layers\n");
        return false;
    }
    for (TimelineEvent& e : gDocument.events) e.locked = true;
    gDocument.hasBuild = true;
    return true;
}

// Runs argv and waits; true when it exited with 0.
bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A reference picture from ffmpeg's own generators: a dark slate, a small
// block crossing its foot as the reel runs, and a white flash at each
// event's start, so picture and sound can be seen to line up.
bool MakeReferenceVideo(const std::string& ffmpeg, const fs::path& path) {
    const std::string seconds = std::to_string(static_cast<int>(kProjectSeconds));
    std::string filters = "[0][1]overlay=x='(W-w)*t/" + seconds + "':y=330";
    for (const DemoEvent& e : kEvents) {
        if (e.shape == ShapeType::Fill) continue;
        char box[160];
        std::snprintf(box, sizeof box, ",drawbox=x=220:y=100:w=200:h=120:color=white:t=fill:enable='between(t,%.2f,%.2f)'",
                      static_cast<double>(e.time), static_cast<double>(e.time) + 0.25);
        filters += box;
    }
    filters += ",format=yuv420p";
    return Run({ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "color=c=0x1E2530:s=640x360:r=24:d=" + seconds, "-f", "lavfi", "-i",
                "color=c=0x4FA3E0:s=16x30:r=24:d=" + seconds, "-filter_complex", filters, "-an", "-c:v", "libx264",
                "-crf", "28", path.string()});
}

bool SaveDemoProject(const fs::path& projectFile, const std::string& video) {
    const std::vector<std::string> noLibraries;  // the delivery queues the demo library itself
    const std::string description = "A short reel built from the demo library: press Space to play.";
    const ReverbParams reverb;
    ProjectSaveContext c;
    c.document = &gDocument;
    c.videoPath = &video;
    c.libraryPaths = &noLibraries;
    c.projectDescription = &description;
    c.projectSampleRate = kRate;
    c.reverb = &reverb;
    c.scenes = &gDocument.scenes;
    std::string why;
    if (!SaveProject(projectFile.string(), c, why)) {
        std::fprintf(stderr, "demo content: the project was not saved: %s\n", why.c_str());
        return false;
    }
    // The demo shows what it says: the project reader gives back every event
    // as it was made (a shape the reader turns into another is not shipped).
    Document read;
    const ProjectLoadResult loaded = LoadProject(projectFile.string(), read);
    if (!loaded.ok || read.events.size() != gDocument.events.size()) {
        std::fprintf(stderr, "demo content: the project does not read back: %s\n", loaded.error.c_str());
        return false;
    }
    for (size_t i = 0; i < read.events.size(); ++i) {
        if (read.events[i].shape != gDocument.events[i].shape) {
            std::fprintf(stderr, "demo content: event %zu reads back as another shape\n", i);
            return false;
        }
    }
    return true;
}

bool WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Recipes of three of the project's events, and a chain of the hit, the
// whoosh and the boom that follows it.
bool WritePresets(const fs::path& root) {
    fs::create_directories(root / "Recipes");
    fs::create_directories(root / "Chains");
    const struct {
        size_t event;
        const char* name;
    } recipes[] = {{1, "Metal Hit"}, {3, "Whoosh Pass"}, {0, "Forest Bed"}};
    for (const auto& r : recipes) {
        EventPreset preset = MakePresetFromEvent(gDocument.events[r.event]);
        SetFixedText(preset.name, r.name);
        if (!WriteText(root / "Recipes" / (std::string(r.name) + ".qfrecipe"), RecipeJsonText(preset))) return false;
    }
    std::vector<TimelineEvent> unlocked = gDocument.events;
    for (TimelineEvent& e : unlocked) e.locked = false;
    return WriteText(root / "Chains" / "Hit Whoosh Boom.qfchain",
                     ChainJsonText("Hit Whoosh Boom", unlocked, {4, 5, 7, 8}));
}

uintmax_t FolderBytes(const fs::path& folder) {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--ffmpeg PATH]\n", argv[0]);
        return 2;
    }
    const fs::path output = fs::absolute(argv[1]);
    std::string ffmpeg;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--ffmpeg") ffmpeg = argv[++i];

    const fs::path staging = output.string() + ".making";
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging / "Projects" / kProjectName);
    // The program's per-user files (preferences, file identities) go to a
    // scratch home inside the staging folder, never to the builder's own.
    const fs::path home = staging / ".home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);

    try {
        int files = 0;
        const fs::path library = staging / "Libraries" / kLibraryName;
        if (!WriteLibrary(library, files) || !ScanLibrary(library)) return 1;
        MakeDocument();
        if (!BuildDocument()) return 1;

        const fs::path projectFolder = staging / "Projects" / kProjectName;
        std::string video;
        if (!ffmpeg.empty()) {
            const fs::path picture = projectFolder / "Video" / (std::string(kProjectName) + " Reference.mp4");
            fs::create_directories(picture.parent_path());
            if (MakeReferenceVideo(ffmpeg, picture))
                video = picture.string();
            else
                std::fprintf(stderr, "demo content: no reference video (ffmpeg failed); the project has none\n");
        }
        if (!SaveDemoProject(projectFolder / (std::string(kProjectName) + ".qfproj"), video)) return 1;
        if (!WritePresets(staging)) return 1;
        if (!WriteText(staging / "launcher_order.txt",
                       std::string("# Demo projects, in the order the launcher lists them\n") + kProjectName + "\n"))
            return 1;

        fs::remove_all(home);
        fs::remove_all(output, ec);
        fs::rename(staging, output);
        std::printf("demo content: %d sounds, %zu layers, %s video, %.1f MB in %s\n", files,
                    gDocument.results.size(), video.empty() ? "no" : "a", FolderBytes(output) / 1048576.0,
                    output.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo content: %s\n", e.what());
        return 1;
    }
    return 0;
}
