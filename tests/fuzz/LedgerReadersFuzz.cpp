// Fuzzes the readers of provenance that comes from outside: the recipe and
// manifest blocks of an iXML text (ParseRecipeBlock, StripRecipeBlock,
// ParseManifest over the text as it stands and over the input wrapped as a
// raw manifest payload), the capped inflate of arbitrary zlib bytes, the
// ledger's index rows and the print reference in a file name. Properties:
// no crash, stripping only ever removes bytes, an inflated payload never
// passes the cap, a parsed index row round-trips through its writer.
#include "ledger/LedgerFiles.h"
#include "ledger/ManifestBlock.h"
#include "ledger/PrintIdentity.h"
#include "ledger/RecipeBlock.h"
#include "model/Base64.h"
#include "model/FixedText.h"

#include "FuzzScratch.h"

namespace {

void CheckRow(const std::string& line) {
    PrintIndexRow row;
    if (!ParsePrintIndexRow(line, row)) return;
    FUZZ_CHECK(!row.printId.empty());
    // Text columns survive a write and a read; the two hash columns are
    // written raw, so only rows whose hashes hold no TAB or line end do.
    PrintIndexRow again;
    if (row.outputHash.find_first_of("\t\n\r") != std::string::npos ||
        row.pcmHash.find_first_of("\t\n\r") != std::string::npos)
        return;
    FUZZ_CHECK(ParsePrintIndexRow(FormatPrintIndexRow(row), again));
    FUZZ_CHECK(again.printId == row.printId && again.outputPath == row.outputPath &&
               again.recordPath == row.recordPath && again.sampleRate == row.sampleRate);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    TimelineEvent event;
    event.time = 2.0f;
    SetFixedText(event.keywords, "door");
    Result layer;
    layer.fileId = "00000000000000a1";
    layer.filepath = "/lib/Door.wav";
    const std::string host = "<BWFXML>\n  " + BuildRecipeBlock({event}) + "\n  " +
                             BuildManifestBlock({event}, {layer}, {}, 1.0f, std::string(32, 'a'), {0}) +
                             "\n</BWFXML>\n";
    WriteSeed(dir, "ixml", host);
    WriteSeed(dir, "manifest-json", BuildManifestJson({event}, {layer}, {"00000000000000b1"}, 0.0f, ""));
    WriteSeed(dir, "index-row", std::string(32, 'a') + "\t~QF12345678\t2026-12-13T10:00:00Z\texport_clip\tDoor\t/d/Door.wav"
                                "\t1.5\t0\t48000\t2\tstereo\tReel\t\t\t0123456789abcdef\t\trecords/2026/12/a.json\n");
    WriteSeed(dir, "name", "Door Slam ~QF1A2B3C4D.L.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ResetFileIdRegistry();

    std::vector<TimelineEvent> events;
    ParseRecipeBlock(text, events);
    const std::string stripped = StripRecipeBlock(text);
    FUZZ_CHECK(stripped.size() <= text.size());

    Manifest embedded;
    if (ParseManifest(text, embedded)) FUZZ_CHECK(embedded.hasLayers && !embedded.results.empty());

    // The input as the JSON of a raw manifest, and as zlib bytes.
    const std::string b64 = Base64Encode(data, size);
    Manifest wrapped;
    ParseManifest("<QUILLFEN_MANIFEST enc=\"raw\">" + b64 + "</QUILLFEN_MANIFEST>", wrapped);
    std::string json;
    if (ManifestInflate(b64, "deflate", json)) FUZZ_CHECK(json.size() <= kManifestJsonCap);

    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        CheckRow(text.substr(start, end - start));
        start = end + 1;
    }

    const std::string ref = ExtractPrintRef(text);
    FUZZ_CHECK(ref.empty() || (ref.size() == 11 && ref.rfind("~QF", 0) == 0));
    return 0;
}
