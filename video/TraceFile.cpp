// The ".qftrace" file (see TraceFile.h).
#include "video/TraceFile.h"

#include "documents/Json.h"
#include "model/AtomicWrite.h"
#include "model/StoreNotice.h"
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// Formats printf-style text onto the end of out, with the attribute letting the compiler check
// each call's arguments against its format. Short results go through the stack buffer; longer ones
// are formatted a second time straight into out. If vsnprintf reports an error or an empty result,
// out stays as it was.
void Appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* format, ...) {
    char buffer[1024];
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken before that
    // call.
    va_copy(again, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The size must be strictly below the buffer's: a result of 1024 characters leaves no room for
    // the terminator and takes the longer path.
    if (n > 0 && size_t(n) < sizeof buffer) {
        out.append(buffer, size_t(n));
    } else if (n > 0) {
        // Huge values print long; format again into the output itself.
        const size_t old = out.size();
        // The extra byte is for the terminator vsnprintf writes. For 1500 characters the string
        // grows by 1501 and is then cut back by one, so no NUL stays in the text.
        out.resize(old + size_t(n) + 1);
        std::vsnprintf(out.data() + old, size_t(n) + 1, format, again);
        out.resize(old + size_t(n));
    }
    va_end(again);
}

// NaN and infinities have no JSON spelling; they are written as 0.
inline double N(float v) { return std::isfinite(v) ? double(v) : 0.0; }

// Turns an event time into HH:MM:SS:FF by rounding to a whole source frame and splitting that
// count by a whole frame rate. At 25 fps, 3.5 s gives 87.5 + 0.5 = 88 frames, so 3 seconds and
// frame 13: 00:00:03:13.
std::string Timecode(float tcStartSec, float time, float sourceFps) {
    // Times before zero become 0. A NaN does too, because std::max returns its first argument when
    // the comparison fails.
    const double t = std::max(0.0, double(tcStartSec) + double(time));
    int64_t rate, frames;
    if (sourceFps >= 1.0f) {
        // Fractional rates count in the next whole rate without dropping frame numbers: 23.976 fps
        // labels frames 0 to 23. The frame count itself still uses the exact rate.
        rate = std::max<int64_t>(1, int64_t(sourceFps + 0.5f));
        // The cap keeps the conversion to int64_t in range for enormous times.
        frames = int64_t(std::min(double(sourceFps) * t + 0.5, 9.0e15));
    } else {
        // A source rate below 1, or NaN, falls back to 30 frames a second.
        rate = 30;
        frames = int64_t(std::min(30.0 * t + 0.5, 9.0e15));
    }
    const int64_t seconds = frames / rate;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", (long long)(seconds / 3600),
                  (long long)((seconds / 60) % 60), (long long)(seconds % 60), (long long)(frames % rate));
    return text;
}

} // namespace

