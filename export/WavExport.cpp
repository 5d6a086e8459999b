// The WAV export. One call, in order: the rollback guard -> the output
// folder (created with its parents; a refusal is a failure, never an
// exception) -> the free-space pre-check -> the range and frame count ->
// master gain and base name -> the reverb stem (kinds other than the
// mixdown, when asked) -> the kind's files -> commit.
//
// Every file: mint its print (arms the bext override) -> its name (the one
// sanitiser, shortened in its name part to 255 bytes, unique in the call)
// -> write it under a staged name -> disarm -> on success the guard lists it.
// Names go through SanitizeExportName (ExportPaths.h) whatever their origin:
// layer names, bus names, slot labels and the export's own name. Clips and
// tracks are written on a writer thread while the next one renders; one
// file of a call is in flight at a time, and it arms and disarms its own
// bext override there (the override is per thread). ExportWavKinds runs
// the calls of several kinds side by side, each on a thread of its own.
//
// [SECTION] Rollback and pre-check
// [SECTION] Names and prints
// [SECTION] Slices
// [SECTION] Reverb stem
// [SECTION] Clips
// [SECTION] Tracks
// [SECTION] Stems
// [SECTION] Mixdown
// [SECTION] ExportWav
// [SECTION] Kinds side by side
#include "export/WavExport.h"

#include "builder/CandidateScoring.h"
#include "engine/BlockPlacement.h"
#include "engine/Eviction.h"
#include "engine/FadeCurve.h"
#include "engine/LayerRender.h"
#include "engine/Loudness.h"
#include "engine/OfflineRender.h"
#include "engine/SampleBuffer.h"
#include "engine/SpeakerLayout.h"
#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/DeliveryCommit.h"
#include "export/ExportFailure.h"
#include "export/ExportMix.h"
#include "export/ExportPaths.h"
#include "export/FileWritePipeline.h"
#include "export/FoldCompHandles.h"
#include "export/FoldPlanning.h"
#include "model/AtomicWrite.h"
#include "model/BusChannels.h"
#include "model/Timecode.h"
#include "model/TrackLayout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

int64_t gExportSliceFrames = 1 << 17;
bool gExportWholeBuffers = false;

int64_t ExportSliceFrames() {
    const int64_t asked = std::max<int64_t>(gExportSliceFrames, 1);
    return (asked + kReverbStreamChunk - 1) / kReverbStreamChunk * kReverbStreamChunk;
}

SlicedFill::SlicedFill(int32_t channels, int64_t frames, SliceMaker make)
    : frames_(frames), make_(std::move(make)), slice_(static_cast<size_t>(channels)),
      pointers_(static_cast<size_t>(channels)) {}

bool SlicedFill::operator()(int64_t first, int64_t n, float* const* out) {
    for (int64_t done = 0; done < n;) {
        const int64_t at = first + done;
        if (at >= span_.from + span_.frames && !Next()) return false;
        const int64_t take = std::min(n - done, span_.from + span_.frames - at);
        for (size_t c = 0; c < slice_.size(); ++c) std::copy_n(slice_[c].data() + (at - span_.from), take, out[c] + done);
        done += take;
    }
    return true;
}

bool SlicedFill::Next() {
    span_.from += span_.frames;
    span_.frames = std::min(ExportSliceFrames(), frames_ - span_.from);
    // A stop (the program ending, Esc) gives the file up between slices, so
    // a long mixdown ends within a slice's time instead of at its end.
    if (span_.frames < 1 || ExportStopped()) return false;
    for (size_t c = 0; c < slice_.size(); ++c) {
        slice_[c].AssignZeros(static_cast<size_t>(span_.frames));
        pointers_[c] = slice_[c].data();
    }
    return make_(span_, pointers_.data());
}

bool ForEachSlice(int32_t channels, int64_t frames, const SliceMaker& make,
                  const std::function<void(OutputSpan, float* const*)>& take) {
    std::vector<SampleBuffer> slice(static_cast<size_t>(channels));
    std::vector<float*> pointers(static_cast<size_t>(channels));
    for (OutputSpan span{0, 0}; span.from < frames; span.from += span.frames) {
        span.frames = std::min(ExportSliceFrames(), frames - span.from);
        if (ExportStopped()) return false;
        for (size_t c = 0; c < slice.size(); ++c) {
            slice[c].AssignZeros(static_cast<size_t>(span.frames));
            pointers[c] = slice[c].data();
        }
        if (!make(span, pointers.data())) return false;
        take(span, pointers.data());
    }
    return true;
}

// [SECTION] Rollback and pre-check

ExportRollback::~ExportRollback() {
    if (committed_) return;
    std::error_code ec;
    for (const Staged& f : files_) fs::remove(f.staged, ec);
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        if (fs::is_empty(*it, ec) && !ec) fs::remove(*it, ec);
    }
    std::printf("[Export] Rollback: removed %d files\n", static_cast<int>(files_.size()));
}

std::string ExportRollback::Stage(const std::string& finalPath) { return StagedExportPath(finalPath); }

namespace {

// Starts the written file's way to the disk without waiting for it, so the
// disk works while the next file renders.
void StartWriteback(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

} // namespace

void ExportRollback::Written(const std::string& stagedPath, WrittenFileRecord record) {
    StartWriteback(stagedPath);
    Staged f;
    f.staged = stagedPath;
    f.final = record.path;
    f.record = std::move(record);
    files_.push_back(std::move(f));
}

bool ExportRollback::CreateFolders(const std::string& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    std::vector<fs::path> missing;
    for (fs::path p = fs::path(folder); !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) && !fs::is_directory(*it)) return false;
        if (ec) return false;
        folders_.push_back(it->string());
        NoteFolderMadeByExport(it->string());
    }
    return fs::is_directory(folder, ec);
}

void ExportRollback::SayOnCommit(std::string line) { lines_.push_back(std::move(line)); }

bool ExportRollback::Commit() {
    if (delivery_) {
        for (std::string& line : lines_) delivery_->SayOnCommit(std::move(line));
        for (Staged& f : files_) {
            delivery_->Add(f.staged, f.final);
            f.record.contentPath = f.staged;
        }
        for (const std::string& folder : folders_) delivery_->AddFolder(folder);
        committed_ = true;
        if (writtenFiles_)
            for (Staged& f : files_) writtenFiles_->push_back(std::move(f.record));
        return true;
    }
    // Every file is on the disk before any replaces an earlier delivery's:
    // a crash during the renames leaves whole files, old or new.
    std::string why;
    for (const Staged& f : files_)
        if (!SyncFileData(f.staged, why)) {
            NoteExportFailure("the delivered files could not be flushed to the disk");
            return false;
        }
    std::set<std::string> folders;
    for (size_t i = 0; i < files_.size(); ++i) {
        std::error_code ec;
        fs::rename(files_[i].staged, files_[i].final, ec);
        folders.insert(fs::path(files_[i].final).parent_path().string());
        if (ec) {
            NoteExportFailure("a delivered file could not be put in place");
            // What is already in place stays (it is complete); the rest go.
            for (size_t k = i; k < files_.size(); ++k) fs::remove(files_[k].staged, ec);
            files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i), files_.end());
            committed_ = true;
            if (writtenFiles_)
                for (Staged& f : files_) writtenFiles_->push_back(std::move(f.record));
            return false;
        }
    }
    for (const std::string& folder : folders) SyncFolder(folder);
    committed_ = true;
    if (writtenFiles_)
        for (Staged& f : files_) writtenFiles_->push_back(std::move(f.record));
    for (const std::string& line : lines_) std::fputs(line.c_str(), stdout);
    return true;
}

bool ExportCheckDiskSpace(const std::string& folder, const char* what) {
    struct statvfs info {};
    const VolumeQuery query = gExportVolumeQuery ? gExportVolumeQuery : &::statvfs;
    if (query(folder.c_str(), &info) != 0) return true;
    const double available = static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
    if (available >= static_cast<double>(kExportFreeFloorBytes)) return true;
    char reason[128];
    std::snprintf(reason, sizeof reason, "disk full (%.0f MB free) - %s refused before writing anything",
                  available / 1048576.0, what);
    NoteExportFailure(reason);
    return false;
}

