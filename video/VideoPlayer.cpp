// Reference-video player (see VideoPlayer.h).
//
// Seek rule: a forward move of less than 5 s keeps decoding from where the
// decoder stands; anything else repositions the container to the key frame
// at or before the target and decodes forward from there. A paused catch-up
// spends at most 8 ms per UI frame and a seek at most 10 ms, so the UI never
// waits long on the video. Forward catch-ups show the newest decoded frame
// after every slice; backward ones keep the old frame until the target is
// reached, except for one preview frame when backward seeks follow each other
// within 0.3 s (scrubbing).
#include "video/VideoPlayer.h"

#include "engine/VideoRefAudio.h"
#include "model/UIState.h"
#include "platform/LoopWake.h"
#include "video/FfmpegLibrary.h"
#include "video/ReferenceAudio.h"
#include "video/VideoDecoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

// Opens a video through FFmpeg, turns decoded frames into RGBA and keeps the picture for the
// playhead. VideoLoad builds a decoder, decodes a first frame and then has the sound extracted;
// after that VideoSeek sets a target, and VideoUpdate works towards it or follows the play clock.
// Pictures reach the decoder's buffer through UploadFfmpegFrame, which raises a serial, and
// SyncVideoTexture passes the buffer on when that serial differs from the texture's. Decoding and
// buffer access happen under the decoder's mutex, which frame extraction also takes; the decoding
// helpers expect it held, as it is not recursive.
VideoTextureHooks gVideoTextureHooks;
VideoPlayer gLiveVideoPlayer;
VideoPlayer gStagedVideoPlayer;