void AppendTraceJsonString(std::string& out, const std::string& text) {
    out += '"';
    // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and fall into the control character branch.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// Builds the whole file text in memory: header objects, one row of numbers per frame, then one
// object per event. Floats go through N() so the text stays valid JSON, and they are rounded to
// the printed decimals, so a loaded result is close to the saved one but not bit for bit equal.
std::string FormatTrace(const TraceResult& r, const TraceParams& params, const TraceSourceInfo& source) {
    std::string out;
    out.reserve(256 + r.frames.size() * 160 + r.events.size() * 560);
    out += "{\n  \"qftrace_version\": 1,\n  \"note\": \"work-in-progress internal format\",\n";
    out += "  \"source\": { \"path\": ";
    AppendTraceJsonString(out, source.videoPath);
    out += ", \"appVersion\": ";
    AppendTraceJsonString(out, source.appVersion);
    Appendf(out, ", \"sourceFps\": %.4f, \"tcStartSec\": %.4f, \"width\": %d, \"height\": %d },\n", N(source.sourceFps),
            N(source.tcStartSec), source.width, source.height);
    Appendf(out, "  \"analysis\": { \"analysisFps\": %.4f, \"durationSec\": %.4f, \"numFrames\": %d, \"maxComposite\": %.6f },\n",
            N(r.fps), N(r.duration), r.numFrames, N(r.maxCompositeEnergy));
    Appendf(out, "  \"params\": { \"sensitivity\": %.4f, \"minEventGap\": %.4f, \"adaptiveWindowSec\": %.4f },\n",
            N(params.sensitivity), N(params.minEventGap), N(params.adaptiveWindowSec));
    // The column order is a contract between this list, the row format below and the fields array
    // in ParseTraceText, which reads by position and ignores these names. A change to one must be
    // made in all three, and in the limit of 17 in KeepsEveryRecord.
    out += "  \"frame_columns\": [\"time\",\"brightness\",\"motion\",\"cameraMotion\",\"foregroundMass\",\"panX\",\"panY\","
           "\"spatialSpread\",\"impact\",\"flow\",\"composite\",\"adaptiveThr\",\"accentThr\",\"localMotionPeak\","
           "\"histogramDiff\",\"colorTemp\",\"saturation\"],\n";
    out += "  \"frames\": [";
    for (size_t i = 0; i < r.frames.size(); ++i) {
        const TraceFrame& f = r.frames[i];
        Appendf(out, "%s\n    [%.3f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.4f,%.4f,%.5f,%.5f,%.5f,%.4f,%.4f,%.3f,%.3f]",
                i == 0 ? "" : ",", N(f.time), N(f.brightness), N(f.motion), N(f.cameraMotion), N(f.foregroundMass),
                N(f.panX), N(f.panY), N(f.spatialSpread), N(f.impact), N(f.flow), N(f.composite), N(f.adaptiveThr),
                N(f.accentThr), N(f.localMotionPeak), N(f.histogramDiff), N(f.colorTemp), N(f.saturation));
    }
    out += "\n  ],\n";
    out += "  \"events\": [";
    const int32_t n = int32_t(r.frames.size());
    for (size_t q = 0; q < r.events.size(); ++q) {
        const TraceRecord& e = r.events[q];
        // Picture measures around the event: maxima over five frames, the
        // rest from the window's composite peak.
        float composite = 0, foreground = 0, impact = 0, histDiff = 0, brightnessDelta = 0;
        const TraceFrame* peak = nullptr;
        if (n > 0 && r.fps > 0.0f) {
            // Rounds the event time to its nearest frame. At 24 fps an event at 2.0 s gives 48.5,
            // so c is 48 and the window covers frames 46 to 50, cut short at the ends of the film.
            // The clamp comes before the cast, so an out-of-range time lands on the first or last
            // frame.
            const double x = double(r.fps) * double(e.time) + 0.5;
            const int32_t c = std::isfinite(x) ? int32_t(std::clamp(x, 0.0, double(n - 1))) : 0;
            int32_t peakIndex = c;
            for (int32_t j = std::max(c - 2, 0); j <= std::min(c + 2, n - 1); ++j) {
                const TraceFrame& f = r.frames[size_t(j)];
                // The strict comparison keeps the earliest of equal peaks, and leaves the centre
                // frame as the peak when no composite in the window is above 0.
                if (f.composite > composite) {
                    composite = f.composite;
                    peakIndex = j;
                }
                foreground = std::max(foreground, f.foregroundMass);
                impact = std::max(impact, f.impact);
                histDiff = std::max(histDiff, f.histogramDiff);
                // The delta is signed, so its size is compared: a sudden darkening counts as much
                // as a flash.
                brightnessDelta = std::max(brightnessDelta, std::fabs(f.brightnessDelta));
            }
            peak = &r.frames[size_t(peakIndex)];
        }
        // Without frames or a frame rate there is no peak, and the picture measures are written as
        // zeros.
        const TraceFrame zero{};
        const TraceFrame& p = peak ? *peak : zero;
        const char* type = e.type == 0 ? "Spot" : e.type == 1 ? "Cluster" : "Fill";
        // The picture measures in "obj" come from the frames, not from the event's own fields such
        // as panX or foregroundMass. ParseTraceText fills those fields from "obj", so they can
        // change over a save and load.
        Appendf(out,
                "%s\n    { \"id\": %d, \"time\": %.3f, \"timecode\": \"%s\", \"layer\": \"%s\", \"type\": \"%s\", "
                "\"depthSalience\": %.3f, \"intensity\": %.3f, \"confidence\": %.3f, \"duration\": %.3f, \"shotIndex\": %d, "
                "\"obj\": { \"composite\": %.5f, \"adaptiveThr\": %.5f, \"accentThr\": %.5f, \"foregroundMass\": %.3f, "
                "\"impact\": %.4f, \"brightnessDelta\": %.4f, \"histDiff\": %.4f, \"flow\": %.4f, \"cameraMotion\": %.3f, "
                "\"spatialSpread\": %.3f, \"brightness\": %.3f, \"localMotionPeak\": %.4f, \"panX\": %.3f }, "
                "\"annotation\": { \"user_layer\": \"\", \"user_action\": \"\", \"note\": \"\" } }",
                q == 0 ? "" : ",", int(q), N(e.time), Timecode(source.tcStartSec, e.time, source.sourceFps).c_str(),
                e.layer == 0 ? "FG" : "BG", type, N(e.depthSalience), N(e.intensity), N(e.confidence),
                N(e.suggestedDuration), e.shotIndex, N(composite), N(p.adaptiveThr), N(p.accentThr), N(foreground),
                N(impact), N(brightnessDelta), N(histDiff), N(p.flow), N(p.cameraMotion), N(p.spatialSpread),
                N(p.brightness), N(p.localMotionPeak), N(p.panX));
    }
    out += "\n  ]\n}\n";
    return out;
}

// For callers that need no reason for a failure.
bool SaveTrace(const char* path, const TraceResult& result, const TraceParams& params, const TraceSourceInfo& source) {
    std::string why;
    return SaveTrace(path, result, params, source, why);
}

bool SaveTrace(const char* path, const TraceResult& result, const TraceParams& params, const TraceSourceInfo& source,
               std::string& why) {
    why.clear();
    if (!path || !*path) {
        why = "No trace file path";
        return false;
    }
    return AtomicWriteFile(path, FormatTrace(result, params, source), why);
}

// Empties the result and marks it invalid. fps, duration and numFrames keep their old values, so
// test valid before using them.
void ClearTraceResult(TraceResult& result) {
    result.valid = false;
    result.frames.clear();
    result.events.clear();
    result.maxCompositeEnergy = 0.0f;
}

namespace {

// Reads a regular file of at most kMaxTraceFileBytes; "" on success.
std::string ReadTraceText(const std::string& path, std::string& text) {
    const std::string cannotRead = "Couldn't read this .qftrace file.";
    struct stat st {};
    // Directories, pipes and devices are refused here, before anything is opened.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return cannotRead;
    const std::string tooLarge = "This .qftrace file is larger than 64 MiB and was not read.";
    if (uint64_t(st.st_size) > kMaxTraceFileBytes)
        return tooLarge;
    // The path can change between stat and open; O_NONBLOCK keeps the open from hanging if a pipe
    // now stands there.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0)
        return cannotRead;
    // The spare byte lets the loop see the end of the file without growing the buffer: a 1000-byte
    // file fills 1000 of 1001 bytes, and the next read returns 0.
    text.resize(size_t(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        // A full buffer means the file has grown since stat. It is enlarged in 64 KiB steps until
        // it is past the limit.
        if (done == text.size()) {
            if (text.size() > kMaxTraceFileBytes)
                return tooLarge;
            text.resize(text.size() + 65536);
        }
        const ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return cannotRead;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    text.resize(done);
    // The last step can carry the buffer past the limit without filling it, so the final size is
    // checked once more.
    if (text.size() > kMaxTraceFileBytes)
        return tooLarge;
    if (text.empty())
        return cannotRead;
    return std::string();
}

// The parser reads on over a missing comma or colon, so one damaged byte
// between records can end a list early and turn the rest into members with
// no name, or split a frame row into loose numbers: the file would load with
// records missing or made up. No file this program writes has a member
// without a name, a frame row that is not a list of numbers, or an event
// that is not an object.
bool KeepsEveryRecord(const JsonValue& root) {
    for (const JsonMember& member : root.members())
        if (member.first.empty())
            return false;
    const JsonValue& frames = root["frames"];
    const JsonValue& events = root["events"];
    if (!frames.IsArray() || !events.IsArray())
        return false;
    for (const JsonValue& row : frames.elements()) {
        // Shorter rows are accepted; only extra columns count as damage.
        if (!row.IsArray() || row.elements().size() > 17)
            return false;
        for (const JsonValue& value : row.elements())
            if (!value.IsNumber())
                return false;
    }
    for (const JsonValue& event : events.elements())
        if (!event.IsObject())
            return false;
    return true;
}

} // namespace

// Reads, parses and reports. On failure the reason is printed and, if error is given, stored
// there; result is left untouched. A null path is treated as an empty one and fails in
// ReadTraceText.
bool LoadTrace(const char* path, TraceResult& result, std::string* error) {
    const std::string file = path ? path : "";
    std::string text;
    std::string why = ReadTraceText(file, text);
    bool damaged = false;
    // Parsing is skipped when reading failed, so damaged stays false and no copy is made from
    // partly read text.
    if (why.empty() && ParseTraceText(text, result, why, damaged))
        return true;
    std::string copy;
    if (damaged && KeepDamagedCopy(file, text, copy))
        why += " A copy was kept as " + copy + ".";
    if (error)
        *error = why;
    std::printf("[Trace] %s (%s)\n", why.c_str(), file.c_str());
    return false;
}

// Builds the result in a local object and moves it into result only after every check has passed,
// so a failure never leaves a half-loaded trace. damaged is set only for text that is a JSON
// object but broken inside; LoadTrace then tries to keep a copy.
bool ParseTraceText(const std::string& text, TraceResult& result, std::string& error, bool& damaged) {
    damaged = false;
    auto fail = [&](const char* why) {
        error = why;
        return false;
    };
    bool readToEnd = false;
    const JsonValue root = ParseJsonText(text, &readToEnd);
    // Tested before the member check, so a file cut off before its events is reported as damaged
    // rather than unreadable.
    if (root.IsObject() && !readToEnd) {
        // The tolerant parser would hand over the frames and events before
        // the damage as if they were all.
        damaged = true;
        return fail("This .qftrace file is damaged and was not loaded.");
    }
    if (!root.IsObject() || !root.Has("frames") || !root.Has("events"))
        return fail("Couldn't read this .qftrace file.");
    const JsonElements& frameRows = root["frames"].elements();
    const JsonElements& eventItems = root["events"].elements();
    if (!KeepsEveryRecord(root)) {
        damaged = true;
        return fail("This .qftrace file is damaged and was not loaded.");
    }
    // A record in memory is far larger than the shortest text that stands for
    // it ("{}" reads as a whole event), so count before building.
    const uint64_t need = uint64_t(frameRows.size()) * sizeof(TraceFrame) + uint64_t(eventItems.size()) * sizeof(TraceRecord);
    // Texts up to 16 MiB share the 256 MiB allowance; above that it grows with the text, so 64 MiB
    // of text may need up to 1 GiB of records.
    if (need > std::max<uint64_t>(256ull * 1024 * 1024, 16ull * text.size()))
        return fail("This .qftrace file holds more frames and events than its size allows.");

    TraceResult loaded;
    const JsonValue& analysis = root["analysis"];
    loaded.fps = GetJsonFloat(analysis, "analysisFps", 0.0f);
    loaded.duration = GetJsonFloat(analysis, "durationSec", 0.0f);
    loaded.maxCompositeEnergy = GetJsonFloat(analysis, "maxComposite", 0.0f);
    loaded.numFrames = GetJsonInt(analysis, "numFrames", 0);

    loaded.frames.reserve(frameRows.size());
    for (const JsonValue& row : frameRows) {
        TraceFrame f;
        float* fields[17] = {&f.time,    &f.brightness,  &f.motion,          &f.cameraMotion,  &f.foregroundMass, &f.panX,
                             &f.panY,    &f.spatialSpread, &f.impact,        &f.flow,          &f.composite,      &f.adaptiveThr,
                             &f.accentThr, &f.localMotionPeak, &f.histogramDiff, &f.colorTemp, &f.saturation};
        for (int k = 0; k < 17; ++k)
            *fields[k] = GetJsonFloat(row[k], 0.0f);
        // The delta is not among the columns, so it is rebuilt from neighbouring rows: brightness
        // 0.40 then 0.55 gives 0.15. The first frame has no predecessor and gets 0.
        f.brightnessDelta = loaded.frames.empty() ? 0.0f : f.brightness - loaded.frames.back().brightness;
        loaded.frames.push_back(f);
    }
    if (loaded.numFrames == 0)
        loaded.numFrames = int32_t(loaded.frames.size());
    // A missing rate is estimated from the first two frame times: 0.000 and 0.040 give 25 fps.
    // Times carry three decimals, so this is approximate for rates such as 24. Steps too small to
    // divide by leave the rate at 0.
    if (loaded.fps <= 0.0f && loaded.frames.size() >= 2) {
        const float dt = loaded.frames[1].time - loaded.frames[0].time;
        loaded.fps = dt > 0.000001f ? 1.0f / dt : 0.0f;
    }

    loaded.events.reserve(eventItems.size());
    for (const JsonValue& item : eventItems) {
        TraceRecord e;
        e.time = GetJsonFloat(item, "time", 0.0f);
        const std::string& type = GetJsonString(item, "type");
        if (type == "Fill") {
            e.type = 2;
            e.suggestedShape = 3;
        } else if (type == "Cluster" || type == "Sweep") {
            e.type = 1;
            e.suggestedShape = 1;
        } else {
            e.type = 0;
            e.suggestedShape = 0;
        }
        e.layer = item["layer"].IsString() && item["layer"].text() == "BG" ? 1 : 0;
        e.confidence = GetJsonFloat(item, "confidence", 0.5f);
        e.intensity = GetJsonFloat(item, "intensity", 1.0f);
        e.suggestedDuration = GetJsonFloat(item, "duration", 1.0f);
        e.depthSalience = GetJsonFloat(item, "depthSalience", 1.0f);
        e.shotIndex = GetJsonInt(item, "shotIndex", -1);
        const JsonValue& obj = item["obj"];
        e.foregroundMass = GetJsonFloat(obj, "foregroundMass", 0.0f);
        e.panX = GetJsonFloat(obj, "panX", 0.0f);
        e.spatialSpread = GetJsonFloat(obj, "spatialSpread", 0.0f);
        e.cameraMotion = GetJsonFloat(obj, "cameraMotion", 0.0f);
        e.brightness = GetJsonFloat(obj, "brightness", 0.0f);
        // Reads the same member as spatialSpread above, but falls back to 0.3 instead of 0 when it
        // is absent.
        e.suggestedSpread = GetJsonFloat(obj, "spatialSpread", 0.3f);
        // The strength is not stored, so it is derived from the event's composite relative to the
        // film's maximum. The power of 0.72 lifts middle values: 0.25 of the maximum gives about
        // 0.37. A maximum near zero gives 0 rather than a division by it.
        if (loaded.maxCompositeEnergy >= 0.000001f) {
            const float ratio = std::clamp(GetJsonFloat(obj, "composite", 0.0f) / loaded.maxCompositeEnergy, 0.0f, 1.0f);
            // std::clamp lets NaN through, so it is caught here.
            e.compositeStrength = std::pow(std::isnan(ratio) ? 0.0f : ratio, 0.72f);
        } else {
            e.compositeStrength = 0.0f;
        }
        e.accepted = true;
        loaded.events.push_back(e);
    }
    // Either list alone is enough for a valid trace; only a file with both empty is refused.
    loaded.valid = !loaded.frames.empty() || !loaded.events.empty();
    if (!loaded.valid)
        return fail("This .qftrace file holds no frames and no events.");
    result = std::move(loaded);
    return true;
}
