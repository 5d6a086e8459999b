// Writes the clips the program reads from a returned session (an AAF file
// or a session-text export) as TSV on standard output, one row per clip with
// every field the readers fill (ReturnedClipRows), so that they can be
// compared line by line with another reader of the same file:
//
//   returned_session_tsv <file> [media folder]
//
// Embedded essence is extracted into the media folder (a temporary one when
// none is given). The reader's notes, and a session text's markers, go to
// standard error.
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

    std::printf("%s\n", ReturnedClipHeader().c_str());
    for (const std::string& row : ReturnedClipRows(session)) std::printf("%s\n", row.c_str());
    for (const ProToolsMarker& marker : markers)
        std::fprintf(stderr, "marker\t%s\t%.9f\t%lld\n", TsvEscape(FixedText(marker.text)).c_str(), marker.time,
                     std::llround(marker.time * 48000.0));
    for (const std::string& line : session.diagnostics) std::fprintf(stderr, "note\t%s\n", TsvEscape(line).c_str());
    return read ? 0 : 1;
}
