// Reference-video player: opens the project's picture with FFmpeg, keeps the
// frame at the playhead in an RGBA buffer, decodes forward in real time while
// the transport plays and catches up with seeks within a small time budget
// per UI frame. It draws nothing: the UI gives it texture hooks and
// VideoUpdate hands the newest frame to them on the UI thread.
//
// Threads: everything here runs on the UI thread, except VideoLoad (also on
// the open thread, into the staged player only) and the frame extraction of
// the picture trace, which takes the decoder's mutex when it borrows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct VideoDecoder;

struct VideoDecoderDeleter {
    void operator()(VideoDecoder* decoder) const;
};

// One player. A plain value that moves: the shell moves the staged player
// into the live one when a background open succeeds.
struct VideoPlayer {
    bool loaded = false;
    float duration = 0.0f;  // seconds
    float fps = 0.0f;       // 24.0 when the file does not say
    int32_t width = 0;      // frame size in pixels: the video's size, reduced
    int32_t height = 0;     // so that neither side exceeds 1280
    float startTime = 0.0f; // where the video starts on the timeline, seconds; kept by VideoUnload
    uint64_t texture = 0;   // the UI's texture holding the shown frame (texture hooks); 0 none
    float currentTime = -1.0f; // video time of the frame in the buffer; -1 no frame yet
    std::unique_ptr<VideoDecoder, VideoDecoderDeleter> decoder; // null when nothing is loaded
    uint64_t textureSerial = 0; // frame serial the texture holds
};

// How the video library reaches the UI's textures without including GL. The
// app fills them at start-up; they are called on the UI thread only, from
// VideoUpdate and VideoUnload. Unset hooks mean no texture (headless).
struct VideoTextureHooks {
    std::function<uint64_t(int32_t width, int32_t height)> create; // 0 on failure
    std::function<void(uint64_t texture, const uint8_t* rgba, int32_t width, int32_t height)> upload;
    std::function<void(uint64_t texture)> destroy;
};
extern VideoTextureHooks gVideoTextureHooks;

// The player the video area, the transport and the timeline show (UI thread),
// and the staged player a background open loads into (the open thread while
// the open state is 1, the UI thread otherwise).
extern VideoPlayer gLiveVideoPlayer;
extern VideoPlayer gStagedVideoPlayer;

// Loads the libraries that decode video (FFmpeg) unless that was done
// already: any thread; the first call pays, calls meanwhile wait for it.
// VideoLoad loads them itself; start-up calls this on a worker once the
// window is up, so that neither the start nor the first open waits for them.
// Returns what VideoLibraryProblem returns.
std::string LoadVideoLibraries();

// Why no video can be opened on this system (FFmpeg's libraries are missing
// or unusable), in words a user can act on; empty when they loaded or no load
// has been tried yet.
std::string VideoLibraryProblem();

// Opens path into player (unloading what it held first). False, with a
// "[Video]" line on standard output, when the file cannot be decoded or
// FFmpeg cannot be loaded (VideoLibraryProblem); the player is then unloaded.
// Only local files are opened: a "scheme:" prefix is refused, and FFmpeg may
// not open any other protocol, also for files a container names. Also
// extracts the video's sound as reference audio.
bool VideoLoad(VideoPlayer& player, const char* path);

// Closes the video, its texture and (only if this video published it) its
// reference audio. The start time is kept.
void VideoUnload(VideoPlayer& player);

// Once per UI frame: advances playback or a pending seek, refreshes the
// texture, and returns current time + start time.
float VideoUpdate(VideoPlayer& player);

// Moves the shown frame to a timeline time (clamped to the video).
void VideoSeek(VideoPlayer& player, float timelineTime);

void VideoPlay(VideoPlayer& player);
void VideoPause(VideoPlayer& player);
bool VideoIsPlaying(const VideoPlayer& player);
// Whether a loaded video has a picture at timeline time t (its start
// included, its end not).
bool VideoCoversTime(const VideoPlayer& player, float t);
// True while a seek target is still being caught up with.
bool VideoSeekPending(const VideoPlayer& player);

// Progress of the running open, 0..1 (written by the loader, read by the UI).
float GetVideoLoadProgress();

// Monotonic seconds.
double VideoClockSeconds();

// Body of the background open thread: loads gUIState.video.videoOpenPathInFlight
// into gStagedVideoPlayer and stores Opened or Failed into
// gUIState.video.videoOpenState.
void VideoOpenThread();

// Sets the guide track's gain (the player is not used: one soundtrack plays).
void SetVideoRefAudioGain(VideoPlayer& player, float gain);

// Copies the frame now in the player's buffer (width x height x 4 bytes,
// RGBA, rows back to back). False when nothing is loaded or no frame was
// decoded yet. Takes the decoder's mutex.
bool CopyVideoFrame(VideoPlayer& player, std::vector<uint8_t>& rgba);

// Counters of one decoder, for tests and diagnostics.
struct VideoDecodeCounters {
    int64_t repositions = 0;   // container seeks (long jumps and backward moves)
    int64_t framesDecoded = 0; // frames received from the decoder
};
VideoDecodeCounters GetVideoDecodeCounters(VideoPlayer& player);
