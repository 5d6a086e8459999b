// The WAV export: one kind of WAV delivery per call, the session's clips,
// its delivery tracks, its bus stems or its mixdown, each file a 24-bit
// Broadcast Wave (BwfWriters.h) with its own print identity, plus, with the
// first kind that is not the mixdown, a reverb stem (in the stems' speaker
// layout beside speaker-layout stems, else a stereo pair). The export job
// runs its ticked kinds, in the order mixdown, stems, tracks, clips,
// through ExportWavKinds, which makes one ExportWav call per kind and runs
// them side by side.
//
// One call is one transaction (ExportRollback): every file is written under
// a temporary name in its folder and renamed over its final name only when
// the call commits, and its record reaches the written-file list only then.
// A call that fails leaves no file of its own, removes the folders it
// created and leaves an earlier delivery in the same folder byte for byte
// as it was. Failures record their reason (ExportFailure.h) and give 0.
// Within the export job a call that succeeds hands its staged files to the
// job's delivery (DeliveryCommit.h), which puts them in place together with
// the rest of the export, or not at all.
//
// Runs on the export job's thread (or one of ExportWavKinds' threads). It
// reads the engine's blocks without the engine mutex: the caller keeps them
// from changing while it runs. An evicted block's audio is made again as a
// writer takes it (BlockWithAudio) and let go after, so a delivery holds a
// block at a time, not the film's audio; within ExportWavKinds (or the
// export job) each is made once for every kind (DeliveryAudio). Calls only
// read the engine, so several may run at once.
//
// Every file as long as the output (mixdown, stems, tracks, the reverb
// stem) is made and written slice by slice (SlicedFill, WriteBWFStream): a
// file holds a slice of its samples, and the blocks that sound in it
// (SpanBlocks), never buffers as long as the film. A clip is made slice by
// slice from its block, so a long bed holds its block, not a copy of it. What needs the whole
// file first, the mixdown's loudness, is measured in a pass of its own over
// the same slices before the writing pass; the limiter carries its state
// across slices; the samples written are those of one render over the
// whole file, bit for bit.
#pragma once

#include "engine/AudioEngine.h"
#include "engine/OfflineRender.h"
#include "engine/SampleBuffer.h"
#include "ledger/PrintRecording.h"
#include "model/Document.h"
#include "model/ReverbParams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class DeliveryTransaction;

enum class WavExportKind : uint32_t { Mixdown = 0, Stems = 1, Tracks = 2, Clips = 3 };

// One call's request; the lists are referenced, everything else copied.
struct WavExportRequest {
    WavExportKind kind = WavExportKind::Mixdown;
    bool applyMasterGain = true;  // stems and mixdown take the engine's master gain
    // Speaker layout of the mixdown and stems (GetSpeakerLayout): 0 Stereo,
    // 1 5.1, 2 7.1.4, 3 AmbiX, 4 7.1.
    int32_t layout = 0;
    double startTimecode = 0.0;  // the project's start timecode (StartTimecodeSamples)
    double frameRate = 24.0;     // the project's frame rate, which that start counts in
    bool reverbStem = false;     // write the reverb stem with this call
    const ReverbParams* reverb = nullptr;  // null: no reverb
    std::string exportName;                // base name of the delivery
    bool normaliseLoudness = false;        // mixdown only
    float targetLufs = -16.0f;
    float spatialAmount = 0.0f;
    float spatialDiffuse = 0.0f;
    bool fitActive = false;  // some bus declares delivery tracks: declared empty tracks are written silent
    const std::vector<std::string>* eventIxml = nullptr;  // per project event
    const std::string* sessionIxml = nullptr;
    bool embedPrintToken = false;  // the print reference rides in every file name
    std::string appVersion;
    std::vector<WrittenFileRecord>* writtenFiles = nullptr;
    // The export job's delivery: a call that succeeds hands its staged
    // files to it instead of putting them in place itself.
    DeliveryTransaction* delivery = nullptr;
};

// The scope guard of one export call. Files are staged under temporary names
// beside their final ones (their writeback to the disk starts as each is
// listed); Commit waits until every one is on the disk, renames them into
// place and hands their records to the written-file list. Without a commit the destructor deletes
// every staged file and then every folder the call created (reverse order,
// empty ones only) and logs "[Export] Rollback: removed N files".
// With a delivery, Commit hands the staged files and the folders made to it
// (the records keep their staged path as contentPath) and the delivery puts
// them in place with the rest of the export. The lines that say what was
// written ("[ExportWAV] Mixdown written to ...") are logged only once the
// files are in place: by Commit, or with a delivery by the delivery's own
// commit; a call or delivery rolled back never claims a file.
class ExportRollback {
public:
    explicit ExportRollback(std::vector<WrittenFileRecord>* writtenFiles, DeliveryTransaction* delivery = nullptr)
        : writtenFiles_(writtenFiles), delivery_(delivery) {}
    ~ExportRollback();
    ExportRollback(const ExportRollback&) = delete;
    ExportRollback& operator=(const ExportRollback&) = delete;

    // A temporary path in finalPath's folder for the file about to be
    // written (short, so it never passes the name limit itself).
    std::string Stage(const std::string& finalPath);
    // The staged file was written; record.path is its final path.
    void Written(const std::string& stagedPath, WrittenFileRecord record);
    // Creates folder and its missing parents, listing each one it made.
    // False (nothing thrown) when the file system refuses.
    bool CreateFolders(const std::string& folder);
    // Renames every written file into place and appends the records. False
    // when a rename fails: the files not yet in place are deleted and the
    // reason "a delivered file could not be put in place" is recorded.
    bool Commit();
    size_t WrittenCount() const { return files_.size(); }
    // A line (ending in a line feed) to log once the files are in place.
    void SayOnCommit(std::string line);

private:
    struct Staged {
        std::string staged, final;
        WrittenFileRecord record;
    };
    std::vector<WrittenFileRecord>* writtenFiles_;
    DeliveryTransaction* delivery_;
    std::vector<Staged> files_;
    std::vector<std::string> folders_;
    std::vector<std::string> lines_;
    bool committed_ = false;
};

