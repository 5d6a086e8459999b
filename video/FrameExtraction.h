// Frame extraction for picture analysis: walks the whole loaded video once at
// a fixed analysis rate and hands every picture, scaled to a small RGBA
// size, to a callback. Runs on the caller's thread (the trace worker).
#pragma once

#include <cstdint>

struct VideoPlayer;

// Called for analysis frame frameIndex (time = index x step seconds) with
// width x height RGBA pixels, valid only during the call. Must not call into
// the player.
using VideoFrameCallback = void (*)(int32_t frameIndex, float time, const uint8_t* pixels, int32_t width,
                                    int32_t height, void* user);
// Called after each delivered frame with the fraction done; a negative answer
// cancels the run at once.
using VideoProgressCallback = float (*)(float fraction, void* user);

// Reads the player's video at analysisRate frames per second (at least 1),
// scaled to maxWidth pixels wide when maxWidth is positive and below the
// player's width. Decodes through a private decoder on the same file so the
// player on screen is not disturbed; when none can be opened it borrows the
// player's decoder under its mutex, frame by frame, and puts it back at the
// shown frame afterwards. Returns the number of frame callbacks made: 0 when
// nothing is loaded, frameCallback is null or the video is shorter than one
// step.
int32_t ExtractVideoFrames(VideoPlayer& player, float analysisRate, int32_t maxWidth, VideoFrameCallback frameCallback,
                           void* frameUser, VideoProgressCallback progressCallback, void* progressUser);

// For tests: when set, the private decoder is never opened (the run borrows
// the player's decoder).
void ForceSharedDecoderForExtraction(bool force);