namespace {

// Atomic because VideoLoad may run on the open thread as well as the UI thread. Starts at 1, so
// the first decoder does not share the default id 0.
std::atomic<uint64_t> gNextDecoderId{1};

constexpr int32_t kMaxFrameSide = 1280;

// Player size: the video's, reduced so that neither side exceeds 1280.
void CapFrameSize(int32_t& w, int32_t& h) {
    if (w > kMaxFrameSide || h > kMaxFrameSide) {
        // Taken before w changes, so both sides shrink by the same ratio: 1920x1080 gives
        // 1280x720. Integer division can bring a very thin side to 0 (5000x2 gives 1280x0), which
        // is why OpenVideoFfmpeg checks the size again afterwards.
        const int64_t longest = std::max(w, h);
        w = int32_t(int64_t(w) * kMaxFrameSide / longest);
        h = int32_t(int64_t(h) * kMaxFrameSide / longest);
    }
}

// Converts the decoder's current frame into the frame buffer. Caller holds
// the decoder's mutex. Failures leave the previous frame.
void UploadFfmpegFrame(VideoDecoder& d) {
    if (d.frameBuffer.empty())
        return;
    // The serial rises on success only, so after a failed conversion SyncVideoTexture sees nothing
    // new and the texture keeps its picture.
    if (ScaleCurrentFrame(d, &d.scaler, d.frameBuffer.data(), d.outW, d.outH))
        ++d.frameSerial;
}

// Fills in the player step by step and sets loaded before the first frame is decoded. A false
// return can therefore leave both player and decoder half set up; VideoLoad undoes that with
// VideoUnload.
bool OpenVideoFfmpeg(VideoPlayer& player, VideoDecoder& d) {
    if (!OpenLocalMediaFile(d.path, &d.format))
        return false;
    if (!OpenVideoStream(d, 0, false))
        return false;
    AVStream* st = d.format->streams[d.videoStream];
    int32_t w = st->codecpar->width, h = st->codecpar->height;
    if (w < 1 || h < 1) {
        std::printf("[Video] FFmpeg: bad dimensions (%s)\n", d.path.c_str());
        return false;
    }
    CapFrameSize(w, h);
    if (w < 1 || h < 1) {
        std::printf("[Video] FFmpeg: bad dimensions (%s)\n", d.path.c_str());
        return false;
    }
    player.width = w;
    player.height = h;
    player.fps = d.frameRate;
    double duration = 0.0;
    // The stream's own duration is in ticks: 900000 ticks of 1/90000 s are 10 s. The fallback is
    // the container's, which FFmpeg gives in microseconds.
    if (st->duration >= 1)
        duration = double(st->duration) * d.timeBase;
    else if (d.format->duration > 0)
        duration = double(d.format->duration) / 1000000.0;
    // Written as a negated comparison so that NaN is refused too. VideoSeek and VideoUpdate clamp
    // to this duration, so it must be a usable number.
    if (!(duration > 0.0) || !std::isfinite(duration)) {
        std::printf("[Video] FFmpeg: zero/unknown duration (%s)\n", d.path.c_str());
        return false;
    }
    player.duration = float(duration);
    d.outW = w;
    d.outH = h;
    d.frameBuffer.assign(size_t(w) * size_t(h) * 4, 0);
    player.loaded = true;
    player.currentTime = -1.0f;
    double t = 0.0;
    // Decoding one frame now proves that the codec works on this file and gives the UI a picture
    // before any seek.
    if (!FfmpegReceiveFrame(d, &t)) {
        std::printf("[Video] FFmpeg: first frame decode failed (%s)\n", d.path.c_str());
        return false;
    }
    player.currentTime = float(t);
    UploadFfmpegFrame(d);
    std::printf("[Video] loaded via FFmpeg (%s) %dx%d %.2ffps %.2fs (%s)\n", d.codec->codec->name, w, h,
                double(player.fps), double(player.duration), d.path.c_str());
    return true;
}

// Half a frame, so that a target matches the frame nearest to it: 0.02 s at 25 fps. The fixed
// value avoids dividing by a zero rate.
float Tolerance(float fps) { return fps > 0.0f ? 0.5f / fps : 0.02f; }

// Catches up with the pending seek target within budget seconds. Caller
// holds the decoder's mutex. True when the target was reached or the stream
// ended.
bool DecodeVideoFrameAt(VideoPlayer& player, VideoDecoder& d, double budget) {
    if (d.seekTarget < 0.0f)
        return true;
    const float tolerance = Tolerance(player.fps);
    const double deadline = VideoClockSeconds() + budget;
    const bool backward = d.seekBackward;
    bool received = false;
    double last = 0.0;
    // The count bounds the loop along with the clock, because the retries below use continue and
    // so skip the deadline test.
    for (int n = 0; n < 4000; ++n) {
        double t = 0.0;
        if (!FfmpegReceiveFrame(d, &t)) {
            // Nothing decoded since the reposition: it landed past the last
            // key frame the demuxer could start from. Go further back.
            if (d.checkReposition && d.seekTarget > 0.0f && d.repositionBackoff < 8.0f) {
                // The distance doubles from 1 s to 8 s and then the retries stop. For a target of
                // 10 s the seeks go to 9, 8, 6 and 2 s. checkReposition stays set here, so the
                // next frame is still examined. A target of 0 is not retried, as nothing lies
                // before it.
                d.repositionBackoff = d.repositionBackoff <= 0.0f ? 1.0f : 2.0f * d.repositionBackoff;
                FfmpegSeek(d, std::max(0.0f, d.seekTarget - d.repositionBackoff));
                continue;
            }
            d.checkReposition = false;
            // The stream ended short of the target, so the last frame received in this call stands
            // in for it. Clearing the target ends the catch-up; otherwise VideoUpdate would try
            // again on the next UI frame.
            if (received) {
                player.currentTime = float(last);
                UploadFfmpegFrame(d);
            }
            d.seekTarget = -1.0f;
            return true;
        }
        if (d.checkReposition) {
            d.checkReposition = false;
            // The first frame after a reposition must not lie past the target, since decoding only
            // moves forward. At 25 fps with target 10, a first frame at 10.5 is too late (10.48 >
            // 10) and the seek is repeated to 9.
            if (float(t) - tolerance > d.seekTarget && d.seekTarget > 0.0f && d.repositionBackoff < 8.0f) {
                d.repositionBackoff = d.repositionBackoff <= 0.0f ? 1.0f : 2.0f * d.repositionBackoff;
                FfmpegSeek(d, std::max(0.0f, d.seekTarget - d.repositionBackoff));
                d.checkReposition = true;
                continue;
            }
        }
        received = true;
        last = t;
        if (d.previewNextFrame) {
            d.previewNextFrame = false;
            // A scrub can land on the same key frame several times; a gap near zero means that
            // this preview was the last one too, so it is not converted again.
            const float gap = std::fabs(float(t) - d.lastPreviewTime);
            d.lastPreviewTime = float(t);
            if (backward && d.backwardScrub && gap > 0.001f) {
                UploadFfmpegFrame(d);
                player.currentTime = float(t);
            }
        }
        // At 25 fps with target 2.0, the frame at 1.96 is passed over (1.98 < 2.0) and the one at
        // 2.00 ends the seek.
        if (float(t) + tolerance >= d.seekTarget) {
            player.currentTime = float(t);
            UploadFfmpegFrame(d);
            d.seekTarget = -1.0f;
            return true;
        }
        // Tested after a frame has been received, so even a slow file moves on by one frame per
        // call instead of stalling on the budget.
        if (VideoClockSeconds() > deadline)
            break;
    }
    if (!backward && received) {
        player.currentTime = float(last);
        UploadFfmpegFrame(d);
    }
    return false;
}

// Hands a new frame to the UI's texture (UI thread).
void SyncVideoTexture(VideoPlayer& player) {
    VideoDecoder* d = player.decoder.get();
    if (!d || !gVideoTextureHooks.create || !gVideoTextureHooks.upload)
        return;
    // Held during the upload as well, so the buffer cannot change while the hook reads it.
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->frameSerial == 0 || d->frameSerial == player.textureSerial)
        return;
    // Created once per loaded video, whose outW and outH stay fixed. If creation fails,
    // textureSerial is left alone and the next update tries again.
    if (player.texture == 0)
        player.texture = gVideoTextureHooks.create(d->outW, d->outH);
    if (player.texture == 0)
        return;
    gVideoTextureHooks.upload(player.texture, d->frameBuffer.data(), d->outW, d->outH);
    player.textureSerial = d->frameSerial;
}

} // namespace