uint64_t DeliveryDiskBytes(const std::vector<WavExportRequest>& requests, const TrackLayout& layout,
                           const AudioEngine& engine, const DeliveryExtent& extent) {
    // Chunks, iXML and the volume's rounding, per file.
    constexpr uint64_t kFileOverhead = uint64_t(1) << 20;
    constexpr uint64_t kSampleBytes = 3;
    const double rate = std::max(1, extent.sampleRate);
    const uint64_t frames =
        extent.rangeEnd > extent.rangeStart ? static_cast<uint64_t>((extent.rangeEnd - extent.rangeStart) * rate) + 1 : 0;
    const auto file = [&](uint64_t channels, uint64_t length) { return channels * length * kSampleBytes + kFileOverhead; };
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    // The placed blocks' lengths in the range, with `handles` seconds each side.
    const auto blocks = [&](double handles, uint64_t channels) {
        uint64_t bytes = 0;
        for (const CacheBlock& b : engine.blocks) {
            if (b.muted || b.frames < 1) continue;
            const double s = b.start, e = s + static_cast<double>(b.duration);
            if (e <= extent.rangeStart || s >= extent.rangeEnd) continue;
            bytes += file(channels, static_cast<uint64_t>((e - s + 2.0 * handles) * rate) + 1);
        }
        return bytes;
    };
    uint64_t total = 0;
    for (const WavExportRequest& r : requests) {
        const uint64_t speakers = (r.layout == 0 ? 2 : GetSpeakerLayout(r.layout).roles.size()) + 2;
        switch (r.kind) {
            case WavExportKind::Mixdown: total += file(speakers, frames); break;
            case WavExportKind::Stems: total += static_cast<uint64_t>(busCount) * file(speakers, frames); break;
            case WavExportKind::Tracks:
                for (int32_t g = 0; g < busCount; ++g) {
                    const TrackGroup& bus = layout.groups[g];
                    for (int32_t t = 0; t < BusWidth(layout, g); ++t) {
                        const bool declared = t < std::clamp(bus.slotCount, 0, kBusSlots);
                        const int32_t channels = declared ? ChannelCountForLayout(bus.slots[t].fmt) : 2;
                        total += file(static_cast<uint64_t>(std::max(2, channels)), frames);
                    }
                }
                break;
            case WavExportKind::Clips: total += blocks(0.0, 2); break;
        }
        if (r.kind != WavExportKind::Mixdown && r.reverbStem) total += file(speakers, frames);
    }
    if (extent.aaf) total += blocks(std::max(0.0, extent.aafHandleSeconds), extent.aafSourceChannels ? 8 : 2);
    return total;
}

