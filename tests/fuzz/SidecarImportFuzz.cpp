// Fuzzes the import of a delivery's sidecar, end to end: each input writes a
// returned sound file and a sidecar beside it, looks the file up
// (LedgerRecover, which imports the sidecar's record of it), looks up the
// user's own print by its file and by its reference, and loads the index
// again. The input's first line picks the returned sound (its bytes) and
// whether the sidecar is a link to a file elsewhere; the rest is the
// sidecar's text, in which "@HASH@" and "@PCM@" stand for the returned
// file's content hash and fingerprint, "@SECRET@" for a private sound
// outside every folder the program reads, "@LINK@" for a link to it beside
// the delivery, "@DIR@" for the delivery's folder, and "@OWNREF@",
// "@OWNID@" and "@OWNHASH@" for the user's own print.
//
// Properties: no crash; nothing outside is identified or registered, and
// no ledger file names it; every row of the index has the form the index
// reads; the user's own print is found by its file and by its reference,
// however many records borrow them.
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecover.h"
#include "ledger/ManifestBlock.h"
#include "ledger/PcmHash.h"
#include "ledger/PrintRecord.h"
#include "model/HexId.h"
#include "support/SoundFixtures.h"

#include "FuzzScratch.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kOwnId = "0123456789abcdef0123456789abcdef";
const std::string kOwnRef = "~QF04HMASW9";

std::string Root() { return FuzzScratchDir(); }
std::string Ledger() { return Root() + "/Quillfen/Prints"; }
std::string Delivery() { return Root() + "/Delivery"; }
std::string Secret() { return Root() + "/Private/secret.wav"; }
std::string Link() { return Delivery() + "/Linked.wav"; }
std::string Own() { return Root() + "/Mine/Own.wav"; }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// The user's own print: a record of the own sound with one event and one
// layer, sealed as the program seals, and the index that lists it (written
// as a rebuild writes it, so an input costs no rebuild of its own).
struct OwnLedger {
    std::string record;
    std::string index;
    std::string hash;  // the own sound's content hash
};

OwnLedger MakeOwnLedger() {
    uint64_t hash = 0, size = 0;
    if (!ComputeFileId(Own(), hash, size)) std::abort();
    PrintIndexRow row;
    row.printId = kOwnId;
    row.printRef = kOwnRef;
    row.createdUTC = "2026-12-13T10:00:00Z";
    row.operation = "bounce";
    row.outputPath = Own();
    row.outputHash = HexId64(hash);
    row.pcmHash = HexId64(ComputePcmHash(Own()));
    row.recordPath = "records/2026/12/" + kOwnId + ".json";
    OwnLedger own;
    own.record = SealPrintRecordText(
        "{\n  \"qf_print_version\": 1,\n  \"printId\": \"" + row.printId + "\",\n  \"printToken\": \"" +
        row.printRef + "\",\n  \"createdUTC\": \"" + row.createdUTC + "\",\n  \"operation\": \"" + row.operation +
        "\",\n  \"outputPath\": \"" + row.outputPath + "\",\n  \"outputHash\": \"" + row.outputHash +
        "\",\n  \"audioFingerprint\": {\"pcmHash\": \"" + row.pcmHash +
        "\"},\n  \"events\": [{\"time\": 1}],\n  \"results\": [{\"eventIdx\": 0, \"startTime\": 1, \"duration\": 1}]\n}\n");
    own.index = std::string(kLedgerIndexHeader) + "\n" + FormatPrintIndexRow(row) + "\n";
    own.hash = row.outputHash;
    return own;
}

// A path in the private folder or through the link to it (a file whose name
// only begins like the link's is another file beside the delivery).
bool IsOutside(const std::string& path) {
    const std::string normal = fs::path(path).lexically_normal().string();
    for (const std::string& outside : {Root() + "/Private", Link()})
        if (normal == outside || normal.rfind(outside + "/", 0) == 0) return true;
    return false;
}

// Whether the registry identified a file outside (IsOutside).
bool RegistryHoldsOutside() {
    std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
    for (const auto& [fileId, identity] : gFileIdRegistry.identities) {
        if (IsOutside(identity.path)) return true;
        for (const std::string& known : identity.knownPaths)
            if (IsOutside(known)) return true;
    }
    return false;
}


