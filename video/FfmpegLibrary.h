// FFmpeg, loaded on first use rather than when the program starts: its five
// libraries pull in over a hundred more, which would cost every start
// (--help included) several times what the program's own start does. The
// headers still give every type, and each call's pointer is declared from
// the function it stands for, so a signature that differs from the headers
// does not compile.
//
// Only video/ calls FFmpeg, and only through Ffmpeg(): static inline helpers
// of the headers (av_q2d, AVERROR) are used as they are, except those that
// call into a library themselves (avio_tell is avio_seek(pb, 0, SEEK_CUR)).
#pragma once

#include "platform/SharedLibrary.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>
#include <vector>

#define QF_FFMPEG_CALLS(X)                                                                                             \
    X(av_channel_layout_copy)                                                                                          \
    X(av_channel_layout_default)                                                                                       \
    X(av_channel_layout_uninit)                                                                                        \
    X(av_dict_free)                                                                                                    \
    X(av_dict_set)                                                                                                     \
    X(av_find_best_stream)                                                                                             \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_move_ref)                                                                                               \
    X(av_frame_unref)                                                                                                  \
    X(av_guess_frame_rate)                                                                                             \
    X(av_log_set_level)                                                                                                \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_free)                                                                                                  \
    X(av_packet_unref)                                                                                                 \
    X(av_read_frame)                                                                                                   \
    X(av_seek_frame)                                                                                                   \
    X(av_strdup)                                                                                                       \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_flush_buffers)                                                                                           \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_parameters_to_context)                                                                                   \
    X(avcodec_receive_frame)                                                                                           \
    X(avcodec_send_packet)                                                                                             \
    X(avformat_alloc_context)                                                                                          \
    X(avformat_close_input)                                                                                            \
    X(avformat_find_stream_info)                                                                                       \
    X(avformat_open_input)                                                                                             \
    X(avio_seek)                                                                                                       \
    X(avio_size)                                                                                                       \
    X(sws_freeContext)                                                                                                 \
    X(sws_getCachedContext)                                                                                            \
    X(sws_scale)                                                                                                       \
    X(swr_alloc_set_opts2)                                                                                             \
    X(swr_convert)                                                                                                     \
    X(swr_free)                                                                                                        \
    X(swr_get_out_samples)                                                                                             \
    X(swr_init)

// Every FFmpeg function video/ calls, each named as FFmpeg names it.
struct FfmpegCalls {
#define QF_FFMPEG_CALL_POINTER(name) decltype(&::name) name = nullptr;
    QF_FFMPEG_CALLS(QF_FFMPEG_CALL_POINTER)
#undef QF_FFMPEG_CALL_POINTER
};

// The libraries of one load and the calls found in them. Their handles close
// when it goes (the libraries themselves stay mapped), so the calls must not
// outlive it.
struct FfmpegLibraries {
    std::vector<SharedLibrary> libraries; // in load order
    FfmpegCalls calls;                    // all set when loaded
    bool loaded = false;
    std::string error; // why not, in words a user can act on
};

// The sonames of the FFmpeg the program was built against, from its headers'
// major versions, each before the libraries that need it: libavutil,
// libswresample, libswscale, libavcodec, libavformat.
std::vector<std::string> FfmpegSonames();

// Loads the libraries named and finds every call among them. False when one
// cannot be loaded or lacks a call: libs.error names the library or the call,
// gives the dynamic loader's text and the Debian packages to install, and
// no handle or call is kept.
bool LoadFfmpegLibraries(const std::vector<std::string>& sonames, FfmpegLibraries& libs);

// The process's FFmpeg (FfmpegSonames): the first call from any thread loads
// it and quietens its log, calls meanwhile wait for that load, later ones
// return at once. It is never unloaded: decoders held by globals close after
// static destructors run. Null when it could not be loaded.
const FfmpegCalls* LoadFfmpeg();

// Why the process's FFmpeg could not be loaded; empty when it loaded or no
// load has finished yet.
std::string FfmpegLoadError();

// The process's FFmpeg calls, for code holding an FFmpeg object (which only
// exists once LoadFfmpeg has succeeded).
const FfmpegCalls& Ffmpeg();
