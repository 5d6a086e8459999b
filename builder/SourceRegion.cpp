// Source region choice and the analyses behind it.
//
// The two caches (segments and loudness envelopes, keyed by exact path) are
// process-wide. A build pass, a re-roll and the recipe preview bake may run
// on different threads at once, so every lookup, insertion and clearing takes
// the caches' mutex; the analyses themselves run outside it (two threads that
// miss on one path both analyse it and store the same answer).
#include "builder/SourceRegion.h"

#include "builder/BuildRandom.h"
#include "library/ChannelMap.h"
#include "library/PaletteModes.h"
#include "library/RegionMeasures.h"
#include "library/SoundFile.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

//-----------------------------------------------------------------------------
// [SECTION] Caches
//-----------------------------------------------------------------------------

namespace {

// Decides which stretch of a sound file a layer plays, where its sync mark lies and how long its
// fades should be. ChooseSourceRegion is the entry: it takes the whole sound, a random stretch,
// the stretch whose loudness best follows a target, or a loud segment not yet used, depending on
// duration and shape. DetectFeatures and ComputeFeatureVector decode the file for it and keep
// their answers in the shared caches, while the curve and bin helpers bring envelope and target to
// a common form for comparison. Every path ends by measuring fades around the mark, so offset and
// length have to be settled first.
struct SourceAnalysisCaches {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<FeatureSegment>> segments; // SourceSegmentCache
    std::unordered_map<std::string, std::vector<float>> loudness;         // SourceLoudnessCache

    SourceAnalysisCaches() {
        segments.max_load_factor(1.0f);
        segments.rehash(8);
        loudness.max_load_factor(1.0f);
        loudness.rehash(8);
    }
};

SourceAnalysisCaches& Caches() {
    // A function-local static is initialised once even when several threads arrive together, so
    // creating the caches needs no lock of its own.
    static SourceAnalysisCaches* caches = new SourceAnalysisCaches; // never destroyed: used by worker threads
    return *caches;
}

// Frames of a time in seconds, limited before the cast (NaN gives 0).
int64_t SecondsToFrames(double seconds, int32_t rate, int64_t limit) {
    // The product is truncated to whole frames: 0.5 s at 48000 gives 24000. Callers pass the
    // frames that remain in the file as the limit, which keeps a start or count inside it.
    const double f = seconds * rate;
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(limit)) return limit;
    return static_cast<int64_t>(f);
}

} // namespace

void ClearSourceAnalysisCaches() {
    SourceAnalysisCaches& c = Caches();
    // Entries are keyed by path and not checked against the file, so a file changed under the same
    // path keeps its old analysis until this runs. The next request for a path decodes it again.
    std::lock_guard<std::mutex> guard(c.lock);
    c.segments.clear();
    c.loudness.clear();
}

//-----------------------------------------------------------------------------
// [SECTION] Analyses: segments and loudness envelope
//-----------------------------------------------------------------------------

namespace {

// Scans the frame powers for runs above threshold of at least minFrames.
void ScanSegments(const std::vector<float>& power, float threshold, int64_t minFrames, double frameTime,
                  float duration, std::vector<FeatureSegment>& out) {
    const int64_t count = static_cast<int64_t>(power.size());
    // -1 means no run is open; otherwise this is the index of the run's first frame.
    int64_t open = -1;
    float peak = 0.0f;
    for (int64_t k = 0; k < count; ++k) {
        const float p = power[static_cast<size_t>(k)];
        if (open < 0) {
            if (p > threshold) {
                open = k;
                peak = p;
            }
        } else if (p > threshold) {
            peak = std::max(peak, p);
        } else {
            // A run ends at the start of the first frame that is not above the threshold. Frames 3
            // to 7 loud and 8 quiet make a run of 5, which passes a minFrames of 4 and spans 3 to
            // 8 frame times. Shorter runs are dropped.
            if (k - open >= minFrames)
                out.push_back({static_cast<float>(open * frameTime), static_cast<float>(k * frameTime), peak});
            open = -1;
        }
    }
    // A run still open at the end is closed at the given duration, not at the last frame's time,
    // because the frames need not reach the very end of the sound.
    if (open >= 0 && count - open >= minFrames) out.push_back({static_cast<float>(open * frameTime), duration, peak});
}

} // namespace

