// The AAF delivery's essence files and clip rows. See EssenceFiles.h.
#include "export/EssenceFiles.h"

#include "engine/BlockPlacement.h"
#include "engine/Eviction.h"
#include "engine/LayerRender.h"
#include "engine/Playback.h"
#include "engine/Resampler.h"
#include "engine/SourceReading.h"
#include "engine/SpeakerLayout.h"
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/DeliveryCommit.h"
#include "export/ExportFailure.h"
#include "export/ExportPaths.h"
#include "export/WavExport.h"
#include "export/FoldCompHandles.h"
#include "library/FolderScan.h"
#include "library/MissingSources.h"
#include "model/Timecode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

AafEssenceWriter gAafEssenceWriter = WriteBWFClipMono;

namespace {

// Essences are written under a staged name first (DeliveryCommit.h); the
// final name keeps the room an earlier, longer staged name needed.
constexpr const char kTemporarySuffix[] = ".partial";
constexpr size_t kFileNameLimit = 255 - (sizeof kTemporarySuffix - 1);
constexpr int64_t kGroupStride = int64_t{1} << 20;
// Handle seconds for "the whole source".
constexpr float kWholeSource = 999999.0f;

std::string Format03(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

// The values of one block that every path uses.
struct BlockValues {
    int32_t index = 0;
    const Result* layer = nullptr;
    const CacheBlock* rendered = nullptr;
    bool stereo = false;
    int32_t aafTrack = 0;
    bool combined = false;
    int32_t combinedChannels = 0;
    int32_t trackChannels = 1;  // the channels the layer's track is delivered with
    std::string trackTag, takeTag;
    int32_t fadeIn = 0, fadeOut = 0;
    ClipGainEnvelope envelope;
    double gain = 1.0;
    double ratio = 1.0;
    float handleSeconds = 0.0f;  // 0 without handles; the whole source for a negative setting
    int64_t played = 0;          // the rendered frames that sound (PlayedFrames)
};

std::string NameFor(const AafExportRun& run, const BlockValues& b, bool source, const std::string& suffix) {
    return AafEssenceFileName(b.trackTag, b.index, source, b.layer->name, run.identity.printRef, b.takeTag, suffix);
}

void Resample(std::vector<float>& samples, double ratio) {
    if (ratio != 1.0 && !samples.empty()) SincResample(samples, ratio);
}

int32_t ScaleHead(int32_t head, double ratio) {
    return ratio == 1.0 ? head : static_cast<int32_t>(static_cast<double>(head) / ratio + 0.5);
}

// The timeline position of the block in samples: the frame where the render
// and the Tracks WAV sound its first sample, and the same value the bext
// time reference of its essence is made from. It lies below 0 for a layer
// that starts before the delivery's zero; its rows lose that part
// (TrimBeforeZero).
int64_t BlockPositionSamples(const AafExportRun& run, const Result& layer) {
    return LayerFirstFrame(layer.startTime, layer.deconOffset, static_cast<int32_t>(run.in->sampleRate));
}

// Where the block sits in the delivery: its position on the frame grid.
// Every clip row of every path starts there, a fill's first chunk and a
// kept-source fan-out's alike.
int64_t DeliveredPositionSamples(const AafExportRun& run, const Result& layer) {
    return SnapToFrame(run, BlockPositionSamples(run, layer));
}

// The part [from, to) of an envelope (fractions of the span it covers),
// spread over 64 points again.
ClipGainEnvelope EnvelopePart(const ClipGainEnvelope& envelope, double from, double to) {
    if (!envelope.present) return envelope;
    ClipGainEnvelope out;
    out.present = true;
    for (int j = 0; j < 64; ++j) {
        const double t = std::clamp(from + j / 63.0 * (to - from), 0.0, 1.0);
        const double u = t * 63.0;
        const int i = std::min(static_cast<int>(u), 62);
        const double f = u - i;
        out.points[j] = static_cast<float>((1.0 - f) * envelope.points[i] + f * envelope.points[i + 1]);
    }
    return out;
}

// One clip row's place and its edges.
struct ClipSpan {
    int64_t position = 0, length = 0, inPoint = 0;
    int32_t fadeIn = 0, fadeOut = 0;
    ClipGainEnvelope envelope;
};

// What of a clip lies before the delivery's zero is not delivered: the clip
// loses that much of its head (its in-point moves by as much), so every
// sample left plays on the frame the render plays it; its fade-in keeps
// what lay after zero and its envelope the part that remains. False when
// nothing of the clip is left.
bool TrimBeforeZero(ClipSpan& clip) {
    if (clip.position >= 0) return clip.length >= 1;
    const int64_t cut = -clip.position;
    if (cut >= clip.length) return false;
    clip.envelope = EnvelopePart(clip.envelope, static_cast<double>(cut) / static_cast<double>(clip.length), 1.0);
    clip.position = 0;
    clip.inPoint += cut;
    clip.length -= cut;
    clip.fadeIn = static_cast<int32_t>(std::max<int64_t>(0, clip.fadeIn - cut));
    return true;
}

// The bext start of an essence whose in-point (head frames in) plays at the
// block's position.
double EssenceStartSeconds(const AafExportRun& run, const Result& layer, int64_t head) {
    return TimelineSeconds(run, BlockPositionSamples(run, layer) - head);
}

// Writes one essence under its temporary name and remembers it.
bool WriteEssence(AafExportRun& run, const std::string& finalPath, const float* samples, int64_t frames,
                  double startSeconds, const char* description) {
    const std::string temporary = StagedExportPath(finalPath);
    if (!gAafEssenceWriter(temporary, samples, frames, static_cast<int32_t>(run.in->sampleRate), startSeconds,
                           description))
        return false;
    run.written.emplace_back(finalPath, temporary);
    return true;
}

// Makes frames [from, from + n) of one essence into out[0..n) (zeros on
// entry), in order from frame 0. False gives the essence up.
using EssenceSlices = std::function<bool(int64_t from, int64_t n, float* out)>;

// Writes one essence made slice by slice (SlicedFill), so a long bed or
// whole-source handles hold a slice of the essence, not the essence; the
// bytes are those WriteEssence writes of the same samples. A stop gives the
// file up at the next slice. A stand-in writer (a test's) takes the samples
// whole.
bool WriteEssenceSlices(AafExportRun& run, const std::string& finalPath, int64_t frames, const EssenceSlices& make,
                        double startSeconds, const char* description) {
    if (frames < 1) return false;
    if (gAafEssenceWriter != static_cast<AafEssenceWriter>(WriteBWFClipMono)) {
        std::vector<float> samples(static_cast<size_t>(frames));
        return make(0, frames, samples.data()) &&
               WriteEssence(run, finalPath, samples.data(), frames, startSeconds, description);
    }
    const std::string temporary = StagedExportPath(finalPath);
    SlicedFill slices(1, frames, [&make](OutputSpan span, float* const* out) { return make(span.from, span.frames, out[0]); });
    const WavFill fill = [&slices](int64_t first, int64_t n, float* const* out) { return slices(first, n, out); };
    const std::string_view ixml = gPendingMonoIxml ? std::string_view(gPendingMonoIxml) : std::string_view();
    if (!WriteBWFStream(temporary, 1, frames, fill, 0, static_cast<int32_t>(run.in->sampleRate), startSeconds, description,
                        false, false, ixml))
        return false;
    run.written.emplace_back(finalPath, temporary);
    return true;
}

// One channel of a source range: its own channel c, or with c < 0 the mean
// of its channels (the mono the handle readers make). `shortRead` is set
// when the file gave fewer frames than it said, so the caller can make the
// range whole instead.
EssenceSlices SourceSlices(HandleRangeReader& reader, int32_t c, bool& shortRead) {
    return [&reader, c, &shortRead](int64_t from, int64_t n, float* out) {
        const bool read = c < 0 ? reader.ReadMono(from, n, out) : reader.ReadChannel(from, n, c, out);
        if (!read) shortRead = true;
        return read;
    };
}

// Whether an essence of this block may be made slice by slice from its
// source: not in the whole-buffer peer, and not when it is pitched (the
// kernel resamples the range whole). HandleRangeReader refuses a file at
// another rate.
bool SourceStreams(const BlockValues& b) { return !gExportWholeBuffers && b.ratio == 1.0; }

// An essence's samples: held whole (the whole-buffer path), or made slice
// by slice when `slices` is set.
struct EssenceSamples {
    int64_t frames = 0;
    std::span<const float> whole;
    EssenceSlices slices;
};

EssenceSamples Whole(std::span<const float> samples) {
    EssenceSamples out;
    out.frames = static_cast<int64_t>(samples.size());
    out.whole = samples;
    return out;
}

EssenceSamples Sliced(int64_t frames, EssenceSlices slices) {
    EssenceSamples out;
    out.frames = frames;
    out.slices = std::move(slices);
    return out;
}

bool WriteEssenceOf(AafExportRun& run, const std::string& finalPath, const EssenceSamples& samples,
                    double startSeconds, const char* description) {
    if (samples.slices)
        return WriteEssenceSlices(run, finalPath, samples.frames, samples.slices, startSeconds, description);
    return WriteEssence(run, finalPath, samples.whole.data(), samples.frames, startSeconds, description);
}

// Deletes the essences written since `mark` (a block that failed half-way)
// and forgets them.
void DropWrittenSince(AafExportRun& run, size_t mark) {
    std::error_code ec;
    for (size_t i = mark; i < run.written.size(); ++i) std::filesystem::remove(run.written[i].second, ec);
    run.written.resize(std::min(mark, run.written.size()));
}

struct BlockMark {
    size_t clips = 0, groups = 0, written = 0, names = 0;
};

BlockMark MarkOf(const AafExportRun& run) {
    return {run.clips.size(), run.plan.combine.groupKeys.size(), run.written.size(), DeliveredNameCount(gDeliveredNames)};
}

// Takes back every row, file and delivered name the block added.
void RollBackBlock(AafExportRun& run, const BlockMark& mark) {
    run.clips.Truncate(mark.clips);
    run.plan.combine.groupKeys.resize(std::min(mark.groups, run.plan.combine.groupKeys.size()));
    run.plan.combine.channels.resize(std::min(mark.groups, run.plan.combine.channels.size()));
    DropWrittenSince(run, mark.written);
    TruncateDeliveredNames(gDeliveredNames, mark.names);
}

// The gain of a mono layer on each side of a two-channel track: the centre
// of the monitor's stereo placement law.
double CentreGain() {
    float ll = 1.0f, lr = 1.0f, rl = 0.0f, rr = 0.0f;
    StereoPanGains(0.0f, 0.0f, false, 1.0f, &ll, &lr, &rl, &rr);
    return static_cast<double>(ll);
}

// One clip row, or, for a block delivered as one channel on a two-channel
// track (blockChannels 1), two rows of its one file: left and right, each at
// the centre gain the monitor plays a mono layer with, as was heard.
void AppendRow(AafExportRun& run, const BlockValues& b, int32_t blockChannels, const std::string& path,
               const std::string& name, ClipSpan clip, int64_t essenceFrames, int32_t channel, int64_t groupKey) {
    const bool bothSides = blockChannels == 1 && b.trackChannels == 2;
    AafClipTable& t = run.clips;
    const bool delivered = TrimBeforeZero(clip);
    for (int32_t side = 0; delivered && side < (bothSides ? 2 : 1); ++side) {
        const int32_t at = bothSides ? side : channel;
        t.essencePaths.push_back(path);
        t.essenceNames.push_back(name);
        t.positions.push_back(clip.position);
        t.lengths.push_back(clip.length);
        t.sourceInPoints.push_back(clip.inPoint);
        t.essenceLengths.push_back(essenceFrames);
        t.tracks.push_back(b.aafTrack + (b.combined ? 0 : at));
        t.fadeIns.push_back(clip.fadeIn);
        t.fadeOuts.push_back(clip.fadeOut);
        t.envelopes.push_back(clip.envelope);
        t.gains.push_back(bothSides ? b.gain * CentreGain() : b.gain);
        t.layers.push_back(static_cast<int64_t>(b.index));
        run.plan.combine.groupKeys.push_back(groupKey);
        run.plan.combine.channels.push_back(at);
    }
    NormalizeSourceRecord(name, static_cast<uint32_t>(b.index));
}

// blockChannels: how many channels (files) the block is delivered as.
void RecordClip(AafExportRun& run, const BlockValues& b, int32_t blockChannels, const std::string& path,
                const std::string& name, int64_t essenceFrames, int64_t head, int32_t channel) {
    ClipSpan clip;
    clip.position = DeliveredPositionSamples(run, *b.layer);
    clip.length = SnapToFrame(run, b.played);
    clip.inPoint = head;
    clip.fadeIn = b.fadeIn;
    clip.fadeOut = b.fadeOut;
    clip.envelope = b.envelope;
    AppendRow(run, b, blockChannels, path, name, clip, essenceFrames, channel, b.index * kGroupStride);
}

// Where each chunk of a fill plays its one source file: timeline position,
// length, in-point and edges, and the chunk's share of the block's
// envelope (the block's frames [from, from + span)).
struct FillRow {
    ClipSpan clip;
    int32_t chunk = 0;
    double from = 0.0, span = 0.0;
};

int64_t EndOf(const FillRow& row) { return row.clip.position + row.clip.length; }

// Makes a row end at `end`; its share of the envelope follows.
void EndRowAt(FillRow& row, int64_t end) {
    row.clip.length = end - row.clip.position;
    row.span = static_cast<double>(row.clip.length);
}

// How a fill is delivered: one row per copy from its one source file, and,
// where the copies' end cannot be carried by such rows, the rendered end of
// the block as a row of its own.
struct FillPlan {
    std::vector<FillRow> rows;
    // Frames into the rendered block from which its own audio is delivered
    // (the tail row); -1 without one.
    int64_t tailFrom = -1;
    ClipSpan tail;
    int32_t tailChunk = 0;  // the tail row's place among the block's chunks
};

// A loop's last copy that is no longer than its cross-fade, or that leaves
// less than the fade-out after it, cannot be a row of its own: a track's
// sequence cross-fades into a clip only when it ends after the one before,
// and a fade-out never shares a clip's frames with the cross-fade into it.
// Played on from the copy before it instead, the last copy's own sound
// (the fresh start of a decaying source) would be lost. So the block's end
// is delivered as the render made it, from a point where one copy plays
// alone: a plain cut there joins the two sample for sample.
int64_t FillTailStart(const std::vector<FillRow>& rows, int64_t timelineStart, int64_t timelineEnd, int64_t fadeIn,
                      int64_t fadeOut) {
    if (rows.size() < 2) return -1;
    const FillRow& last = rows.back();
    const FillRow& before = rows[rows.size() - 2];
    const int64_t crossFade = EndOf(before) - last.clip.position;
    if (EndOf(last) > EndOf(before) && last.clip.length - crossFade >= fadeOut && last.clip.length >= 2 * fadeOut)
        return -1;
    // The latest point no later than the last copy's start, with room for
    // the whole fade-out after it, where one copy plays alone (or the start
    // of a cross-fade); the block's start when there is none.
    const int64_t latest = std::min(last.clip.position, timelineEnd - 2 * fadeOut);
    int64_t at = timelineStart;
    for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t alone = k == 0 ? timelineStart + fadeIn : EndOf(rows[k - 1]);
        const int64_t until = k + 1 < rows.size() ? rows[k + 1].clip.position : timelineEnd;
        if (until > alone && latest > alone) at = std::min(latest, until);
    }
    return at;
}

FillPlan PlanFillRows(const AafExportRun& run, const BlockValues& b, int64_t sourceFrames, double scale,
                      int64_t timelineStart, int64_t timelineEnd) {
    const CacheBlock& r = *b.rendered;
    const auto count = static_cast<int32_t>(r.fillChunks.size());
    std::vector<FillRow> rows;
    double acc = 0.0;
    for (int32_t k = 0; k < count; ++k) {
        const FillChunk& chunk = r.fillChunks[k];
        const auto s = static_cast<int64_t>(std::llround(chunk.s * scale));
        const auto l = static_cast<int64_t>(std::llround(chunk.l * scale));
        const auto x = static_cast<int64_t>(std::llround(chunk.x * scale));
        if (l < 1) continue;
        const int64_t overlap = k > 0 ? x : 0;
        FillRow row;
        row.chunk = k;
        row.clip.position = SnapToFrame(run, timelineStart - overlap + static_cast<int64_t>(acc));
        row.clip.length = k == count - 1 ? timelineEnd - row.clip.position : SnapToFrame(run, l);
        row.clip.inPoint = std::max<int64_t>(0, std::min(s, std::max<int64_t>(0, sourceFrames - row.clip.length)));
        row.from = acc - static_cast<double>(overlap);
        row.span = static_cast<double>(l);
        rows.push_back(row);
        acc += static_cast<double>(l - overlap);
    }
    FillPlan plan;
    const int64_t tailAt = FillTailStart(rows, timelineStart, timelineEnd, b.fadeIn, b.fadeOut);
    if (tailAt >= 0) {
        std::vector<FillRow> before;
        for (FillRow& row : rows) {
            if (row.clip.position >= tailAt) break;
            if (EndOf(row) > tailAt) EndRowAt(row, tailAt);
            before.push_back(row);
        }
        rows = std::move(before);
        plan.tailFrom = tailAt - timelineStart;
        plan.tailChunk = count;
        plan.tail.position = tailAt;
        plan.tail.length = timelineEnd - tailAt;
        plan.tail.fadeIn = static_cast<int32_t>(std::max<int64_t>(0, timelineStart + b.fadeIn - tailAt));
        plan.tail.fadeOut = b.fadeOut;
        plan.tail.envelope =
            b.played > 0 ? EnvelopePart(b.envelope, static_cast<double>(plan.tailFrom) / b.played, 1.0) : b.envelope;
    }
    // Rows that lie before the delivery's zero, or under a row that already
    // plays from there, are not delivered.
    std::vector<FillRow> kept;
    for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t next = k + 1 < rows.size() ? rows[k + 1].clip.position
                                                 : (tailAt >= 0 ? plan.tail.position : int64_t{1});
        if (EndOf(rows[k]) > 0 && next > 0) kept.push_back(rows[k]);
    }
    if (!kept.empty()) {
        // The layer's fade-in lies on the first row from the layer's start,
        // its fade-out on the last row (the tail when there is one).
        kept.front().clip.fadeIn = static_cast<int32_t>(
            std::max<int64_t>(0, timelineStart + b.fadeIn - kept.front().clip.position));
        kept.back().clip.fadeOut = tailAt >= 0 ? 0 : b.fadeOut;
        for (FillRow& row : kept)
            row.clip.envelope = b.played > 0 ? EnvelopePart(b.envelope, row.from / b.played, (row.from + row.span) / b.played)
                                             : b.envelope;
    }
    plan.rows = std::move(kept);
    return plan;
}

