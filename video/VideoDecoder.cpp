// FFmpeg decoding shared by the player and the frame extraction (see
// VideoDecoder.h).
#include "video/VideoDecoder.h"

#include "video/FfmpegLibrary.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>

// Looks at the text only. "take:2.mp4" counts as having a scheme, while "/media/take:2.mp4" does
// not, since its first character is no letter.
bool HasUrlScheme(const std::string& path) {
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then
    // ':'. "C:/..." style drive letters never reach us on this platform.
    if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0])))
        return false;
    for (size_t i = 1; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == ':')
            return true;
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// On true the caller owns *format and must close it, as CloseVideoDecoder does for a context held
// in a decoder. On false *format is null. The path is checked before FFmpeg is loaded, so a
// refused path costs little.
bool OpenLocalMediaFile(const std::string& path, AVFormatContext** format) {
    *format = nullptr;
    if (path.empty()) {
        std::printf("[Video] FFmpeg: empty path\n");
        return false;
    }
    if (HasUrlScheme(path)) {
        std::printf("[Video] refused: only local files can be opened, not \"scheme:\" addresses (%s)\n", path.c_str());
        return false;
    }
    // Only regular files: a FIFO or a device named by a project would block
    // the open (on the UI thread) or stream without end.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::printf("[Video] FFmpeg: cannot open container (%s)\n", path.c_str());
        return false;
    }
    if (!LoadFfmpeg()) {
        std::printf("[Video] %s\n", FfmpegLoadError().c_str());
        return false;
    }
    const FfmpegCalls& ff = Ffmpeg();
    AVFormatContext* ctx = ff.avformat_alloc_context();
    if (!ctx)
        return false;
    // The whitelist on the context is inherited by every nested open (HLS
    // playlists, concat lists, image sequences), so nothing but local files
    // is ever read, whatever the container names.
    ctx->protocol_whitelist = ff.av_strdup("file");
    AVDictionary* options = nullptr;
    ff.av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The explicit prefix selects FFmpeg's file protocol, so a colon within the name is not read
    // as another protocol.
    const std::string url = "file:" + path;
    const int rc = ff.avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it must be freed on success
    // and failure alike.
    ff.av_dict_free(&options);
    if (rc < 0) {
        std::printf("[Video] FFmpeg: cannot open container (%s)\n", path.c_str());
        return false; // avformat_open_input frees ctx on failure
    }
    *format = ctx;
    return true;
}

// Needs d.format already opened. A false return leaves whatever was allocated in d, and
// CloseVideoDecoder releases it.
bool OpenVideoStream(VideoDecoder& d, int threads, bool quiet) {
    if (!d.format)
        return false;
    const FfmpegCalls& ff = Ffmpeg();
    // Packet and frames are allocated only when absent, so those d already holds are reused.
    if (!d.packet)
        d.packet = ff.av_packet_alloc();
    if (!d.frame)
        d.frame = ff.av_frame_alloc();
    if (!d.scratch)
        d.scratch = ff.av_frame_alloc();
    if (!d.packet || !d.frame || !d.scratch)
        return false;
    if (ff.avformat_find_stream_info(d.format, nullptr) < 0) {
        if (!quiet)
            std::printf("[Video] FFmpeg: no stream info (%s)\n", d.path.c_str());
        return false;
    }
    const AVCodec* codec = nullptr;
    // Lets FFmpeg pick the video stream and also returns the decoder for it.
    const int stream = ff.av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        if (!quiet)
            std::printf("[Video] FFmpeg: no decodable video stream (%s)\n", d.path.c_str());
        return false;
    }
    d.videoStream = stream;
    d.codec = ff.avcodec_alloc_context3(codec);
    if (!d.codec)
        return false;
    AVStream* st = d.format->streams[stream];
    if (ff.avcodec_parameters_to_context(d.codec, st->codecpar) < 0) {
        if (!quiet)
            std::printf("[Video] FFmpeg: decoder open failed (%s, %s)\n", codec->name, d.path.c_str());
        return false;
    }
    // Has to be set before avcodec_open2, which starts the threads. Zero lets FFmpeg choose the
    // number.
    d.codec->thread_count = threads;
    if (ff.avcodec_open2(d.codec, codec, nullptr) < 0) {
        if (!quiet)
            std::printf("[Video] FFmpeg: decoder open failed (%s, %s)\n", codec->name, d.path.c_str());
        return false;
    }
    d.timeBase = av_q2d(st->time_base);
    // Container timestamps need not begin at zero. This start is subtracted from frame times and
    // added back when seeking, so callers see times relative to the stream's start.
    d.streamStart = st->start_time != AV_NOPTS_VALUE ? double(st->start_time) * d.timeBase : 0.0;
    const AVRational rate = ff.av_guess_frame_rate(d.format, st, nullptr);
    // 30000/1001 gives about 29.97. An unknown rate becomes 24, so frameRate is positive after a
    // successful open.
    d.frameRate = (rate.num >= 1 && rate.den >= 1) ? float(double(rate.num) / double(rate.den)) : 24.0f;
    d.lastFrameTime = 0.0;
    d.draining = false;
    return true;
}

