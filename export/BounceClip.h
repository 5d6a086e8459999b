// Bounce to clip, the file half: the span of the selected events' blocks,
// their dry stereo render into one Broadcast Wave file in the user's
// "Bounces" folder, and the names that never overwrite an earlier bounce.
// The model half (replacing the events by one Clip) is the session's.
#pragma once

#include "engine/AudioEngine.h"
#include "ledger/PrintIdentity.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Longest path a Clip event can hold (its pinnedFile field, 512 bytes).
inline constexpr size_t kBouncePathLimit = 511;

// The span of the blocks of the selected events that are not muted and hold
// audio: start is the earliest start, end the latest start + duration.
// False when no block counts or the span is empty (start and end are then
// 1e30 and -1e30 when nothing counted).
bool BounceTimeRange(const std::vector<CacheBlock>& blocks, const std::set<int32_t>& selection, float& start,
                     float& end);

// Renders the selection's blocks (dry, through the playback limiter) into
// folder/name.wav, stereo 24-bit at the engine's rate, starting at the
// span's start. Returns the path, or "" when nothing was written (no span,
// longer than one hour, cancelled, or the write failed; a failed write
// leaves no file). progress, when given, goes from 0 to 1 over the blocks.
// pcmHash, when given, receives the written file's PCM fingerprint
// (ComputePcmHash's value), so recording its print need not read it back.
// print, when given, is the print the file is: its token and coding history
// go into the file's bext, armed on the thread that writes it.
// The caller keeps other threads from changing the engine's blocks.
std::string BounceSelectionToWav(const AudioEngine& engine, const std::set<int32_t>& selection,
                                 const std::string& folder, const std::string& name, float& start, float& duration,
                                 std::string_view ixml, const std::atomic<bool>* cancel = nullptr,
                                 std::atomic<float>* progress = nullptr, uint64_t* pcmHash = nullptr,
                                 const PrintIdentity* print = nullptr);

// "<documents folder>/Bounces", created when missing; "" without a
// documents folder.
std::string GetBounceDir();

// base when folder/base.wav does not exist, else the first of "base 2" ..
// "base 9999" that does not; "" when every one of them exists, so an
// earlier bounce is never overwritten.
std::string MakeUniqueWavNames(const std::string& folder, const std::string& base);

// A suggested name as a file name: without / \ : * ? " < > |, trailing
// blanks trimmed, cut to maxBytes at a UTF-8 boundary, then through the
// export's sanitiser (SanitizeExportName): fallback when nothing usable is
// left.
std::string CleanExportFileName(std::string_view name, const char* fallback, size_t maxBytes = 200);
