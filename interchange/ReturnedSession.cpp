// The re-conform's session: see ReturnedSession.h.
#include "interchange/ReturnedSession.h"

#include "model/TsvEscape.h"

#include <cmath>
#include <cstdio>

// Holds the one shared session record and flattens a session into tab-separated text. The header
// string and the row builder list the same 21 columns separately, so a column added, dropped or
// moved in one must change at the same place in the other.
AafImportSession gAafImportSession;

std::string ReturnedClipHeader() {
    return "session\tstart_seconds\tedit_rate\tsample_rate\ttrack\ttrack_name\tclip\tposition\tposition_samples\t"
           "length\tlength_samples\tsource_offset\tsource_offset_samples\tgain\tfade_in_samples\tfade_out_samples\t"
           "channel\tgroup\tsource\tmedia\tembedded";
}

std::vector<std::string> ReturnedClipRows(const AafImportSession& session) {
    std::vector<std::string> rows;
    for (const ReturnedClip& clip : session.clips) {
        const double editRate = clip.editRate > 0.0 ? clip.editRate : 48000.0;
        // From 8000 up, units are already samples and convert one to one. Below that they are
        // frames: position 50 at 25 units per second is 2 s, printed as 96000 samples.
        const double rate = editRate >= 8000.0 ? editRate : 48000.0;
        auto samples = [&](int64_t units) {
            return static_cast<long long>(std::llround(static_cast<double>(units) / editRate * rate));
        };
        // Only numbers pass through this fixed buffer; names and paths of any length are joined as
        // strings.
        char numbers[512];
        std::snprintf(numbers, sizeof numbers, "%.9f\t%.6f\t%.6f\t%d\t", session.startSeconds, clip.editRate, rate,
                      clip.trackIndex);
        std::string row = TsvEscape(session.sessionName) + "\t" + numbers + TsvEscape(clip.trackName) + "\t" +
                          TsvEscape(clip.clipName);
        std::snprintf(numbers, sizeof numbers, "\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%.6f\t%lld\t%lld\t%d\t%lld\t",
                      static_cast<long long>(clip.position), samples(clip.position),
                      static_cast<long long>(clip.length), samples(clip.length),
                      static_cast<long long>(clip.sourceOffset), samples(clip.sourceOffset), clip.gain,
                      samples(clip.fadeIn), samples(clip.fadeOut), clip.channelIndex,
                      static_cast<long long>(clip.channelGroup));
        row += numbers + TsvEscape(clip.sourceName) + "\t" + TsvEscape(clip.mediaPath) + "\t" +
               (clip.embedded ? "1" : "0");
        rows.push_back(std::move(row));
    }
    return rows;
}
