// Frame extraction for picture analysis (see FrameExtraction.h).
//
// A private decoder reads the file front to back: for each analysis time it
// decodes forward to the first frame at or after that time (within half a
// frame), and repositions the container only for a jump of more than 5 s, so
// a whole film costs one sequential decode, like a transcoder's. A borrowed
// decoder is shared with playback, so each analysis frame seeks on its own
// under the player's mutex and the player is put back afterwards.
#include "video/FrameExtraction.h"

#include "video/FfmpegLibrary.h"
#include "video/VideoDecoder.h"
#include "video/VideoPlayer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<bool> gForceShared{false};

// Forward jumps longer than this reposition the private decoder.
constexpr double kMaxDecodeForwardSec = 5.0;

// Decodes until the current frame reaches target - tolerance. True when the
// decoder holds a usable frame afterwards.
bool ReachFrame(VideoDecoder& d, double target, bool& haveFrame, double& frameTime) {
    const double tolerance = d.frameRate > 0.0f ? 0.5 / d.frameRate : 0.02;
    for (int n = 0; n < 2000; ++n) {
        if (haveFrame && frameTime >= target - tolerance)
            break;
        double t = 0.0;
        if (!FfmpegReceiveFrame(d, &t))
            break;
        haveFrame = true;
        frameTime = t;
    }
    return d.frame && d.frame->width > 0 && d.frame->height > 0;
}

// Repositions to the key frame before target and decodes the first frame.
// Demuxers that land after the asked time (MPEG-TS) are sent further back.
void SeekBefore(VideoDecoder& d, double target, bool& haveFrame, double& frameTime) {
    const double tolerance = d.frameRate > 0.0f ? 0.5 / d.frameRate : 0.02;
    haveFrame = false;
    for (double backoff = 0.0; backoff <= 8.0; backoff = backoff <= 0.0 ? 1.0 : 2.0 * backoff) {
        FfmpegSeek(d, float(std::max(0.0, target - backoff)));
        double t = 0.0;
        if (!FfmpegReceiveFrame(d, &t)) {
            // Landed past the last key frame: nothing decodes from there.
            if (target - backoff <= 0.0)
                return;
            continue;
        }
        haveFrame = true;
        frameTime = t;
        if (t - tolerance <= target || target - backoff <= 0.0)
            return;
    }
}

} // namespace

void ForceSharedDecoderForExtraction(bool force) { gForceShared.store(force); }

int32_t ExtractVideoFrames(VideoPlayer& player, float analysisRate, int32_t maxWidth, VideoFrameCallback frameCallback,
                           void* frameUser, VideoProgressCallback progressCallback, void* progressUser) {
    VideoDecoder* shared = player.decoder.get();
    if (!player.loaded || !shared || !frameCallback)
        return 0;
    const double step = 1.0 / std::max(1.0, double(analysisRate));
    const int64_t count = int64_t(double(player.duration) / step);
    if (count < 1)
        return 0;
    const int32_t N = int32_t(std::min<int64_t>(count, 1 << 28));
    int32_t outW = player.width, outH = player.height;
    if (maxWidth > 0 && maxWidth < player.width) {
        outH = int32_t(float(player.height) / float(player.width) * float(maxWidth));
        outW = maxWidth;
    }
    if (outW < 1 || outH < 1)
        return 0;

    VideoDecoder own;
    bool borrowed = true;
    if (!gForceShared.load() && !shared->path.empty()) {
        own.path = shared->path;
        if (OpenLocalMediaFile(own.path, &own.format) && OpenVideoStream(own, 0, true))
            borrowed = false;
        else
            CloseVideoDecoder(own);
    }
    if (borrowed)
        std::printf("[Video] extract: private decoder unavailable, sharing playback decoder\n");
    VideoDecoder& d = borrowed ? *shared : own;

    std::vector<uint8_t> pixels(size_t(outW) * size_t(outH) * 4, 0);
    SwsContext* scaler = nullptr;
    int32_t delivered = 0;
    bool haveFrame = false;
    double frameTime = 0.0;
    for (int32_t i = 0; i < N; ++i) {
        const double target = double(i) * step;
        bool usable;
        bool scaled = false;
        {
            std::unique_lock<std::mutex> lock(shared->mutex, std::defer_lock);
            if (borrowed) {
                lock.lock();
                SeekBefore(d, target, haveFrame, frameTime);
            } else if (!haveFrame ? i > 0 && target > kMaxDecodeForwardSec
                                  : target - frameTime > kMaxDecodeForwardSec) {
                SeekBefore(d, target, haveFrame, frameTime);
            }
            usable = ReachFrame(d, target, haveFrame, frameTime);
            // Past the last picture: a container that claims a longer
            // duration than its stream holds ends the run here.
            if (!borrowed && d.draining && haveFrame && target > frameTime + 1.0)
                break;
            if (usable) {
                scaled = ScaleCurrentFrame(d, &scaler, pixels.data(), outW, outH);
                if (!scaled)
                    break; // no scaler for this picture format: nothing more can be read
            }
        }
        if (!usable)
            continue;
        frameCallback(i, float(target), pixels.data(), outW, outH, frameUser);
        ++delivered;
        if (progressCallback && progressCallback(float(i + 1) / float(N), progressUser) < 0.0f)
            break;
    }
    if (borrowed) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        FfmpegSeek(d, std::max(0.0f, player.currentTime));
    }
    if (scaler)
        Ffmpeg().sws_freeContext(scaler);
    CloseVideoDecoder(own);
    return delivered;
}
