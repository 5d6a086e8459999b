// The export mix (see ExportMix.h).
//
// AccumulateLayer, per block:
//   1. the block's levels and its gain envelope over the frames that land in
//      the output (fades, curves, fill gain: the engine's BlockGainAt);
//   2. the source: exactly the samples playback mixes of the block (its own
//      source channels where a speaker monitor places them one by one, else
//      its centre, or its left and right), read in place. The file is never
//      read again: a second reader would resample, EQ or pitch it
//      differently from what was heard;
//   3. the gains from every source channel to every output channel: a
//      first-order B-format source decoded (or passed through to AmbiX),
//      other sources routed by role and blended toward the block's
//      placement (speaker layouts) or encoded by role and pan (AmbiX);
//   4. output[c][start + i] += envelope[i] × source[s][i] × gain[s][c];
//   5. a simple source's diffuse send into the diffuse pair.
#include "export/ExportMix.h"

#include "engine/LayerRender.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDeg = kPi / 180.0f;

// The four values (W, Y, Z, X) of a channel at azimuth `degrees`, elevation 0.
std::vector<float> FlatAmbiX(float degrees) {
    const float a = degrees * kDeg;
    return {1.0f, std::sin(a), 0.0f, std::cos(a)};
}

// The source of one block: its channels (the block's own vectors, read in
// place) and roles.
struct BlockSource {
    std::vector<std::span<const float>> channels;
    std::vector<int32_t> roles;
    bool bFormat = false;  // first-order B-format (W, Y, Z, X) at full level
};

// The samples playback mixes of the block, never the file read again: the
// block's own source channels where a speaker mix places them one by one
// (already resampled, EQ'd and pitched by the render exactly as they are
// heard), else its left (centre) or left and right (a pair).
void TakeBlockSource(const CacheBlock& block, BlockSource& source) {
    const int32_t own = BlockSpeakerChannels(block);
    if (own > 0) {
        for (int32_t c = 0; c < own; ++c) source.channels.emplace_back(block.sourceChannels[static_cast<size_t>(c)]);
        source.bFormat = block.sourceIsBFormat && own == 4;
        if (source.bFormat) source.roles.assign(4, kRoleBFormat);
        else source.roles.assign(block.sourceChannelRoles.begin(), block.sourceChannelRoles.begin() + own);
    } else if (BlockPlaysStereo(block)) {
        source.channels = {std::span<const float>(block.left), std::span<const float>(block.right)};
        source.roles = {kRoleFrontLeft, kRoleFrontRight};
    } else {
        source.channels = {std::span<const float>(block.left)};
        source.roles = {kRoleCentre};
    }
}

// Every output channel's gain from every source channel: rows[s][c].
void SourceGains(const CacheBlock& block, const BlockSource& source, const SpeakerLayout& layout, float panWeight,
                 bool simple, float elevation, std::vector<std::vector<float>>& rows) {
    const size_t outputs = layout.roles.size();
    const size_t count = source.channels.size();
    rows.assign(count, std::vector<float>(outputs, 0.0f));
    if (source.bFormat) {
        if (layout.bFormat) {
            for (size_t s = 0; s < count && s < outputs; ++s) rows[s][s] = 1.0f;
        } else {
            std::vector<float> matrix;
            DecodeSpatial(layout, matrix);
            for (size_t s = 0; s < 4; ++s)
                for (size_t c = 0; c < outputs; ++c) rows[s][c] = matrix[c * 4 + s];
        }
        return;
    }
    if (!layout.bFormat) {
        for (size_t s = 0; s < count; ++s) RouteChannelRole(source.roles[s], layout, rows[s]);
        BlendBlockToSpeakers(rows, block, static_cast<int32_t>(count), layout, panWeight, block.elevation, simple);
        return;
    }
    std::vector<std::vector<float>> roleGains;
    AmbiXRoleGains(static_cast<int32_t>(count), simple, source.roles, roleGains);
    if (!simple || !(panWeight > 0.0f)) {
        for (size_t s = 0; s < count; ++s)
            for (size_t c = 0; c < outputs && c < 4; ++c) rows[s][c] = roleGains[s][c];
    } else {
        for (size_t s = 0; s < count; ++s) {
            const float azimuth = count == 1 ? block.azimuth : (s == 0 ? block.azimuth + block.width
                                                                       : block.azimuth - block.width);
            float pan[4];
            EncodeAmbisonicGains(azimuth, elevation, pan);
            for (size_t c = 0; c < outputs && c < 4; ++c)
                rows[s][c] = panWeight * pan[c] + (1.0f - panWeight) * roleGains[s][c];
        }
    }
    if (block.hasPlacement && block.elevation > 0.0001f && simple) {
        const float x = std::min(block.elevation, kPi / 2.0f);
        if (x >= 0.0001f)
            for (std::vector<float>& row : rows) {
                if (row.size() < 4) continue;
                row[2] = std::sin(x) * row[0];
                row[1] *= std::cos(x);
                row[3] *= std::cos(x);
            }
    }
}