namespace {

// [SECTION] Names and prints

// What one call shares between its files.
struct ExportCall {
    const std::vector<Result>& layers;
    const AudioEngine& engine;
    const WavExportRequest& request;
    ExportRollback& rollback;
    std::string folder;
    std::string base;  // sanitised base name
    int32_t rate = 48000;
    double rangeStart = 0.0;  // seconds
    double rangeStartTime = 0.0;  // bext start of range outputs: start timecode + range start
    double duration = 0.0;
    int64_t frames = 0;
    float masterGain = 1.0f;
    std::set<std::string> stems;  // file names given in this call
    int32_t written = 0;
    double zero = 0.0;  // where the session's time 0 sits in timecode, seconds (whole samples)
    CacheBlock audio;   // an evicted block's audio, made again while it is mixed (BlockAudio)
};

float BusGain(const AudioEngine& engine, int32_t bus) {
    return engine.busGain[std::clamp(bus, 0, 15)].load(std::memory_order_relaxed);
}

bool ValidLayer(const ExportCall& call, const CacheBlock& block) {
    return block.resultIndex >= 0 && static_cast<size_t>(block.resultIndex) < call.layers.size();
}

int32_t BlockBusIndex(const ExportCall& call, const CacheBlock& block) {
    return ValidLayer(call, block) ? call.layers[static_cast<size_t>(block.resultIndex)].group : block.group;
}

bool IsUnplacedBlock(const ExportCall& call, const CacheBlock& block) {
    return ValidLayer(call, block) && call.layers[static_cast<size_t>(block.resultIndex)].deliveryFoldState == kFoldUnplaced;
}

// The call's block i with its samples: an evicted block's audio is made
// again here, one block at a time, so a delivery never needs the film's. A
// block wholly outside the call's range adds nothing and is not made again.
const CacheBlock& BlockAudio(ExportCall& call, size_t i) {
    const CacheBlock& block = call.engine.blocks[i];
    const double start = block.start, end = start + static_cast<double>(block.duration);
    if (end <= call.rangeStart || start >= call.rangeStart + call.duration) return block;
    return BlockWithAudio(call.engine, i, call.layers, call.audio);
}

const std::string& SessionIxml(const ExportCall& call) {
    static const std::string kNone;
    return call.request.sessionIxml ? *call.request.sessionIxml : kNone;
}

// The tail of every file name: the print reference when asked, and ".wav".
std::string Tail(const ExportCall& call, const PrintIdentity& identity, const std::string& suffix = "") {
    std::string tail = suffix;
    if (call.request.embedPrintToken && !identity.printRef.empty()) tail += " " + identity.printRef;
    return tail + ".wav";
}

// head + name, shortened to the name limit and made unique in this call by
// "_2", "_3", ... kept whole at the end of the name part. Returns the file
// name with its extension.
std::string UniqueFileName(ExportCall& call, const std::string& head, const std::string& name,
                           const PrintIdentity& identity) {
    for (int n = 1;; ++n) {
        std::string suffix;
        if (n > 1) suffix.append(1, '_').append(std::to_string(n));
        std::string file = FitFileName(head, name, Tail(call, identity, suffix));
        if (call.stems.insert(file).second) return file;
    }
}

PrintIdentity MintFilePrint(const ExportCall& call, const char* kind, int32_t channels) {
    PrintIdentity identity = MintPrintIdentity();
    SetCodingHistory(identity, kind, call.request.appVersion.c_str(), static_cast<uint32_t>(call.rate), channels);
    return identity;
}

// Disarms the bext override; on success the guard lists the file, with the
// layers whose sound it carries for a clip or a track (the print names
// them), none for a file of the whole session.
void NoteWrittenFile(ExportCall& call, bool ok, const std::string& staged, const std::string& finalPath,
                     const PrintIdentity& identity, const char* kind, int32_t channels, const std::string& layoutName,
                     double duration, double start, uint64_t pcmHash = 0,
                     std::optional<std::vector<int32_t>> layers = std::nullopt) {
    ClearBwfOverrides();
    if (!ok) return;
    WrittenFileRecord record;
    record.path = finalPath;
    record.identity = identity;
    record.kind = kind;
    record.channelLayout = layoutName;
    record.channels = channels;
    record.sampleRate = call.rate;
    record.bitDepth = 24;
    record.duration = duration;
    // start is where the file sits in timecode (its bext time reference);
    // the print record keeps its place on the session timeline, where the
    // ledger's recovery finds the file's own events.
    record.start = start - call.zero;
    record.pcmHash = pcmHash;
    record.layers = std::move(layers);
    call.rollback.Written(staged, std::move(record));
    ++call.written;
}

const char* CodeLayoutName(int32_t code) {
    switch (code) {
        case 0: return "mono";
        case 2: return "5.1";
        case 3: return "7.1";
        default: return "stereo";
    }
}

// A pipeline write that arms its print's bext override on the writer
// thread that runs it, and disarms it after.
std::function<bool()> ArmedWrite(const PrintIdentity& identity, const char* kind, const ExportCall& call,
                                 int32_t channels, std::function<bool()> write) {
    return ArmedPrintWrite(identity, kind, call.request.appVersion, call.rate, channels, std::move(write));
}

// [SECTION] Slices

// The engine indices of every block, in order.
std::vector<size_t> AllBlocks(const AudioEngine& engine) {
    std::vector<size_t> indices(engine.blocks.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
}

// The slices of one output in a speaker layout: the blocks (each into its
// speakers and the diffuse pair), the diffuse pair on every speaker, and
// for the mixdown the room on speakers, in the order one render over the
// whole output adds them. Start begins a pass from the output's first frame.
class SpeakerSlices {
public:
    SpeakerSlices(const ExportCall& call, const SpeakerLayout& layout, std::vector<size_t> blocks, bool room)
        : call_(call), layout_(layout), indices_(std::move(blocks)), room_(room),
          diffuse_(call.request.spatialDiffuse > 0.001f) {}

    void Start() {
        const float offset = static_cast<float>(call_.rangeStart);
        blocks_.emplace(call_.engine, &call_.layers, indices_, offset, call_.rate);
        if (diffuse_) mix_ = std::make_unique<DiffuseMix>(static_cast<uint32_t>(call_.rate), layout_, layout_.roles.size());
        if (room_)
            reverb_.emplace(call_.engine, *call_.request.reverb, call_.rate, static_cast<float>(call_.duration), offset,
                            &call_.layers);
    }

    bool Make(OutputSpan span, float* const* out) {
        const AudioEngine& engine = call_.engine;
        const size_t count = layout_.roles.size();
        if (diffuse_) {
            diffuseL_.AssignZeros(static_cast<size_t>(span.frames));
            diffuseR_.AssignZeros(static_cast<size_t>(span.frames));
        }
        blocks_->ForEach(span, [&](const CacheBlock& block, size_t i) {
            AccumulateLayerSpan(block, static_cast<int32_t>(i), engine, layout_, out, count, span,
                                static_cast<uint32_t>(call_.rate), call_.masterGain * BusGain(engine, block.group),
                                static_cast<float>(call_.rangeStart), call_.request.spatialAmount,
                                call_.request.spatialDiffuse, diffuse_ ? diffuseL_.data() : nullptr,
                                diffuse_ ? diffuseR_.data() : nullptr);
        });
        const std::vector<int64_t> writable(count, span.frames);
        if (diffuse_) mix_->Add(diffuseL_.data(), diffuseR_.data(), span.frames, out, writable.data());
        const int64_t wet = reverb_ && reverb_->Active() ? std::min(span.frames, reverb_->Frames() - span.from) : 0;
        if (wet > 0) {
            taps_.resize(8);
            float* taps[8];
            for (size_t k = 0; k < 8; ++k) {
                taps_[k].ResizeForOverwrite(static_cast<size_t>(wet));
                taps[k] = taps_[k].data();
            }
            wetL_.ResizeForOverwrite(static_cast<size_t>(wet));
            wetR_.ResizeForOverwrite(static_cast<size_t>(wet));
            reverb_->Render(OutputSpan{span.from, wet}, wetL_.data(), wetR_.data(), taps);
            AccumulateSpreadSpan(taps, 8, wet, layout_, out, count, writable.data());
        }
        return true;
    }

private:
    const ExportCall& call_;
    SpeakerLayout layout_;
    std::vector<size_t> indices_;
    bool room_, diffuse_;
    std::optional<SpanBlocks> blocks_;
    std::unique_ptr<DiffuseMix> mix_;
    std::optional<ReverbStream> reverb_;
    SampleBuffer diffuseL_, diffuseR_, wetL_, wetR_;
    std::vector<SampleBuffer> taps_;
};

// [SECTION] Reverb stem

// The room on speakers: the call's reverb rendered with its eight lines, each
// added into `buffers` where the monitor places it (AccumulateSpread). False
// when the reverb render gave nothing.
bool AddRoomOnSpeakers(const ExportCall& call, const SpeakerLayout& layout, std::vector<SampleBuffer>& buffers) {
    SampleBuffer wetL, wetR;
    std::vector<SampleBuffer> taps;
    if (!RenderReverbStem(call.engine, *call.request.reverb, call.rate, static_cast<float>(call.duration),
                          static_cast<float>(call.rangeStart), wetL, wetR, &taps, &call.layers) ||
        taps.empty())
        return false;
    AccumulateSpread(taps, std::min<int64_t>(static_cast<int64_t>(taps[0].size()), call.frames), layout, buffers);
    return true;
}

bool WriteReverbStemSliced(ExportCall& call) {
    auto room = std::make_shared<ReverbStream>(call.engine, *call.request.reverb, call.rate,
                                               static_cast<float>(call.duration), static_cast<float>(call.rangeStart),
                                               &call.layers);
    if (!room->Active()) return true;
    const int64_t frames = room->Frames();
    const PrintIdentity identity = MintFilePrint(call, "reverb", 2);
    const std::string file = UniqueFileName(call, call.base + " - ", "Reverb", identity);
    const std::string path = call.folder + "/" + file;
    const std::string staged = call.rollback.Stage(path);
    const std::string description = file.substr(0, file.size() - 4);
    SlicedFill fill(2, frames, [room](OutputSpan span, float* const* out) {
        room->Render(span, out[0], out[1], nullptr);
        return true;
    });
    uint64_t pcm = 0;
    const bool ok = WriteBWFStream(staged, 2, frames, std::ref(fill), 0, call.rate, call.rangeStartTime,
                                   description.c_str(), false, false, SessionIxml(call), &pcm);
    NoteWrittenFile(call, ok, staged, path, identity, "reverb", 2, "stereo", static_cast<double>(frames) / call.rate,
                    call.rangeStartTime, pcm);
    if (!ok) {
        NoteExportFailure("the reverb stem could not be written");
        return false;
    }
    call.rollback.SayOnCommit("[ExportWAV] Reverb stem written to " + path + "\n");
    return true;
}

bool WriteReverbStem(ExportCall& call) {
    if (!gExportWholeBuffers) return WriteReverbStemSliced(call);
    // The reverb stem is the stereo pair whatever the stems' layout: the
    // mixer places the room; the speaker mixdown carries it as monitored.
    SampleBuffer left, right;
    if (!RenderReverbStem(call.engine, *call.request.reverb, call.rate, static_cast<float>(call.duration),
                          static_cast<float>(call.rangeStart), left, right, nullptr, &call.layers))
        return true;
    const PrintIdentity identity = MintFilePrint(call, "reverb", 2);
    const std::string file = UniqueFileName(call, call.base + " - ", "Reverb", identity);
    const std::string path = call.folder + "/" + file;
    const std::string staged = call.rollback.Stage(path);
    const std::string description = file.substr(0, file.size() - 4);
    uint64_t pcm = 0;
    const bool ok = WriteBWFStereo(staged, left.data(), right.data(), static_cast<int64_t>(left.size()), call.rate,
                                   call.rangeStartTime, description.c_str(), SessionIxml(call), &pcm);
    NoteWrittenFile(call, ok, staged, path, identity, "reverb", 2, "stereo",
                    static_cast<double>(left.size()) / call.rate, call.rangeStartTime, pcm);
    if (!ok) {
        NoteExportFailure("the reverb stem could not be written");
        return false;
    }
    call.rollback.SayOnCommit("[ExportWAV] Reverb stem written to " + path + "\n");
    return true;
}

// [SECTION] Clips

float CurveAt(const float* curve, int points, float u) {
    const float x = u * static_cast<float>(points - 1);
    const int32_t k = std::clamp(static_cast<int32_t>(x), 0, points - 2);
    const float f = std::clamp(x - static_cast<float>(k), 0.0f, 1.0f);
    return (1.0f - f) * curve[k] + f * curve[k + 1];
}

// What a clip plays its block at besides its curves: the block's own fades
// and its levels (gain, loudness, event and bus).
struct ClipLevels {
    float fadeIn = 0.0f, fadeOut = 0.0f, level = 1.0f;
};

ClipLevels ClipLevelsOf(const AudioEngine& engine, const CacheBlock& block, size_t i) {
    ClipLevels levels;
    levels.fadeIn = std::max(0.002f, i < engine.blockFadeIns.size() ? engine.blockFadeIns[i] : 0.04f);
    levels.fadeOut = std::max(0.002f, i < engine.blockFadeOuts.size() ? engine.blockFadeOuts[i] : 0.05f);
    const int32_t bus = block.group;
    const float busGain = bus >= 0 && bus <= 15 ? BusGain(engine, bus) : 1.0f;
    levels.level = block.gain * block.loudnessGain * block.eventGain * busGain;
    return levels;
}

// Frames [from, from + count) of a clip into left and right (a mono block
// on both sides): each sample from the clip's own frame, so a clip made in
// slices is the clip made whole. Frames past the block's audio are left as
// they are (silence).
void MakeClipSpan(const CacheBlock& block, const ClipLevels& levels, int32_t rate, int64_t from, int64_t count,
                  float* left, float* right) {
    const int64_t have = std::min<int64_t>(block.frames, static_cast<int64_t>(block.left.size()));
    const bool second = block.right.size() > 0;
    for (int64_t j = from; j < std::min(from + count, have); ++j) {
        const float t = static_cast<float>(static_cast<double>(j) / rate);
        const float in = t < levels.fadeIn ? FadeInGain(t, levels.fadeIn) : 1.0f;
        const float r = block.duration - t;
        float out = 1.0f;
        if (r < levels.fadeOut) {
            const float x = std::max(0.0f, r / levels.fadeOut);
            out = x * x * x * x;
        }
        float curve = 1.0f;
        if (block.duration > 0.0f) {
            const float u = t / block.duration;
            if (block.hasIntGain) curve = CurveAt(block.intGain, 256, u);
            if (block.hasFillGain) curve *= CurveAt(block.fillGain, 128, u);
            if (block.hasDeconGain) curve *= CurveAt(block.deconGain, 32, u);
        }
        const float g = in * levels.level * out * curve;
        left[j - from] = g * block.left[static_cast<size_t>(j)];
        right[j - from] = g * (second && static_cast<int64_t>(block.right.size()) > j
                                   ? block.right[static_cast<size_t>(j)]
                                   : block.left[static_cast<size_t>(j)]);
    }
}

bool WriteClips(ExportCall& call, bool ranged, float inPoint, float outPoint) {
    const std::string clipsFolder = call.folder + "/Clips";
    if (!call.rollback.CreateFolders(clipsFolder)) {
        NoteExportFailure("the output folder could not be created");
        return false;
    }
    const AudioEngine& engine = call.engine;
    std::map<std::string, int> useCount;
    std::set<std::string> givenNames;
    FileWritePipeline pipeline;
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const CacheBlock& placed = engine.blocks[i];
        if (placed.muted || placed.frames < 1 || !ValidLayer(call, placed)) continue;
        if (ranged && (inPoint >= placed.start + placed.duration || placed.start >= outPoint)) continue;
        const CacheBlock& block = BlockAudio(call, i);
        const Result& layer = call.layers[static_cast<size_t>(block.resultIndex)];

        const int64_t n = block.frames;
        const ClipLevels levels = ClipLevelsOf(engine, block, i);
        // The clip name: the layer's, sanitised, unique in the call (door,
        // door_2, and a layer named door_2 then door_2_2).
        const std::string name = SanitizeExportName(WithoutSoundExtension(layer.name), "clip");
        const PrintIdentity identity = MintPrintIdentity();  // armed by the write, on the writer thread
        std::string clipName, file;
        for (int& count = useCount[name];;) {
            ++count;
            clipName = count == 1 ? name : name + "_" + std::to_string(count);
            if (givenNames.count(clipName)) continue;
            const std::string suffix = count == 1 ? std::string() : "_" + std::to_string(count);
            file = FitFileName(call.base + " - ", name, Tail(call, identity, suffix));
            if (call.stems.count(file)) continue;
            break;
        }
        givenNames.insert(clipName);
        call.stems.insert(file);
        const std::string path = clipsFolder + "/" + file;
        std::string_view ixml;
        if (call.request.eventIxml && layer.eventIdx >= 0 &&
            static_cast<size_t>(layer.eventIdx) < call.request.eventIxml->size())
            ixml = (*call.request.eventIxml)[static_cast<size_t>(layer.eventIdx)];
        const double start = call.zero + static_cast<double>(block.start);
        const std::string staged = call.rollback.Stage(path);
        const int32_t rate = call.rate;
        // The fingerprint is taken as the file is written, so the print
        // never reads it back.
        auto pcm = std::make_shared<uint64_t>(0);
        std::function<bool()> writeSamples;
        if (gExportWholeBuffers) {
            auto samples = std::make_shared<std::pair<std::vector<float>, std::vector<float>>>(
                std::vector<float>(static_cast<size_t>(n), 0.0f), std::vector<float>(static_cast<size_t>(n), 0.0f));
            MakeClipSpan(block, levels, rate, 0, n, samples->first.data(), samples->second.data());
            writeSamples = [=] {
                return WriteBWFStereo(staged, samples->first.data(), samples->second.data(), n, rate, start,
                                      clipName.c_str(), ixml, pcm.get());
            };
        } else {
            // The clip is made slice by slice as it is written, from the
            // block itself; an evicted block's audio, made again for this
            // clip, goes with its write.
            std::shared_ptr<const CacheBlock> held;
            if (&block == &call.audio) {
                auto own = std::make_shared<CacheBlock>(std::move(call.audio));
                // The clip plays the pair: a surround source's own channels
                // are not kept while it waits to be written.
                own->sourceChannels = {};
                held = std::move(own);
            } else {
                held = std::shared_ptr<const CacheBlock>(&block, [](const CacheBlock*) {});
            }
            auto fill = std::make_shared<SlicedFill>(2, n, [held, levels, rate](OutputSpan span, float* const* out) {
                MakeClipSpan(*held, levels, rate, span.from, span.frames, out[0], out[1]);
                return true;
            });
            writeSamples = [=] {
                return WriteBWFStream(staged, 2, n, std::ref(*fill), 0, rate, start, clipName.c_str(), false, false,
                                      ixml, pcm.get());
            };
        }
        auto write = ArmedWrite(identity, "clip", call, 2, writeSamples);
        auto finish = [&call, staged, path, identity, n, start, pcm, layerIndex = block.resultIndex](bool ok) {
            NoteWrittenFile(call, ok, staged, path, identity, "clip", 2, "stereo", static_cast<double>(n) / call.rate, start,
                            *pcm, std::vector<int32_t>{layerIndex});
        };
        if (!pipeline.Submit(write, finish)) return false;
    }
    if (!pipeline.Wait()) return false;
    call.rollback.SayOnCommit("[ExportWAV] " + std::to_string(call.written) + " clips written to " + call.folder +
                              "/Clips/\n");
    return true;
}

// [SECTION] Tracks

// `count` whole-session channels of `frames` zeros each, from the engine's
// sample memory (what the system has just handed over is not written).
std::vector<SampleBuffer> SilentChannels(size_t count, int64_t frames) {
    std::vector<SampleBuffer> channels(count);
    for (SampleBuffer& c : channels) c.AssignZeros(static_cast<size_t>(frames));
    return channels;
}

// Full-length output buffers kept for a whole call. They start as zeros
// (memory the system has just handed over is not written for them), and a
// track or stem of a long session holds a few layers, so after a file only
// the spans its blocks were added into are zeroed again, never the whole
// length.
class OutputScratch {
public:
    explicit OutputScratch(int64_t frames) : frames_(frames) {}
    float* Channel(size_t c) {
        if (channels_.size() <= c) channels_.resize(c + 1);
        if (channels_[c].empty()) channels_[c].AssignZeros(static_cast<size_t>(frames_));
        return channels_[c].data();
    }
    // The frames a block may add to, from its first output frame on.
    void MarkBlock(const CacheBlock& block, double rangeStart, int32_t rate) {
        const int64_t first = BlockOutputFrame(block.start, rangeStart, rate);
        const int64_t a = std::max<int64_t>(0, first), b = std::min<int64_t>(frames_, first + block.frames + 1);
        if (a < b) dirty_.emplace_back(a, b);
    }
    template <class Fn>
    void ForEachSpan(Fn fn) const {
        for (const auto& [a, b] : dirty_) fn(a, b);
    }
    void Clear() {
        for (const auto& [a, b] : dirty_)
            for (SampleBuffer& c : channels_)
                if (!c.empty()) std::fill(c.data() + a, c.data() + b, 0.0f);
        dirty_.clear();
    }

private:
    int64_t frames_;
    std::vector<SampleBuffer> channels_;
    std::vector<std::pair<int64_t, int64_t>> dirty_;
};

// One set of buffers renders while the others are written.
std::vector<OutputScratch> ScratchSets(int64_t frames, size_t count) {
    std::vector<OutputScratch> sets;
    for (size_t k = 0; k < count; ++k) sets.emplace_back(frames);
    return sets;
}

// A track's file, staged in the Tracks folder. Its print is minted here (its
// reference may be in the name) and armed by the write itself, on the
// writer thread.
struct TrackFile {
    PrintIdentity identity;
    std::string path, staged;
};
TrackFile StageTrackFile(ExportCall& call, const std::string& tracksFolder, const char* trackName) {
    TrackFile f;
    f.identity = MintPrintIdentity();
    const std::string name = SanitizeExportName(trackName, "track");
    f.path = tracksFolder + "/" + UniqueFileName(call, call.base + " - ", name, f.identity);
    f.staged = call.rollback.Stage(f.path);
    return f;
}

// A track made slice by slice on the writer thread as it is written: the
// blocks on the track into a stereo pair (a mono track takes its centre) or
// into the track's speakers.
bool SubmitSlicedTrack(ExportCall& call, FileWritePipeline& pipeline, const std::vector<size_t>& onTrack,
                       int32_t channels, int32_t code, const char* trackName, const std::string& tracksFolder,
                       std::vector<int32_t> carried) {
    const AudioEngine& engine = call.engine;
    const SpeakerLayout speakers = channels > 2 ? GetSpeakerLayout(channels == 6 ? 1 : 4) : SpeakerLayout{};
    auto blocks = std::make_shared<SpanBlocks>(engine, &call.layers, onTrack, static_cast<float>(call.rangeStart),
                                               call.rate);
    auto pair = std::make_shared<std::vector<SampleBuffer>>(2);
    const ExportCall* from = &call;
    auto fill = std::make_shared<SlicedFill>(channels, call.frames, [=](OutputSpan span, float* const* out) {
        const ExportCall& c = *from;
        const float offset = static_cast<float>(c.rangeStart);
        if (channels > 2) {
            blocks->ForEach(span, [&](const CacheBlock& block, size_t i) {
                const Result& layer = c.layers[static_cast<size_t>(block.resultIndex)];
                RenderBounceLayerSpan(block, static_cast<int32_t>(i), c.engine, out, channels, span, c.rate,
                                      BusGain(c.engine, BlockBusIndex(c, block)), offset, c.request.spatialAmount,
                                      LfeSendFor(PlanSourceChannels(layer, code)), false, false, nullptr, nullptr,
                                      false);
            });
            return true;
        }
        float* left = out[0];
        float* right = channels == 2 ? out[1] : nullptr;
        if (channels == 1) {
            for (SampleBuffer& b : *pair) b.AssignZeros(static_cast<size_t>(span.frames));
            left = (*pair)[0].data();
            right = (*pair)[1].data();
        }
        blocks->ForEach(span, [&](const CacheBlock& block, size_t i) {
            RenderBounceSpan(block, static_cast<int32_t>(i), c.engine, left, right, span, c.rate,
                             BusGain(c.engine, BlockBusIndex(c, block)), offset);
        });
        // A mono track takes the centre of the stereo render.
        if (channels == 1)
            for (int64_t j = 0; j < span.frames; ++j) out[0][j] = (left[j] + right[j]) * 0.70710677f;
        return true;
    });
    const auto [identity, path, staged] = StageTrackFile(call, tracksFolder, trackName);
    const std::string description = trackName;
    const std::string& ixml = SessionIxml(call);
    const uint32_t mask = speakers.channelMask;
    const int64_t frames = call.frames;
    const int32_t rate = call.rate;
    const double start = call.rangeStartTime;
    auto pcm = std::make_shared<uint64_t>(0);
    auto write = ArmedWrite(identity, "track", call, channels, [=, &ixml] {
        return WriteBWFStream(staged, channels, frames, std::ref(*fill), mask, rate, start, description.c_str(), false,
                              channels > 2, ixml, pcm.get());
    });
    auto finish = [&call, staged, path, identity, channels, code, pcm, carried = std::move(carried)](bool ok) mutable {
        NoteWrittenFile(call, ok, staged, path, identity, "track", channels, CodeLayoutName(code),
                        static_cast<double>(call.frames) / call.rate, call.rangeStartTime, *pcm, std::move(carried));
    };
    return pipeline.Submit(write, finish);
}

bool WriteTracks(ExportCall& call, const TrackLayout& layout) {
    const std::string tracksFolder = call.folder + "/Tracks";
    if (!call.rollback.CreateFolders(tracksFolder)) {
        NoteExportFailure("the output folder could not be created");
        return false;
    }
    const AudioEngine& engine = call.engine;
    constexpr size_t kScratches = FileWritePipeline::kFilesInFlight + 1;
    std::vector<OutputScratch> scratches = ScratchSets(call.frames, gExportWholeBuffers ? kScratches : 0);
    size_t turn = 0;
    FileWritePipeline pipeline;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    for (int32_t g = 0; g < busCount; ++g) {
        const TrackGroup& bus = layout.groups[g];
        const int32_t count = BusWidth(layout, g);
        const int32_t first = GroupFirstTrack(layout, g);
        for (int32_t t = 0; t < count; ++t) {
            const int32_t T = first + t;
            std::vector<size_t> onTrack;
            bool anyStereo = false;
            for (size_t i = 0; i < engine.blocks.size(); ++i) {
                const CacheBlock& block = engine.blocks[i];
                if (!ValidLayer(call, block) || IsUnplacedBlock(call, block)) continue;
                const Result& layer = call.layers[static_cast<size_t>(block.resultIndex)];
                if (layer.track != T) continue;
                onTrack.push_back(i);
                anyStereo |= layer.fmt != 0 || BlockHasSecondChannel(block);
            }
            const bool content = std::any_of(onTrack.begin(), onTrack.end(),
                                             [&](size_t i) { return !engine.blocks[i].muted; });
            if (!content && !(bus.slotCount >= 1 && call.request.fitActive)) continue;
            char trackName[64];
            DeclaredTrackName(bus, static_cast<uint32_t>(t), trackName, sizeof trackName);
            int32_t code = anyStereo ? 1 : 0;
            int32_t declared = 0;
            if (bus.slotCount > 0 && DeclaredChannelToSubTrack(bus, t, declared)) code = declared;
            const int32_t channels = ChannelCountForLayout(code);
            // The layers whose sound the track carries.
            std::vector<int32_t> carried;
            for (size_t i : onTrack)
                if (!engine.blocks[i].muted) carried.push_back(engine.blocks[i].resultIndex);
            if (!gExportWholeBuffers) {
                if (!SubmitSlicedTrack(call, pipeline, onTrack, channels, code, trackName, tracksFolder,
                                       std::move(carried)))
                    return false;
                continue;
            }
            // Free: the file that last used it finished when the one after
            // it was submitted.
            OutputScratch& scratch = scratches[turn++ % kScratches];

            SpeakerLayout speakers;
            std::vector<float*> outputs;
            if (channels <= 2) {
                float* left = scratch.Channel(0);
                float* right = scratch.Channel(1);
                for (size_t i : onTrack) {
                    const CacheBlock& block = BlockAudio(call, i);
                    scratch.MarkBlock(block, call.rangeStart, call.rate);
                    RenderBounce(block, static_cast<int32_t>(i), engine, left, right, call.frames, call.rate,
                                 BusGain(engine, BlockBusIndex(call, block)), static_cast<float>(call.rangeStart));
                }
                if (channels == 2) {
                    outputs = {left, right};
                } else {
                    // A mono track takes the centre of the stereo render.
                    float* mono = scratch.Channel(2);
                    scratch.ForEachSpan([&](int64_t a, int64_t b) {
                        for (int64_t j = a; j < b; ++j) mono[j] = (left[j] + right[j]) * 0.70710677f;
                    });
                    outputs = {mono};
                }
            } else {
                speakers = GetSpeakerLayout(channels == 6 ? 1 : 4);
                for (int32_t c = 0; c < channels; ++c) outputs.push_back(scratch.Channel(static_cast<size_t>(3 + c)));
                for (size_t i : onTrack) {
                    const CacheBlock& block = BlockAudio(call, i);
                    const Result& layer = call.layers[static_cast<size_t>(block.resultIndex)];
                    const float lfe = LfeSendFor(PlanSourceChannels(layer, code));
                    scratch.MarkBlock(block, call.rangeStart, call.rate);
                    RenderBounceLayer(block, static_cast<int32_t>(i), engine, outputs.data(), channels, call.frames,
                                      call.rate, BusGain(engine, BlockBusIndex(call, block)),
                                      static_cast<float>(call.rangeStart), call.request.spatialAmount, lfe, false, false,
                                      nullptr, nullptr, false);
                }
            }

            const auto [identity, path, staged] = StageTrackFile(call, tracksFolder, trackName);
            const std::string description = trackName;
            const std::string& ixml = SessionIxml(call);
            const uint32_t mask = speakers.channelMask;
            const int64_t frames = call.frames;
            const int32_t rate = call.rate;
            const double start = call.rangeStartTime;
            auto pcm = std::make_shared<uint64_t>(0);
            auto write = ArmedWrite(identity, "track", call, channels, [=, &ixml] {
                if (channels > 2)
                    return WriteBWFMulti(staged, outputs.data(), channels, frames, mask, rate, start,
                                         description.c_str(), false, true, ixml, pcm.get());
                if (channels == 2)
                    return WriteBWFStereo(staged, outputs[0], outputs[1], frames, rate, start, description.c_str(), ixml,
                                          pcm.get());
                return WriteBWFClipMono(staged, outputs[0], frames, rate, start, description.c_str(), ixml,
                                        pcm.get());
            });
            auto finish = [&call, &scratch, staged, path, identity, channels, code, pcm,
                           carried = std::move(carried)](bool ok) mutable {
                scratch.Clear();
                NoteWrittenFile(call, ok, staged, path, identity, "track", channels, CodeLayoutName(code),
                                static_cast<double>(call.frames) / call.rate, call.rangeStartTime, *pcm,
                                std::move(carried));
            };
            if (!pipeline.Submit(write, finish)) return false;
        }
    }
    if (!pipeline.Wait()) return false;
    call.rollback.SayOnCommit("[ExportWAV] " + std::to_string(call.written) + " tracks written to " + call.folder +
                              "/Tracks/\n");
    return true;
}

// [SECTION] Stems

bool WriteStems(ExportCall& call, const TrackLayout& layout) {
    const AudioEngine& engine = call.engine;
    const bool stereo = call.request.layout == 0;
    const SpeakerLayout speakers = GetSpeakerLayout(call.request.layout);
    const int32_t channels = stereo ? 2 : static_cast<int32_t>(speakers.roles.size());
    const bool diffuse = !stereo && call.request.spatialDiffuse > 0.001f;
    std::vector<SampleBuffer> buffers =
        SilentChannels(stereo || !gExportWholeBuffers ? 0 : static_cast<size_t>(channels), call.frames);
    // Stereo stems are written while the next one renders, as tracks are.
    constexpr size_t kScratches = FileWritePipeline::kFilesInFlight + 1;
    std::vector<OutputScratch> scratches = ScratchSets(call.frames, stereo && gExportWholeBuffers ? kScratches : 0);
    size_t turn = 0;
    FileWritePipeline pipeline;
    SampleBuffer diffuseL, diffuseR;
    MixCoverage coverage;
    const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
    for (int32_t g = 0; g < busCount; ++g) {
        std::vector<size_t> blocks;
        bool content = false;
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            const CacheBlock& block = engine.blocks[i];
            if (BlockBusIndex(call, block) != g || IsUnplacedBlock(call, block)) continue;
            blocks.push_back(i);
            content |= !block.muted && block.frames >= 1;
        }
        if (!content) continue;
        // A pipelined stem arms its print on the writer thread.
        const PrintIdentity identity = stereo ? MintPrintIdentity() : MintFilePrint(call, "stem", channels);
        const std::string name = SanitizeExportName(layout.groups[g].name, "bus");
        const std::string file = UniqueFileName(call, call.base + " - ", name, identity);
        const std::string path = call.folder + "/" + file;
        const std::string description = file.substr(0, file.size() - 4);
        const std::string staged = call.rollback.Stage(path);
        if (stereo && !gExportWholeBuffers) {
            // Made slice by slice as the writer thread writes it.
            auto blocksOf = std::make_shared<SpanBlocks>(engine, &call.layers, blocks,
                                                         static_cast<float>(call.rangeStart), call.rate);
            const int64_t frames = call.frames;
            const int32_t rate = call.rate;
            const float master = call.masterGain, offset = static_cast<float>(call.rangeStart);
            auto fill = std::make_shared<SlicedFill>(2, frames, [blocksOf, &engine, rate, master, offset](
                                                                    OutputSpan span, float* const* out) {
                blocksOf->ForEach(span, [&](const CacheBlock& block, size_t i) {
                    RenderBounceSpan(block, static_cast<int32_t>(i), engine, out[0], out[1], span, rate,
                                     master * BusGain(engine, block.group), offset);
                });
                return true;
            });
            const std::string& ixml = SessionIxml(call);
            const double start = call.rangeStartTime;
            auto pcm = std::make_shared<uint64_t>(0);
            auto write = ArmedWrite(identity, "stem", call, 2, [=, &ixml] {
                return WriteBWFStream(staged, 2, frames, std::ref(*fill), 0, rate, start, description.c_str(), false,
                                      false, ixml, pcm.get());
            });
            auto finish = [&call, staged, path, identity, pcm](bool ok) {
                NoteWrittenFile(call, ok, staged, path, identity, "stem", 2, "stereo",
                                static_cast<double>(call.frames) / call.rate, call.rangeStartTime, *pcm);
            };
            if (!pipeline.Submit(write, finish)) return false;
            continue;
        }
        if (stereo) {
            // Free: the stem that last used it finished when the one after
            // it was submitted.
            OutputScratch& scratch = scratches[turn++ % kScratches];
            float* left = scratch.Channel(0);
            float* right = scratch.Channel(1);
            for (size_t i : blocks) {
                const CacheBlock& block = BlockAudio(call, i);
                scratch.MarkBlock(block, call.rangeStart, call.rate);
                RenderBounce(block, static_cast<int32_t>(i), engine, left, right, call.frames, call.rate,
                             call.masterGain * BusGain(engine, block.group), static_cast<float>(call.rangeStart));
            }
            const std::string& ixml = SessionIxml(call);
            const int64_t frames = call.frames;
            const int32_t rate = call.rate;
            const double start = call.rangeStartTime;
            auto pcm = std::make_shared<uint64_t>(0);
            auto write = ArmedWrite(identity, "stem", call, 2, [=, &ixml] {
                return WriteBWFStereo(staged, left, right, frames, rate, start, description.c_str(), ixml, pcm.get());
            });
            auto finish = [&call, &scratch, staged, path, identity, pcm](bool ok) {
                scratch.Clear();
                NoteWrittenFile(call, ok, staged, path, identity, "stem", 2, "stereo",
                                static_cast<double>(call.frames) / call.rate, call.rangeStartTime, *pcm);
            };
            if (!pipeline.Submit(write, finish)) return false;
            continue;
        }
        bool ok = false;
        uint64_t pcm = 0;
        if (!gExportWholeBuffers) {
            SpeakerSlices slices(call, speakers, blocks, false);
            slices.Start();
            MasterChainState chain;
            SlicedFill fill(channels, call.frames, [&](OutputSpan span, float* const* out) {
                if (!slices.Make(span, out)) return false;
                ApplyMasterChainSlice(engine, out, channels, span.frames, chain);
                return true;
            });
            ok = WriteBWFStream(staged, channels, call.frames, std::ref(fill), speakers.channelMask, call.rate,
                                call.rangeStartTime, description.c_str(), speakers.bFormat != 0,
                                speakers.secondFlag != 0, SessionIxml(call), &pcm);
        } else {
            coverage.Reset(call.frames);
            if (diffuse) {
                diffuseL.AssignZeros(static_cast<size_t>(call.frames));
                diffuseR.AssignZeros(static_cast<size_t>(call.frames));
            }
            for (size_t i : blocks) {
                const CacheBlock& block = BlockAudio(call, i);
                AccumulateLayer(block, static_cast<int32_t>(i), engine, speakers, buffers, call.frames,
                                static_cast<uint32_t>(call.rate), call.masterGain * BusGain(engine, block.group),
                                static_cast<float>(call.rangeStart), call.request.spatialAmount,
                                call.request.spatialDiffuse, diffuse ? &diffuseL : nullptr,
                                diffuse ? &diffuseR : nullptr, &coverage);
            }
            if (diffuse) {
                AccumulateLayers(diffuseL, diffuseR, call.frames, static_cast<uint32_t>(call.rate), speakers, buffers);
                coverage.MarkAll();
            }
            ApplyMasterChain(engine, buffers, call.frames, &coverage.touched);
            ok = WriteBWFMulti(staged, buffers, speakers.channelMask, call.rate, call.rangeStartTime, description.c_str(),
                               speakers.bFormat != 0, speakers.secondFlag != 0, SessionIxml(call), &pcm);
            ClearCovered(buffers, coverage);
        }
        NoteWrittenFile(call, ok, staged, path, identity, "stem", channels, speakers.name,
                        static_cast<double>(call.frames) / call.rate, call.rangeStartTime, pcm);
        if (!ok) return false;
    }
    if (!pipeline.Wait()) return false;
    call.rollback.SayOnCommit("[ExportWAV] " + std::to_string(call.written) + " stem file(s) written to " +
                              call.folder + "\n");
    return true;
}