// The bext start of a fill's source file: where its first sample sits on the
// timeline, by the first chunk that plays it.
double FillEssenceStartSeconds(const AafExportRun& run, const FillPlan& plan, int64_t timelineStart) {
    const std::vector<FillRow>& rows = plan.rows;
    return TimelineSeconds(run, rows.empty() ? timelineStart : rows[0].clip.position - rows[0].clip.inPoint);
}

// One channel of a fill: the whole source as one essence with a row per
// copy that plays it, and the block's rendered end (`rendered`, the
// channel's rendered frames) as an essence of its own with its row. The
// source file is written only when a row plays it. False when a write
// failed.
bool DeliverFillChannel(AafExportRun& run, const BlockValues& b, const FillPlan& plan, int32_t blockChannels,
                        const EssenceSamples& source, const std::string& suffix, std::span<const float> rendered,
                        int32_t channel, int64_t timelineStart) {
    const int64_t sourceFrames = source.frames;
    if (!plan.rows.empty()) {
        const std::string name = NameFor(run, b, true, suffix);
        const std::string path = run.essenceFolder + "/" + name;
        if (!WriteEssenceOf(run, path, source, FillEssenceStartSeconds(run, plan, timelineStart), nullptr))
            return false;
        for (const FillRow& row : plan.rows)
            AppendRow(run, b, blockChannels, path, name, row.clip, sourceFrames, channel,
                      b.index * kGroupStride + row.chunk);
    }
    if (plan.tailFrom < 0) return true;
    std::vector<float> tail(static_cast<size_t>(std::max<int64_t>(plan.tail.length, 0)), 0.0f);
    for (size_t i = 0; i < tail.size() && static_cast<size_t>(plan.tailFrom) + i < rendered.size(); ++i)
        tail[i] = rendered[static_cast<size_t>(plan.tailFrom) + i];
    const std::string name = NameFor(run, b, false, suffix);
    const std::string path = run.essenceFolder + "/" + name;
    const auto frames = static_cast<int64_t>(tail.size());
    if (!WriteEssence(run, path, tail.data(), frames, TimelineSeconds(run, plan.tail.position), nullptr)) return false;
    AppendRow(run, b, blockChannels, path, name, plan.tail, frames, channel, b.index * kGroupStride + plan.tailChunk);
    return true;
}