int64_t Writable(const SampleBuffer& buffer, int64_t frames) {
    return std::min<int64_t>(frames, static_cast<int64_t>(buffer.size()));
}

} // namespace

void MixCoverage::Reset(int64_t frames) {
    touched.assign(static_cast<size_t>((std::max<int64_t>(frames, 0) + kMasterChainChunkFrames - 1) /
                                       kMasterChainChunkFrames),
                   uint8_t(0));
}

void MixCoverage::Mark(int64_t firstFrame, int64_t endFrame) {
    firstFrame = std::max<int64_t>(firstFrame, 0);
    for (int64_t c = firstFrame / kMasterChainChunkFrames;
         c * kMasterChainChunkFrames < endFrame && static_cast<size_t>(c) < touched.size(); ++c)
        touched[static_cast<size_t>(c)] = 1;
}

void ClearCovered(std::vector<SampleBuffer>& outputs, MixCoverage& coverage) {
    for (size_t c = 0; c < coverage.touched.size(); ++c) {
        if (!coverage.touched[c]) continue;
        const size_t first = c * static_cast<size_t>(kMasterChainChunkFrames);
        for (SampleBuffer& out : outputs) {
            if (first >= out.size()) continue;
            const size_t n = std::min<size_t>(static_cast<size_t>(kMasterChainChunkFrames), out.size() - first);
            std::fill_n(out.data() + first, n, 0.0f);
        }
        coverage.touched[c] = 0;
    }
}

void AmbiXRoleGains(int32_t sourceChannels, bool simpleSource, const std::vector<int32_t>& roles,
                    std::vector<std::vector<float>>& gains) {
    gains.assign(static_cast<size_t>(std::max(sourceChannels, 0)), std::vector<float>(4, 0.0f));
    if (sourceChannels == 1) {
        gains[0] = {1.0f, 0.0f, 0.0f, 1.0f};
        return;
    }
    if (sourceChannels == 2 && simpleSource) {
        gains[0] = FlatAmbiX(30.0f);
        gains[1] = FlatAmbiX(-30.0f);
        return;
    }
    static constexpr float kRoleDegrees[8] = {30, -30, 0, 0, 110, -110, 150, -150};
    for (size_t s = 0; s < gains.size(); ++s) {
        const int32_t role = s < roles.size() ? roles[s] : kRoleBFormat;
        if (role < 0 || role > 7 || role == kRoleLfe) gains[s] = {1.0f, 0.0f, 0.0f, 0.0f};
        else gains[s] = FlatAmbiX(kRoleDegrees[role]);
    }
}

