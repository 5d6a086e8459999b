// Video files for tests (see VideoFixtures.h).
#include "support/VideoFixtures.h"

#include "support/OwnedProcess.h"

#include "video/VideoPlayer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>


namespace {

// Makes test videos by running ffmpeg as a child process. Where exact colours matter, a callback
// computes every pixel, and EncodeFrames writes the frames to a raw file beside the target and has
// ffmpeg encode it. The test pattern and the MPEG-TS copy need no frames from here. All ffmpeg
// runs go through RunTool, so a maker returns true only when ffmpeg exited with 0.
// LoadLiveStepVideo also changes shared state: it loads its file into the global gLiveVideoPlayer.
const Rgb kColours[10] = {{220, 40, 40},  {40, 200, 40},  {40, 60, 220},  {230, 220, 40}, {220, 40, 220},
                          {40, 210, 220}, {240, 240, 240}, {120, 120, 120}, {240, 140, 30}, {20, 20, 20}};

// Writes raw RGB frames and encodes them with libx264.
bool EncodeFrames(const std::string& path, int width, int height, int fps, int frames, int keyInterval, bool tone,
                  const std::string& container, const std::function<Rgb(int frame, int x, int y)>& pixel);

} // namespace

bool RunTool(const std::vector<std::string>& argv) {
    if (argv.empty())
        return false;
    const pid_t pid = StartOwnedProcess(argv, CurrentEnvironment(), OwnedProcessIo{});
    const int status = ReapOwnedProcess(pid);
    // A negative status is turned away before the wait macros read it. A child ended by a signal
    // fails WIFEXITED, so it counts as a failure too.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveFfmpegTool() {
    // Runs ffmpeg once per process; later calls get the same answer, also when it was false.
    static const bool have = RunTool({"ffmpeg", "-hide_banner", "-version"});
    return have;
}

// The second modulo keeps the index in 0 to 9 for negative seconds: -3 gives -3, then 7, then 7.
Rgb StepColour(int second) { return kColours[((second % 10) + 10) % 10]; }

// Reads three bytes at p and no alpha. (210, 45, 40) against (220, 40, 40) gives 10.
int ColourDistance(const uint8_t* p, Rgb c) {
    return std::max({std::abs(int(p[0]) - c.r), std::abs(int(p[1]) - c.g), std::abs(int(p[2]) - c.b)});
}

namespace {

bool EncodeFrames(const std::string& path, int width, int height, int fps, int frames, int keyInterval, bool tone,
                  const std::string& container, const std::function<Rgb(int frame, int x, int y)>& pixel) {
    const std::string raw = path + ".rgb";
    {
        // The inner scope closes the stream, which flushes its buffer before ffmpeg opens the
        // file.
        std::ofstream out(raw, std::ios::binary);
        std::vector<uint8_t> row(size_t(width) * 3);
        for (int f = 0; f < frames; ++f) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const Rgb c = pixel(f, x, y);
                    row[size_t(x) * 3] = uint8_t(c.r);
                    row[size_t(x) * 3 + 1] = uint8_t(c.g);
                    row[size_t(x) * 3 + 2] = uint8_t(c.b);
                }
                out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
            }
        }
        if (!out)
            return false;
    }
    // Raw video has no header, so size, pixel format and rate must stand before -i and match the
    // bytes written above.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                                     "-pix_fmt", "rgb24", "-s", std::to_string(width) + "x" + std::to_string(height),
                                     "-r", std::to_string(fps), "-i", raw};
    if (tone) {
        // The integer division loses nothing while frames is a whole multiple of fps: 250 frames
        // at 25 fps give 10 s.
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(frames / fps)});
    }
    // Equal -g and -keyint_min with scene-cut detection off put key frames exactly keyInterval
    // frames apart; otherwise a colour jump could add one. Without B-frames, decoding order is
    // display order.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                             std::to_string(keyInterval), "-keyint_min", std::to_string(keyInterval), "-sc_threshold", "0",
                             "-bf", "0"});
    if (tone)
        argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
    argv.insert(argv.end(), {"-f", container, path});
    const bool ok = RunTool(argv);
    std::remove(raw.c_str());
    return ok;
}

} // namespace

bool MakeColourStepVideo(const std::string& path, const VideoFixtureSpec& spec) {
    // Integer division: at 25 fps frames 0 to 24 are second 0, and frame 25 starts second 1.
    return EncodeFrames(path, spec.width, spec.height, spec.fps, spec.fps * spec.seconds, spec.keyInterval, spec.tone,
                        spec.container, [&](int f, int, int) { return StepColour(f / spec.fps); });
}

bool MakeFlashCutVideo(const std::string& path) {
    const int fps = 25;
    return EncodeFrames(path, 160, 96, fps, 9 * fps, 25, false, "mp4", [&](int f, int x, int y) {
        const float t = float(f) / float(fps);
        // 3.0 s at 25 fps is frame 75, so frames 75 and 76 are white.
        if (f == int(kFlashTimeSec * fps) || f == int(kFlashTimeSec * fps) + 1)
            return Rgb{250, 250, 250};
        if (t >= kCutTimeSec) {
            // A checkerboard of 16-pixel squares, (230, 210, 170) and (150, 130, 90), from frame
            // 150 on.
            const int v = ((x / 16 + y / 16) % 2) ? 230 : 150;
            return Rgb{v, v - 20, v - 60};
        }
        return Rgb{0, 0, 0};
    });
}

bool MakePatternVideo(const std::string& path, int width, int height, double seconds, int fps) {
    char source[160];
    std::snprintf(source, sizeof source, "testsrc2=size=%dx%d:rate=%d:duration=%.3f", width, height, fps, seconds);
    return RunTool({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
}

bool RemuxToMpegTs(const std::string& source, const std::string& path) {
    // Stream copy does not encode again, so the pictures stay those of the source.
    return RunTool({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i", source, "-c", "copy", "-f", "mpegts", path});
}

bool LoadLiveStepVideo(const std::string& path, int seconds, float startTime) {
    VideoFixtureSpec spec;
    spec.seconds = seconds;
    // The load is tried only once the file is made.
    if (!MakeColourStepVideo(path, spec) || !VideoLoad(gLiveVideoPlayer, path.c_str()))
        return false;
    gLiveVideoPlayer.startTime = startTime;
    return true;
}