// The rendered frames of a fill's delivered channel c of `count`: its own
// rendered source channel where the render kept them one by one, else its
// left or right; empty when the render holds no such channel.
std::span<const float> RenderedChannel(const CacheBlock& r, size_t c, size_t count) {
    const auto own = static_cast<size_t>(std::max(0, BlockSpeakerChannels(r)));
    if (count > 2 || own == count) {
        if (own != count || c >= r.sourceChannels.size()) return {};
        return r.sourceChannels[c];
    }
    if (c == 1 && r.stereo != 0 && !r.right.empty()) return r.right;
    return r.left;
}

// The head audio of that channel, the block's frames of the body, and the
// tail audio of that channel (zeros where the handles have no such channel).
std::vector<float> BuildHandleSamples(const FoldCompHandles& handles, std::span<const float> body, int32_t frames,
                                      size_t channel) {
    const auto headFrames = static_cast<size_t>(handles.headFrames);
    std::vector<float> out(headFrames + static_cast<size_t>(std::max(frames, 0)) + static_cast<size_t>(handles.tailFrames),
                           0.0f);
    if (channel < handles.head.size()) std::copy_n(handles.head[channel].begin(), headFrames, out.begin());
    std::copy_n(body.begin(), std::min(body.size(), static_cast<size_t>(std::max(frames, 0))), out.begin() + static_cast<std::ptrdiff_t>(headFrames));
    if (channel < handles.tail.size())
        std::copy_n(handles.tail[channel].begin(), static_cast<size_t>(handles.tailFrames),
                    out.begin() + static_cast<std::ptrdiff_t>(headFrames + static_cast<size_t>(std::max(frames, 0))));
    return out;
}