void AccumulateLayer(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                     const SpeakerLayout& layout, std::vector<SampleBuffer>& outputs, int64_t frames,
                     uint32_t sampleRate, float gain, float rangeStart, float spatialAmount, float spatialDiffuse,
                     SampleBuffer* diffuseLeft, SampleBuffer* diffuseRight,
                     MixCoverage* coverage) {
    if (frames < 1) return;
    // Outputs shorter than `frames` are written as far as they reach.
    std::vector<float*> pointers;
    std::vector<int64_t> writable;
    for (SampleBuffer& out : outputs) {
        pointers.push_back(out.data());
        writable.push_back(Writable(out, frames));
    }
    const bool diffuse = diffuseLeft && diffuseRight;
    const int64_t diffuseWritable =
        diffuse ? std::min(Writable(*diffuseLeft, frames), Writable(*diffuseRight, frames)) : 0;
    AccumulateLayerSpan(block, blockIndex, engine, layout, pointers.data(), pointers.size(), OutputSpan{0, frames},
                        sampleRate, gain, rangeStart, spatialAmount, spatialDiffuse,
                        diffuse ? diffuseLeft->data() : nullptr, diffuse ? diffuseRight->data() : nullptr, coverage,
                        writable.data(), diffuseWritable);
}

void AccumulateLayerSpan(const CacheBlock& block, int32_t blockIndex, const AudioEngine& engine,
                         const SpeakerLayout& layout, float* const* outputs, size_t outputCount, OutputSpan span,
                         uint32_t sampleRate, float gain, float rangeStart, float spatialAmount, float spatialDiffuse,
                         float* diffuseLeft, float* diffuseRight, MixCoverage* coverage, const int64_t* writable,
                         int64_t diffuseWritable) {
    const int32_t rate = static_cast<int32_t>(sampleRate);
    const LayerLevels levels = PrepareLayerLevels(block, blockIndex, engine, gain, rate, rangeStart);
    const int64_t length = BlockPlayableFrames(block, rate);
    const int64_t frames = span.frames;
    if (!levels.active || length < 1 || frames < 1) return;
    // Only the frames that land inside the span are ever used; `start` is
    // where the block's frame 0 falls in the span's buffers.
    const int64_t start = levels.startFrame - span.from;
    const int64_t first = std::max<int64_t>(0, -start);
    const int64_t last = std::min<int64_t>(length, frames - start);
    if (first >= last) return;
    if (coverage) coverage->Mark(start + first, start + last);
    std::vector<float> envelope(static_cast<size_t>(last - first), 0.0f);
    for (int64_t i = first; i < last; ++i) envelope[static_cast<size_t>(i - first)] = BlockGainAt(block, levels, i);

    BlockSource source;
    TakeBlockSource(block, source);
    const size_t count = source.channels.size();

    const float panWeight = block.hasPlacement ? block.spatialAmount : block.spatialAmount * spatialAmount;
    const float diffuseAmount = std::clamp(spatialDiffuse, 0.0f, 1.0f);
    const bool simple = count < 3 && (count == 1 || source.roles.size() != 2 ||
                                      (source.roles[0] == kRoleFrontLeft && source.roles[1] == kRoleFrontRight));
    const float elevation = block.hasPlacement ? 0.0f : block.elevation;
    std::vector<std::vector<float>> rows;
    SourceGains(block, source, layout, panWeight, simple, elevation, rows);

    outputCount = std::min(outputCount, layout.roles.size());
    for (size_t s = 0; s < count; ++s) {
        const float* x = source.channels[s].data();
        // A channel shorter than the block adds nothing past its end.
        const int64_t have = static_cast<int64_t>(source.channels[s].size());
        for (size_t c = 0; c < outputCount; ++c) {
            const float g = rows[s][c];
            if (g == 0.0f) continue;
            float* out = outputs[c];
            const int64_t end = std::min({last, have, (writable ? writable[c] : frames) - start});
            for (int64_t i = first; i < end; ++i)
                out[start + i] += envelope[static_cast<size_t>(i - first)] * x[i] * g;
        }
    }

    if (diffuseLeft && diffuseRight && diffuseAmount > 0.001f && simple && !source.bFormat) {
        const float d = DiffuseSendGain(diffuseAmount, block.weight, block.frontBack);
        if (d > 0.0f) {
            const std::span<const float> c0 = source.channels[0];
            const std::span<const float> c1 = count > 1 ? source.channels[1] : c0;
            const float* x0 = c0.data();
            const float* x1 = c1.data();
            float* outL = diffuseLeft;
            float* outR = diffuseRight;
            const int64_t end = std::min({last, static_cast<int64_t>(std::min(c0.size(), c1.size())),
                                          (writable ? diffuseWritable : frames) - start});
            for (int64_t i = first; i < end; ++i) {
                const float e = d * envelope[static_cast<size_t>(i - first)];
                outL[start + i] += e * x0[i];
                outR[start + i] += e * x1[i];
            }
        }
    }
}

