// Video files for tests, made at test time with the ffmpeg command-line tool
// from frames this code writes (nothing binary is committed): a colour-step
// video whose every second has its own colour, a black film with a white
// flash and a cut, plain test patterns at any size, with or without a sine
// tone in AAC, and an MPEG-TS copy whose stream starts later than 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the ffmpeg tool can be run.
bool HaveFfmpegTool();

// Runs a program (looked up on PATH) with its arguments, no shell, output
// discarded. True when it exited with status 0.
bool RunTool(const std::vector<std::string>& argv);

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The colour of second s of a colour-step video (ten colours, repeating).
Rgb StepColour(int second);

// Largest per-channel difference of a pixel from a colour.
int ColourDistance(const uint8_t* rgba, Rgb colour);

struct VideoFixtureSpec {
    int width = 160;
    int height = 96;
    int fps = 25;
    int seconds = 10;
    int keyInterval = 5;    // frames between key frames
    bool tone = false;      // a 1 kHz sine at 44.1 kHz, mono AAC
    std::string container = "mp4";
};

// Colour-step video: every frame of second s is StepColour(s). H.264.
bool MakeColourStepVideo(const std::string& path, const VideoFixtureSpec& spec);

// A colour-step video of `seconds` at `path`, loaded into the program's own
// player with its first frame at `startTime` on the timeline. False when it
// could not be made or loaded.
bool LoadLiveStepVideo(const std::string& path, int seconds, float startTime);

// Black for 6 s at 25 fps, 160 x 96, except a white flash on the two frames
// at 3.0 s, then a cut at 6.0 s to a bright textured picture until 9 s.
bool MakeFlashCutVideo(const std::string& path);
inline constexpr float kFlashTimeSec = 3.0f;
inline constexpr float kCutTimeSec = 6.0f;

// FFmpeg's moving test pattern at any size and rate, fast to encode (H.264,
// ffmpeg's default key-frame interval).
bool MakePatternVideo(const std::string& path, int width, int height, double seconds, int fps = 10);

// Copies a video's streams into an MPEG-TS file (start time about 1.4 s).
bool RemuxToMpegTs(const std::string& source, const std::string& path);