// The samples of BuildHandleSamples, a slice at a time: each part (head,
// body, tail) copies what of it falls in the slice.
EssenceSlices HandleSampleSlices(const FoldCompHandles& handles, std::span<const float> body, int32_t frames,
                                 size_t channel) {
    const int64_t bodyFrames = std::max(frames, 0);
    const std::span<const float> head =
        channel < handles.head.size() ? std::span<const float>(handles.head[channel]).first(static_cast<size_t>(handles.headFrames))
                                      : std::span<const float>();
    const std::span<const float> tail =
        channel < handles.tail.size() ? std::span<const float>(handles.tail[channel]).first(static_cast<size_t>(handles.tailFrames))
                                      : std::span<const float>();
    const std::span<const float> played = body.first(std::min(body.size(), static_cast<size_t>(bodyFrames)));
    const int64_t parts[3] = {0, handles.headFrames, handles.headFrames + bodyFrames};
    return [head, played, tail, parts](int64_t from, int64_t n, float* out) {
        const std::span<const float> spans[3] = {head, played, tail};
        for (int k = 0; k < 3; ++k) {
            const int64_t begin = std::max(from, parts[k]);
            const int64_t end = std::min(from + n, parts[k] + static_cast<int64_t>(spans[k].size()));
            if (end > begin) std::copy_n(spans[k].data() + (begin - parts[k]), end - begin, out + (begin - from));
        }
        return true;
    };
}

// One essence of a rendered body with handles: made whole as
// BuildHandleSamples makes it in the whole-buffer path, else slice by slice.
bool WriteHandleEssence(AafExportRun& run, const std::string& path, const FoldCompHandles& handles,
                        std::span<const float> body, int32_t frames, size_t channel, double start, const char* description) {
    const int64_t essenceFrames = int64_t{std::max(frames, 0)} + handles.headFrames + handles.tailFrames;
    if (!gExportWholeBuffers)
        return WriteEssenceSlices(run, path, essenceFrames, HandleSampleSlices(handles, body, frames, channel), start,
                                  description);
    const std::vector<float> samples = BuildHandleSamples(handles, body, frames, channel);
    return WriteEssence(run, path, samples.data(), essenceFrames, start, description);
}

// A fold comp's handles from its members' material, when handles are on.
FoldCompHandles CompHandles(const AafExportRun& run, const BlockValues& b, float lfeSend) {
    if (!run.in->handles || !run.in->engine || b.layer->deliveryFoldState != 2) return {};
    return RenderFoldCompHandles(*run.in->blocks, b.index, *b.rendered, *run.in->engine,
                                 static_cast<int32_t>(run.in->sampleRate), run.in->handleSeconds, run.in->spatialAmount,
                                 lfeSend);
}

// The LFE send of a comp: that of its first member.
float CompLfeSend(const AafExportRun& run, int32_t compIndex) {
    for (const Result& layer : *run.in->blocks)
        if (layer.deliveryFoldState == 1 && layer.deliveryFoldIndex == compIndex) return AafLfeSendFor(layer);
    return 0.0f;
}

int32_t ChannelIndexOf(const BlockValues& b, const ClipChannelMap& map, int32_t c) {
    if (!b.combined || static_cast<size_t>(c) >= map.roles.size()) return c;
    const int32_t film = FilmChannelOrder(map.roles[static_cast<size_t>(c)], b.combinedChannels);
    return film >= 0 ? film : c;
}

ClipChannelMap SourceMap(const AafExportRun& run, const std::string& path) {
    ClipChannelMap map;
    ProbeSource(path, run.in->channelOrderFallback, map);
    return map;
}

// Every channel of the source over [offset - handle, offset + duration +
// handle], at the block's pitch; false when nothing could be read.
bool ReadSourceChannelsForBlock(const AafExportRun& run, const BlockValues& b, float offset, float duration,
                                float handle, std::vector<std::vector<float>>& channels, int32_t& head) {
    uint32_t count = 0;
    if (!ReadLayerAudio(b.layer->filepath, offset, duration, handle, handle, static_cast<int32_t>(run.in->sampleRate),
                        channels, head, count) ||
        channels.empty() || channels[0].empty())
        return false;
    for (std::vector<float>& channel : channels) Resample(channel, b.ratio);
    head = ScaleHead(head, b.ratio);
    return true;
}

// The source range of a block opened to be read slice by slice, when it
// may be (SourceStreams): false sends the block down its whole-buffer path.
bool OpenSourceStream(const AafExportRun& run, const BlockValues& b, float offset, float duration, float handle,
                      HandleRangeReader& reader) {
    return SourceStreams(b) &&
           reader.Open(b.layer->filepath, offset, duration, handle, handle, static_cast<int32_t>(run.in->sampleRate));
}

// The two sides of a source as ReadSourceForAAF gives them (a file of two
// or more channels: its first two; else the mean of its channels on both),
// or with `pair` false the mean alone (ReadClipAudio's).
int32_t SourceSide(const HandleRangeReader& reader, bool pair, int32_t side) {
    return pair && reader.Channels() >= 2 ? side : -1;
}

// A short read met while a streamed block was written: what it wrote goes
// again, and the block is made from whole buffers instead.
bool StreamedBlockDone(AafExportRun& run, const BlockMark& mark, bool shortRead) {
    if (!shortRead) return true;
    RollBackBlock(run, mark);
    return false;
}

//-----------------------------------------------------------------------------
// [SECTION] Paths
//-----------------------------------------------------------------------------

// A: every channel of the whole source, cut into the fill's chunks.
bool ExportSourceFanOut(AafExportRun& run, const BlockValues& b) {
    const Result& layer = *b.layer;
    if (HandleRangeReader reader; OpenSourceStream(run, b, 0.0f, kWholeSource, 0.0f, reader)) {
        const int64_t timelineStart = DeliveredPositionSamples(run, layer);
        const int64_t timelineEnd = SnapToFrame(run, b.played) + timelineStart;
        const FillPlan plan = PlanFillRows(run, b, reader.Frames(), 1.0, timelineStart, timelineEnd);
        const ClipChannelMap map = SourceMap(run, layer.filepath);
        const BlockMark mark = MarkOf(run);
        const int32_t blockChannels = reader.Channels();
        bool shortRead = false;
        for (int32_t c = 0; c < blockChannels; ++c) {
            const std::span<const float> rendered = RenderedChannel(*b.rendered, static_cast<size_t>(c), static_cast<size_t>(blockChannels));
            if ((plan.tailFrom >= 0 && rendered.empty()) ||
                !DeliverFillChannel(run, b, plan, blockChannels, Sliced(reader.Frames(), SourceSlices(reader, c, shortRead)),
                                    ChannelSuffix(map, c), rendered, ChannelIndexOf(b, map, c), timelineStart)) {
                RollBackBlock(run, mark);
                if (shortRead) break;
                std::printf("[Export] source-native fill fan-out failed mid-channel - rolled back, falling through\n");
                return false;
            }
        }
        if (!shortRead) return true;
    }
    std::vector<std::vector<float>> channels;
    int32_t head = 0;
    if (!ReadSourceChannelsForBlock(run, b, 0.0f, kWholeSource, 0.0f, channels, head)) return false;
    const double scale = 1.0 / b.ratio;
    const auto sourceFrames = static_cast<int64_t>(channels[0].size());
    const int64_t timelineStart = DeliveredPositionSamples(run, layer);
    const int64_t timelineEnd = SnapToFrame(run, b.played) + timelineStart;
    const FillPlan plan = PlanFillRows(run, b, sourceFrames, scale, timelineStart, timelineEnd);
    const ClipChannelMap map = SourceMap(run, layer.filepath);
    const BlockMark mark = MarkOf(run);
    const auto blockChannels = static_cast<int32_t>(channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
        const std::span<const float> rendered = RenderedChannel(*b.rendered, c, channels.size());
        if ((plan.tailFrom >= 0 && rendered.empty()) ||
            !DeliverFillChannel(run, b, plan, blockChannels, Whole(channels[c]), ChannelSuffix(map, static_cast<int32_t>(c)),
                                rendered, ChannelIndexOf(b, map, static_cast<int32_t>(c)), timelineStart)) {
            // What the fan-out wrote goes again, with its names: the block
            // is tried the other ways.
            RollBackBlock(run, mark);
            std::printf("[Export] source-native fill fan-out failed mid-channel - rolled back, falling through\n");
            return false;
        }
    }
    return true;
}

