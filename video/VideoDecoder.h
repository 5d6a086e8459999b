// FFmpeg state behind one open video, shared by the player (VideoPlayer.cpp)
// and the picture trace's frame extraction (FrameExtraction.cpp). Not for the
// UI: it sees only VideoPlayer.h.
//
// Frame times are video times: the stream's own start time is subtracted from
// every timestamp and added back for every seek, so MPEG-TS files and MP4/MOV
// files with edit lists show frame 0 at time 0.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

struct VideoDecoder {
    std::string path; // UTF-8

    // Playback state (UI thread).
    bool playing = false;
    double playClockStart = 0.0;    // VideoClockSeconds when playing began or a seek during play ended
    float playStartPosition = 0.0f; // video time shown at playClockStart
    float seekTarget = -1.0f;       // video time still to reach; -1 none
    bool seekBackward = false;
    bool backwardScrub = false;     // the backward seek came < 0.3 s after the previous seek
    bool previewNextFrame = false;  // the first frame after a reposition may be shown at once
    float lastPreviewTime = -1.0f;
    double lastSeekClock = 0.0;
    // Some demuxers (MPEG-TS) land after the asked time; the first frame after
    // a reposition is checked and the seek retried further back.
    bool checkReposition = false;
    float repositionBackoff = 0.0f; // seconds

    // Guards the FFmpeg objects, the frame buffer and its serial. Not recursive.
    std::mutex mutex;

    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* frame = nullptr;   // the last frame received (kept when a later receive fails)
    AVFrame* scratch = nullptr; // receives into here first
    AVPacket* packet = nullptr;
    int32_t videoStream = -1;
    bool draining = false;       // end of file reached, flush packet sent
    float frameRate = 24.0f;
    double lastFrameTime = 0.0;  // video seconds of the last frame received
    double timeBase = 0.0;       // seconds per stream tick
    double streamStart = 0.0;    // stream start time in seconds (0 when unset)

    // The shown frame, outW x outH RGBA (player size), and a serial that rises
    // with every new frame in it (0 = none yet).
    std::vector<uint8_t> frameBuffer;
    int32_t outW = 0, outH = 0;
    uint64_t frameSerial = 0;

    uint64_t id = 0; // unique per decoder; tags the reference audio it publishes

    int64_t repositions = 0;
    int64_t framesDecoded = 0;
};

// Opens the container for reading a local file only: refuses "scheme:"
// prefixes and allows FFmpeg's "file" protocol alone (also for nested opens).
// Prints "[Video] ..." with what went wrong; false on failure.
bool OpenLocalMediaFile(const std::string& path, AVFormatContext** format);

// True when path starts with a URL scheme ("http:", "concat:", "subfile:").
bool HasUrlScheme(const std::string& path);

// Opens the best video stream's decoder into decoder (format already open):
// codec context, time base, start time, frame rate, packet and frame.
// threads: 0 lets FFmpeg pick. False on failure (message printed unless quiet).
bool OpenVideoStream(VideoDecoder& decoder, int threads, bool quiet);

// Receives the next frame (video time into *time). False at the end of the
// stream, on an error, or after 4,096 attempts without a frame.
bool FfmpegReceiveFrame(VideoDecoder& decoder, double* time);

// Repositions to the key frame at or before video time t and flushes.
void FfmpegSeek(VideoDecoder& decoder, float t);

// Frees every FFmpeg object of the decoder (safe on a partly opened one).
void CloseVideoDecoder(VideoDecoder& decoder);

// Scales the decoder's current frame into out (outW x outH RGBA, rows
// outW x 4 bytes apart) through *scaler, which is made or remade to match the
// frame (a stream that changes size midway never reads past a frame). False
// when there is no usable frame or no scaler could be made.
bool ScaleCurrentFrame(VideoDecoder& decoder, SwsContext** scaler, uint8_t* out, int32_t outW, int32_t outH);
