// Session text to returned clips: see SessionTextReader.h.
#include "interchange/SessionTextReader.h"

#include "interchange/SessionTime.h"
#include "model/TextEncoding.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>

namespace {

// Turns session text into clip records. ForEachSessionTextLine loads the file, brings it to UTF-8
// and hands over single lines; ReadProToolsSessionText walks them with a small state (inside the
// listing, inside a clip table, current track) and keeps each clip row as text. After the last
// line the rows are converted with the rates found on the way and numbered into channel groups,
// and groups left with one member are dissolved. Results are appended to the session passed in, so
// the regrouping starts at the first clip this read added.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One clip row as read; converted when the file ends.
struct PendingRow {
    // Index into the session's trackNames; the conversion looks the name up there, so that list
    // must not shrink or be reordered in between.
    int32_t track = 0;
    // As printed, counting from 1; anything lower ends up as 0 and means no usable channel.
    int32_t channel = 0;
    // Rows of one track with the same event number are the channels of one clip.
    int32_t event = 0;
    std::string name, start, end, duration;
};

// Removes white space and upper-cases the rest, so spaced-out and plain titles compare equal: "T R
// A C K  L I S T I N G" becomes "TRACKLISTING". The casts matter because the character functions
// are undefined for negative char values.
std::string Squeezed(const std::string& line) {
    std::string out;
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Seconds of a row time from timecode zero; false when unreadable.
bool RowSeconds(const std::string& text, double fps, double rate, double startSeconds, double& out) {
    SessionTimeValue value;
    if (!ParseSessionTime(text, fps, rate, value)) return false;
    // Timecode is already absolute, the other notations are not: with a session start of 3600 s,
    // "48000" at 48 kHz becomes 3601 s.
    out = value.seconds + (value.fromSessionStart ? startSeconds : 0.0);
    return true;
}

} // namespace

std::string TrimBlanks(const std::string& text) {
    // The two indices close in from both ends and stop where they meet, so a text of blanks alone
    // gives an empty string.
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool MatchHeaderField(const std::string& line, const char* key, std::string& value) {
    const std::string_view k(key);
    if (line.size() < k.size() || line.compare(0, k.size(), k) != 0) return false;
    const size_t tab = line.find('\t', k.size());
    value = TrimBlanks(line.substr(tab == std::string::npos ? k.size() : tab));
    return true;
}

std::vector<std::string> SplitTabFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    // The field is stored before the exit test because the last one has no tab after it. An empty
    // line therefore yields one empty field, and the result is never empty.
    for (;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(TrimBlanks(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
        if (tab == std::string::npos) break;
        from = tab + 1;
    }
    return fields;
}

double SmpteToSeconds(const std::string& text, double fps) {
    return TimecodeLabelSeconds(text, fps > 0.0 ? fps : 24.0);
}

bool IsFadeClipName(const std::string& name) {
    return name.size() >= 2 && name[0] == '(' && LowerAscii(name).find("fade") != std::string::npos;
}

std::string SessionTextAsUtf8(std::string bytes) {
    // Past the end this gives 0x100, a value no byte can have, so empty or one-byte input fails
    // the tests below without separate length checks.
    const auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    // A mark left in place would stand before the first key, and header fields match only at
    // column 0.
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return bytes.substr(3);
    if (at(0) == 0xFF && at(1) == 0xFE) return Utf16ToUtf8(std::string_view(bytes).substr(2), false);
    if (at(0) == 0xFE && at(1) == 0xFF) return Utf16ToUtf8(std::string_view(bytes).substr(2), true);
    // Without a mark: UTF-16 shows as a NUL beside the first (ASCII) letter.
    if (at(0) != 0 && at(0) < 0x80 && at(1) == 0) return Utf16ToUtf8(bytes, false);
    // Big-endian puts the zero first: "S" arrives as 00 53, against 53 00 in the case above.
    if (at(0) == 0 && at(1) != 0 && at(1) < 0x80) return Utf16ToUtf8(bytes, true);
    return bytes;
}

bool ForEachSessionTextLine(const std::string& path, const std::function<bool(const std::string&)>& lineFn,
                            std::string* why) {
    const auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    // Only a regular file is read: a FIFO would block the open, a device
    // would stream without end.
    if (path.empty()) return refuse("no file was given");
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        // Saved at once, since building the message may allocate and change errno.
        const int error = errno;
        return refuse(std::string("the file cannot be opened: ") + std::strerror(error));
    }
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the file checked is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kSessionTextCapBytes) {
        char text[160];
        std::snprintf(text, sizeof text, "the file is %.1f MB; a session text export is read up to %zu MB",
                      static_cast<double>(st.st_size) / (1024.0 * 1024.0), kSessionTextCapBytes >> 20);
        return refuse(text);
    }
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
        // A file that grew since fstat is read on, within the cap.
        if (done == bytes.size()) {
            if (bytes.size() >= kSessionTextCapBytes + 1) break;
            // The buffer must have room before each read, because a read of zero bytes returns 0
            // and would look like the end of the file. The one byte above the cap separates a file
            // of exactly the cap, which ends normally, from a longer one, which is refused after
            // the loop.
            bytes.resize(std::min<size_t>(bytes.size() + 65536, kSessionTextCapBytes + 1));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        // A signal interrupted the call before any data came; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::string("the file cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > kSessionTextCapBytes) return refuse("the file grew past the session text limit while it was read");
    // Cuts off the unused room: a 10-byte file leaves a buffer of 65,546 bytes here, and the rest
    // would otherwise be taken as text.
    bytes.resize(done);
    if (bytes.empty()) return refuse("the file is empty");
    const std::string text = SessionTextAsUtf8(std::move(bytes));
    size_t from = 0;
    std::string line;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        line.assign(text, from, end - from);
        // Without a further LF, end is the text's size and from steps past it, which ends the
        // loop. A last line lacking its LF is still delivered, and a final LF adds no empty line.
        from = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Stopping early is the callback's choice, not a failure, so the result stays true.
        if (!lineFn(line)) break;
    }
    return true;
}

bool ReadProToolsSessionText(const std::string& path, AafImportSession& session) {
    session.sourcePath = path;
    double sampleRate = 48000.0, fps = 24.0;
    bool inListing = false, inTable = false, nameSeen = false;
    int32_t track = -1;
    std::string startText, value;
    std::vector<PendingRow> rows;
    const size_t firstDiagnostic = session.diagnostics.size();
    std::string refusal;
    // Every branch returns true, so the file is walked to its end. Header fields are tested before
    // the section state and count wherever they stand.
    const bool opened = ForEachSessionTextLine(path, [&](const std::string& line) {
        if (MatchHeaderField(line, "SESSION NAME:", value)) {
            session.sessionName = value;
            nameSeen = true;
            return true;
        }
        if (MatchHeaderField(line, "SAMPLE RATE:", value)) {
            // Rates beyond any converter's are broken text, not a rate.
            sampleRate = std::atof(value.c_str());
            // The negated form also catches NaN, which fails both comparisons; atof gives 0 for
            // text that is no number, and that lands here too.
            if (!(sampleRate >= 1000.0 && sampleRate <= 1e7)) {
                session.diagnostics.push_back("the sample rate \"" + value + "\" cannot be right - 48000 used");
                sampleRate = 48000.0;
            }
            return true;
        }
        if (MatchHeaderField(line, "TIMECODE FORMAT:", value)) {
            const double v = std::atof(value.c_str());
            // atof stops at the first character that does not fit, so "29.97 Drop" gives 29.97. A
            // value out of range leaves the earlier rate standing, 24 at first.
            if (v > 0.0 && v < 1000.0) fps = v;
            return true;
        }
        if (MatchHeaderField(line, "SESSION START TIMECODE:", value)) {
            startText = value;
            return true;
        }
        const std::string squeezed = Squeezed(line);
        if (squeezed == "TRACKLISTING") {
            inListing = true;
            return true;
        }
        // Another section's title, such as "MARKERS LISTING", ends the track listing. Since the
        // whole line was squeezed, a clip row with "listing" in its name matches as well; the
        // check below knows it by its leading digit and leaves a note.
        if (squeezed.find("LISTING") != std::string::npos && squeezed.find("TRACK") == std::string::npos) {
            if (inListing && inTable && track >= 0) {
                const std::vector<std::string> fields = SplitTabFields(line);
                if (fields.size() >= 3 && !fields[0].empty() && std::isdigit(static_cast<unsigned char>(fields[0][0])))
                    session.diagnostics.push_back("the clip \"" + fields[2] + "\" on track \"" + session.trackNames[static_cast<size_t>(track)] +
                                                  "\" reads as a section title and ends the track listing");
            }
            inListing = inTable = false;
            return true;
        }
        if (!inListing) return true;
        if (MatchHeaderField(line, "TRACK NAME:", value)) {
            // Taken before the push, so the index points at the new name even when the session
            // already held tracks.
            track = static_cast<int32_t>(session.trackNames.size());
            session.trackNames.push_back(value);
            // Rows count as clips again only after this track's own CHANNEL heading; the lines
            // between are passed over.
            inTable = false;
            return true;
        }
        if (line.compare(0, 7, "CHANNEL") == 0) {
            inTable = true;
            return true;
        }
        if (!inTable || track < 0) return true;
        std::vector<std::string> fields = SplitTabFields(line);
        // The size test comes first because it guards the field accesses after it and the moves
        // below. Blank lines and fades are skipped without a note.
        if (fields.size() < 6 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0])) ||
            fields[2].empty() || IsFadeClipName(fields[2]))
            return true;
        PendingRow row;
        row.track = track;
        // Clamped while still a long, so that the cast to int32_t cannot change the number.
        row.channel = static_cast<int32_t>(std::clamp(std::strtol(fields[0].c_str(), nullptr, 10), 0L, 1L << 20));
        row.event = static_cast<int32_t>(std::clamp(std::strtol(fields[1].c_str(), nullptr, 10), -(1L << 30), 1L << 30));
        row.name = std::move(fields[2]);
        row.start = std::move(fields[3]);
        row.end = std::move(fields[4]);
        row.duration = std::move(fields[5]);
        rows.push_back(std::move(row));
        return true;
    }, &refusal);
    if (!opened) {
        session.diagnostics.push_back("not read as session text: " + refusal);
        return false;
    }

    // The start timecode and the rows with the final rates.
    const double start = startText.empty() ? -1.0 : SmpteToSeconds(startText, fps);
    // Must be set before the row loop, because RowSeconds adds it to every time counted from the
    // session start.
    if (start >= 0.0) session.startSeconds = start;
    else if (!startText.empty())
        session.diagnostics.push_back("the session start timecode \"" + startText + "\" cannot be read - taken as 0");
    std::map<int32_t, int64_t> groups;
    int32_t groupsTrack = -1;
    int64_t nextGroup = 1;
    const size_t firstClip = session.clips.size();
    for (const PendingRow& row : rows) {
        const std::string& trackName = session.trackNames[static_cast<size_t>(row.track)];
        double begin = 0.0, end = 0.0, length = 0.0;
        if (!RowSeconds(row.start, fps, sampleRate, session.startSeconds, begin)) {
            session.diagnostics.push_back("track \"" + trackName + "\": the clip \"" + row.name +
                                          "\" has a start time that cannot be read (\"" + row.start + "\") - left out");
            continue;
        }
        // The end time is preferred: 01:00:00:00 to 01:00:02:00 at 24 fps gives 2 s, or 96000
        // samples at 48 kHz. An unreadable end, or one not after the start, leaves the length to
        // the duration column.
        if (RowSeconds(row.end, fps, sampleRate, session.startSeconds, end) && end > begin) {
            length = end - begin;
        } else {
            // A duration is a span, so its seconds are used without the session start, unlike a
            // row time.
            SessionTimeValue duration;
            if (ParseSessionTime(row.duration, fps, sampleRate, duration)) length = std::max(0.0, duration.seconds);
            else session.diagnostics.push_back("track \"" + trackName + "\": the clip \"" + row.name +
                                               "\" has no readable length - taken as 0");
        }
        // Event numbers are compared within one track only, so the map starts afresh. nextGroup
        // runs on, which keeps the group numbers of different tracks apart.
        if (row.track != groupsTrack) {
            groups.clear();
            groupsTrack = row.track;
        }
        // emplace leaves an existing entry alone: the second channel row of an event gets the
        // first row's group, and the counter moves on only for a new event.
        auto [it, added] = groups.emplace(row.event, nextGroup);
        if (added) ++nextGroup;
        // Source offset, gain, fades and speed keep their defaults, as no column read here carries
        // them.
        ReturnedClip clip;
        clip.trackIndex = row.track;
        clip.trackName = trackName;
        clip.sourceName = row.name;
        clip.clipName = row.name;
        clip.position = RoundSaturated(begin * sampleRate);
        clip.length = RoundSaturated(length * sampleRate);
        clip.editRate = sampleRate;
        // A channel number below 1 cannot say which channel the clip is.
        clip.channelIndex = row.channel >= 1 ? row.channel - 1 : -1;
        clip.channelGroup = row.channel >= 1 ? it->second : -1;
        session.clips.push_back(std::move(clip));
    }
    if (!nameSeen) {
        // Inserted ahead of the notes this read has already added, because the first one must give
        // the reason. Tracks and clips appended so far stay in the session despite the false
        // result.
        session.diagnostics.insert(session.diagnostics.begin() + static_cast<std::ptrdiff_t>(firstDiagnostic),
                                   "not read as session text: it has no \"SESSION NAME:\" line");
        return false;
    }

    // Counted once all rows are in, since a row cannot tell whether a partner follows. An event
    // with channels 1 and 2 keeps indices 0 and 1; one with channel 1 alone loses both index and
    // group and becomes an ordinary clip.
    std::map<int64_t, int> members;
    for (size_t i = firstClip; i < session.clips.size(); ++i)
        if (session.clips[i].channelGroup >= 0) ++members[session.clips[i].channelGroup];
    for (size_t i = firstClip; i < session.clips.size(); ++i) {
        ReturnedClip& clip = session.clips[i];
        if (clip.channelGroup >= 0 && members[clip.channelGroup] < 2) clip.channelGroup = clip.channelIndex = -1;
    }
    char summary[128];
    std::snprintf(summary, sizeof summary, "session info: %d track(s), %d clip(s), %g fps",
                  static_cast<int>(session.trackNames.size()), static_cast<int>(session.clips.size()), fps);
    session.diagnostics.push_back(summary);
    return true;
}