// B: the source's own channels over the layer's region with handles.
bool ExportSourceChannels(AafExportRun& run, const BlockValues& b) {
    const Result& layer = *b.layer;
    if (HandleRangeReader reader;
        OpenSourceStream(run, b, layer.sourceOffset, layer.sourceDuration, b.handleSeconds, reader)) {
        const int32_t head = reader.PreFrames();
        const double start = EssenceStartSeconds(run, layer, head);
        const ClipChannelMap map = SourceMap(run, layer.filepath);
        const BlockMark mark = MarkOf(run);
        const int32_t count = reader.Channels();
        bool shortRead = false;
        for (int32_t c = 0; c < count && !shortRead; ++c) {
            const std::string name = NameFor(run, b, false, ChannelSuffix(map, c));
            const std::string path = run.essenceFolder + "/" + name;
            if (WriteEssenceSlices(run, path, reader.Frames(), SourceSlices(reader, c, shortRead), start, nullptr))
                RecordClip(run, b, count, path, name, reader.Frames(), head, ChannelIndexOf(b, map, c));
        }
        if (StreamedBlockDone(run, mark, shortRead)) return true;
    }
    std::vector<std::vector<float>> channels;
    int32_t head = 0;
    if (!ReadSourceChannelsForBlock(run, b, layer.sourceOffset, layer.sourceDuration, b.handleSeconds, channels, head))
        return false;
    const double start = EssenceStartSeconds(run, layer, head);
    const ClipChannelMap map = SourceMap(run, layer.filepath);
    for (size_t c = 0; c < channels.size(); ++c) {
        const std::string name = NameFor(run, b, false, ChannelSuffix(map, static_cast<int32_t>(c)));
        const std::string path = run.essenceFolder + "/" + name;
        const auto frames = static_cast<int64_t>(channels[c].size());
        if (WriteEssence(run, path, channels[c].data(), frames, start, nullptr))
            RecordClip(run, b, static_cast<int32_t>(channels.size()), path, name, frames, head,
                       ChannelIndexOf(b, map, static_cast<int32_t>(c)));
    }
    return true;
}

// C, a fold comp that carries its own channels: each channel buffer with
// the comp's handles of its place in the layout.
bool ExportCompChannels(AafExportRun& run, const BlockValues& b, const SpeakerLayout& layout) {
    const Result& layer = *b.layer;
    const CacheBlock& r = *b.rendered;
    const FoldCompHandles handles = CompHandles(run, b, CompLfeSend(run, b.index));
    const int64_t essenceFrames = int64_t{r.frames} + handles.headFrames + handles.tailFrames;
    const double start = EssenceStartSeconds(run, layer, handles.headFrames);
    ClipChannelMap roles;
    for (uint32_t role : r.sourceChannelRoles) roles.roles.push_back(static_cast<int32_t>(role));
    const auto n = static_cast<int32_t>(layout.roles.size());
    const BlockMark mark = MarkOf(run);
    struct Pending {
        std::string path, name;
        int32_t channel;
    };
    std::vector<Pending> pending;
    for (size_t c = 0; c < r.sourceChannels.size(); ++c) {
        const auto role = static_cast<int32_t>(r.sourceChannelRoles[c]);
        const auto at = std::find(layout.roles.begin(), layout.roles.end(), role);
        // A role the layout lacks keeps the buffer's own position.
        const auto place = at == layout.roles.end() ? static_cast<int32_t>(c) : static_cast<int32_t>(at - layout.roles.begin());
        const std::string name = NameFor(run, b, false, ChannelSuffix(roles, static_cast<int32_t>(c)));
        const std::string path = run.essenceFolder + "/" + name;
        if (!WriteHandleEssence(run, path, handles, r.sourceChannels[c], r.frames, static_cast<size_t>(place), start,
                                nullptr)) {
            RollBackBlock(run, mark);
            return false;
        }
        const int32_t film = b.combined ? FilmChannelOrder(role, n) : -1;
        pending.push_back({path, name, film >= 0 ? film : place});
    }
    for (const Pending& p : pending)
        RecordClip(run, b, n, p.path, p.name, essenceFrames, handles.headFrames, p.channel);
    return true;
}

// The gains of a mono or stereo block on channel c of a conformed track.
struct ConformGains {
    float left = 0.0f, right = 0.0f;
};

ConformGains ConformGainsOf(const std::vector<std::vector<float>>& rows, bool rightUsed, int32_t c) {
    const auto at = static_cast<size_t>(c);
    ConformGains g;
    g.left = !rows.empty() && at < rows[0].size() ? rows[0][at] : 0.0f;
    g.right = rightUsed && rows.size() > 1 && at < rows[1].size() ? rows[1][at] : 0.0f;
    return g;
}

// One channel of a conformed track from the block's sides (right null: a
// mono block).
void SpreadOnChannel(const ConformGains& g, const float* left, const float* right, int64_t frames, float* out) {
    for (int64_t i = 0; i < frames; ++i) out[i] = g.left * left[i] + g.right * (right ? right[i] : 0.0f);
}

