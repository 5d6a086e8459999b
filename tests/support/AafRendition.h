// What a delivered AAF plays, rendered from its clips as the program's own
// reader returns them, to be set beside the Tracks WAV of the same export.
#pragma once

#include "interchange/ReturnedSession.h"

#include <cstdint>
#include <vector>

// The session's clips mixed channel by channel on the timeline from the
// session's zero (frame 0 is timecode zero plus the session's start): each
// clip's essence from its in-point at its gain and its moving gain (straight
// from point to point, as the file's points say), faded over its fades. The
// file names no fade curve, so the rendition fades as the program's render
// does: a fade that meets another clip of its channel is a cross-fade at
// equal power (the fill render's joins), a fade at a free edge follows the
// layer's fade laws (FadeInGain in, the fourth power of what is left out).
// A clip plays on its multichannel channel, else on channel 1 when its
// track's name ends in ".R", else on channel 0. `channels` lists of
// `frames` samples each; what falls outside is left out.
std::vector<std::vector<float>> RenderAafClips(const AafImportSession& session, int32_t sampleRate, size_t channels,
                                               int64_t frames);

// The largest difference in level (dB of mean square, floored at -160 dB)
// between two channels, window by window over [from, to); a window that
// would run past either channel is left out.
double LevelGapDb(const std::vector<float>& a, const std::vector<float>& b, int64_t from, int64_t to, int64_t window);
