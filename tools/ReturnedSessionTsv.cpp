// Writes the records the program reads from a returned session (an AAF file
// or a session-text export) as TSV on standard output, so they can be
// compared with other readers of the same file outside CI:
//
//   returned_session_tsv <file> [media folder]
//
// One row per track, per clip and per marker (session text only), each with
// its kind first. Positions are in seconds from timecode zero and in samples
// (at the clip's rate when it is an audio rate, else at 48 kHz). Embedded
// essence is extracted into the media folder (a temporary one when none is
// given). The diagnostics follow as "note" rows.
#include "interchange/AafSessionReader.h"
#include "interchange/MarkerImport.h"
#include "interchange/SessionTextReader.h"
#include "model/FixedText.h"
#include "model/TsvEscape.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

bool IsCompoundFile(const std::string& path) {
    static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    unsigned char head[8] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(reinterpret_cast<char*>(head), 8) && std::memcmp(head, kMagic, 8) == 0;
}

double SampleRateOf(double editRate) { return editRate >= 8000.0 ? editRate : 48000.0; }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <returned.aaf | session.txt> [media folder]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const std::string media =
        argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "returned-session-tsv-media").string();
    AafImportSession session;
    std::vector<ProToolsMarker> markers;
    const bool aaf = IsCompoundFile(path);
    const bool read = aaf ? ImportAafSession(path, media, session) : ReadProToolsSessionText(path, session);
    if (!aaf) ParseProToolsMarkers(path, 25.0f, markers, nullptr, {});

    std::printf("kind\ttrack\tname\tseconds\tsamples\tlength\tsource\tsource_offset\tgain\tchannel\tgroup\tmedia\n");
    std::printf("session\t\t%s\t%.6f\t\t\t%s\t\t\t\t\t\n", TsvEscape(session.sessionName).c_str(), session.startSeconds,
                TsvEscape(session.sourcePath).c_str());
    for (size_t t = 0; t < session.trackNames.size(); ++t)
        std::printf("track\t%zu\t%s\t\t\t\t\t\t\t\t\t\n", t, TsvEscape(session.trackNames[t]).c_str());
    for (const ReturnedClip& clip : session.clips) {
        const double seconds = clip.position / clip.editRate;
        const double rate = SampleRateOf(clip.editRate);
        std::printf("clip\t%d\t%s\t%.6f\t%lld\t%lld\t%s\t%lld\t%.6f\t%d\t%lld\t%s\n", clip.trackIndex, TsvEscape(clip.clipName).c_str(),
                    seconds, std::llround(seconds * rate), std::llround(clip.length / clip.editRate * rate),
                    TsvEscape(clip.sourceName).c_str(), std::llround(clip.sourceOffset / clip.editRate * rate), clip.gain,
                    clip.channelIndex, static_cast<long long>(clip.channelGroup), TsvEscape(clip.mediaPath).c_str());
    }
    for (const ProToolsMarker& marker : markers)
        std::printf("marker\t\t%s\t%.6f\t%lld\t\t\t\t\t\t\t\n", TsvEscape(FixedText(marker.text)).c_str(), marker.time,
                    std::llround(marker.time * 48000.0));
    for (const std::string& line : session.diagnostics) std::printf("note\t\t%s\t\t\t\t\t\t\t\t\t\n", TsvEscape(line).c_str());
    return read ? 0 : 1;
}