// C, slice by slice: each channel of the track reads its slices of the
// source (or of the rendered block) and spreads them as the whole path
// does. False sends the block down the whole-buffer path (nothing of it
// is left then); *written whether it was delivered.
bool ExportConformedStreamed(AafExportRun& run, const BlockValues& b, const SpeakerLayout& layout, bool fromSource,
                             bool& written) {
    const Result& layer = *b.layer;
    const CacheBlock& r = *b.rendered;
    const auto n = static_cast<int32_t>(layout.roles.size());
    HandleRangeReader reader;
    if (fromSource &&
        !OpenSourceStream(run, b, layer.sourceOffset, layer.sourceDuration, b.handleSeconds, reader))
        return false;
    const int32_t head = fromSource ? reader.PreFrames() : 0;
    const int64_t frames = fromSource ? reader.Frames() : static_cast<int64_t>(r.left.size());
    const bool rightUsed = b.stereo;
    if (frames < 1 || (!fromSource && rightUsed && r.right.size() < r.left.size())) return false;
    const double start = EssenceStartSeconds(run, layer, head);
    const std::vector<std::vector<float>> rows =
        BuildChannelGainRows(r, rightUsed, layout, run.in->spatialAmount, AafLfeSendFor(layer));
    const BlockMark mark = MarkOf(run);
    struct Pending {
        std::string path, name;
        int32_t channel;
    };
    std::vector<Pending> pending;
    std::vector<float> left, right;
    bool shortRead = false;
    for (int32_t c = 0; c < n; ++c) {
        const ConformGains g = ConformGainsOf(rows, rightUsed, c);
        const EssenceSlices make = [&](int64_t from, int64_t count, float* out) {
            const float* l = r.left.data() + from;
            const float* rr = rightUsed ? r.right.data() + from : nullptr;
            if (fromSource) {
                left.assign(static_cast<size_t>(count), 0.0f);
                if (!SourceSlices(reader, SourceSide(reader, rightUsed, 0), shortRead)(from, count, left.data()))
                    return false;
                l = left.data();
                if (rightUsed) {
                    right.assign(static_cast<size_t>(count), 0.0f);
                    if (!SourceSlices(reader, SourceSide(reader, true, 1), shortRead)(from, count, right.data()))
                        return false;
                    rr = right.data();
                }
            }
            SpreadOnChannel(g, l, rr, count, out);
            return true;
        };
        const std::string name = NameFor(run, b, false, ConformedChannelSuffix(c, n));
        const std::string path = run.essenceFolder + "/" + name;
        if (!WriteEssenceSlices(run, path, frames, make, start, nullptr)) {
            RollBackBlock(run, mark);
            written = false;
            return !shortRead;
        }
        const int32_t film = b.combined ? FilmChannelOrder(layout.roles[static_cast<size_t>(c)], n) : -1;
        pending.push_back({path, name, film >= 0 ? film : c});
    }
    for (const Pending& p : pending) RecordClip(run, b, n, p.path, p.name, frames, head, p.channel);
    written = true;
    return true;
}

// C: mono or stereo audio spread over the channels of a declared 5.1 or 7.1
// track; the block is written whole or not at all.
bool ExportConformedMultichannel(AafExportRun& run, const BlockValues& b, int32_t declaredFormat) {
    const Result& layer = *b.layer;
    const SpeakerLayout layout = GetSpeakerLayout(declaredFormat == 3 ? 4 : 1);
    const auto n = static_cast<int32_t>(layout.roles.size());
    const CacheBlock& r = *b.rendered;
    if (layer.deliveryFoldState == 2 && r.hasSourceChannels && !r.sourceIsBFormat && !r.sourceChannels.empty() &&
        r.sourceChannels.size() == r.sourceChannelRoles.size())
        return ExportCompChannels(run, b, layout);
    const bool renderedOnly = layer.procMode == 3 || layer.procMode == 1 || layer.deliveryFoldState == 2;
    const bool wantSource = run.in->handles && !renderedOnly && !layer.filepath.empty();
    if (bool written = false;
        !gExportWholeBuffers && (!wantSource || SourceStreams(b)) && ExportConformedStreamed(run, b, layout, wantSource, written))
        return written;
    std::vector<float> left, right;
    int32_t head = 0;
    double start = 0.0;
    bool fromSource = false;
    if (wantSource) {
        if (b.stereo) {
            uint8_t sourceStereo = 0;
            if (ReadSourceForAAF(layer.filepath, layer.sourceOffset, layer.sourceDuration, b.handleSeconds,
                                 b.handleSeconds, static_cast<int32_t>(run.in->sampleRate), left, right, head,
                                 sourceStereo) &&
                !left.empty()) {
                if (!sourceStereo || right.empty()) right = left;
                fromSource = true;
            }
        } else {
            fromSource = ReadClipAudio(layer.filepath, layer.sourceOffset, layer.sourceDuration, b.handleSeconds,
                                       b.handleSeconds, static_cast<int32_t>(run.in->sampleRate), left, head) &&
                         !left.empty();
        }
    }
    if (fromSource) {
        Resample(left, b.ratio);
        Resample(right, b.ratio);
        head = ScaleHead(head, b.ratio);
        start = EssenceStartSeconds(run, layer, head);
    } else {
        head = 0;
        left.assign(b.rendered->left.begin(), b.rendered->left.end());
        if (b.stereo)
            right.assign(b.rendered->right.begin(), b.rendered->right.end());
        else
            right.clear();
        start = EssenceStartSeconds(run, layer, 0);
    }
    const bool rightUsed = b.stereo && !right.empty();
    const auto frames = static_cast<int64_t>(left.size());
    if (frames < 1) return false;
    const std::vector<std::vector<float>> rows =
        BuildChannelGainRows(*b.rendered, rightUsed, layout, run.in->spatialAmount, AafLfeSendFor(layer));
    const BlockMark mark = MarkOf(run);
    struct Pending {
        std::string path, name;
        int32_t channel;
    };
    std::vector<Pending> pending;
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int32_t c = 0; c < n; ++c) {
        const ConformGains g = ConformGainsOf(rows, rightUsed, c);
        SpreadOnChannel(g, left.data(), rightUsed ? right.data() : nullptr, frames, samples.data());
        const std::string name = NameFor(run, b, false, ConformedChannelSuffix(c, n));
        const std::string path = run.essenceFolder + "/" + name;
        if (!WriteEssence(run, path, samples.data(), frames, start, nullptr)) {
            RollBackBlock(run, mark);
            return false;
        }
        const int32_t film = b.combined ? FilmChannelOrder(layout.roles[static_cast<size_t>(c)], n) : -1;
        pending.push_back({path, name, film >= 0 ? film : c});
    }
    for (const Pending& p : pending) RecordClip(run, b, n, p.path, p.name, frames, head, p.channel);
    return true;
}

// D: the whole source once, cut into the fill's chunks.
bool ExportVirtualFill(AafExportRun& run, const BlockValues& b) {
    const Result& layer = *b.layer;
    if (HandleRangeReader reader; OpenSourceStream(run, b, 0.0f, kWholeSource, 0.0f, reader)) {
        const int64_t timelineStart = DeliveredPositionSamples(run, layer);
        const int64_t timelineEnd = SnapToFrame(run, b.played) + timelineStart;
        const FillPlan plan = PlanFillRows(run, b, reader.Frames(), 1.0, timelineStart, timelineEnd);
        const BlockMark mark = MarkOf(run);
        const CacheBlock& r = *b.rendered;
        const bool pair = layer.fmt != 0;
        bool shortRead = false;
        const auto side = [&](int32_t c) { return Sliced(reader.Frames(), SourceSlices(reader, SourceSide(reader, pair, c), shortRead)); };
        const bool delivered =
            pair ? DeliverFillChannel(run, b, plan, 2, side(0), ".L", r.left, 0, timelineStart) &&
                       DeliverFillChannel(run, b, plan, 2, side(1), ".R", b.stereo ? r.right : r.left, 1, timelineStart)
                 : DeliverFillChannel(run, b, plan, 1, side(0), "", r.left, 0, timelineStart);
        if (delivered) return true;
        RollBackBlock(run, mark);
        if (!shortRead) return false;
    }
    std::vector<float> left, right;
    int32_t head = 0;
    if (layer.fmt == 0) {
        if (!ReadClipAudio(layer.filepath, 0.0f, kWholeSource, 0.0f, 0.0f, static_cast<int32_t>(run.in->sampleRate), left,
                           head))
            left.clear();
    } else {
        uint8_t sourceStereo = 0;
        if (!ReadSourceForAAF(layer.filepath, 0.0f, kWholeSource, 0.0f, 0.0f, static_cast<int32_t>(run.in->sampleRate),
                              left, right, head, sourceStereo))
            left.clear();
        if (!sourceStereo || right.empty()) right = left;
    }
    if (left.empty()) return false;
    Resample(left, b.ratio);
    if (layer.fmt != 0) Resample(right, b.ratio);
    const double scale = 1.0 / b.ratio;
    const auto sourceFrames = static_cast<int64_t>(left.size());
    const int64_t timelineStart = DeliveredPositionSamples(run, layer);
    const int64_t timelineEnd = SnapToFrame(run, b.played) + timelineStart;
    const FillPlan plan = PlanFillRows(run, b, sourceFrames, scale, timelineStart, timelineEnd);
    const BlockMark mark = MarkOf(run);
    const CacheBlock& r = *b.rendered;
    if (layer.fmt != 0) {
        const FillPlan rightPlan =
            PlanFillRows(run, b, static_cast<int64_t>(right.size()), scale, timelineStart, timelineEnd);
        if (!DeliverFillChannel(run, b, plan, 2, Whole(left), ".L", r.left, 0, timelineStart) ||
            !DeliverFillChannel(run, b, rightPlan, 2, Whole(right), ".R", b.stereo ? r.right : r.left, 1, timelineStart)) {
            RollBackBlock(run, mark);
            return false;
        }
        return true;
    }
    if (!DeliverFillChannel(run, b, plan, 1, Whole(left), "", r.left, 0, timelineStart)) {
        RollBackBlock(run, mark);
        return false;
    }
    return true;
}