// [SECTION] Mixdown

// BS.1770 channel weights of a speaker layout: front and top channels 1.0,
// ear-level channels between 60 and 120 degrees off centre 1.41, the LFE
// left out. An AmbiX mixdown is measured on W alone.
std::vector<float> LoudnessWeights(const SpeakerLayout& layout) {
    std::vector<float> weights(layout.roles.size(), 0.0f);
    if (layout.bFormat) {
        if (!weights.empty()) weights[0] = 1.0f;
        return weights;
    }
    for (size_t c = 0; c < layout.roles.size(); ++c) {
        const int32_t role = layout.roles[c];
        if (role == kRoleLfe || !RoleHasPosition(role)) continue;
        const float degrees = std::fabs(RoleAzimuth(role)) * 57.29578f;
        weights[c] = !RoleIsTop(role) && degrees >= 60.0f - 1e-3f && degrees <= 120.0f + 1e-3f ? 1.41f : 1.0f;
    }
    return weights;
}

// The gain that brings a layout's mixdown of `measured` LUFS to `target`
// (logged); 1 when nothing was measured or the change is below 0.0001.
float LayoutLoudnessGain(float measured, const SpeakerLayout& layout, float target) {
    if (measured <= -100.0f) return 1.0f;
    const float delta = std::clamp(target - measured, -30.0f, 30.0f);
    std::printf("[ExportWAV] LUFS normalise (%s): %.1f \xE2\x86\x92 %.1f LUFS (%.1f dB)\n", layout.name.c_str(),
                static_cast<double>(measured), static_cast<double>(target), static_cast<double>(delta));
    const float g = std::pow(10.0f, delta / 20.0f);
    return std::fabs(g - 1.0f) < 0.0001f ? 1.0f : g;
}