std::vector<FeatureSegment> DetectFeatures(const AnalysedSound& sound, float duration, float minLength) {
    SourceAnalysisCaches& caches = Caches();
    {
        // The key is the path alone, so duration and minLength take effect only when the path is
        // first analysed. Callers need to pass the same values for the same sound, as those here
        // do with its full duration and 0.05.
        std::lock_guard<std::mutex> guard(caches.lock);
        auto it = caches.segments.find(sound.path);
        if (it != caches.segments.end()) return it->second;
    }
    std::vector<FeatureSegment> segments;
    SoundFileHandle file = OpenSoundFile(sound.path);
    // Failures return an empty list without storing it, so a file that becomes readable later is
    // analysed on the next call.
    if (!file) return segments;
    const SF_INFO info = file.info();
    if (info.frames < 1 || info.channels < 1 || info.samplerate < 1) return segments;
    const int32_t channels = info.channels;

    // Channels that take part: all but LFE when the roles are known.
    std::vector<uint8_t> use(static_cast<size_t>(channels), 1);
    if (channels >= 2) {
        const ClipChannelMap map = ResolveChannelMap(file.get(), channels, gUIState.prefs.channelOrderFallback.load(),
                                                     IntModeForName(sound.path));
        // The role list is used only when it has one entry for each channel; otherwise it could
        // not be matched to the samples and all channels stay in.
        if (map.rolesKnown && static_cast<int32_t>(map.roles.size()) == channels) {
            int32_t kept = 0;
            for (int32_t c = 0; c < channels; ++c) {
                use[static_cast<size_t>(c)] = map.roles[static_cast<size_t>(c)] != kSourceRoleLfe;
                kept += use[static_cast<size_t>(c)];
            }
            // If every channel is LFE, all are taken again. This also keeps the divisor of the
            // mono mix above zero.
            if (kept == 0) std::fill(use.begin(), use.end(), 1);
        }
    }
    int32_t taking = 0;
    for (uint8_t u : use) taking += u;

    // At most the first 300 s are decoded, which bounds the memory of the mono copy: 14.4 million
    // samples at 48000.
    const int64_t limit = std::min<int64_t>(info.frames, static_cast<int64_t>(300) * info.samplerate);
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>(limit));
    std::vector<float> block(static_cast<size_t>(8192 * channels));
    while (static_cast<int64_t>(mono.size()) < limit) {
        const int64_t want = std::min<int64_t>(8192, limit - static_cast<int64_t>(mono.size()));
        const sf_count_t got = sf_readf_float(file.get(), block.data(), want);
        // A file may hold fewer frames than its header says, so the analysis goes on with what was
        // read.
        if (got < 1) break;
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0.0f;
            for (int32_t c = 0; c < channels; ++c)
                if (use[static_cast<size_t>(c)]) sum += block[static_cast<size_t>(f * channels + c)];
            mono.push_back(sum / static_cast<float>(taking));
        }
    }
    float peak = 0.0f;
    for (float v : mono) peak = std::max(peak, std::fabs(v));
    // A silent sound gives an empty list, also not stored; dividing by such a peak would only blow
    // up noise.
    if (peak < 0.00000001f) return segments;
    // Scaling to the sound's own peak makes the fixed thresholds below relative, so a quiet
    // recording is segmented like a loud one.
    for (float& v : mono) v /= peak;

    // Frames of 1024 every 512, counted in signed arithmetic: a sound shorter
    // than 1024 samples still gets one frame.
    const int64_t samples = static_cast<int64_t>(mono.size());
    // 48000 samples give (48000 - 1024) / 512 = 91 frames.
    const int64_t count = std::max<int64_t>(1, (samples - 1024) / 512);
    std::vector<float> power(static_cast<size_t>(count), 0.0f);
    for (int64_t k = 0; k < count; ++k) {
        const int64_t begin = k * 512;
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(1024, samples - begin));
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(mono[static_cast<size_t>(begin + i)]) * mono[static_cast<size_t>(begin + i)];
        power[static_cast<size_t>(k)] = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    }
    const double frameTime = 512.0 / info.samplerate;
    // At 48000 a hop lasts 0.0107 s, so a minLength of 0.05 becomes 4 frames. The lower bound of 1
    // keeps empty runs out.
    const int64_t minFrames = std::max<int64_t>(1, static_cast<int64_t>(minLength / frameTime));
    // The scan starts at a mean power of 0.00001, 50 dB below full scale, and halves it until some
    // run is long enough. Lower thresholds join and lengthen runs, so sparse or very short sounds
    // still yield segments. The floor of 1e-10 stops the threshold from sinking to zero.
    float threshold = 0.00001f;
    for (int scan = 0; scan < 100 && segments.empty(); ++scan) {
        ScanSegments(power, threshold, minFrames, frameTime, duration, segments);
        threshold = std::max(threshold * 0.5f, 1e-10f);
    }
    // When no scan finds a run, the whole sound becomes one segment, so an empty result means that
    // the file was unreadable or silent.
    if (segments.empty()) segments.push_back({0.0f, duration, *std::max_element(power.begin(), power.end())});

    std::lock_guard<std::mutex> guard(caches.lock);
    caches.segments[sound.path] = segments;
    return segments;
}