// Asks the decoder for a frame and feeds it one packet whenever it wants more input. Success
// leaves the picture in d.frame for ScaleCurrentFrame; on false the last good picture stays there.
bool FfmpegReceiveFrame(VideoDecoder& d, double* time) {
    if (!d.codec || !d.format || !d.packet || !d.frame || !d.scratch)
        return false;
    const FfmpegCalls& ff = Ffmpeg();
    // The bound ends the call even if a long stretch of packets yields no picture.
    for (int attempt = 0; attempt < 4096; ++attempt) {
        // avcodec_receive_frame empties its target first, so receive into the
        // scratch frame and keep the last good frame in d.frame.
        const int rc = ff.avcodec_receive_frame(d.codec, d.scratch);
        if (rc == 0) {
            // av_frame_move_ref does not release what its target holds, so the old picture must be
            // dropped first or it would leak.
            ff.av_frame_unref(d.frame);
            ff.av_frame_move_ref(d.frame, d.scratch);
            int64_t ts = d.frame->best_effort_timestamp;
            if (ts == AV_NOPTS_VALUE)
                ts = d.frame->pts;
            double t;
            // A timestamp of 180000 in units of 1/90000 s is 2.0 s; with a stream start of 1.0 the
            // frame time is 1.0. Without a timestamp, one frame period is added to the last time.
            if (ts != AV_NOPTS_VALUE)
                t = double(ts) * d.timeBase - d.streamStart;
            else
                t = d.lastFrameTime + (d.frameRate > 0.0f ? 1.0 / d.frameRate : 0.04);
            d.lastFrameTime = t;
            ++d.framesDecoded;
            if (time)
                *time = t;
            return true;
        }
        // EAGAIN means the decoder needs another packet.
        if (rc != AVERROR(EAGAIN))
            return false; // end after draining, or a decoder error
        // When reading ends, a null packet tells the decoder to hand out the pictures it still
        // buffers. The draining flag makes sure this is sent once, and a further failed read then
        // ends the call.
        if (ff.av_read_frame(d.format, d.packet) < 0) {
            if (d.draining)
                return false;
            ff.avcodec_send_packet(d.codec, nullptr);
            d.draining = true;
            continue;
        }
        if (d.packet->stream_index == d.videoStream)
            ff.avcodec_send_packet(d.codec, d.packet); // a bad packet is skipped
        // Packets of other streams are released here too, because each successful read hands over
        // a new reference.
        ff.av_packet_unref(d.packet);
    }
    return false;
}

// Lands on a seek point at or before t where the container allows it, so callers wanting the exact
// frame must decode forward. For t = 10, a start of 1.0 and units of 1/90000 s, the target is
// 990000.
void FfmpegSeek(VideoDecoder& d, float t) {
    if (!d.format || !d.codec || d.timeBase <= 0.0)
        return;
    const FfmpegCalls& ff = Ffmpeg();
    const int64_t ts = int64_t((double(t) + d.streamStart) / d.timeBase);
    ff.av_seek_frame(d.format, d.videoStream, ts, AVSEEK_FLAG_BACKWARD);
    // Drops pictures buffered from the old position and lets a drained decoder accept packets
    // again, which is why draining is cleared as well.
    ff.avcodec_flush_buffers(d.codec);
    d.draining = false;
    ++d.repositions;
}

// Accepts a decoder left half open by a failed OpenVideoStream, and a second call finds nothing to
// release.
void CloseVideoDecoder(VideoDecoder& d) {
    d.videoStream = -1;
    if (!d.scaler && !d.frame && !d.scratch && !d.packet && !d.codec && !d.format)
        return; // nothing was opened (nor FFmpeg, perhaps, loaded)
    const FfmpegCalls& ff = Ffmpeg();
    if (d.scaler) {
        // Takes the pointer by value, so the field must be cleared by hand. The other release
        // calls receive its address and clear it themselves.
        ff.sws_freeContext(d.scaler);
        d.scaler = nullptr;
    }
    if (d.frame)
        ff.av_frame_free(&d.frame);
    if (d.scratch)
        ff.av_frame_free(&d.scratch);
    if (d.packet)
        ff.av_packet_free(&d.packet);
    if (d.codec)
        ff.avcodec_free_context(&d.codec);
    if (d.format)
        ff.avformat_close_input(&d.format);
}

// Converts d.frame to tightly packed RGBA; out must hold outW * outH * 4 bytes, or 230400 for 320
// x 180. The context in *scaler is reused while sizes and format match and otherwise replaced, so
// no copy of the old pointer may be kept. The caller owns it.
bool ScaleCurrentFrame(VideoDecoder& d, SwsContext** scaler, uint8_t* out, int32_t outW, int32_t outH) {
    AVFrame* f = d.frame;
    if (!f || f->width <= 0 || f->height <= 0 || f->format < 0 || !out || outW <= 0 || outH <= 0)
        return false;
    const FfmpegCalls& ff = Ffmpeg();
    *scaler = ff.sws_getCachedContext(*scaler, f->width, f->height, AVPixelFormat(f->format), outW, outH,
                                   AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!*scaler)
        return false;
    // RGBA is a packed format, so only the first plane and stride are used.
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    int dstStride[4] = {outW * 4, 0, 0, 0};
    // sws_scale returns the number of rows written, so zero or an error code counts as failure.
    return ff.sws_scale(*scaler, f->data, f->linesize, 0, f->height, dst, dstStride) > 0;
}