// The diffusers of one output, their state carried from span to span.
struct DiffuseMix::State {
    // One Schroeder all-pass stage of the diffuser.
    struct AllPass {
        std::vector<float> line;
        size_t cell = 0;
        float Run(float x) {
            const float d = line[cell];
            const float y = d - 0.6f * x;
            line[cell] = 0.6f * y + x;
            if (++cell == line.size()) cell = 0;
            return y;
        }
    };

    // Four stages whose delay lengths come from the seed.
    struct Diffuser {
        AllPass stages[4];
        explicit Diffuser(uint32_t seed) {
            static constexpr uint32_t kBase[4] = {43, 67, 97, 131};
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t length = std::max<uint32_t>(8, ((seed >> (5 * k)) & 31) + kBase[k] + 7 * k);
                stages[k].line.assign(length, 0.0f);
            }
        }
        float Run(float x) {
            for (AllPass& stage : stages) x = stage.Run(x);
            return x;
        }
    };

    // Removes everything below 250 Hz: the signal minus its 250 Hz second-order
    // Butterworth low-pass (bilinear cookbook, transposed direct form II); its
    // state carries from one piece of a signal to the next.
    struct LowsRemover {
        double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1 = 0.0, z2 = 0.0;
        explicit LowsRemover(uint32_t sampleRate) {
            const double w = 2.0 * std::numbers::pi * 250.0 / static_cast<double>(sampleRate);
            const double alpha = std::sin(w) / std::sqrt(2.0);
            const double cosw = std::cos(w);
            const double a0 = 1.0 + alpha;
            b0 = (1.0 - cosw) / 2.0 / a0, b1 = (1.0 - cosw) / a0, b2 = b0;
            a1 = -2.0 * cosw / a0, a2 = (1.0 - alpha) / a0;
        }
        void Run(float* buffer, int64_t n) {
            for (int64_t i = 0; i < n; ++i) {
                const double x = buffer[i];
                const double y = b0 * x + z1;
                z1 = b1 * x - a1 * y + z2;
                z2 = b2 * x - a2 * y;
                buffer[i] = static_cast<float>(x - y);
            }
        }
    };

    LowsRemover lowsLeft, lowsRight;
    std::vector<Diffuser> diffusers;  // per output channel fed (AmbiX: left, right)
    explicit State(uint32_t rate) : lowsLeft(rate), lowsRight(rate) {}
};

namespace {

bool FedRole(int32_t role) { return role >= 0 && role < kRoleBFormat && role != kRoleLfe; }

} // namespace

DiffuseMix::DiffuseMix(uint32_t sampleRate, const SpeakerLayout& layout, size_t outputCount)
    : layout_(layout), channels_(std::min(outputCount, layout.roles.size())) {
    if (sampleRate == 0 || outputCount == 0) return;
    state_ = std::make_unique<State>(sampleRate);
    if (layout.bFormat) {
        state_->diffusers.emplace_back(0x9E3779B1u);
        state_->diffusers.emplace_back(0x24234428u);
        return;
    }
    uint32_t seed = 0x9E3779B1u;
    for (size_t c = 0; c < channels_; ++c, seed += 0x85EBCA77u)
        if (FedRole(layout.roles[c])) state_->diffusers.emplace_back(seed);
}

DiffuseMix::~DiffuseMix() = default;