void NormaliseLayoutLoudness(std::vector<SampleBuffer>& buffers, const SpeakerLayout& layout, int64_t frames,
                             int32_t rate, float target) {
    const std::vector<float> weights = LoudnessWeights(layout);
    std::vector<const float*> channels(buffers.size());
    for (size_t c = 0; c < buffers.size(); ++c) channels[c] = buffers[c].data();
    const float measured = MeasureLufsWeighted(channels.data(), weights.data(),
                                               static_cast<int32_t>(std::min(weights.size(), buffers.size())), frames, rate);
    const float g = LayoutLoudnessGain(measured, layout, target);
    if (g == 1.0f) return;
    for (auto& b : buffers)
        for (float& v : b) v *= g;
}

// A speaker-layout mixdown made slice by slice: the loudness measured in a
// pass of its own (when asked), then the writing pass with the gain and the
// master chain carried across the slices.
bool WriteSpeakerMixdownSliced(ExportCall& call) {
    const WavExportRequest& request = call.request;
    const SpeakerLayout layout = GetSpeakerLayout(request.layout);
    const int32_t count = static_cast<int32_t>(layout.roles.size());
    SpeakerSlices slices(call, layout, AllBlocks(call.engine), request.reverb && request.reverb->enabled);
    const SliceMaker make = [&](OutputSpan span, float* const* out) { return slices.Make(span, out); };
    float gain = 1.0f;
    if (request.normaliseLoudness) {
        const std::vector<float> weights = LoudnessWeights(layout);
        LoudnessMeter meter(call.rate, call.frames, static_cast<int32_t>(weights.size()), weights.data());
        slices.Start();
        if (!ForEachSlice(count, call.frames, make,
                          [&](OutputSpan span, float* const* out) { meter.Take(out, span.frames); }))
            return false;
        gain = LayoutLoudnessGain(meter.Lufs(), layout, request.targetLufs);
    }
    slices.Start();
    MasterChainState chain;
    SlicedFill fill(count, call.frames, [&](OutputSpan span, float* const* out) {
        if (!make(span, out)) return false;
        if (gain != 1.0f)
            for (int32_t c = 0; c < count; ++c)
                for (int64_t j = 0; j < span.frames; ++j) out[c][j] *= gain;
        ApplyMasterChainSlice(call.engine, out, count, span.frames, chain);
        return true;
    });
    const PrintIdentity identity = MintFilePrint(call, "mixdown", count);
    const std::string file = UniqueFileName(call, call.base, "", identity);
    const std::string path = call.folder + "/" + file;
    const std::string description = file.substr(0, file.size() - 4);
    const std::string staged = call.rollback.Stage(path);
    uint64_t pcm = 0;
    const bool ok = WriteBWFStream(staged, count, call.frames, std::ref(fill), layout.channelMask, call.rate,
                                   call.rangeStartTime, description.c_str(), layout.bFormat != 0,
                                   layout.secondFlag != 0, SessionIxml(call), &pcm);
    NoteWrittenFile(call, ok, staged, path, identity, "mixdown", count, layout.name,
                    static_cast<double>(call.frames) / call.rate, call.rangeStartTime, pcm);
    if (ok) call.rollback.SayOnCommit("[ExportWAV] " + layout.name + " mixdown written to " + path + "\n");
    return ok;
}