std::vector<float> ComputeFeatureVector(const AnalysedSound& sound, int32_t valuesPerSecond) {
    SourceAnalysisCaches& caches = Caches();
    {
        // As with the segments, only the path is the key: valuesPerSecond counts on the first call
        // for a path, and a later call with another rate would get the first resolution back.
        std::lock_guard<std::mutex> guard(caches.lock);
        auto it = caches.loudness.find(sound.path);
        if (it != caches.loudness.end()) return it->second;
    }
    std::vector<float> values;
    SoundFileHandle file = OpenSoundFile(sound.path);
    if (!file) return values;
    const SF_INFO info = file.info();
    if (info.frames < 1 || info.channels < 1 || info.samplerate < 1) return values;
    const int64_t frames = info.frames;
    const double seconds = static_cast<double>(frames) / info.samplerate;
    // One value per time slot, at least one: 2.5 s at 20 per second gives 50. The cap is applied
    // before the cast so that a huge product stays in range.
    const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::min(seconds * valuesPerSecond, 1e8)));
    std::vector<double> sums(static_cast<size_t>(n), 0.0);
    std::vector<int64_t> counts(static_cast<size_t>(n), 0);
    const int32_t channels = info.channels;
    std::vector<float> block(static_cast<size_t>(8192 * channels));
    int64_t f0 = 0;
    while (f0 < frames) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), std::min<int64_t>(8192, frames - f0));
        if (got < 1) break;
        for (sf_count_t i = 0; i < got; ++i) {
            // Magnitudes are averaged rather than raw samples, so channels in opposite phase do
            // not cancel each other. No channel is left out here, unlike in DetectFeatures.
            double a = 0.0;
            for (int32_t c = 0; c < channels; ++c) a += std::fabs(block[static_cast<size_t>(i * channels + c)]);
            a /= channels;
            const int64_t f = f0 + i;
            // Slots divide the file evenly even when its length is no multiple of n: frame 60000
            // of 120000 with 50 slots falls in slot 25. The 128-bit product cannot overflow for
            // long files.
            const int64_t bin = std::min<int64_t>(n - 1, static_cast<int64_t>((static_cast<__int128>(f) * n) / frames));
            sums[static_cast<size_t>(bin)] += a * a;
            ++counts[static_cast<size_t>(bin)];
        }
        f0 += got;
    }
    // Each value is the root mean square of its slot. Slots that no frame reached, after a short
    // read for example, become 0 instead of dividing by zero.
    values.resize(static_cast<size_t>(n));
    for (int64_t b = 0; b < n; ++b)
        values[static_cast<size_t>(b)] =
            counts[static_cast<size_t>(b)] ? static_cast<float>(std::sqrt(sums[static_cast<size_t>(b)] / counts[static_cast<size_t>(b)])) : 0.0f;
    std::lock_guard<std::mutex> guard(caches.lock);
    caches.loudness[sound.path] = values;
    return values;
}

//-----------------------------------------------------------------------------
// [SECTION] Curves, bins and similarity
//-----------------------------------------------------------------------------

void CurveResample(const float* curve, float scale, float* out, int32_t n) {
    float peak = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        // The curve is read as 256 points and sampled at the middle of each output bin: with n =
        // 16, bin 0 reads at 7.97, between points 7 and 8.
        const float x = (static_cast<float>(i) + 0.5f) / static_cast<float>(n) * 255.0f;
        // The limit of 254 keeps lo + 1 inside the curve.
        const int lo = std::clamp(static_cast<int>(x), 0, 254);
        out[i] = (curve[lo] + (curve[lo + 1] - curve[lo]) * (x - static_cast<float>(lo))) * scale;
        peak = std::max(peak, out[i]);
    }
    // Scaled to a peak of 1 to match the bins of FillEnvelopeBins; a curve with no positive peak
    // is left as it is.
    if (peak > 0.00000001f)
        for (int32_t i = 0; i < n; ++i) out[i] /= peak;
}

