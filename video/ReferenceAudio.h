// Extracting a video's sound as the guide track, and the open's progress
// value that the extraction raises.
#pragma once

#include <cstdint>

// Decodes the best audio stream of path in full into 48 kHz stereo 16-bit
// samples and publishes them tagged with owner (the opening decoder's id).
// videoStartSec is the video stream's own start time: sound that starts
// later than the picture is padded with silence, earlier sound is dropped,
// so reference frame 0 plays with video time 0. A file without usable sound
// publishes nothing and leaves the current guide track alone. At most 60
// minutes are kept.
void ExtractVideoRefAudio(const char* path, uint64_t owner, double videoStartSec);

// The open's progress, 0..1: reset by VideoLoad, raised (never lowered) by
// the loader, read by the UI without a lock.
void ResetVideoLoadProgress();
void RaiseVideoLoadProgress(float value);