// The stereo mixdown made slice by slice: the mix of every block and the
// room, then (when asked) the loudness gain measured over the whole mix in
// a pass of its own before the writing pass makes the slices again, then the
// limiter with one state across the slices.
bool WriteStereoMixdownSliced(ExportCall& call) {
    const AudioEngine& engine = call.engine;
    const WavExportRequest& request = call.request;
    std::optional<SpanBlocks> blocks;
    std::optional<ReverbStream> room;
    // Each pass takes the blocks and the room from the start.
    const auto startPass = [&] {
        blocks.emplace(engine, &call.layers, AllBlocks(engine), static_cast<float>(call.rangeStart), call.rate);
        if (request.reverb && request.reverb->enabled)
            room.emplace(engine, *request.reverb, call.rate, static_cast<float>(call.duration),
                         static_cast<float>(call.rangeStart), &call.layers);
    };
    SampleBuffer wetL, wetR;
    const SliceMaker mix = [&](OutputSpan span, float* const* out) {
        blocks->ForEach(span, [&](const CacheBlock& block, size_t i) {
            RenderBounceSpan(block, static_cast<int32_t>(i), engine, out[0], out[1], span, call.rate,
                             call.masterGain * BusGain(engine, block.group), static_cast<float>(call.rangeStart));
        });
        const int64_t n = room && room->Active() ? std::min(span.frames, room->Frames() - span.from) : 0;
        if (n > 0) {
            wetL.ResizeForOverwrite(static_cast<size_t>(n));
            wetR.ResizeForOverwrite(static_cast<size_t>(n));
            room->Render(OutputSpan{span.from, n}, wetL.data(), wetR.data(), nullptr);
            for (int64_t j = 0; j < n; ++j) {
                out[0][j] += wetL[static_cast<size_t>(j)];
                out[1][j] += wetR[static_cast<size_t>(j)];
            }
        }
        return true;
    };
    float gain = 1.0f;
    if (request.normaliseLoudness) {
        startPass();
        LoudnessMeter meter(call.rate, call.frames, 2);
        if (!ForEachSlice(2, call.frames, mix, [&](OutputSpan span, float* const* out) { meter.Take(out, span.frames); }))
            return false;
        gain = LufsNormaliseGainFor(meter.Lufs(), request.targetLufs);
    }
    startPass();
    MasterChainState chain;
    SlicedFill fill(2, call.frames, [&](OutputSpan span, float* const* out) {
        if (!mix(span, out)) return false;
        if (std::fabs(gain - 1.0f) >= 0.0001f)
            for (int32_t c = 0; c < 2; ++c)
                for (int64_t j = 0; j < span.frames; ++j) out[c][j] *= gain;
        ApplyMasterChainSlice(engine, out, 2, span.frames, chain);
        return true;
    });
    const PrintIdentity identity = MintFilePrint(call, "mixdown", 2);
    const std::string file = UniqueFileName(call, call.base, "", identity);
    const std::string path = call.folder + "/" + file;
    const std::string description = file.substr(0, file.size() - 4);
    const std::string staged = call.rollback.Stage(path);
    uint64_t pcm = 0;
    const bool ok = WriteBWFStream(staged, 2, call.frames, std::ref(fill), 0, call.rate, call.rangeStartTime,
                                   description.c_str(), false, false, SessionIxml(call), &pcm);
    NoteWrittenFile(call, ok, staged, path, identity, "mixdown", 2, "stereo",
                    static_cast<double>(call.frames) / call.rate, call.rangeStartTime, pcm);
    if (ok) call.rollback.SayOnCommit("[ExportWAV] Mixdown written to " + path + "\n");
    return ok;
}