// VideoDecoder holds raw FFmpeg pointers and has no destructor for them, so they must be freed
// before the delete.
void VideoDecoderDeleter::operator()(VideoDecoder* decoder) const {
    if (!decoder)
        return;
    CloseVideoDecoder(*decoder);
    delete decoder;
}

double VideoClockSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string LoadVideoLibraries() {
    LoadFfmpeg();
    return FfmpegLoadError();
}

std::string VideoLibraryProblem() { return FfmpegLoadError(); }

bool VideoLoad(VideoPlayer& player, const char* path) {
    VideoUnload(player);
    ResetVideoLoadProgress();
    std::unique_ptr<VideoDecoder, VideoDecoderDeleter> decoder(new VideoDecoder());
    decoder->path = path ? path : "";
    decoder->id = gNextDecoderId.fetch_add(1);
    VideoDecoder& d = *decoder;
    // The player owns the decoder before it is opened, so VideoUnload can clean up a partial open.
    // The reference d stays valid, since moving the pointer does not move the object.
    player.decoder = std::move(decoder);
    bool ok;
    {
        // The lock ends with this block because VideoUnload below destroys the decoder together
        // with its mutex, which must not be locked then.
        std::lock_guard<std::mutex> lock(d.mutex);
        ok = OpenVideoFfmpeg(player, d);
    }
    if (!ok) {
        VideoUnload(player);
        return false;
    }
    RaiseVideoLoadProgress(0.06f);
    // Runs without the decoder's mutex, as it opens the file in a context of its own. It returns
    // nothing: a video without usable sound still loads.
    ExtractVideoRefAudio(d.path.c_str(), d.id, d.streamStart);
    RaiseVideoLoadProgress(1.0f);
    return true;
}

void VideoUnload(VideoPlayer& player) {
    if (player.decoder) {
        // Must come before reset, which destroys the id read here.
        ClearVideoRefAudio(player.decoder->id);
        player.decoder.reset();
    }
    if (player.texture != 0 && gVideoTextureHooks.destroy)
        gVideoTextureHooks.destroy(player.texture);
    player.texture = 0;
    // A new decoder counts its serials from 0 again. If an old value of 1 stayed here, the first
    // frame of the next video, also serial 1, would look already uploaded.
    player.textureSerial = 0;
    player.loaded = false;
    player.currentTime = -1.0f;
    player.duration = 0.0f;
    player.fps = 0.0f;
    player.width = 0;
    player.height = 0;
}

float VideoUpdate(VideoPlayer& player) {
    // Done before the loaded check, so a changed start time reaches the reference audio even when
    // no video is open.
    if (&player == &gLiveVideoPlayer)
        SetVideoRefStartTime(player.startTime);
    VideoDecoder* d = player.decoder.get();
    if (!player.loaded || !d)
        return player.currentTime + player.startTime;
    if (!d->playing) {
        if (d->seekTarget >= 0.0f) {
            std::lock_guard<std::mutex> lock(d->mutex);
            DecodeVideoFrameAt(player, *d, 0.008);
        }
    } else {
        // The play clock decides which frame is due: half a second after starting at 12.0 it is
        // 12.5. The clamp to the duration stops it from running past the end.
        const float wanted =
            std::min(player.duration, float(VideoClockSeconds() - d->playClockStart) + d->playStartPosition);
        const float tolerance = Tolerance(player.fps);
        std::lock_guard<std::mutex> lock(d->mutex);
        if (wanted > player.currentTime + tolerance) {
            bool got = false;
            // Late frames are decoded but not converted; only the last one is uploaded. The limit
            // of 16 spreads a long catch-up over several updates, each going on from the new
            // currentTime.
            for (int n = 0; n < 16; ++n) {
                double t = 0.0;
                if (!FfmpegReceiveFrame(*d, &t)) {
                    d->playing = false;
                    break;
                }
                got = true;
                player.currentTime = float(t);
                if (wanted <= float(t) + tolerance)
                    break;
            }
            if (got)
                UploadFfmpegFrame(*d);
        }
    }
    SyncVideoTexture(player);
    return player.currentTime + player.startTime;
}