void FillEnvelopeBins(const std::vector<float>& envelope, float duration, float start, float length, float* out,
                      int32_t n) {
    const int64_t N = static_cast<int64_t>(envelope.size());
    // An empty envelope or a duration that is zero, negative or NaN gives silent bins, which
    // ScoreSimilarity then rates 0.
    if (N == 0 || !(duration > 0.0f)) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    float peak = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        // Bin edges are turned from seconds into envelope positions. With 100 values over 5 s,
        // start 1, length 2 and n = 16, bin 0 runs from 20 to 22.5 and averages values 20 and 21.
        const double pa = (start + static_cast<double>(i) * length / n) / duration * N;
        const double pb = (start + static_cast<double>(i + 1) * length / n) / duration * N;
        // The inner clamp bounds the double before the cast, the outer one makes it a valid index.
        const int64_t a = std::clamp<int64_t>(static_cast<int64_t>(std::clamp(pa, -1.0, static_cast<double>(N))), 0, N - 1);
        int64_t b = static_cast<int64_t>(std::clamp(pb, -1.0, static_cast<double>(N)));
        // Each bin covers at least one value, so when bins are narrower than the envelope's step,
        // neighbours share a value instead of coming out empty.
        b = std::max(std::min(b, N), a + 1);
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t k = a; k < b && k < N; ++k) {
            sum += envelope[static_cast<size_t>(k)];
            ++count;
        }
        out[i] = count ? static_cast<float>(sum / count) : 0.0f;
        peak = std::max(peak, out[i]);
    }
    // After this only the course of the loudness counts in the comparison, not its level.
    if (peak > 0.00000001f)
        for (int32_t i = 0; i < n; ++i) out[i] /= peak;
}

float ScoreSimilarity(const float* x, const float* y, int32_t n) {
    if (n < 1) return 0.0f;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sxy += static_cast<double>(x[i]) * y[i];
        sxx += static_cast<double>(x[i]) * x[i];
        syy += static_cast<double>(y[i]) * y[i];
    }
    // Without energy on one side the cosine below would divide by zero, so silence matches
    // nothing.
    if (sxx < 0.00000001 || syy < 0.00000001) return 0.0f;
    // This is the cosine of the two vectors, blind to overall gain: (1, 0) against (1, 1) gives
    // 0.71. The clamp removes rounding above 1 and negative results.
    return static_cast<float>(std::clamp(sxy / (std::sqrt(syy) * std::sqrt(sxx)), 0.0, 1.0));
}

//-----------------------------------------------------------------------------
// [SECTION] Fade measures
//-----------------------------------------------------------------------------

namespace {

// RMS envelope in 5 ms hops of at most `seconds` read from offset: point k
// covers frames max(0, (k - 1) hop) .. min((k + 1) hop, read), at most 2000
// points. False when the file cannot be opened; points empty when nothing
// could be read.
bool ReadHopEnvelope(const std::string& path, float offset, float seconds, std::vector<float>& points,
                     int64_t& hop, int32_t& rate) {
    points.clear();
    SoundFileHandle file = OpenSoundFile(path);
    if (!file) return false;
    const SF_INFO info = file.info();
    if (info.samplerate < 1 || info.channels < 1) return false;
    rate = info.samplerate;
    // A hop is 240 frames at 48000; the lower bound of 1 covers rates under 200.
    hop = std::max<int64_t>(1, rate / 200);
    const int64_t start = SecondsToFrames(offset, rate, info.frames);
    // The second limit of 2000 hops caps the read at about 10 s, whatever length was asked for.
    const int64_t want = std::min(SecondsToFrames(seconds, rate, info.frames - start), 2000 * hop);
    if (want < 1 || sf_seek(file.get(), start, SEEK_SET) < 0) return true;
    const int32_t channels = info.channels;
    std::vector<float> data(static_cast<size_t>(want * channels));
    int64_t read = 0;
    while (read < want) {
        const sf_count_t got = sf_readf_float(file.get(), data.data() + read * channels, want - read);
        if (got < 1) break;
        read += got;
    }
    if (read < 1) return true;
    // The extra point closes the envelope at the end of the data: 480 frames at hop 240 give three
    // points, the last covering 240 to 480.
    const int64_t H = std::min<int64_t>(read / hop + 1, 2000);
    points.resize(static_cast<size_t>(H));
    for (int64_t k = 0; k < H; ++k) {
        // Windows are two hops wide and overlap by half, which smooths the envelope; the first is
        // cut at the start of the data, and those near the end stop at the last frame read.
        const int64_t a = std::max<int64_t>(0, (k - 1) * hop);
        const int64_t b = std::min<int64_t>((k + 1) * hop, read);
        double sum = 0.0;
        for (int64_t i = a * channels; i < b * channels; ++i) sum += static_cast<double>(data[static_cast<size_t>(i)]) * data[static_cast<size_t>(i)];
        const int64_t n = (b - a) * channels;
        points[static_cast<size_t>(k)] = n > 0 ? static_cast<float>(std::sqrt(sum / n)) : 0.0f;
    }
    return true;
}

} // namespace

