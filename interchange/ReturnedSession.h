// A session that came back from a workstation, as one record whatever its
// source: the AAF reader and the session-text reader fill it, the re-conform
// reads it. Plain values, copied and moved as a whole.
//
// Positions are absolute: counted from timecode 00:00:00:00 in the clip's
// edit units, so they already include the session's start timecode
// (startSeconds). Both readers give them so, for returned files and for
// original deliveries alike.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ReturnedClip {
    int32_t trackIndex = 0;      // index into AafImportSession::trackNames
    std::string trackName;
    std::string sourceName;      // the source (file) mob's name; session text: the clip name
    std::string clipName;        // first named mob on the way to the source, or one carrying a print reference
    int64_t position = 0;        // edit units from timecode zero
    int64_t length = 0;          // edit units
    int64_t sourceOffset = 0;    // edit units into the source
    double editRate = 48000.0;   // edit units per second of the three fields above
    double gain = 1.0;           // linear
    std::string mediaPath;       // the audio file holding the source; empty when unresolved
    bool embedded = false;       // mediaPath was extracted for this clip
    int32_t channelIndex = -1;   // channel within its multichannel group; -1 none
    int64_t channelGroup = -1;   // shared by the channel clips of one multichannel clip; -1 none
    int64_t fadeIn = 0;          // edit units: the transition into the clip (AAF); 0 none
    int64_t fadeOut = 0;         // edit units: the transition out of the clip (AAF); 0 none
    // Source time played per unit of timeline time: 0.5 at half speed, 2 at
    // double; 1 when the clip plays as recorded. The clip plays length x
    // speed units of its source from sourceOffset.
    double speed = 1.0;
    // A moving clip gain (gain automation whose points differ), on top of
    // `gain`: each point where it sits on the track (edit units from
    // timecode zero, as `position`) and its linear value, in time order; the
    // gain runs straight from point to point. Empty when the gain is flat.
    std::vector<std::pair<double, double>> gainPoints;
};

// A clip the reader found and did not read (nested past its bound): told to
// the user, and never taken for a clip deleted downstream.
struct UnreadClip {
    std::string trackName;
    std::string clipName;  // empty when the file was not decoded that deep
    std::string reason;    // plain words: why it was not read
};

struct AafImportSession {
    std::string sourcePath;      // the returned file, as passed to the reader
    std::string sessionName;
    double startSeconds = 0.0;   // the session's start timecode, in seconds
    std::vector<std::string> trackNames;
    std::set<std::string> generatedTrackNames;  // names the AAF reader made up ("Track n")
    std::vector<ReturnedClip> clips;            // track by track, in timeline order
    std::vector<UnreadClip> unreadClips;
    std::vector<std::string> diagnostics;       // plain sentences; readers only append
};

// The session of the running re-conform. Reset (a fresh session moved in)
// when a re-conform starts, filled on the busy-task thread, moved out by the
// apply step on the UI thread; the busy-task order is its only guard.
extern AafImportSession gAafImportSession;

// The column names of ReturnedClipRows, tab-separated.
std::string ReturnedClipHeader();

// One tab-separated row per returned clip with every field the readers fill,
// the session's own fields repeated on each row, so that one reader's
// output can be compared line by line with another reader's: session name,
// start (seconds from timecode zero), the clip's edit rate and the sample
// rate its samples columns count at (the edit rate when it is an audio
// rate, else 48000), track index and name, clip name, position (edit units
// and samples, from timecode zero), length, source offset, gain, fades in
// and out, channel index and group, source name, media path, embedded.
// Texts are TSV-escaped.
std::vector<std::string> ReturnedClipRows(const AafImportSession& session);