void VideoSeek(VideoPlayer& player, float timelineTime) {
    VideoDecoder* d = player.decoder.get();
    if (!player.loaded || !d)
        return;
    float v = timelineTime - player.startTime;
    if (v > player.duration)
        v = player.duration;
    // NaN passes the comparison with the duration above, so it is caught here and becomes 0.
    if (v < 0.0f || std::isnan(v))
        v = 0.0f;
    if (player.fps > 0.0f) {
        const double n = std::round(double(v) * double(player.fps));
        if (std::fabs(n / double(player.fps) - double(player.currentTime)) < 0.0001)
            return; // the frame nearest v is already shown
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    // A caller may repeat the same target while it is pending. Repositioning each time would throw
    // away the progress made and start again from the key frame.
    const bool repeated = d->seekTarget >= 0.0f && std::fabs(d->seekTarget - v) < 0.0001f;
    const double now = VideoClockSeconds();
    if (!repeated) {
        d->seekBackward = player.currentTime >= 0.0f && player.currentTime - 0.0001f > v;
        d->backwardScrub = d->seekBackward && now - d->lastSeekClock < 0.3;
    }
    d->lastSeekClock = now;
    // From 10.0, a seek to 14.9 decodes on while one to 15.0 or 9.9 repositions. A currentTime of
    // -1 also forces a reposition, since the distance is unknown.
    const bool shortForward = player.currentTime >= 0.0f && v >= player.currentTime && v - player.currentTime < 5.0f;
    if (!repeated && !shortForward) {
        d->previewNextFrame = true;
        FfmpegSeek(*d, v);
        d->checkReposition = true;
        d->repositionBackoff = 0.0f;
    }
    d->seekTarget = v;
    DecodeVideoFrameAt(player, *d, 0.01);
    if (d->playing) {
        // Read after the decoding, so the time spent on the seek does not count as played.
        d->playClockStart = VideoClockSeconds();
        d->playStartPosition = std::max(0.0f, player.currentTime);
    }
}

void VideoPlay(VideoPlayer& player) {
    VideoDecoder* d = player.decoder.get();
    if (!player.loaded || !d)
        return;
    d->playing = true;
    d->playClockStart = VideoClockSeconds();
    // Playback takes over a pending seek: the clock starts at the target and VideoUpdate's playing
    // branch decodes up to it. Going back from 30 to 10, the old currentTime would hold the
    // picture for 20 s.
    if (d->seekTarget >= 0.0f) {
        d->playStartPosition = d->seekTarget;
        // A backward catch-up still shows the old, later frame; without this
        // the picture would wait until the play clock passed it.
        if (d->seekBackward)
            player.currentTime = -1.0f;
    } else {
        d->playStartPosition = std::max(0.0f, player.currentTime);
    }
    d->seekTarget = -1.0f;
}

void VideoPause(VideoPlayer& player) {
    if (player.loaded && player.decoder)
        player.decoder->playing = false;
}

bool VideoIsPlaying(const VideoPlayer& player) {
    return player.loaded && player.decoder && player.decoder->playing;
}

bool VideoCoversTime(const VideoPlayer& player, float t) {
    return player.loaded && t >= player.startTime && t < player.startTime + player.duration;
}

bool VideoSeekPending(const VideoPlayer& player) {
    return player.loaded && player.decoder && player.decoder->seekTarget >= 0.0f;
}

void VideoOpenThread() {
    const bool ok = VideoLoad(gStagedVideoPlayer, gUIState.video.videoOpenPathInFlight.c_str());
    // The release store comes after the load has written the player, so a thread that reads the
    // state with acquire sees it complete. The wake follows, so that the loop finds the result.
    gUIState.video.videoOpenState.store(ok ? VideoOpenState::Opened : VideoOpenState::Failed, std::memory_order_release);
    WakeFrameLoop();
}

void SetVideoRefAudioGain(VideoPlayer&, float gain) { SetVideoRefGain(gain); }

bool CopyVideoFrame(VideoPlayer& player, std::vector<uint8_t>& rgba) {
    VideoDecoder* d = player.decoder.get();
    if (!player.loaded || !d)
        return false;
    std::lock_guard<std::mutex> lock(d->mutex);
    // The buffer is allocated zero-filled at open, so without this check a caller could receive
    // blank pixels as a frame.
    if (d->frameSerial == 0)
        return false;
    rgba = d->frameBuffer;
    return true;
}

VideoDecodeCounters GetVideoDecodeCounters(VideoPlayer& player) {
    VideoDecodeCounters c;
    if (VideoDecoder* d = player.decoder.get()) {
        std::lock_guard<std::mutex> lock(d->mutex);
        c.repositions = d->repositions;
        c.framesDecoded = d->framesDecoded;
    }
    return c;
}