float MeasureFadeIn(const std::string& path, float offset, float length) {
    // Such a short stretch holds too few hops to measure, so it gets a fixed 5 ms.
    if (length <= 0.01f) return 0.005f;
    std::vector<float> env;
    int64_t hop = 1;
    int32_t rate = 1;
    // Only the first 2 s are examined, so M is the peak of that part.
    if (!ReadHopEnvelope(path, offset, std::min(2.0f, length), env, hop, rate) || env.empty()) return 0.02f;
    const float M = *std::max_element(env.begin(), env.end());
    if (M < 0.000001f) return 0.02f;
    // i0 marks where the sound becomes audible, at 15% of the peak, and i1 where it is nearly
    // full, at 80%. Both searches succeed, since the peak itself is one of the points.
    size_t i0 = 0;
    for (size_t k = 0; k < env.size(); ++k)
        if (env[k] >= 0.15f * M) {
            i0 = k;
            break;
        }
    size_t i1 = i0;
    for (size_t k = i0; k < env.size(); ++k)
        if (env[k] >= 0.8f * M) {
            i1 = k;
            break;
        }
    const float t0 = static_cast<float>(static_cast<double>(i0) * hop / rate);
    const float rise = static_cast<float>(static_cast<double>(i1 - i0) * hop / rate);
    // A sound that starts at once and rises fast gets a short fade that spares the attack: a rise
    // of 0.02 s gives 0.014 s, an immediate one the minimum of 0.008 s.
    if (t0 < 0.01f && rise < 0.03f) return std::min(0.06f, std::max(0.008f, 0.7f * rise));
    // A slower start is faded over its quiet lead and 40% of the rise: t0 = 0.1 and rise = 0.5
    // give 0.3 s. The inner max keeps the upper bound at or above 0.03, as std::clamp needs when
    // length is tiny.
    return std::min(2.0f, std::clamp(t0 + 0.4f * rise, 0.03f, std::max(0.03f, 0.45f * length)));
}

float MeasureFadeOut(const std::string& path, float offset, float length, float mark) {
    // Only the part after the mark is measured, so the fade cannot reach back over the onset or
    // peak.
    const float tail = length - mark;
    std::vector<float> env;
    int64_t hop = 1;
    int32_t rate = 1;
    // Tested ahead of the tail length, so an unreadable file gives 0.05 even when the tail is very
    // short.
    if (!OpenSoundFile(path)) return 0.05f;
    if (tail < 0.02f) return 0.01f;
    if (!ReadHopEnvelope(path, offset + mark, tail, env, hop, rate)) return 0.05f;
    if (env.empty()) return 0.05f;
    const float M = *std::max_element(env.begin(), env.end());
    if (M < 0.000001f) return 0.01f;
    size_t last = 0;
    // Searches backwards for the last point still at 10% of the tail's peak; what follows it
    // counts as quiet.
    for (size_t k = env.size(); k-- > 0;)
        if (env[k] >= 0.1f * M) {
            last = k;
            break;
        }
    const float quiet = tail - static_cast<float>(static_cast<double>(last + 1) * hop / rate);
    // The closing level relative to the peak picks the case. A sound that has died away is faded
    // mostly within its quiet end, one still sounding needs half of the tail, and one cut at full
    // strength needs 70%.
    const float ratio = env.back() / M;
    float f;
    if (ratio < 0.05f)
        f = std::max(0.025f, 0.7f * quiet + 0.02f);
    else if (ratio < 0.2f)
        f = std::max(0.06f, 0.5f * tail);
    else
        f = std::max(0.1f, 0.7f * tail);
    // The fade never takes more than 85% of the tail unless the 0.02 s minimum applies. A loud
    // tail of 0.1 s asks for 0.1 and gets 0.085.
    return std::max(0.02f, std::min(3.0f, std::min(0.85f * tail, f)));
}

