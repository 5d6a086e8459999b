// Fuzzes the readers of provenance that comes from outside: the recipe and
// manifest blocks of an iXML text (ParseRecipeBlock, StripRecipeBlock,
// ParseManifest over the text as it stands and over the input wrapped as a
// raw manifest payload), the capped inflate of arbitrary zlib bytes, the
// ledger's index rows and the print reference in a file name, and the
// ledger's readers of outside files: the input as a whole "index.tsv" (load
// and search), as a print record (rebuild, manifest from the record) and as
// a sidecar beside a delivered file (record texts, import). Properties: no
// crash, stripping only ever removes bytes, an inflated payload never passes
// the cap, a parsed index row round-trips through its writer, sidecar record
// texts are balanced pieces of the input, and an import never writes a file
// outside the ledger's records folder.
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "ledger/PrintRecord.h"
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

// The files under root other than those the harness itself wrote.
std::vector<std::string> StrayFiles(const std::string& root) {
    std::vector<std::string> stray;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string path = it->path().string();
        const std::string name = it->path().filename().string();
        if (path.rfind(root + "/Quillfen/Prints/", 0) == 0) {
            const bool indexFile = name.rfind("index.", 0) == 0 || name.rfind("sources.", 0) == 0;
            const bool record = path.rfind(root + "/Quillfen/Prints/records/", 0) == 0 ||
                                path.rfind(root + "/Quillfen/Prints/snapshots/", 0) == 0;
            if (indexFile || record) continue;
        }
        if (path.rfind(root + "/Delivery/", 0) == 0) continue;
        stray.push_back(path);
    }
    return stray;
}

// The input as the ledger's index, one of its records and a sidecar.
void CheckLedgerFiles(const std::string& text) {
    const std::string root = FuzzScratchDir();
    const std::string ledger = root + "/Quillfen/Prints";
    std::error_code ec;
    std::filesystem::remove_all(ledger, ec);
    std::filesystem::create_directories(ledger + "/records/2026/12", ec);
    std::filesystem::create_directories(root + "/Delivery", ec);
    WriteFuzzFile("Quillfen/Prints/index.tsv", text.data(), text.size());
    std::vector<PrintIndexRow> rows;
    if (LedgerLoadIndex(rows))
        for (const PrintIndexRow& row : rows) FUZZ_CHECK(!row.printId.empty());
    const std::string ref = ExtractPrintRef(text);
    for (const PrintIndexRow& row : LedgerFindByPrintRef(ref.empty() ? "~QF00000000" : ref))
        FUZZ_CHECK(row.printRef == ref);

    // As a record: the rebuild reads it (or reports it), and its manifest.
    WriteFuzzFile("Quillfen/Prints/records/2026/12/" + std::string(32, 'a') + ".json", text.data(), text.size());
    const int32_t count = LedgerRebuildIndex();
    FUZZ_CHECK(count == -1 || count == 0 || count == 1);
    if (LedgerLoadIndex(rows))
        for (const PrintIndexRow& row : rows) FUZZ_CHECK(row.recordPath.find("..") == std::string::npos);
    // A record's own check: whatever it seals checks sound, and the text as
    // it stands is read as one of the three verdicts without harm.
    const std::string sealed = SealPrintRecordText(text);
    if (sealed != text) FUZZ_CHECK(CheckPrintRecordText(sealed) == PrintRecordCheck::Sound);
    CheckPrintRecordText(text);
    const JsonValue record = ParseJsonText(text);
    Manifest fromRecord;
    if (ManifestFromRecord(record, text.size(), fromRecord)) FUZZ_CHECK(!fromRecord.results.empty());

    // As a sidecar beside a delivered file.
    size_t records = 0;
    ForEachSidecarRecord(text, [&](std::string_view piece) {
        FUZZ_CHECK(piece.size() >= 2 && piece.front() == '{' && piece.back() == '}');
        FUZZ_CHECK(piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size());
        ++records;
    });
    FUZZ_CHECK(SidecarRecordTexts(text).size() == records);
    // A snapshot is found only as the very bytes its id names.
    ForEachSidecarRecord(text, [&](std::string_view piece) {
        const std::string id = GetJsonString(ParseJsonText(std::string(piece)), "snapshot");
        const std::string_view snapshot = FindSidecarSnapshot(text, id);
        FUZZ_CHECK(snapshot.empty() || PrintSnapshotId(snapshot) == id);
        JsonValue joined;
        JoinRecordAndSnapshot(piece, snapshot, joined);
    });
    WriteFuzzFile("Delivery/Reel.qfprints.json", text.data(), text.size());
    const std::string delivered = root + "/Delivery/Returned.wav";
    LedgerImportSidecar(delivered, 0x0123456789abcdefull, "fedcba9876543210");
    FUZZ_CHECK(StrayFiles(root).empty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The ledger lives in the scratch folder; its messages are not wanted.
    setenv("XDG_DATA_HOME", FuzzScratchDir().c_str(), 1);
    unsetenv("APPDATA");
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
    const std::string record = "{\"printId\":\"" + std::string(32, 'a') +
                               "\",\"printToken\":\"~QF1A2B3C4D\",\"createdUTC\":\"2026-12-13T10:00:00Z\","
                               "\"operation\":\"export_clip\",\"startTC\":1,\"durationSec\":2,"
                               "\"outputHash\":\"0123456789abcdef\",\"audioFingerprint\":{\"pcmHash\":\"fedcba9876543210\"},"
                               "\"events\":[{\"time\":1.5}],\"results\":[{\"eventIdx\":0,\"fileId\":\"00000000000000a1\","
                               "\"filepath\":\"/lib/Door.wav\",\"startTime\":1.5}],"
                               "\"fileRefs\":[{\"id\":\"00000000000000a1\",\"path\":\"/lib/Door.wav\"}]}";
    WriteSeed(dir, "record", record);
    WriteSeed(dir, "index", std::string(kLedgerIndexHeader) + "\r\n" + std::string(32, 'a') +
                                "\t~QF1A2B3C4D\t2026-12-13T10:00:00Z\texport_clip\tDoor\t/d/Door.wav\t1.5\t0\t48000\t2"
                                "\tstereo\tReel\t\t\t0123456789abcdef\t\trecords/2026/12/a.json\r\n");
    WriteSeed(dir, "sidecar", "{\"qf_prints_sidecar\": 1,\n\"records\": [\n" + record + ",\n" +
                                  "{\"printId\":\"../../../escape\",\"createdUTC\":\"../../x\",\"printToken\":\"~QF1A2B3C4D\"}"
                                  "]\n}\n");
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

    CheckLedgerFiles(text);
    return 0;
}
