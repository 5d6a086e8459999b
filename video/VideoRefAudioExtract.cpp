// Decoding a video's soundtrack into the reference-audio slot.
#include "video/ReferenceAudio.h"

#include "engine/VideoRefAudio.h"
#include "video/FfmpegLibrary.h"
#include "video/VideoDecoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Decodes the best audio stream of a video into 48 kHz stereo 16-bit samples and publishes them as
// the reference audio, lined up with the start of the picture. It opens the file separately from
// the player's decoder, and any failure during set-up returns without publishing. It also holds
// the progress of the running open, an atomic that the loader resets first and then raises, while
// the UI may read it at any time.
std::atomic<float> gLoadProgress{0.0f};

// 60 minutes of stereo at 48 kHz.
constexpr size_t kMaxRefSamples = 345600000;

// Frees whatever was made when ExtractVideoRefAudio leaves, so its early returns need no clean-up.
// The container is closed last.
struct AudioDecodeState {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~AudioDecodeState() {
        if (!format)
            return; // nothing else is made before the container opens
        const FfmpegCalls& ff = Ffmpeg();
        if (frame)
            ff.av_frame_free(&frame);
        if (packet)
            ff.av_packet_free(&packet);
        if (resampler)
            ff.swr_free(&resampler);
        if (codec)
            ff.avcodec_free_context(&codec);
        ff.avformat_close_input(&format);
    }
};

} // namespace

void ResetVideoLoadProgress() { gLoadProgress.store(0.0f, std::memory_order_relaxed); }