//-----------------------------------------------------------------------------
// [SECTION] Region choice
//-----------------------------------------------------------------------------

namespace {

float SyncProbe(const AnalysedSound& sound, int32_t shape, float start, float length) {
    // The mark is counted from start, not from the beginning of the file. Shape 0 is aligned by
    // its onset, the other shapes by their loudest moment.
    return shape == 0 ? FindSourceOnset(sound.path, start, length) : FindPeakTime(sound.path, start, length);
}

// Fills the fades of region (o, L) with the mark h.
void MeasureFades(const AnalysedSound& sound, SourceRegion& r, float h) {
    // The fade in is measured up to the mark, so that what follows does not affect it. A mark
    // within 0.01 s of the start leaves nothing to measure, so the whole region is used instead.
    r.minFadeIn = MeasureFadeIn(sound.path, r.offset, h > 0.01f ? h : r.length);
    r.minFadeOut = MeasureFadeOut(sound.path, r.offset, r.length, h);
}

// True when [a, b) overlaps a use of path in list by more than 0.03 s.
bool OverlapsUse(const UsedSoundList* list, const std::string& path, float a, float b) {
    // A missing list means that no uses are known.
    if (!list) return false;
    auto it = list->byPath.find(path);
    if (it == list->byPath.end()) return false;
    // byPath holds indexes into uses, which saves walking the uses of other files.
    for (uint32_t i : it->second) {
        const UsedSound& u = list->uses[i];
        const float overlap = std::min(u.sourceOffset + u.sourceDuration, b) - std::max(u.sourceOffset, a);
        if (overlap > 0.03f) return true;
    }
    return false;
}

} // namespace