bool WriteMixdown(ExportCall& call) {
    const AudioEngine& engine = call.engine;
    const WavExportRequest& request = call.request;
    const bool reverbOn = request.reverb && request.reverb->enabled;
    if (request.layout != 0 && !gExportWholeBuffers) return WriteSpeakerMixdownSliced(call);
    if (request.layout != 0) {
        const SpeakerLayout layout = GetSpeakerLayout(request.layout);
        const size_t count = layout.roles.size();
        std::vector<SampleBuffer> buffers = SilentChannels(count, call.frames);
        const bool diffuse = request.spatialDiffuse > 0.001f;
        SampleBuffer diffuseL, diffuseR;
        if (diffuse) {
            diffuseL.AssignZeros(static_cast<size_t>(call.frames));
            diffuseR.AssignZeros(static_cast<size_t>(call.frames));
        }
        for (size_t i = 0; i < engine.blocks.size(); ++i) {
            const CacheBlock& block = BlockAudio(call, i);
            AccumulateLayer(block, static_cast<int32_t>(i), engine, layout, buffers, call.frames,
                            static_cast<uint32_t>(call.rate), call.masterGain * BusGain(engine, block.group),
                            static_cast<float>(call.rangeStart), request.spatialAmount, request.spatialDiffuse,
                            diffuse ? &diffuseL : nullptr, diffuse ? &diffuseR : nullptr);
        }
        if (diffuse) AccumulateLayers(diffuseL, diffuseR, call.frames, static_cast<uint32_t>(call.rate), layout, buffers);
        if (reverbOn) AddRoomOnSpeakers(call, layout, buffers);
        if (request.normaliseLoudness) NormaliseLayoutLoudness(buffers, layout, call.frames, call.rate, request.targetLufs);
        ApplyMasterChain(engine, buffers, call.frames);
        const PrintIdentity identity = MintFilePrint(call, "mixdown", static_cast<int32_t>(count));
        const std::string file = UniqueFileName(call, call.base, "", identity);
        const std::string path = call.folder + "/" + file;
        const std::string description = file.substr(0, file.size() - 4);
        const std::string staged = call.rollback.Stage(path);
        uint64_t pcm = 0;
        const bool ok = WriteBWFMulti(staged, buffers, layout.channelMask, call.rate, call.rangeStartTime,
                                      description.c_str(), layout.bFormat != 0, layout.secondFlag != 0, SessionIxml(call),
                                      &pcm);
        NoteWrittenFile(call, ok, staged, path, identity, "mixdown", static_cast<int32_t>(count), layout.name,
                        static_cast<double>(call.frames) / call.rate, call.rangeStartTime, pcm);
        if (ok) call.rollback.SayOnCommit("[ExportWAV] " + layout.name + " mixdown written to " + path + "\n");
        return ok;
    }

    if (!gExportWholeBuffers) return WriteStereoMixdownSliced(call);
    SampleBuffer leftSamples, rightSamples;
    leftSamples.AssignZeros(static_cast<size_t>(call.frames));
    rightSamples.AssignZeros(static_cast<size_t>(call.frames));
    float* const left = leftSamples.data();
    float* const right = rightSamples.data();
    for (size_t i = 0; i < engine.blocks.size(); ++i) {
        const CacheBlock& block = BlockAudio(call, i);
        RenderBounce(block, static_cast<int32_t>(i), engine, left, right, call.frames, call.rate,
                     call.masterGain * BusGain(engine, block.group), static_cast<float>(call.rangeStart));
    }
    if (reverbOn) {
        SampleBuffer wetL, wetR;
        if (RenderReverbStem(engine, *request.reverb, call.rate, static_cast<float>(call.duration),
                             static_cast<float>(call.rangeStart), wetL, wetR, nullptr, &call.layers)) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(wetL.size()), call.frames);
            for (int64_t j = 0; j < n; ++j) {
                left[static_cast<size_t>(j)] += wetL[static_cast<size_t>(j)];
                right[static_cast<size_t>(j)] += wetR[static_cast<size_t>(j)];
            }
        }
    }
    if (request.normaliseLoudness) {
        const float g = LUFSNormaliseGain(left, right, call.frames, call.rate, request.targetLufs);
        if (std::fabs(g - 1.0f) >= 0.0001f)
            for (int64_t j = 0; j < call.frames; ++j) {
                left[static_cast<size_t>(j)] *= g;
                right[static_cast<size_t>(j)] *= g;
            }
    }
    ApplyLimiter(engine, left, right, call.frames);
    const PrintIdentity identity = MintFilePrint(call, "mixdown", 2);
    const std::string file = UniqueFileName(call, call.base, "", identity);
    const std::string path = call.folder + "/" + file;
    const std::string description = file.substr(0, file.size() - 4);
    const std::string staged = call.rollback.Stage(path);
    uint64_t pcm = 0;
    const bool ok = WriteBWFStereo(staged, left, right, call.frames, call.rate, call.rangeStartTime,
                                   description.c_str(), SessionIxml(call), &pcm);
    NoteWrittenFile(call, ok, staged, path, identity, "mixdown", 2, "stereo",
                    static_cast<double>(call.frames) / call.rate, call.rangeStartTime, pcm);
    if (ok) call.rollback.SayOnCommit("[ExportWAV] Mixdown written to " + path + "\n");
    return ok;
}

