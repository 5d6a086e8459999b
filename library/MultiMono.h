// Multi-mono sets: mono files named like the channels of one recording
// (Rain_L.wav, Rain_R.wav, Rain_C.wav) are kept as separate sounds but share
// a groupId, and each gets its channel slot in groupChannel. Works only on
// its arguments; the caller owns the list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AnalysedSound;

// Channel slot 0..11 of a file-name stem's channel suffix (after its last
// '.', '_' or '-'; case-insensitive): L R C LFE LS RS LRS RRS LTF RTF LTR RTR.
// For a known suffix base receives the stem before the separator; otherwise
// -1 and base is left as it was.
int32_t ParseSoundFileName(const std::string& stem, std::string& base);

// Resets every sound to groupId 0 / groupChannel -1, then groups mono sounds
// of one folder whose names share a base and differ by channel suffix, when
// every member has the same rounded rate and frame count and a distinct slot.
// The groupId is the FNV-1a-64 hash of "<folder>\n<base>" (never 0).
void GroupMultiMonoFiles(std::vector<AnalysedSound>& files);

// The grouping a library's sounds get on every load, scan and relink: the
// sets above, or none when the library's "Treat as separate files" switch
// (groupingDisabled) is on.
void RegroupLibraryFiles(std::vector<AnalysedSound>& files, bool groupingDisabled);