void DiffuseMix::Add(float* diffuseLeft, float* diffuseRight, int64_t n, float* const* outputs,
                     const int64_t* writable) {
    if (!state_ || n < 1) return;
    state_->lowsLeft.Run(diffuseLeft, n);
    state_->lowsRight.Run(diffuseRight, n);
    if (layout_.bFormat) {
        if (channels_ < 4) return;
        State::Diffuser& left = state_->diffusers[0];
        State::Diffuser& right = state_->diffusers[1];
        float gl[4], gr[4];
        EncodeAmbisonicGains(90.0f * kDeg, 15.0f * kDeg, gl);
        EncodeAmbisonicGains(-90.0f * kDeg, 15.0f * kDeg, gr);
        for (int64_t i = 0; i < n; ++i) {
            const float l = left.Run(diffuseLeft[i]);
            const float r = right.Run(diffuseRight[i]);
            for (size_t c = 0; c < 4; ++c)
                if (i < writable[c]) outputs[c][i] += gl[c] * l + gr[c] * r;
        }
        return;
    }
    int32_t positioned = 0;
    for (int32_t role : layout_.roles) positioned += FedRole(role) ? 1 : 0;
    const float norm = positioned > 0 ? std::sqrt(1.0f / static_cast<float>(positioned)) : 1.0f;
    size_t next = 0;
    for (size_t c = 0; c < channels_; ++c) {
        const int32_t role = layout_.roles[c];
        if (!FedRole(role)) continue;
        const float p = std::sin(RoleAzimuth(role)) * 0.5f + 0.5f;
        State::Diffuser& diffuser = state_->diffusers[next++];
        float* out = outputs[c];
        const int64_t end = std::min<int64_t>(n, writable[c]);
        for (int64_t i = 0; i < end; ++i) {
            const float x = p * diffuseLeft[i] + (1.0f - p) * diffuseRight[i];
            out[i] += diffuser.Run(x) * norm;
        }
    }
}

void AccumulateLayers(SampleBuffer& diffuseLeft, SampleBuffer& diffuseRight, int64_t frames, uint32_t sampleRate,
                      const SpeakerLayout& layout, std::vector<SampleBuffer>& outputs) {
    if (frames < 1 || outputs.empty() || sampleRate == 0) return;
    const int64_t n = std::min({frames, static_cast<int64_t>(diffuseLeft.size()),
                                static_cast<int64_t>(diffuseRight.size())});
    std::vector<float*> pointers;
    std::vector<int64_t> writable;
    for (SampleBuffer& out : outputs) {
        pointers.push_back(out.data());
        writable.push_back(static_cast<int64_t>(out.size()));
    }
    DiffuseMix mix(sampleRate, layout, outputs.size());
    mix.Add(diffuseLeft.data(), diffuseRight.data(), n, pointers.data(), writable.data());
}

void AccumulateSpread(const std::vector<SampleBuffer>& wet, int64_t count, const SpeakerLayout& layout,
                      std::vector<SampleBuffer>& outputs) {
    std::vector<const float*> in;
    for (const SampleBuffer& w : wet) {
        in.push_back(w.data());
        count = std::min<int64_t>(count, static_cast<int64_t>(w.size()));
    }
    std::vector<float*> out;
    std::vector<int64_t> writable;
    for (SampleBuffer& o : outputs) {
        out.push_back(o.data());
        writable.push_back(static_cast<int64_t>(o.size()));
    }
    AccumulateSpreadSpan(in.data(), in.size(), count, layout, out.data(), out.size(), writable.data());
}

void AccumulateSpreadSpan(const float* const* wet, size_t wetCount, int64_t count, const SpeakerLayout& layout,
                          float* const* outputs, size_t outputCount, const int64_t* writable) {
    if (wetCount == 0 || outputCount == 0) return;
    const size_t channels = std::min(outputCount, layout.roles.size());
    std::vector<float> gains;
    for (size_t k = 0; k < wetCount && k < 8; ++k) {
        ReverbTapGains(static_cast<int32_t>(k), static_cast<int32_t>(wetCount), layout, gains);
        const float* in = wet[k];
        for (size_t c = 0; c < channels && c < gains.size(); ++c) {
            const float g = gains[c];
            if (!layout.bFormat && !(g > 0.000001f)) continue;
            if (g == 0.0f) continue;
            const int64_t end = std::min(count, writable[c]);
            float* out = outputs[c];
            for (int64_t i = 0; i < end; ++i) out[i] += g * in[i];
        }
    }
}