SourceRegion ChooseSourceRegion(const AnalysedSound& sound, const RegionRequest& req, uint32_t& rng) {
    SourceRegion r;
    const float D = req.wantedDuration;
    const float S = sound.duration;

    // 1. The whole sound.
    if (D >= S) {
        r.offset = 0.0f;
        r.length = S;
        const float h = SyncProbe(sound, req.shape, 0.0f, S);
        r.sync = h;
        MeasureFades(sound, r, h);
        return r;
    }

    // 2. Fill: a random stretch.
    if (req.shape == 3) {
        r.offset = LcgNext(rng) * (S - D);
        r.length = D;
        r.sync = 0.0f;
        r.minFadeIn = MeasureFadeIn(sound.path, r.offset, D);
        // There is no sync mark in this shape, so the fade out is measured over the second half of
        // the stretch.
        r.minFadeOut = MeasureFadeOut(sound.path, r.offset, D, D * 0.5f);
        return r;
    }

    // 3. Bloom and Contour: the stretch whose loudness follows the event.
    if (req.shape == 1 || req.shape == 2) {
        // A margin beyond the wanted length, 0.24 s for D = 2 and at most 0.3 s, cut back where
        // the sound ends.
        const float extra = std::min(0.3f, 0.12f * D);
        const float span = S - D;
        // A negative p means that no position has been found yet; the random stretch below then
        // takes over.
        float p = -1.0f;
        if ((req.contour || req.curve) && span > 0.01f) {
            float target[16];
            // A contour takes precedence over a curve. It is copied as 16 finished values, while
            // the curve is first reduced to 16.
            if (req.contour)
                std::copy(req.contour, req.contour + 16, target);
            else
                CurveResample(req.curve, req.curveScale, target, 16);
            const std::vector<float> env = ComputeFeatureVector(sound, 20);
            if (!env.empty()) {
                // About ten positions per second of free play, held between 10 and 50: a span of 3
                // s is tried at 30 places. Dividing by N - 1 below puts the last one exactly at
                // the end of the span.
                const int N = std::clamp(static_cast<int>(span * 10.0f), 10, 50);
                const float w = req.contour ? 0.25f : 0.4f;
                float bestScore = -1.0f;
                for (int k = 0; k < N; ++k) {
                    const float pk = static_cast<float>(k) * span / static_cast<float>(N - 1);
                    float bins[16];
                    FillEnvelopeBins(env, S, pk, D, bins, 16);
                    const float sim = ScoreSimilarity(bins, target, 16);
                    int peakIndex = 0;
                    float peakValue = 0.0f;
                    for (int i = 0; i < 16; ++i)
                        if (bins[i] > peakValue) {
                            peakValue = bins[i];
                            peakIndex = i;
                        }
                    const float peakPos = (static_cast<float>(peakIndex) + 0.5f) / 16.0f;
                    // Mixes likeness of shape with how near the loudest bin lies to the wanted
                    // sync position. For w = 0.25, sim = 0.8, the peak in bin 7 (0.469) and a sync
                    // position of 0.5, the score is 0.6 + 0.242 = 0.842.
                    const float score = (1.0f - w) * sim + w * (1.0f - std::fabs(peakPos - req.syncPosition));
                    // The strict comparison keeps the earliest of equally good positions.
                    if (score > bestScore) {
                        bestScore = score;
                        p = pk;
                    }
                }
            }
        }
        if (p >= 0.0f) {
            r.offset = p;
            r.length = std::min(D + extra, S - p);
            r.sync = std::clamp(FindPeakTime(sound.path, p, r.length), 0.0f, r.length);
            MeasureFades(sound, r, r.sync);
            return r;
        }
        // Reached without a target, with almost no free span, or when the envelope could not be
        // read.
        p = LcgNext(rng) * std::max(0.0f, span);
        r.offset = p;
        r.length = std::min(D + extra, S - p);
        const float h = FindPeakTime(sound.path, p, r.length);
        r.sync = h;
        MeasureFades(sound, r, h);
        return r;
    }

    // 4. Every other shape: a non-silent segment, drawn by loudness.
    const float want = D + std::min(0.4f, 0.15f * D);
    const std::vector<FeatureSegment> segments = DetectFeatures(sound, S, 0.05f);
    // An unreadable or silent file has no segments, so the region simply starts at the beginning
    // of the sound.
    if (segments.empty()) {
        r.offset = 0.0f;
        r.length = std::min(want, S);
        const float h = FindPeakTime(sound.path, 0.0f, r.length);
        r.sync = h;
        MeasureFades(sound, r, h);
        return r;
    }
    std::vector<float> weights(segments.size());
    double sum = 0.0;
    for (size_t i = 0; i < segments.size(); ++i) {
        float w = segments[i].weight;
        // A segment already in use keeps 2% of its weight rather than none, so a draw is still
        // possible when all of them are taken.
        if (OverlapsUse(req.uses, sound.path, segments[i].start, segments[i].end) ||
            OverlapsUse(req.moreUses, sound.path, segments[i].start, segments[i].end))
            w *= 0.02f;
        weights[i] = w;
        sum += w;
    }
    size_t chosen = 0;
    // With a single segment nothing is drawn and rng does not advance. Otherwise weights 0.5,
    // 0.006 and 0.2 with a target of 0.565 give running sums 0.5, 0.506 and 0.706, which picks the
    // third.
    if (segments.size() > 1 && sum > 0.0) {
        const double target = LcgNext(rng) * sum;
        double running = 0.0;
        for (size_t i = 0; i < segments.size(); ++i) {
            running += weights[i];
            if (running >= target) {
                chosen = i;
                break;
            }
        }
    }
    const float s = segments[chosen].start;
    const float e = segments[chosen].end;
    const float L = e - s;
    float start = s;
    float length = std::min(want, L);
    // A segment more than 10% longer than needed is cut to a window with its peak 40% of D after
    // the start. For D = 2, want = 2.3, a segment from 1 to 9 and t = 3, the window runs from 3.2
    // to 5.5.
    if (L > 1.1f * want) {
        const float t = FindPeakTime(sound.path, s, L);
        start = s + t - 0.4f * D;
        // Pulls the window back when the peak is late, so that it still fits before the segment's
        // end; the next line stops it from leaving at the front.
        start = std::min(start, std::max(s, e - want));
        if (start < s) start = s;
        length = std::min(e - start, want);
    }
    start = std::max(start, 0.0f);
    length = std::max(0.04f, std::min(S - start, length));
    r.offset = start;
    r.length = length;
    // The mark is limited to the region because MeasureFades splits the length at it.
    r.sync = std::clamp(SyncProbe(sound, req.shape, start, length), 0.0f, length);
    MeasureFades(sound, r, r.sync);
    return r;
}