// The free-space pre-check: true when the volume of folder has at least
// 64 MiB (kExportFreeFloorBytes) available, or cannot be asked; otherwise
// the reason "disk full (N MB free) - <what> refused before writing
// anything" and false. A delivery's made-blocks file never takes this
// floor (DeliveryScratchBudget), so what it holds never trips the check.
bool ExportCheckDiskSpace(const std::string& folder, const char* what);

// What a delivery writes beside the WAV calls, for DeliveryDiskBytes.
struct DeliveryExtent {
    int32_t sampleRate = 48000;
    double rangeStart = 0.0, rangeEnd = 0.0;  // seconds
    bool aaf = false;                         // the AAF's clip files too
    double aafHandleSeconds = 0.0;            // each side of a clip
    bool aafSourceChannels = false;           // clips keep up to eight channels
};

// The bytes a delivery's files take on its volume, at the most: each call of
// `requests` (24-bit samples; a stem for every bus of `layout`, a file for
// every track, a clip for every placed block in the range, the reverb stem,
// a diffuse pair with speaker layouts) and the AAF's clips. The room the
// delivery's made-blocks file leaves it (DeliveryAudio); it errs on the
// large side, which only makes fewer blocks kept on a nearly full volume.
uint64_t DeliveryDiskBytes(const std::vector<WavExportRequest>& requests, const TrackLayout& layout,
                           const AudioEngine& engine, const DeliveryExtent& extent);

// Frames every file of a delivery is made in at a time (rounded up to whole
// reverb chunks): a delivery holds a few slices per file in flight, never
// buffers as long as the film. Tests set it small so that slice boundaries
// fall inside fades and the limiter's work.
extern int64_t gExportSliceFrames;
// Test and benchmark seam: true makes every file in buffers as long as the
// output, as deliveries did before they were made slice by slice (the peer
// a sliced delivery is compared with, byte for byte and in memory).
extern bool gExportWholeBuffers;

// gExportSliceFrames rounded up to whole reverb chunks, so the room's spans
// fall where one render over the whole file would process them.
int64_t ExportSliceFrames();

// Makes one slice of a file: span's frames into channels[c][0..span.frames)
// (zeros on entry). False gives the file up (a cancel, a failure).
using SliceMaker = std::function<bool(OutputSpan span, float* const* channels)>;

// A file's samples for its writer (a WavFill, BwfWriters.h), made slice after
// slice of ExportSliceFrames by `make`, in order from frame 0, whatever
// stages the writer asks for: it holds one slice.
class SlicedFill {
public:
    SlicedFill(int32_t channels, int64_t frames, SliceMaker make);
    bool operator()(int64_t first, int64_t n, float* const* out);

private:
    bool Next();
    int64_t frames_;
    SliceMaker make_;
    OutputSpan span_;
    std::vector<SampleBuffer> slice_;
    std::vector<float*> pointers_;
};

// Every slice of a file of `frames` frames made once, in order, for a
// measure that needs the whole file before it is written (a loudness, a
// peak): the same slices a writing pass makes again, given to `take` as they
// are made. False when `make` gave up or a stop was asked (ExportStopped).
bool ForEachSlice(int32_t channels, int64_t frames, const SliceMaker& make,
                  const std::function<void(OutputSpan, float* const*)>& take);

// Writes one kind into outputFolder. layers are the export's layer list (the
// delivery fit's results, aligned with the engine blocks' resultIndex);
// layout the export's layout copy (the fit's). inPoint/outPoint select a
// range when 0 <= in < out, else [0, totalDuration]. Returns the number of
// files written, 0 when the call failed or had nothing to write.
int32_t ExportWav(const std::string& outputFolder, const std::vector<Result>& layers, const AudioEngine& engine,
                  int32_t sampleRate, const TrackLayout& layout, float totalDuration, const WavExportRequest& request,
                  float inPoint, float outPoint);

// Several kinds of one delivery into outputFolder, each its own ExportWav
// call (its own transaction: one that fails takes nothing of the others
// with it). The calls run side by side on up to `lanes` threads, 0 for one
// per three cores (at least one, at most four), the calls with the most
// buffers (the tracks) first; a call waits to start while the buffers of
// those running and its own (slices, or with gExportWholeBuffers the film's
// length) would pass half of the free memory, unless it would run alone. The files are the same, byte for byte, as calling ExportWav
// for each request in turn, and every request's records reach its
// written-file list in the order of `requests`, as they would then. The
// output folder is made once for all of them and removed again (when
// empty) if no call wrote a file. Each evicted block is made once for all
// the calls (DeliveryAudio), unless the engine has a delivery's already.
// onStart, when set, is called on the
// call's thread as each call begins, with the request's index. Returns the
// files written per request.
std::vector<int32_t> ExportWavKinds(const std::string& outputFolder, const std::vector<Result>& layers,
                                    const AudioEngine& engine, int32_t sampleRate, const TrackLayout& layout,
                                    float totalDuration, const std::vector<WavExportRequest>& requests,
                                    float inPoint, float outPoint, int32_t lanes = 0,
                                    const std::function<void(size_t)>& onStart = nullptr);
