// What a delivered AAF plays. See AafRendition.h.
#include "support/AafRendition.h"

#include "engine/FadeCurve.h"
#include "support/SoundFixtures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>

namespace {

// Turns the clips of a read-back session into one sample list per channel, and measures how far
// two such lists differ in level. RenderAafClips picks each clip's output channel, asks
// CrossFadesIn and CrossFadesOut whether its fades meet a neighbour's, then adds the clip sample
// by sample, scaled by its fixed gain, MovingGainAt and the fades. LevelGapDb is a separate step
// for the caller, which sets the LevelDb of both lists side by side window by window.
size_t ChannelOf(const ReturnedClip& clip) {
    if (clip.channelIndex >= 0) return static_cast<size_t>(clip.channelIndex);
    const std::string& name = clip.trackName;
    return name.size() >= 2 && name.compare(name.size() - 2, 2, ".R") == 0 ? 1 : 0;
}

// True when another clip of the same track and channel starts where this
// clip's fade-out starts and fades in as long: the two cross-fade.
bool CrossFadesOut(const std::vector<ReturnedClip>& clips, const ReturnedClip& clip) {
    // A clip at 0 with 24000 samples and a fade-out of 480 gives 23520, so its partner must start
    // exactly there with a fade-in of 480. Abutting clips without fades match too, which is
    // harmless because a fade of length 0 never reaches the fade branches.
    const int64_t at = clip.position + clip.length - clip.fadeOut;
    for (const ReturnedClip& other : clips)
        if (&other != &clip && other.trackIndex == clip.trackIndex && ChannelOf(other) == ChannelOf(clip) &&
            other.position == at && other.fadeIn == clip.fadeOut)
            return true;
    return false;
}

// Mirrors CrossFadesOut from the later clip's side. `clip` must be an element of `clips`, not a
// copy, because it is told apart from the others by address.
bool CrossFadesIn(const std::vector<ReturnedClip>& clips, const ReturnedClip& clip) {
    for (const ReturnedClip& other : clips)
        if (&other != &clip && other.trackIndex == clip.trackIndex && ChannelOf(other) == ChannelOf(clip) &&
            other.position + other.length - other.fadeOut == clip.position && other.fadeOut == clip.fadeIn)
            return true;
    return false;
}

// The clip's moving gain at track position `at`: straight from point to
// point, held before the first and after the last; 1 without points.
double MovingGainAt(const std::vector<std::pair<double, double>>& points, double at) {
    if (points.empty()) return 1.0;
    if (at <= points.front().first) return points.front().second;
    if (at >= points.back().first) return points.back().second;
    // The returns above leave `at` strictly between the first and last point, so the point found
    // always has one before it. The points must be sorted by time. Points (0, 1.0) and (100, 0.5)
    // give 0.875 at 25.
    const auto next = std::upper_bound(points.begin(), points.end(), at,
                                       [](double t, const std::pair<double, double>& p) { return t < p.first; });
    const auto& [t1, v1] = *next;
    const auto& [t0, v0] = *(next - 1);
    return t1 > t0 ? v0 + (v1 - v0) * (at - t0) / (t1 - t0) : v1;
}

} // namespace

std::vector<std::vector<float>> RenderAafClips(const AafImportSession& session, int32_t sampleRate, size_t channels,
                                               int64_t frames) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(static_cast<size_t>(std::max<int64_t>(frames, 0)), 0.0f));
    // Clip positions count from timecode zero but output frames from the session's start: with a
    // start of 3600 s at 48000 Hz, position 172848000 lands in frame 48000.
    const int64_t zero = std::llround(session.startSeconds * sampleRate);
    std::map<std::string, std::vector<std::vector<float>>> essences;
    const double pi2 = std::numbers::pi / 2.0;
    for (const ReturnedClip& clip : session.clips) {
        const size_t channel = ChannelOf(clip);
        if (channel >= channels) continue;
        auto found = essences.find(clip.mediaPath);
        if (found == essences.end()) found = essences.emplace(clip.mediaPath, ReadSoundChannels(clip.mediaPath)).first;
        if (found->second.empty()) continue;
        const std::vector<float>& essence = found->second[0];
        const bool crossIn = CrossFadesIn(session.clips, clip), crossOut = CrossFadesOut(session.clips, clip);
        for (int64_t k = 0; k < clip.length; ++k) {
            const int64_t at = clip.position - zero + k, from = clip.sourceOffset + k;
            if (at < 0 || at >= frames || from < 0 || from >= static_cast<int64_t>(essence.size())) continue;
            double gain = clip.gain * MovingGainAt(clip.gainPoints, static_cast<double>(clip.position + k));
            if (k < clip.fadeIn) {
                const double x = static_cast<double>(k) / static_cast<double>(clip.fadeIn);
                gain *= crossIn ? std::sin(x * pi2)
                                : FadeInGain(static_cast<float>(k) / static_cast<float>(sampleRate),
                                             static_cast<float>(clip.fadeIn) / static_cast<float>(sampleRate));
            }
            const int64_t left = clip.length - k;
            if (left <= clip.fadeOut) {
                // r falls from 1 at the first faded sample to 1/fadeOut at the last. In a
                // cross-fade 1 - r equals the partner's x at the same moment, so the squares of
                // its sine and this cosine add up to 1.
                const double r = static_cast<double>(left) / static_cast<double>(clip.fadeOut);
                gain *= crossOut ? std::cos((1.0 - r) * pi2) : r * r * r * r;
            }
            out[channel][static_cast<size_t>(at)] += static_cast<float>(gain * essence[static_cast<size_t>(from)]);
        }
    }
    return out;
}

namespace {

double LevelDb(const std::vector<float>& samples, int64_t from, int64_t to) {
    double sum = 0.0;
    for (int64_t i = from; i < to; ++i) sum += double(samples[size_t(i)]) * samples[size_t(i)];
    return 10.0 * std::log10(std::max(sum / static_cast<double>(to - from), 1e-16));
}

} // namespace

double LevelGapDb(const std::vector<float>& a, const std::vector<float>& b, int64_t from, int64_t to, int64_t window) {
    const int64_t last = std::min({to, static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size())});
    double most = 0.0;
    // Windows do not overlap, and a shorter remainder at the end is not measured. A window of 0 or
    // less ends the loop at once instead of repeating forever.
    for (int64_t w = std::max<int64_t>(from, 0); window > 0 && w + window <= last; w += window)
        most = std::max(most, std::fabs(LevelDb(a, w, w + window) - LevelDb(b, w, w + window)));
    return most;
}
