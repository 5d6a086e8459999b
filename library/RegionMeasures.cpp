/*
 * Measures single sounds: brightness, taken from the libraries or by analysis, and two times
 * inside a region of a file. OpenRegion turns seconds into a frame range cut to the file and seeks
 * to its start, and FindPeakTime and FindSourceOnset then read forward from there. Both return
 * seconds relative to the region's start, not the file's. FindSourceOnset hands regions that are
 * too short for its windows to FindPeakTime.
 */
#include "library/RegionMeasures.h"

#include "library/SoundFile.h"

#include <algorithm>
#include <cmath>
#include <vector>

float MeasureSoundBrightness(const std::string& path, const std::string& fileId,
                             const std::vector<SfxLibrary>* libraries, bool analyse) {
    if (libraries) {
        // The first sound that matches either way wins, so a path match in an earlier library
        // comes before an id match in a later one.
        for (const SfxLibrary& lib : *libraries)
            for (const AnalysedSound& s : lib.files)
                if ((!fileId.empty() && s.fileId == fileId) || s.path == path) return std::clamp(s.brightness, 0.0f, 1.0f);
    }
    // -1 lies outside the 0 to 1 range, so a caller can tell "not known" from a measured value.
    if (!analyse) return -1.0f;
    AnalysedSound fresh;
    if (!AnalyseFile(path, fresh, nullptr)) return 0.5f;
    return std::clamp(fresh.brightness, 0.0f, 1.0f);
}

namespace {

// An opened file positioned at the region's start, with the region's frame
// count; count <= 0 for an empty region or a file that cannot be opened.
struct RegionReader {
    SoundFileHandle file;
    int64_t count = 0;
    int32_t channels = 0;
    int32_t rate = 0;
};

RegionReader OpenRegion(const std::string& path, float start, float length) {
    RegionReader r;
    r.file = OpenSoundFile(path);
    if (!r.file) return r;
    const SF_INFO& info = r.file.info();
    if (info.samplerate < 1 || info.channels < 1) return r;
    r.channels = info.channels;
    r.rate = info.samplerate;
    const int64_t frames = info.frames;
    // Limit in double before converting: NaN or huge seconds must not reach the cast.
    const double startD = std::clamp(static_cast<double>(info.samplerate) * start, 0.0, static_cast<double>(frames));
    const int64_t startFrame = static_cast<int64_t>(startD);
    const double lenD = std::clamp(static_cast<double>(length) * info.samplerate, 0.0, static_cast<double>(frames));
    // Cuts the region at the end of the file: with 48000 frames at 48000 Hz, start 0.75 and length
    // 0.5 give frame 36000 and min(12000, 24000) = 12000 frames.
    r.count = std::min(frames - startFrame, static_cast<int64_t>(lenD));
    // A failed seek is reported as an empty region, so the callers never measure from the wrong
    // position.
    if (r.count > 0 && sf_seek(r.file.get(), startFrame, SEEK_SET) < 0) r.count = 0;
    return r;
}

} // namespace

float FindPeakTime(const std::string& path, float start, float length) {
    RegionReader r = OpenRegion(path, start, length);
    if (r.count <= 0) return 0.0f;
    constexpr int64_t kBlock = 8192;
    std::vector<float> buffer(static_cast<size_t>(kBlock * r.channels));
    int64_t done = 0;
    int64_t bestFrame = 0;
    double best = 0.0;
    while (done < r.count) {
        const int64_t want = std::min(kBlock, r.count - done);
        const sf_count_t got = sf_readf_float(r.file.get(), buffer.data(), want);
        // A read that fails or ends early keeps the best frame found so far.
        if (got < 1) break;
        for (sf_count_t f = 0; f < got; ++f) {
            double amp = 0.0;
            for (int32_t c = 0; c < r.channels; ++c) amp += std::fabs(buffer[static_cast<size_t>(f * r.channels + c)]);
            // Strictly greater, so the first of several equal peaks wins and a silent region stays
            // at frame 0.
            if (amp > best) {
                best = amp;
                bestFrame = done + f;
            }
        }
        done += got;
    }
    return static_cast<float>(static_cast<double>(bestFrame) / r.rate);
}

float FindSourceOnset(const std::string& path, float start, float length) {
    RegionReader r = OpenRegion(path, start, length);
    if (r.count <= 0) return 0.0f;
    // At 48000 Hz a window has 48 frames. At 8000 Hz a millisecond would be 8 frames, so the
    // minimum of 32 applies and the window lasts 4 ms.
    const int64_t window = std::max<int64_t>(r.rate / 1000, 32);
    // Only whole windows count: 100 frames with a window of 48 give 2, and the last 4 frames are
    // not measured.
    const int64_t windows = r.count / window;
    if (windows < 2) {
        // Closed first, because FindPeakTime opens the same file again.
        r.file.Close();
        return FindPeakTime(path, start, length);
    }
    // Caps a read at about 262144 samples but keeps it a whole number of windows, so no window
    // straddles two reads. Stereo at 48 frames gives 262144 / 96 = 2730 windows per read.
    const int64_t perRead = std::max<int64_t>(262144 / (window * r.channels), 1);
    std::vector<float> buffer(static_cast<size_t>(std::min(windows, perRead) * window * r.channels));
    std::vector<float> levels;
    levels.reserve(static_cast<size_t>(windows));
    float loudest = 0.0f;
    int64_t left = windows;
    while (left > 0) {
        const int64_t ask = std::min(left, perRead) * window;
        const sf_count_t got = sf_readf_float(r.file.get(), buffer.data(), ask);
        if (got < 1) break;
        for (int64_t w0 = 0; w0 < got; w0 += window) {
            const int64_t n = std::min<int64_t>(window, got - w0);
            const int64_t samples = n * r.channels;
            double sum = 0.0;
            for (int64_t i = 0; i < samples; ++i) {
                const double v = buffer[static_cast<size_t>(w0 * r.channels + i)];
                sum += v * v;
            }
            const float level = static_cast<float>(std::sqrt(sum / static_cast<double>(samples < 2 ? 1 : samples)));
            levels.push_back(level);
            loudest = std::max(loudest, level);
        }
        // Rounds up to match the levels just stored: 100 frames with a window of 48 made 3, the
        // last one partial.
        left -= (got + window - 1) / window;
        // A short read ends the measuring, since a further read would start in the middle of a
        // window.
        if (got < ask) break;
    }
    if (loudest < 1e-6f) return 0.0f;
    // A second pass, because the threshold depends on the loudest window of the whole region. With
    // a loudest level of 0.5 the first window at 0.1 or more counts; index 12 at 48 frames and
    // 48000 Hz is 0.012 s.
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] >= 0.2f * loudest) return static_cast<float>(static_cast<double>(i) * window / r.rate);
    return 0.0f;
}