// E: the source with handles, or the rendered audio.
void ExportPlain(AafExportRun& run, const BlockValues& b) {
    const Result& layer = *b.layer;
    const bool renderedOnly = layer.procMode == 3 || layer.procMode == 1 || layer.deliveryFoldState == 2;
    const auto rate = static_cast<int32_t>(run.in->sampleRate);
    if (run.in->handles && !renderedOnly) {
        if (HandleRangeReader reader;
            OpenSourceStream(run, b, layer.sourceOffset, layer.sourceDuration, b.handleSeconds, reader)) {
            const int32_t head = reader.PreFrames();
            const double start = EssenceStartSeconds(run, layer, head);
            const bool pair = layer.fmt != 0;
            const char* suffixes[2] = {".L", ".R"};
            const BlockMark mark = MarkOf(run);
            bool shortRead = false;
            for (int32_t c = 0; c < (pair ? 2 : 1) && !shortRead; ++c) {
                const std::string name = NameFor(run, b, false, pair ? suffixes[c] : "");
                const std::string path = run.essenceFolder + "/" + name;
                if (WriteEssenceSlices(run, path, reader.Frames(),
                                       SourceSlices(reader, SourceSide(reader, pair, c), shortRead), start, nullptr))
                    RecordClip(run, b, pair ? 2 : 1, path, name, reader.Frames(), head, c);
            }
            if (StreamedBlockDone(run, mark, shortRead)) return;
        }
        std::vector<float> left, right;
        int32_t head = 0;
        if (layer.fmt != 0) {
            uint8_t sourceStereo = 0;
            if (!ReadSourceForAAF(layer.filepath, layer.sourceOffset, layer.sourceDuration, b.handleSeconds,
                                  b.handleSeconds, rate, left, right, head, sourceStereo))
                return;  // a missing source: the block is left out
            if (!sourceStereo || right.empty()) right = left;
        } else if (!ReadClipAudio(layer.filepath, layer.sourceOffset, layer.sourceDuration, b.handleSeconds,
                                  b.handleSeconds, rate, left, head)) {
            return;
        }
        if (left.empty()) return;
        Resample(left, b.ratio);
        Resample(right, b.ratio);
        head = ScaleHead(head, b.ratio);
        const double start = EssenceStartSeconds(run, layer, head);
        if (layer.fmt != 0) {
            const std::pair<const std::vector<float>*, const char*> sides[2] = {{&left, ".L"}, {&right, ".R"}};
            for (int32_t c = 0; c < 2; ++c) {
                const std::string name = NameFor(run, b, false, sides[c].second);
                const std::string path = run.essenceFolder + "/" + name;
                const auto frames = static_cast<int64_t>(sides[c].first->size());
                if (WriteEssence(run, path, sides[c].first->data(), frames, start, nullptr))
                    RecordClip(run, b, 2, path, name, frames, head, c);
            }
        } else {
            const std::string name = NameFor(run, b, false, "");
            const std::string path = run.essenceFolder + "/" + name;
            if (WriteEssence(run, path, left.data(), static_cast<int64_t>(left.size()), start, nullptr))
                RecordClip(run, b, 1, path, name, static_cast<int64_t>(left.size()), head, 0);
        }
        return;
    }
    const CacheBlock& r = *b.rendered;
    const FoldCompHandles handles = CompHandles(run, b, 0.0f);
    const int64_t essenceFrames = int64_t{r.frames} + handles.headFrames + handles.tailFrames;
    const double start = EssenceStartSeconds(run, layer, handles.headFrames);
    const char* description = layer.procMode == 3 ? layer.name.c_str() : nullptr;
    const SampleBuffer* bodies[2] = {&r.left, b.stereo ? &r.right : &r.left};
    const char* suffixes[2] = {".L", ".R"};
    for (int32_t c = 0; c < (layer.fmt == 0 ? 1 : 2); ++c) {
        const std::string name = NameFor(run, b, false, layer.fmt == 0 ? "" : suffixes[c]);
        const std::string path = run.essenceFolder + "/" + name;
        if (WriteHandleEssence(run, path, handles, *bodies[c], r.frames, static_cast<size_t>(c), start, description))
            RecordClip(run, b, layer.fmt == 0 ? 1 : 2, path, name, essenceFrames, handles.headFrames, c);
    }
}

bool IsSkipped(const AafExportRun& run, const Result& layer) {
    if (layer.filepath.empty() || layer.muted || layer.deliveryFoldState == 1 || layer.deliveryFoldState == 3) return true;
    if (run.rangeValid &&
        !(layer.startTime + layer.duration > run.in->inPoint && run.in->outPoint > layer.startTime))
        return true;
    const std::vector<TimelineEvent>* events = run.in->events;
    if (events && layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < events->size() &&
        (*events)[static_cast<size_t>(layer.eventIdx)].muted)
        return true;
    return false;
}

} // namespace

double TimelineSeconds(const AafExportRun& run, int64_t position) {
    const int64_t samples =
        StartTimecodeSamples(run.in->startTimecode, run.in->frameRate, run.in->sampleRate) + position;
    return samples <= 0 ? 0.0 : static_cast<double>(samples) / run.in->sampleRate;
}

std::string SanitizeEssenceNamePart(const std::string& text, size_t maxBytes) {
    // The export's one character rule, then no blanks or dots at either end,
    // so a name like "../x" keeps nothing that could step out of its folder.
    std::string out = SanitizeExportName(text, "_");
    const size_t first = out.find_first_not_of(" .");
    out = first == std::string::npos ? std::string() : out.substr(first);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    out.resize(Utf8PrefixLength(out, maxBytes));
    return out.empty() ? "_" : out;
}

std::string AafTakeTag(float startTime, float deconOffset) {
    // A layer that starts before the delivery's zero plays from zero: its
    // name carries that clamped start, never a negative time.
    const float sum = startTime + deconOffset;
    const double ms = std::max(0.0, std::round(static_cast<double>(sum) * 1000.0));
    char text[32];
    std::snprintf(text, sizeof text, "-t%09lld", static_cast<long long>(ms));
    return text;
}

std::string AafTrackTag(const Result& layer, const std::vector<std::string>& busNames) {
    const std::string bus = layer.group >= 0 && static_cast<size_t>(layer.group) < busNames.size()
                                ? busNames[static_cast<size_t>(layer.group)]
                                : "T";
    return SanitizeEssenceNamePart(bus, 64) + std::to_string(layer.groupTrack + 1);
}

