// The AAF composition of a delivery: one SourceMob and MasterMob per essence
// file (a mono 24-bit WAV beside the AAF), and one CompositionMob "Quillfen
// Timeline" with a timecode slot, one timeline slot per track (clip gain and
// gain envelopes as "Mono Audio Gain" groups, fades and cross-fades as
// transitions, multichannel items under the channel combiner) and a slot of
// markers. The export driver (export/AafExport) fills the clip table.
//
// All times are whole samples at the session's sample rate, except the
// timecode slot, which counts frames at the timecode rate as workstation
// files do.
#pragma once

#include "interchange/AafWriteContext.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Clip gain automation: 64 gain points spread evenly from the clip's start
// (point 0) to its end (point 63), used only when present is set.
struct ClipGainEnvelope {
    float points[64] = {};
    bool present = false;
};

// One row per clip, parallel lists in recording order. A clip outside the
// fade, envelope or gain lists has no fade, no envelope and gain 1.0.
// What the composition adds to a track's name for the further track that
// takes clips overlapping another layer's ("FX A 2 overlaps", "... 2").
inline constexpr const char* kAafOverlapTrackSuffix = " overlaps";

struct AafClipTable {
    std::vector<std::string> essencePaths;
    std::vector<std::string> essenceNames;  // names the clip's SourceMob and MasterMob
    std::vector<int64_t> positions;         // timeline position, may be negative
    std::vector<int64_t> lengths;
    std::vector<int64_t> sourceInPoints;    // start inside the essence file
    std::vector<int64_t> essenceLengths;    // frames of the whole essence file
    std::vector<int32_t> tracks;
    std::vector<int32_t> fadeIns;
    std::vector<int32_t> fadeOuts;
    std::vector<ClipGainEnvelope> envelopes;
    std::vector<double> gains;              // linear; the product of the block's gain factors
    // The layer each clip plays (may be shorter than the clips). Clips of one
    // layer cross-fade where they meet on a track; a clip that overlaps
    // another layer's goes whole to a further track of its own (the track's
    // name and kAafOverlapTrackSuffix), so that both sound as they were heard.
    std::vector<int64_t> layers;

    size_t size() const { return essencePaths.size(); }
    void Clear();
    // Cuts every list back to n rows (a block that failed half-way).
    void Truncate(size_t n);
};

// Which clips make up one multichannel item: per clip a group key and a
// channel (lists may be shorter than the clips), per track its channel
// count. Absent or disabled: every track is mono.
struct AafChannelGroups {
    bool enabled = false;
    std::vector<int64_t> groupKeys;
    std::vector<int32_t> channels;
    std::map<int32_t, int32_t> trackChannels;
};

struct AafMarker {
    int64_t position = 0;  // samples; negative positions are skipped
    std::string comment;   // UTF-8
};

// The session as a whole: what both writers take besides the clips.
struct AafSessionValues {
    uint32_t sampleRate = 48000;
    float timecodeRate = 24.0f;  // frames per second; 24 when not above 0
    double startSeconds = 0.0;   // the start timecode (StartTimecodeFrames)
};

// Every clip its own essence file: no source offsets, no fades.
bool WriteAafSession(const std::string& path, const AafClipTable& clips, const std::vector<std::string>& trackNames,
                     const AafSessionValues& session, const std::vector<AafMarker>& markers,
                     const AafChannelGroups* groups);
// Clips that name the same essence path share one MasterMob/SourceMob pair;
// each clip starts at its source in-point, and fades become transitions.
bool WriteAafSessionSharedMedia(const std::string& path, const AafClipTable& clips,
                                const std::vector<std::string>& trackNames, const AafSessionValues& session,
                                const std::vector<AafMarker>& markers, const AafChannelGroups* groups);

// The SourceMob (WAVEDescriptor with a 44-byte WAVE summary and a network
// locator) and MasterMob of one essence file. False, with a log line, when a
// mob cannot be made or the essence is longer than a WAVE file can describe.
bool WriteAafSourceMobs(AafWriteContext& context, const std::string& essencePath, const std::string& mobName,
                        int64_t essenceLength, uint32_t sampleRate, AafMobId& masterId);

// The canonical 44-byte header of a mono 24-bit PCM WAVE file of that many
// frames; empty when its sizes would not fit 32 bits.
std::vector<uint8_t> AafWaveSummary(uint32_t sampleRate, int64_t frames);

// Slot edit rate of a timecode track: 24000/1001, 30000/1001 and
// 60000/1001 for the NTSC rates, else the rounded rate over 1
// (TimecodeRateFraction).
AafRational AafTimecodeEditRate(float framesPerSecond);
// The Timecode segment's start: the frame count of the start timecode at the
// nominal (rounded) rate, as a timecode label counts (01:00:00:00 at 29.97
// is frame 108000): StartTimecodeFrames.
int64_t AafTimecodeStartFrame(float framesPerSecond, double startSeconds);

// "file://" and the path's UTF-8 bytes, percent-encoding every byte other
// than A-Z a-z 0-9 - . / _ ~ (so "C:\a b.wav" gives "file://C%3A%5Ca%20b.wav").
std::string MakeEssenceLocatorUrl(const std::string& path);
// UTF-8 to UTF-16 units: 1- to 3-byte sequences give their code point; a
// truncated sequence, a stray byte, a surrogate or a code point above the
// BMP gives "?"; a 0 ends the text. The result is always valid UTF-16.
std::u16string Utf8ToAafString(const std::string& text);

// The constant gain a clip is written with: N / 85899345 (N capped at
// 0x7FFFFFFF, so 25 is the largest gain), after NaN, infinite and negative
// gains become 1.0.
int32_t AafGainNumerator(double gain);

// Film position of a channel given in WAV order, for 2, 6 and 8 channels
// (5.1 L R C LFE Ls Rs -> L C R Ls Rs LFE); -1 for any other index or count.
int32_t FilmChannelOrder(int32_t channelIndex, int32_t channelCount);

// A tagged Int32 attribute in a list property of the object (registered as
// an optional property of the class when the file has none yet).
bool SetAafTaggedAttribute(AafWriteContext& context, AafObject* object, const AafAuid& classId,
                           const AafAuid& propertyId, const std::u16string& propertyName,
                           const std::u16string& tagName, int32_t value);

// The segment counters of the last composition: segments, segments whose
// gain applies, segments wrapped in a gain group.
struct AafGainCounters {
    int segments = 0;
    int withGain = 0;
    int wrapped = 0;
};
AafGainCounters LastAafGainCounters();
