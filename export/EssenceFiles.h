// The essence files of an AAF delivery and the clip rows that place them:
// for every fitted block, where its audio comes from (the layer's source
// with handles, the source's own channels, the whole source cut into a
// fill's chunks, the rendered cache, the channels of a conformed 5.1 or 7.1
// track), one mono 24-bit Broadcast Wave file per channel in "Audio Files",
// and one row per clip in the clip table the composition writer takes.
//
// Each essence is made and written slice by slice (ExportSliceFrames): the
// source's range read a slice at a time (HandleRangeReader), the block's
// rendered frames and a comp's handles copied a slice at a time, so a long
// bed or whole-source handles never sit in a buffer of their own; a range
// the kernel resamples (another rate, a pitch) is still read whole. A fold
// comp whose samples the fit let go is made again as its essences are
// written, one comp at a time. With gExportWholeBuffers every essence is
// made whole, as before, the peer the sliced files equal byte for byte.
//
// Essence files are written under a temporary name beside their final one;
// the driver (AafExport.h) renames them when the whole delivery has been
// written, so a failed export leaves the previous delivery as it was.
#pragma once

#include "engine/AudioEngine.h"
#include "export/AafTrackPlan.h"
#include "export/DeliveryFit.h"
#include "interchange/AafComposition.h"
#include "ledger/PrintIdentity.h"
#include "model/Document.h"
#include "model/ReverbParams.h"
#include "model/Result.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DeliveryTransaction;

// What one AAF export takes (the export job fills it).
struct AafExportOptions {
    std::string outputFolder;
    std::string sessionName;                // "" : the output folder's last element, else "Quillfen"
    const std::vector<Result>* blocks = nullptr;  // the fitted layers; index = block index
    const AudioEngine* engine = nullptr;          // the render of the blocks
    const std::vector<CacheBlock>* foldComps = nullptr;  // the fit's comp blocks, or null
    // The fit those comps come from: a comp whose samples it let go is made
    // again from it (MakeCompAgain) as its essences are written.
    const DeliveryFit* compFit = nullptr;
    uint32_t sampleRate = 48000;
    std::vector<std::string> busNames;
    bool handles = true;
    float handleSeconds = 2.0f;  // negative: the whole source
    bool snapToFrames = false;
    float frameRate = 24.0f;
    const std::vector<TimelineEvent>* events = nullptr;
    const std::vector<UserShape>* userShapes = nullptr;
    bool markers = true;
    double startTimecode = 0.0;  // the project's start timecode (StartTimecodeSamples with frameRate)
    bool clipGain = true;        // intensity curves as clip gain automation
    float inPoint = -1.0f, outPoint = -1.0f;
    float sessionDuration = 0.0f;
    bool virtualFill = true;
    bool keepSourceChannels = false;
    std::vector<std::string> eventIxml;             // by event index
    const std::map<int32_t, std::string>* blockIxml = nullptr;  // by block index
    std::string appVersion;
    const TrackLayout* declaredLayout = nullptr;
    bool multichannelTracks = false;
    int32_t channelOrderFallback = 0;
    float spatialAmount = 0.0f;
    bool reverbStem = false;                 // the wet reverb as its own track
    const ReverbParams* reverb = nullptr;    // the engine's reverb; null when off
    // The export job's delivery: the written files are handed to it instead
    // of being put in place by the AAF export itself.
    DeliveryTransaction* delivery = nullptr;
};

// One export in progress: the inputs, the plan, the identity, the rows and
// the files written so far (final path -> temporary path).
struct AafExportRun {
    const AafExportOptions* in = nullptr;
    AafTrackPlan plan;
    PrintIdentity identity;
    std::string essenceFolder;
    double frameLength = 0.0;  // samples per video frame, 0 without a frame rate
    bool rangeValid = false;
    AafClipTable clips;
    std::vector<std::pair<std::string, std::string>> written;  // final, temporary
    CacheBlock audio;  // an evicted block's audio, made again while its essence is written
    CacheBlock comp;   // a fold comp made again while its essences are written
    // Fold comps that could not be made again (their members' render
    // changed since the fit): not in the delivery, and said so.
    std::vector<std::string> compsLeftOut;
};

// The essence writer: WriteBWFClipMono, or a test's stand-in that fails on
// cue (as a full disk would).
using AafEssenceWriter = bool (*)(const std::string& path, const float* samples, int64_t frames, int32_t sampleRate,
                                  double startSeconds, const char* description);
extern AafEssenceWriter gAafEssenceWriter;

// A text made safe as a part of a file name: path separators, the
// characters Windows refuses ( : * ? " < > | ) and control characters become
// "_", leading and trailing blanks and dots go, and the result is cut at a
// character boundary to maxBytes ("_" when nothing is left).
std::string SanitizeEssenceNamePart(const std::string& text, size_t maxBytes);
// "-t" and the block's start in milliseconds, at least nine digits; a start
// before zero is named as zero.
std::string AafTakeTag(float startTime, float deconOffset);
// Bus name (or "T") and groupTrack + 1, sanitised.
std::string AafTrackTag(const Result& layer, const std::vector<std::string>& busNames);
// The essence file name "<tag>_<block, 3 digits>_[src_]<name> <ref><take><suffix>.wav",
// at most 247 bytes (its temporary name adds 8): a long layer name is shortened, never the tag, the
// print reference, the take tag, the suffix or ".wav".
std::string AafEssenceFileName(const std::string& trackTag, int32_t blockIndex, bool source, const std::string& layerName,
                               const std::string& printRef, const std::string& takeTag, const std::string& suffix);

int64_t SnapToFrame(const AafExportRun& run, int64_t samples);
// The bext start of an essence whose first sample plays at `position`
// (samples on the timeline): the project's start (StartTimecodeSamples)
// plus the position, over the rate, never below 0; exact to the sample.
double TimelineSeconds(const AafExportRun& run, int64_t position);
// The frames of a rendered block that sound: up to the layer's duration
// (BlockPlayableFrames), as playback and the Tracks files stop there, though
// a long sound's render runs on; all of them for a block without a duration.
// Every clip of the block ends there.
int64_t PlayedFrames(const CacheBlock& rendered, int32_t sampleRate);

// The block's gain automation over the frames that sound, read from the
// rendered block by the rule its Tracks file and its stems are made with
// (BlockEnvelopeAt): its event's intensity or its own intensity curve and
// its fill envelope (with clipGain), its deconfliction gain (always).
// Present when any applied.
ClipGainEnvelope BuildGainEnvelope(const CacheBlock& rendered, int32_t sampleRate, bool clipGain);
// The rendered audio of a block: the engine's block of that result index,
// else the fold comp of it; null when neither.
const CacheBlock* FindRenderedBlock(const AafExportOptions& in, int32_t blockIndex);

// Writes the block's essence files and records its clips. Returns whether
// the plain path wrote or tried to write (the driver then checks the
// failure reason).
bool ExportBlock(AafExportRun& run, int32_t blockIndex);
