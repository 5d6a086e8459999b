// A running text log of how well the audio thread keeps up: at most one line
// a second with the buffers rendered and dropped, the blocks restored, the
// eviction pass timings and the frame driver's audio/video status. Written
// on the UI thread after each recorded eviction pass, appended to
// "Quillfen_audio_diag.log" in the home folder; kept to a few MiB by rolling
// the full file over to "Quillfen_audio_diag.log.1".
#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>
#include <string>

inline constexpr int64_t kAudioDiagMaxBytes = 4 * 1024 * 1024;

struct AudioDiagState {
    bool started = false;
    int64_t startNs = 0, lastLineNs = 0;
    uint64_t buffers = 0, dropouts = 0, restores = 0;
    // Fills `out` with the audio/video status; points up into the session
    // (above the engine), which installs it at start-up. Null: none.
    void (*statusFormatter)(std::string& out) = nullptr;
    int64_t maxBytes = kAudioDiagMaxBytes;
};

extern AudioDiagState gAudioDiag;

// The log's path: $HOME, else $USERPROFILE, else ".", + "/Quillfen_audio_diag.log".
std::string AudioDiagPath();

// now: steady-clock nanoseconds. Writes at most one line a second, none for a
// second without audio buffers; the first call only takes the snapshots.
void MaybeWriteAudioDiag(const AudioEngine& engine, AudioDiagState& state, int64_t now);