// A block whose audio is gone (evicted, and restored as silence because its
// source vanished since the build) would leave its layer out of the
// delivery unnoticed: that is a failure with the layer and file named. A
// block whose source vanished but whose audio is still cached exports as it
// was heard.
bool AllBlocksHaveAudio(const AudioEngine& engine, const std::vector<Result>& layers) {
    std::map<std::string, bool> present;
    for (const CacheBlock& block : engine.blocks) {
        if (block.muted || block.frames < 1 || block.resultIndex < 0 ||
            static_cast<size_t>(block.resultIndex) >= layers.size())
            continue;
        const Result& layer = layers[static_cast<size_t>(block.resultIndex)];
        if (layer.filepath.empty() || layer.isSketch) continue;
        auto [it, fresh] = present.try_emplace(layer.filepath, true);
        if (fresh) {
            std::error_code ec;
            it->second = fs::exists(layer.filepath.str(), ec);
        }
        if (it->second) continue;
        const bool silent = block.evicted || block.left.empty() ||
                            std::all_of(block.left.begin(), block.left.end(), [](float x) { return x == 0.0f; });
        if (!silent) continue;
        NoteExportFailure("the audio of layer \"" + layer.name + "\" is missing - its source " + layer.filepath +
                          " could not be read");
        return false;
    }
    return true;
}

} // namespace

// [SECTION] ExportWav

int32_t ExportWav(const std::string& outputFolder, const std::vector<Result>& layers, const AudioEngine& engine,
                  int32_t sampleRate, const TrackLayout& layout, float totalDuration, const WavExportRequest& request,
                  float inPoint, float outPoint) {
    ExportRollback rollback(request.writtenFiles, request.delivery);
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || !rollback.CreateFolders(folder)) {
        NoteExportFailure("the output folder could not be created");
        return 0;
    }
    if (!ExportCheckDiskSpace(folder, "WAV export")) return 0;

    const bool ranged = inPoint >= 0.0f && outPoint > inPoint;
    const double rangeStart = ranged ? inPoint : 0.0;
    const double duration = ranged ? static_cast<double>(outPoint) - inPoint : static_cast<double>(totalDuration);
    if (!engine.cacheReady.load() || !(duration > 0.0) || sampleRate < 1) return 0;
    const int64_t frames = static_cast<int64_t>(static_cast<double>(sampleRate) * duration);
    if (frames < 1) return 0;
    if (!AllBlocksHaveAudio(engine, layers)) return 0;

    ExportCall call{layers, engine, request, rollback, folder, std::string(), 48000, 0.0, 0.0, 0.0, 0, 1.0f, {}, 0, 0.0, {}};
    call.rate = sampleRate;
    call.rangeStart = rangeStart;
    call.zero = static_cast<double>(StartTimecodeSamples(request.startTimecode, request.frameRate, sampleRate)) / sampleRate;
    call.rangeStartTime = call.zero + rangeStart;
    call.duration = duration;
    call.frames = frames;
    call.masterGain = request.applyMasterGain ? engine.masterGain.load() : 1.0f;
    const std::string folderName = fs::path(folder).stem().string();
    call.base = SanitizeExportName(request.exportName, SanitizeExportName(folderName, "Quillfen"));

    if (request.kind != WavExportKind::Mixdown && request.reverbStem && request.reverb && request.reverb->enabled &&
        !WriteReverbStem(call))
        return 0;

    bool ok = false;
    switch (request.kind) {
        case WavExportKind::Clips: ok = WriteClips(call, ranged, inPoint, outPoint); break;
        case WavExportKind::Tracks: ok = WriteTracks(call, layout); break;
        case WavExportKind::Stems: ok = WriteStems(call, layout); break;
        case WavExportKind::Mixdown: ok = WriteMixdown(call); break;
    }
    if (!ok) return 0;
    if (!rollback.Commit()) return 0;
    return call.written;
}

// [SECTION] Kinds side by side

namespace {

// The buffers one call holds at once, in bytes, for buffers of `frames`
// frames (the film's length, or a slice's when it is made slice by slice):
// the layout's channels for a mixdown or surround stems (with the diffuse pair), a
// stereo pair per stereo stem in flight and one rendering, a set of
// stereo-and-mono scratch per track in flight and one rendering (and of
// 7.1 when a bus declares a multichannel track), nothing of the session's length for clips, and the
// reverb stem's pair when the call writes it.
uint64_t CallMemory(const WavExportRequest& request, const TrackLayout& layout, int64_t frames) {
    const uint64_t layoutChannels = request.layout == 0 ? 2 : GetSpeakerLayout(request.layout).roles.size();
    uint64_t channels = 0;
    switch (request.kind) {
        case WavExportKind::Mixdown: channels = layoutChannels + 2; break;
        case WavExportKind::Stems:
            channels = request.layout == 0 ? (FileWritePipeline::kFilesInFlight + 1) * 2 : layoutChannels + 2;
            break;
        case WavExportKind::Tracks: {
            const uint64_t sets = FileWritePipeline::kFilesInFlight + 1;
            channels = sets * 3;
            const int32_t busCount = std::clamp(layout.busCount, 0, kMaxBusses);
            for (int32_t g = 0; g < busCount; ++g)
                for (int32_t s = 0; s < std::clamp(layout.groups[g].slotCount, 0, 8); ++s)
                    if (ChannelCountForLayout(layout.groups[g].slots[s].fmt) > 2) channels = sets * (3 + 8);
            break;
        }
        case WavExportKind::Clips: break;
    }
    if (request.kind != WavExportKind::Mixdown && request.reverbStem) channels += 2;
    return channels * static_cast<uint64_t>(std::max<int64_t>(frames, 0)) * sizeof(float);
}

uint64_t FreeMemory() {
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

} // namespace

std::vector<int32_t> ExportWavKinds(const std::string& outputFolder, const std::vector<Result>& layers,
                                    const AudioEngine& engine, int32_t sampleRate, const TrackLayout& layout,
                                    float totalDuration, const std::vector<WavExportRequest>& requests,
                                    float inPoint, float outPoint, int32_t lanes,
                                    const std::function<void(size_t)>& onStart) {
    std::vector<int32_t> counts(requests.size(), 0);
    if (requests.empty()) return counts;
    // Made here, not by the calls: a call that fails removes the folders it
    // made, which would take the folder from under another call's files.
    ExportRollback folderGuard(nullptr, requests.front().delivery);
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty()) folderGuard.CreateFolders(folder);  // a refusal is each call's reason

    const bool ranged = inPoint >= 0.0f && outPoint > inPoint;
    const double duration = ranged ? static_cast<double>(outPoint) - inPoint : static_cast<double>(totalDuration);
    const int64_t length = duration > 0.0 ? static_cast<int64_t>(static_cast<double>(sampleRate) * duration) : 0;
    // A call made slice by slice holds a slice of each of its buffers (and
    // its writer a stage as long), not the film's length.
    const int64_t frames = gExportWholeBuffers ? length : std::min(length, 2 * ExportSliceFrames());
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const size_t laneCount =
        std::min(requests.size(), static_cast<size_t>(lanes > 0 ? lanes : std::clamp(cores / 3, 1, 4)));
    const uint64_t budget = FreeMemory() / 2;
    // Every kind takes each block: an evicted one is made once for all of
    // them (unless the export job already does that for the whole delivery).
    std::optional<DeliveryAudio> shared;
    if (!engine.delivery) {
        const double from = ranged ? inPoint : 0.0;
        DeliveryExtent extent;
        extent.sampleRate = sampleRate;
        extent.rangeStart = from;
        extent.rangeEnd = from + duration;
        shared.emplace(engine, layers, folder, from, from + duration, DeliveryAudio::DefaultHelpers(),
                       DeliveryDiskBytes(requests, layout, engine, extent));
    }

    // The calls with the most to write first (the tracks, then the mixdown
    // and stems, the clips last): the longest one sets the pace.
    std::vector<size_t> order(requests.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return CallMemory(requests[a], layout, frames) > CallMemory(requests[b], layout, frames);
    });
    std::vector<std::vector<WrittenFileRecord>> written(requests.size());
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0, running = 0;  // under mutex
    uint64_t held = 0;             // under mutex: the running calls' buffers
    auto lane = [&] {
        for (;;) {
            size_t k = 0;
            uint64_t need = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (next >= requests.size()) return;
                k = order[next++];
                need = CallMemory(requests[k], layout, frames);
                changed.wait(lock, [&] { return running == 0 || held + need <= budget; });
                ++running;
                held += need;
            }
            if (onStart) onStart(k);
            WavExportRequest request = requests[k];
            request.writtenFiles = &written[k];
            try {
                counts[k] = ExportWav(outputFolder, layers, engine, sampleRate, layout, totalDuration, request, inPoint,
                                      outPoint);
            } catch (const std::exception& e) {
                // On a thread of its own an escaping exception would end the
                // program; the call's guard has already removed its files.
                NoteExportFailure(std::string("the WAV export stopped: ") + e.what());
                counts[k] = 0;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                held -= need;
            }
            changed.notify_all();
        }
    };
    if (laneCount <= 1) {
        lane();
    } else {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < laneCount; ++i) threads.emplace_back(lane);
    }

    for (size_t k = 0; k < requests.size(); ++k)
        if (requests[k].writtenFiles)
            for (WrittenFileRecord& record : written[k]) requests[k].writtenFiles->push_back(std::move(record));
    int32_t total = 0;
    for (int32_t n : counts) total += n;
    if (total > 0) folderGuard.Commit();  // keeps the folder
    return counts;
}