void RaiseVideoLoadProgress(float value) {
    float current = gLoadProgress.load(std::memory_order_relaxed);
    // A failed exchange loads the present value into current, so the test is repeated against it
    // and a smaller value cannot replace a larger one. Raising to 0.06 when 0.5 is stored does
    // nothing.
    while (value > current && !gLoadProgress.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

float GetVideoLoadProgress() { return gLoadProgress.load(std::memory_order_relaxed); }

void ExtractVideoRefAudio(const char* path, uint64_t owner, double videoStartSec) {
    const std::string file = path ? path : "";
    AudioDecodeState s;
    if (!OpenLocalMediaFile(file, &s.format))
        return;
    const FfmpegCalls& ff = Ffmpeg();
    if (ff.avformat_find_stream_info(s.format, nullptr) < 0)
        return;
    const AVCodec* decoder = nullptr;
    const int stream = ff.av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder)
        return;
    s.codec = ff.avcodec_alloc_context3(decoder);
    if (!s.codec)
        return;
    AVStream* st = s.format->streams[stream];
    if (ff.avcodec_parameters_to_context(s.codec, st->codecpar) < 0 || ff.avcodec_open2(s.codec, decoder, nullptr) < 0)
        return;
    if (s.codec->sample_rate < 1 || s.codec->ch_layout.nb_channels < 1)
        return;

    AVChannelLayout inLayout;
    if (s.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        ff.av_channel_layout_default(&inLayout, s.codec->ch_layout.nb_channels);
    else if (ff.av_channel_layout_copy(&inLayout, &s.codec->ch_layout) < 0)
        return;
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_STEREO;
    const int swrRc = ff.swr_alloc_set_opts2(&s.resampler, &outLayout, AV_SAMPLE_FMT_S16, 48000, &inLayout,
                                          s.codec->sample_fmt, s.codec->sample_rate, 0, nullptr);
    ff.av_channel_layout_uninit(&inLayout);
    if (swrRc < 0 || !s.resampler || ff.swr_init(s.resampler) < 0)
        return;

    s.packet = ff.av_packet_alloc();
    s.frame = ff.av_frame_alloc();
    if (!s.packet || !s.frame)
        return;
    auto audio = std::make_shared<VideoRefAudio>();
    audio->sampleRate = 48000;
    audio->owner = owner;

    // Either measure may be missing: a negative size or a duration of 0 means unknown, and the
    // progress below uses the other one.
    const int64_t fileSize = s.format->pb ? ff.avio_size(s.format->pb) : -1;
    const double duration = s.format->duration > 0 ? double(s.format->duration) / 1000000.0 : 0.0;
    const double timeBase = av_q2d(st->time_base);
    if (duration > 0.0)
        audio->samples.reserve(std::min<size_t>(kMaxRefSamples, size_t(duration * 48000.0 * 2.0) + 4096));

    // Left and right samples alternate, so counts of frames are doubled wherever they index or
    // size this vector.
    std::vector<int16_t>& out = audio->samples;
    bool haveFirst = false;
    int64_t dropFrames = 0; // sound before the picture's start, still to drop
    int64_t packets = 0;
    bool capped = false;
    while (!capped && ff.av_read_frame(s.format, s.packet) >= 0) {
        // Progress is refreshed on one packet in 256, counting those of other streams too, to keep
        // its cost low.
        if ((++packets & 255) == 0) {
            double fraction = -1.0;
            // A seek by 0 from the current position moves nothing and returns the read position.
            const int64_t pos = s.format->pb ? ff.avio_seek(s.format->pb, 0, SEEK_CUR) : -1;
            if (fileSize > 0 && pos > 0)
                fraction = double(pos) / double(fileSize);
            else if (duration > 0.0 && s.packet->pts != AV_NOPTS_VALUE && double(s.packet->pts) * timeBase > 0.0)
                fraction = double(s.packet->pts) * timeBase / duration;
            // Maps the file onto 0.06 to 0.99, between the two values VideoLoad sets itself:
            // halfway through gives 0.525.
            if (fraction >= 0.0)
                RaiseVideoLoadProgress(float(std::clamp(fraction * 0.93 + 0.06, 0.0, 1.0)));
        }
        if (s.packet->stream_index == stream && ff.avcodec_send_packet(s.codec, s.packet) == 0) {
            while (ff.avcodec_receive_frame(s.codec, s.frame) == 0) {
                if (!haveFirst) {
                    haveFirst = true;
                    int64_t ts = s.frame->best_effort_timestamp;
                    if (ts == AV_NOPTS_VALUE)
                        ts = s.frame->pts;
                    if (ts != AV_NOPTS_VALUE) {
                        // Sound starting 0.1 s after the picture gets 4800 frames of silence (9600
                        // samples) in front; sound starting 0.1 s before it sets dropFrames to
                        // 4800. Only the first frame's time is used; later sound is appended end
                        // to end.
                        const double offset = double(ts) * timeBase - videoStartSec;
                        // Bounded: a broken timestamp never inserts hours of silence.
                        const int64_t frames = int64_t(std::llround(std::clamp(offset, -600.0, 600.0) * 48000.0));
                        if (frames > 0)
                            out.assign(size_t(frames) * 2, 0);
                        else
                            dropFrames = -frames;
                    }
                }
                // This is an upper bound that includes samples the resampler still holds. The
                // vector grows by it and is then cut to what was really converted; a negative
                // result counts as 0 and adds nothing.
                const int n = ff.swr_get_out_samples(s.resampler, s.frame->nb_samples);
                if (n > 0) {
                    const size_t old = out.size();
                    out.resize(old + size_t(n) * 2);
                    // Taken after the resize, which may move the samples. One pointer is enough
                    // because the output format is interleaved.
                    uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + old);
                    const int converted = ff.swr_convert(s.resampler, &dst, n,
                                                      const_cast<const uint8_t**>(s.frame->extended_data),
                                                      s.frame->nb_samples);
                    out.resize(old + size_t(std::max(converted, 0)) * 2);
                }
                // The sound still to be dropped is added to the limit, so that a full 60 minutes
                // can remain after the cut below.
                if (out.size() >= kMaxRefSamples + size_t(dropFrames) * 2) {
                    std::printf("[Video] reference audio capped at 60 min (%s)\n", file.c_str());
                    capped = true;
                    break;
                }
            }
        }
        // Also reached when the cap ends the inner loop, so the packet's data is released before
        // the loop stops.
        ff.av_packet_unref(s.packet);
    }
    if (dropFrames > 0) {
        // The sound may be shorter than the part to drop; the minimum keeps the erase inside the
        // vector, which then ends up empty.
        const size_t drop = std::min(out.size(), size_t(dropFrames) * 2);
        out.erase(out.begin(), out.begin() + std::ptrdiff_t(drop));
    }
    // The cap is tested after a whole decoded frame has been added, so the last one can overshoot
    // it.
    if (out.size() > kMaxRefSamples)
        out.resize(kMaxRefSamples);
    audio->frameCount = int64_t(out.size() / 2);
    if (audio->frameCount >= 1) {
        std::printf("[Video] reference audio: %.1fs stereo 48kHz (%s)\n", double(audio->frameCount) / 48000.0,
                    file.c_str());
        // Published last, with frameCount already set, because the pointer is given away here.
        // With no samples left, nothing is published.
        PublishVideoRefAudio(std::move(audio));
    }
}