// Whether a kept record (or snapshot) names a path outside in any of the
// members that hold paths.
bool NamesOutside(const JsonValue& value) {
    for (const JsonMember& member : value.members()) {
        const std::string& key = member.first;
        if ((key == "outputPath" || key == "videoPath" || key == "path" || key == "filepath" || key == "pinnedFile") &&
            IsOutside(member.second.bytes()))
            return true;
        if (key == "pinnedFiles" || key == "libraryRoots")
            for (const JsonValue& element : member.second.elements())
                if (IsOutside(element.bytes())) return true;
        if (NamesOutside(member.second)) return true;
    }
    for (const JsonValue& element : value.elements())
        if (NamesOutside(element)) return true;
    return false;
}

bool HexOrEmpty(std::string_view text) {
    return text.empty() || (text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos);
}

void FindsOwnPrint() {
    Manifest byFile, byName;
    FUZZ_CHECK(LedgerRecover(Own(), byFile, ""));
    FUZZ_CHECK(byFile.printId == kOwnId);
    FUZZ_CHECK(LedgerRecover("", byName, "Take " + kOwnRef + ".wav"));
    FUZZ_CHECK(byName.printId == kOwnId);
}

void WriteSeeds(const std::string& dir) {
    const std::string head = "{\"qf_prints_sidecar\": 1,\n\"records\": [\n";
    const std::string record = "{\"printId\": \"fedcba9876543210fedcba9876543210\", \"printToken\": \"~QFZZZZZZZZ\", "
                               "\"createdUTC\": \"2026-12-13T10:00:00Z\", \"operation\": \"export_clip\", "
                               "\"outputPath\": \"@SECRET@\", \"outputHash\": \"@HASH@\", "
                               "\"audioFingerprint\": {\"pcmHash\": \"@PCM@\"}, ";
    const std::string body = "\"events\": [{\"time\": 1, \"shape\": 5, \"pinnedFile\": \"@SECRET@\", "
                             "\"pinnedFiles\": [\"@SECRET@\", \"@LINK@\", \"@DIR@/../Private/secret.wav\"]}], "
                             "\"results\": [{\"eventIdx\": 0, \"filepath\": \"@LINK@\", \"startTime\": 1, "
                             "\"duration\": 1, \"procMode\": 3, \"alloyMid\": {\"filepath\": \"@SECRET@\"}}], "
                             "\"fileRefs\": [{\"id\": \"00000000000000a1\", \"path\": \"@SECRET@\"}], "
                             "\"session\": {\"libraryRoots\": [\"@DIR@/../Private\"]}}";
    const std::string tail = "\n]\n}\n";
    WriteSeed(dir, "pin-outside", "0 plain\n" + head + record + body + tail);
    std::string odd = record;
    Replace(odd, "@PCM@", "@PCM@0");
    WriteSeed(dir, "pcm-hash-17-digits", "0 plain\n" + head + odd + body + tail);
    odd = record;
    Replace(odd, "\"@HASH@\"", "\"0123456789ABCDEF\"");
    WriteSeed(dir, "output-hash-capitals", "0 plain\n" + head + odd + body + tail);
    std::string borrowed = record;
    Replace(borrowed, "~QFZZZZZZZZ", "@OWNREF@");
    WriteSeed(dir, "borrowed-reference", "0 plain\n" + head + borrowed + body + tail);
    std::string pair = borrowed;
    Replace(pair, "fedcba98", "00000000");
    Replace(pair, "\"@HASH@\"", "\"@OWNHASH@\"");
    WriteSeed(dir, "planted-pair", "0 other\n" + head + borrowed + body + ",\n" + pair + body + tail);
    std::string own = record;
    Replace(own, "fedcba9876543210fedcba9876543210", "@OWNID@");
    WriteSeed(dir, "own-id", "0 plain\n" + head + own + body + tail);
    std::string time = record;
    Replace(time, "2026-12-13T10:00:00Z", "2026-12-13 10:00");
    WriteSeed(dir, "time-of-another-form", "0 plain\n" + head + time + body + tail);
    WriteSeed(dir, "linked-sidecar", "1 plain\n" + head + record + body + tail);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_DATA_HOME", Root().c_str(), 1);
    unsetenv("APPDATA");
    std::error_code ec;
    for (const std::string& folder : {Delivery(), Root() + "/Private", Root() + "/Mine"})
        fs::create_directories(folder, ec);
    if (!WriteSine(Secret(), 0.05, 1, 48000, 330.0) || !WriteSine(Own(), 0.05, 1, 48000, 550.0)) std::abort();
    fs::create_symlink(Secret(), Link(), ec);
    if (const std::string dir = FuzzSeedDir(); !dir.empty()) WriteSeeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [first, rest] = SplitFuzzInput(data, size);
    ResetFileIdRegistry();
    LedgerForgetIndexCache();
    std::error_code ec;
    fs::remove_all(Ledger(), ec);
    fs::create_directories(Ledger() + "/records/2026/12", ec);
    static const OwnLedger own = MakeOwnLedger();
    WriteFuzzFile("Quillfen/Prints/records/2026/12/" + kOwnId + ".json", own.record.data(), own.record.size());
    WriteFuzzFile("Quillfen/Prints/index.tsv", own.index.data(), own.index.size());

    // The returned sound: a tone whose pitch the first line gives.
    uint32_t pitch = 0;
    for (const char c : first.substr(first.empty() ? 0 : 1)) pitch = pitch * 31 + static_cast<unsigned char>(c);
    const std::string returned = Delivery() + "/Returned.wav";
    if (!WriteSine(returned, 0.05, 1, 48000, 100.0 + pitch % 4000)) std::abort();
    uint64_t hash = 0, bytes = 0;
    if (!ComputeFileId(returned, hash, bytes)) std::abort();

    std::string sidecar(rest);
    Replace(sidecar, "@HASH@", HexId64(hash));
    Replace(sidecar, "@PCM@", HexId64(ComputePcmHash(returned)));
    Replace(sidecar, "@SECRET@", Secret());
    Replace(sidecar, "@LINK@", Link());
    Replace(sidecar, "@DIR@", Delivery());
    Replace(sidecar, "@OWNREF@", kOwnRef);
    Replace(sidecar, "@OWNID@", kOwnId);
    Replace(sidecar, "@OWNHASH@", own.hash);
    const std::string sidecarPath = Delivery() + "/Reel.qfprints.json";
    fs::remove(sidecarPath, ec);
    if (!first.empty() && first[0] == '1') {
        WriteFuzzFile("Private/Reel.qfprints.json", sidecar.data(), sidecar.size());
        fs::create_symlink(Root() + "/Private/Reel.qfprints.json", sidecarPath, ec);
    } else {
        WriteFuzzFile("Delivery/Reel.qfprints.json", sidecar.data(), sidecar.size());
    }

    FindsOwnPrint();
    Manifest manifest;
    LedgerRecover(returned, manifest, "");
    for (const TimelineEvent& event : manifest.events)
        for (const std::string& pinned : event.pinnedFiles) FUZZ_CHECK(!IsOutside(pinned));
    FindsOwnPrint();

    // Nothing outside was identified, and the ledger names none of it.
    FUZZ_CHECK(!RegistryHoldsOutside());
    for (fs::recursive_directory_iterator it(Ledger(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
        FUZZ_CHECK(!NamesOutside(ParseJsonText(ReadAll(it->path().string()))));
    }
    std::istringstream sources(ReadAll(LedgerSourcesPath()));
    for (std::string row; std::getline(sources, row);) FUZZ_CHECK(!IsOutside(row.substr(row.rfind('\t') + 1)));
    // The index, loaded again, reads whole.
    std::vector<PrintIndexRow> rows;
    FUZZ_CHECK(LedgerLoadIndex(rows));
    std::istringstream index(ReadAll(LedgerIndexPath()));
    std::string line;
    std::getline(index, line);
    size_t lines = 0;
    while (std::getline(index, line)) {
        if (line.empty()) continue;
        ++lines;
        PrintIndexRow row;
        FUZZ_CHECK(ParsePrintIndexRow(line, row));
        FUZZ_CHECK(HexOrEmpty(row.outputHash) && HexOrEmpty(row.pcmHash));
        FUZZ_CHECK(!IsOutside(row.outputPath));
    }
    FUZZ_CHECK(lines == rows.size());
    return 0;
}