std::string AafEssenceFileName(const std::string& trackTag, int32_t blockIndex, bool source, const std::string& layerName,
                               const std::string& printRef, const std::string& takeTag, const std::string& suffix) {
    // A layer is often named by its sound's file: that file's extension
    // would sit inside the delivered name ("Door 02.wav ~QF….wav").
    std::string stem = layerName;
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0 && IsSupportedAudioFile(stem.substr(dot))) stem.resize(dot);
    const std::string head = trackTag + "_" + Format03(blockIndex) + "_" + (source ? "src_" : "");
    const std::string tail = " " + printRef + takeTag + suffix + ".wav";
    const size_t fixed = head.size() + tail.size();
    const size_t room = fixed < kFileNameLimit ? kFileNameLimit - fixed : 1;
    return head + SanitizeEssenceNamePart(stem, room) + tail;
}

int64_t SnapToFrame(const AafExportRun& run, int64_t samples) {
    if (!run.in->snapToFrames || run.frameLength <= 0.0) return samples;
    const auto g = static_cast<int64_t>(run.frameLength + 0.5);
    if (g < 1) return samples;
    return (samples + g / 2) - ((samples + g / 2) % g);
}

int64_t PlayedFrames(const CacheBlock& rendered, int32_t sampleRate) {
    return rendered.duration > 0.0f ? BlockPlayableFrames(rendered, sampleRate) : int64_t{rendered.frames};
}

ClipGainEnvelope BuildGainEnvelope(const CacheBlock& rendered, int32_t sampleRate, bool clipGain) {
    ClipGainEnvelope e;
    const bool curves = clipGain && ((rendered.eventCurve && rendered.eventCurveLength > 1) || rendered.hasIntGain);
    const bool fill = clipGain && rendered.hasFillGain;
    if (!curves && !fill && !rendered.hasDeconGain) return e;
    // A Fill's or Bed's level follows its event's intensity, which playback
    // and the Tracks file take in place of the layer's own curve; read
    // anywhere else, the clip would differ from what was heard by that
    // curve (a flat intensity of one half is 3.7 dB).
    const double seconds = sampleRate > 0 ? static_cast<double>(PlayedFrames(rendered, sampleRate)) / sampleRate : 0.0;
    for (int j = 0; j < 64; ++j) {
        const auto t = static_cast<float>(j / 63.0 * seconds);
        e.points[j] = std::max(0.0f, BlockEnvelopeAt(rendered, t, curves, fill));
    }
    e.present = true;
    return e;
}

const CacheBlock* FindRenderedBlock(const AafExportOptions& in, int32_t blockIndex) {
    if (in.engine && in.engine->cacheReady.load())
        for (const CacheBlock& block : in.engine->blocks)
            if (block.resultIndex == blockIndex) return &block;
    if (in.foldComps)
        for (const CacheBlock& block : *in.foldComps)
            if (block.resultIndex == blockIndex) return &block;
    return nullptr;
}

bool ExportBlock(AafExportRun& run, int32_t blockIndex) {
    const AafExportOptions& in = *run.in;
    const Result& layer = (*in.blocks)[static_cast<size_t>(blockIndex)];
    if (IsSkipped(run, layer)) return false;
    BlockValues b;
    b.index = blockIndex;
    b.layer = &layer;
    b.rendered = FindRenderedBlock(in, blockIndex);
    if (!b.rendered || b.rendered->frames < 1) return false;
    const bool comp = in.foldComps && !in.foldComps->empty() && b.rendered >= in.foldComps->data() &&
                      b.rendered < in.foldComps->data() + in.foldComps->size();
    if (comp && CompAudioLetGo(*b.rendered)) {
        // One comp at a time: the one made for the block before goes first.
        run.comp = CacheBlock();
        if (!in.compFit || !in.engine ||
            !MakeCompAgain(*in.compFit, static_cast<size_t>(b.rendered - in.foldComps->data()), *in.engine, run.comp)) {
            std::printf("[Export] AAF: fold comp %d could not be made again - left out of the AAF\n", blockIndex);
            run.compsLeftOut.push_back(layer.name.str());
            return false;
        }
        b.rendered = &run.comp;
    } else if (in.engine) {
        b.rendered = &BlockWithAudio(*in.engine, *b.rendered, *in.blocks, run.audio);
    }

    // The iXML the block's essences carry.
    static std::string ixml;
    ixml.clear();
    if (in.blockIxml) {
        auto it = in.blockIxml->find(blockIndex);
        if (it != in.blockIxml->end()) ixml = it->second;
    }
    if (ixml.empty() && layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < in.eventIxml.size())
        ixml = in.eventIxml[static_cast<size_t>(layer.eventIdx)];
    gPendingMonoIxml = ixml.empty() ? nullptr : ixml.c_str();

    b.stereo = b.rendered->stereo != 0 && !b.rendered->right.empty();
    auto first = run.plan.firstAafTrack.find(layer.track);
    b.aafTrack = first != run.plan.firstAafTrack.end() ? first->second : layer.track;
    auto combined = run.plan.combine.trackChannels.find(b.aafTrack);
    b.combined = combined != run.plan.combine.trackChannels.end();
    b.combinedChannels = b.combined ? combined->second : 0;
    auto width = run.plan.channels.find(layer.track);
    b.trackChannels = width != run.plan.channels.end() ? width->second : 1;
    b.trackTag = AafTrackTag(layer, in.busNames);
    b.takeTag = AafTakeTag(layer.startTime, layer.deconOffset);
    b.fadeIn = static_cast<int32_t>(SnapToFrame(run, static_cast<int64_t>(static_cast<double>(in.sampleRate) * layer.fadeIn)));
    b.fadeOut = static_cast<int32_t>(SnapToFrame(run, static_cast<int64_t>(static_cast<double>(in.sampleRate) * layer.fadeOut)));
    b.envelope = BuildGainEnvelope(*b.rendered, static_cast<int32_t>(in.sampleRate), in.clipGain);
    b.gain = static_cast<double>(b.rendered->gain) * b.rendered->loudnessGain * b.rendered->eventGain;
    b.ratio = std::fabs(layer.pitchShift) <= 0.01f ? 1.0 : std::pow(2.0, layer.pitchShift / 12.0);
    b.handleSeconds = !in.handles ? 0.0f : in.handleSeconds < 0.0f ? kWholeSource : in.handleSeconds;
    b.played = PlayedFrames(*b.rendered, static_cast<int32_t>(in.sampleRate));
    if (b.played < 1) return false;

    // A pitched fill is delivered as its render, as a pitched plain layer
    // without handles is: rows over the (resampled) source cannot play the
    // copies where the render pitches them, to the sample.
    // A pitched fill is delivered as its render, as a pitched plain layer
    // without handles is: rows over the (resampled) source cannot play the
    // copies where the render pitches them, to the sample.
    const bool fill = layer.procMode == 1 && b.rendered->fillChunkCount >= 1 && b.ratio == 1.0;
    if (in.keepSourceChannels && in.virtualFill && fill && ExportSourceFanOut(run, b)) return false;
    if (in.keepSourceChannels && layer.procMode != 1 && layer.procMode != 3 && ExportSourceChannels(run, b)) return false;
    if (!in.keepSourceChannels) {
        auto declared = run.plan.declaredFormat.find(layer.track);
        if (declared != run.plan.declaredFormat.end() && (declared->second == 2 || declared->second == 3) &&
            ExportConformedMultichannel(run, b, declared->second))
            return false;
    }
    if (in.virtualFill && fill && ExportVirtualFill(run, b)) return false;
    ExportPlain(run, b);
    return true;
}
