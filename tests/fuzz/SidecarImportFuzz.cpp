// Fuzzes the import of a delivery's sidecar, end to end: each input writes a
// sidecar beside a returned sound file (and may plant links beside it),
// looks the file up (LedgerRecover, which imports the sidecar's record of
// it), looks up the user's own print by its file and by its reference, and
// checks what the ledger kept. The input's first line picks the returned
// sound, whether the sidecar is a link to a file elsewhere ("1" first), and
// the links planted in the delivery's folder: words "n>text", n one of the
// letters a to h, text the link's (with the markers below); the rest is
// the sidecar's text, in which "@HASH@" and "@PCM@" stand for the returned
// file's content hash and fingerprint, "@SECRET@" for a private sound
// outside every folder the program reads, "@PRIVATE@" for its folder (which
// holds a folder "inner"), "@LINK@" for a link to it beside the delivery,
// "@DIR@" for the delivery's folder, and "@OWNREF@", "@OWNID@" and
// "@OWNHASH@" for the user's own print.
//
// Properties: no crash; nothing outside is identified or registered, and
// no ledger file names it (by its path, or by a path that leads to it
// through the planted links); every row of the index has the form the
// index reads; the user's own print is found by its file and by its
// reference, however many records borrow them; an imported record answers
// for the returned file only when it describes that file.
//
// Speed: one ledger is kept for the whole run. An input that changed it
// (an import, a rebuild, a record set aside) has only that undone: the
// imported records removed and the index rebuilt from the records that
// remain. The returned sounds are written once.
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kOwnId = "0123456789abcdef0123456789abcdef";
const std::string kOwnRef = "~QF04HMASW9";

std::string Root() { return FuzzScratchDir(); }
std::string Ledger() { return Root() + "/Quillfen/Prints"; }
std::string Delivery() { return Root() + "/Delivery"; }
std::string Private() { return Root() + "/Private"; }
std::string Secret() { return Private() + "/secret.wav"; }
std::string Link() { return Delivery() + "/Linked.wav"; }
std::string Own() { return Root() + "/Mine/Own.wav"; }
std::string OwnRecordPath() { return "records/2026/12/" + kOwnId + ".json"; }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// The returned sounds, written once: a tone each, with its content hash
// and fingerprint.
struct Returned {
    std::string path, hash, pcm;
};
constexpr size_t kSounds = 4;
Returned* Sounds() {
    static Returned sounds[kSounds];
    return sounds;
}

// The user's own print: a record of the own sound with one event and one
// layer, sealed as the program seals, and the index that lists it.
struct OwnLedger {
    std::string record;
    std::string index;
    std::string hash;  // the own sound's content hash
};

const OwnLedger& TheOwnLedger() {
    static const OwnLedger own = [] {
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
        row.recordPath = OwnRecordPath();
        OwnLedger made;
        made.record = SealPrintRecordText(
            "{\n  \"qf_print_version\": 1,\n  \"printId\": \"" + row.printId + "\",\n  \"printToken\": \"" +
            row.printRef + "\",\n  \"createdUTC\": \"" + row.createdUTC + "\",\n  \"operation\": \"" +
            row.operation + "\",\n  \"outputPath\": \"" + row.outputPath + "\",\n  \"outputHash\": \"" +
            row.outputHash + "\",\n  \"audioFingerprint\": {\"pcmHash\": \"" + row.pcmHash +
            "\"},\n  \"events\": [{\"time\": 1}],\n  \"results\": [{\"eventIdx\": 0, \"startTime\": 1, "
            "\"duration\": 1}]\n}\n");
        made.index = std::string(kLedgerIndexHeader) + "\n" + FormatPrintIndexRow(row) + "\n";
        made.hash = row.outputHash;
        return made;
    }();
    return own;
}

// The ledger as the run keeps it between inputs, known by its index file's
// identity and the absence of what an input may add; its index files' texts
// put it back.
struct stat gKeptIndex {};
std::string gKeptIndexText, gKeptSourcesText;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void KeepLedger() {
    LedgerRebuildIndex();
    LedgerForgetIndexCache();
    gKeptIndexText = ReadAll(LedgerIndexPath());
    gKeptSourcesText = ReadAll(LedgerSourcesPath());
    if (::stat(LedgerIndexPath().c_str(), &gKeptIndex) != 0) std::abort();
}

// Puts the kept index files back, each replaced whole as a rebuild replaces
// it (a new file, so the index cache knows it changed).
void RestoreLedger() {
    for (const auto& [path, text] : {std::pair{LedgerIndexPath(), &gKeptIndexText},
                                     std::pair{LedgerSourcesPath(), &gKeptSourcesText}}) {
        const std::string temp = path + ".fuzz";
        FILE* file = std::fopen(temp.c_str(), "wb");
        if (!file || std::fwrite(text->data(), 1, text->size(), file) != text->size() || std::fclose(file) != 0 ||
            std::rename(temp.c_str(), path.c_str()) != 0)
            std::abort();
    }
    LedgerForgetIndexCache();
    if (::stat(LedgerIndexPath().c_str(), &gKeptIndex) != 0) std::abort();
}

bool LedgerChanged() {
    struct stat st {};
    if (::stat(LedgerIndexPath().c_str(), &st) != 0 || !SameFile(st, gKeptIndex)) return true;
    for (const char* added : {"/records/sidecar", "/snapshots", "/index.needs-rebuild"})
        if (::lstat((Ledger() + added).c_str(), &st) == 0) return true;
    return false;
}

// The links an input's first line plants in the delivery's folder (words
// "n>text" after the first, n a letter a to h), removed again when it ends.
class Planted {
public:
    explicit Planted(std::string_view line) {
        size_t at = line.find(' ');
        while (at != std::string_view::npos && at < line.size()) {
            const size_t end = std::min(line.find(' ', at + 1), line.size());
            const std::string_view word = line.substr(at + 1, end - at - 1);
            at = end;
            if (word.size() < 3 || word[0] < 'a' || word[0] > 'h' || word[1] != '>') continue;
            std::string text(word.substr(2));
            Replace(text, "@DIR@", Delivery());
            Replace(text, "@PRIVATE@", Private());
            const std::string path = Delivery() + "/" + word[0];
            if (text.find('\0') == std::string::npos && ::symlink(text.c_str(), path.c_str()) == 0)
                paths_.push_back(path);
        }
    }
    ~Planted() {
        for (const std::string& path : paths_) ::unlink(path.c_str());
    }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;
    bool any() const { return !paths_.empty(); }

private:
    std::vector<std::string> paths_;
};

// A path in the private folder or through the link to it (a file whose name
// only begins like the link's is another file beside the delivery), or,
// with links planted, one the system reads as lying there (a path the
// links make endless leads nowhere a record may lead either).
bool IsOutside(const std::string& path, const Planted& planted) {
    const auto under = [](const std::string& normal) {
        for (const std::string& outside : {Private(), Link()})
            if (normal == outside || normal.rfind(outside + "/", 0) == 0) return true;
        return false;
    };
    if (path.empty()) return false;
    if (under(fs::path(path).lexically_normal().string())) return true;
    if (!planted.any() || path.rfind(Delivery() + "/", 0) != 0) return false;
    std::error_code ec;
    const std::string real = fs::weakly_canonical(path, ec).string();
    return ec || under(real);
}

// Whether the registry identified a file outside (IsOutside).
bool RegistryHoldsOutside(const Planted& planted) {
    std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
    for (const auto& [fileId, identity] : gFileIdRegistry.identities) {
        if (IsOutside(identity.path, planted)) return true;
        for (const std::string& known : identity.knownPaths)
            if (IsOutside(known, planted)) return true;
    }
    return false;
}

// Whether a kept record (or snapshot) names a path outside in any of the
// members that hold paths.
bool NamesOutside(const JsonValue& value, const Planted& planted) {
    for (const JsonMember& member : value.members()) {
        const std::string& key = member.first;
        if ((key == "outputPath" || key == "videoPath" || key == "path" || key == "filepath" || key == "pinnedFile") &&
            IsOutside(member.second.bytes(), planted))
            return true;
        if (key == "pinnedFiles" || key == "libraryRoots")
            for (const JsonValue& element : member.second.elements())
                if (IsOutside(element.bytes(), planted)) return true;
        if (NamesOutside(member.second, planted)) return true;
    }
    for (const JsonValue& element : value.elements())
        if (NamesOutside(element, planted)) return true;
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

void Markers(std::string& text, const Returned& returned) {
    if (text.find('@') == std::string::npos) return;
    Replace(text, "@HASH@", returned.hash);
    Replace(text, "@PCM@", returned.pcm);
    Replace(text, "@SECRET@", Secret());
    Replace(text, "@PRIVATE@", Private());
    Replace(text, "@LINK@", Link());
    Replace(text, "@DIR@", Delivery());
    Replace(text, "@OWNREF@", kOwnRef);
    Replace(text, "@OWNID@", kOwnId);
    Replace(text, "@OWNHASH@", TheOwnLedger().hash);
}

// When the input changed the ledger: nothing it keeps names a path outside,
// its index reads whole, the user's own print is still found; then only
// what the input added is undone. (A ledger the input left as it was
// answers the own print's lookups as it did before the run.)
void CheckChangedLedger(const Planted& planted) {
    if (!LedgerChanged()) return;
    FindsOwnPrint();
    FUZZ_CHECK(!RegistryHoldsOutside(planted));
    // What an input adds lies in these two folders (the own record is
    // never rewritten).
    std::error_code ec;
    for (const char* added : {"/records/sidecar", "/snapshots"})
        for (fs::recursive_directory_iterator it(Ledger() + added, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file(ec) || name.find(".json") == std::string::npos) continue;
            FUZZ_CHECK(!NamesOutside(ParseJsonText(ReadAll(it->path().string())), planted));
        }
    std::istringstream sources(ReadAll(LedgerSourcesPath()));
    for (std::string row; std::getline(sources, row);)
        FUZZ_CHECK(!IsOutside(row.substr(row.rfind('\t') + 1), planted));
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
        FUZZ_CHECK(!IsOutside(row.outputPath, planted));
    }
    FUZZ_CHECK(lines == rows.size());

    fs::remove_all(Ledger() + "/records/sidecar", ec);
    fs::remove_all(Ledger() + "/snapshots", ec);
    ::unlink((Ledger() + "/index.needs-rebuild").c_str());
    // The user's own record is never set aside; were it, the run says so.
    FUZZ_CHECK(fs::is_regular_file(Ledger() + "/" + OwnRecordPath(), ec));
    RestoreLedger();
}

void WriteSeeds(const std::string& dir) {
    const std::string head = "{\"qf_prints_sidecar\": 1,\n\"records\": [\n";
    const std::string record = "{\"printId\": \"fedcba9876543210fedcba9876543210\", \"printToken\": \"~QFZZZZZZZZ\", "
                               "\"createdUTC\": \"2026-12-13T10:00:00Z\", \"operation\": \"export_clip\", "
                               "\"outputPath\": \"@SECRET@\", \"outputHash\": \"@HASH@\", "
                               "\"audioFingerprint\": {\"pcmHash\": \"@PCM@\"}, ";
    const std::string body = "\"events\": [{\"time\": 1, \"shape\": 5, \"pinnedFile\": \"@SECRET@\", "
                             "\"pinnedFiles\": [\"@SECRET@\", \"@LINK@\", \"@DIR@/../Private/secret.wav\", "
                             "\"@DIR@/a/secret.wav\", \"@DIR@/a/inner/../secret.wav\"]}], "
                             "\"results\": [{\"eventIdx\": 0, \"filepath\": \"@LINK@\", \"startTime\": 1, "
                             "\"duration\": 1, \"procMode\": 3, \"alloyMid\": {\"filepath\": \"@SECRET@\"}}], "
                             "\"fileRefs\": [{\"id\": \"00000000000000a1\", \"path\": \"@SECRET@\"}, "
                             "{\"id\": \"00000000000000a2\", \"path\": \"@DIR@/a/secret.wav\"}], "
                             "\"session\": {\"libraryRoots\": [\"@DIR@/../Private\", \"@DIR@/a\"]}}";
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
    // Two links: one to the private folder's inner one, one to its parent
    // ("b/.." by its text the delivery's folder); relative and absolute
    // texts, a chain, a loop.
    WriteSeed(dir, "link-to-links-parent", "0 plain b>@PRIVATE@/inner a>b/..\n" + head + record + body + tail);
    WriteSeed(dir, "link-to-links-parent-absolute",
              "0 plain b>../Private/inner a>@DIR@/b/..\n" + head + record + body + tail);
    WriteSeed(dir, "link-chain", "0 plain a>b/.. b>c c>@PRIVATE@/inner\n" + head + record + body + tail);
    WriteSeed(dir, "link-loop", "0 plain a>b/.. b>a\n" + head + record + body + tail);
    WriteSeed(dir, "link-inside", "0 plain b>@DIR@ a>b/../Delivery\n" + head + record + body + tail);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_DATA_HOME", Root().c_str(), 1);
    unsetenv("APPDATA");
    std::error_code ec;
    for (const std::string& folder : {Delivery(), Root() + "/Private/inner", Root() + "/Mine", Ledger() + "/records/2026/12"})
        fs::create_directories(folder, ec);
    if (!WriteSine(Secret(), 0.05, 1, 48000, 330.0) || !WriteSine(Own(), 0.05, 1, 48000, 550.0)) std::abort();
    fs::create_symlink(Secret(), Link(), ec);
    for (size_t i = 0; i < kSounds; ++i) {
        Returned& sound = Sounds()[i];
        sound.path = Delivery() + "/Returned" + std::to_string(i) + ".wav";
        if (!WriteSine(sound.path, 0.05, 1, 48000, 200.0 + 170.0 * static_cast<double>(i))) std::abort();
        uint64_t hash = 0, bytes = 0;
        if (!ComputeFileId(sound.path, hash, bytes)) std::abort();
        sound.hash = HexId64(hash);
        sound.pcm = HexId64(ComputePcmHash(sound.path));
    }
    const OwnLedger& own = TheOwnLedger();
    WriteFuzzFile("Quillfen/Prints/" + OwnRecordPath(), own.record.data(), own.record.size());
    WriteFuzzFile("Quillfen/Prints/index.tsv", own.index.data(), own.index.size());
    KeepLedger();
    FindsOwnPrint();
    if (const std::string dir = FuzzSeedDir(); !dir.empty()) WriteSeeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [first, rest] = SplitFuzzInput(data, size);
    ResetFileIdRegistry();
    // The first word: the sidecar a link or not, and the returned sound.
    std::string_view word = first.substr(0, std::min(first.find(' '), first.size()));
    uint32_t pick = 0;
    for (const char c : word.substr(word.empty() ? 0 : 1)) pick = pick * 31 + static_cast<unsigned char>(c);
    const Returned& returned = Sounds()[pick % kSounds];
    const bool linkedSidecar = !word.empty() && word[0] == '1';

    std::string sidecar(rest);
    Markers(sidecar, returned);
    const std::string sidecarPath = Delivery() + "/Reel.qfprints.json";
    if (linkedSidecar) {
        WriteFuzzFile("Private/Reel.qfprints.json", sidecar.data(), sidecar.size());
        ::symlink((Root() + "/Private/Reel.qfprints.json").c_str(), sidecarPath.c_str());
    } else {
        WriteFuzzFile("Delivery/Reel.qfprints.json", sidecar.data(), sidecar.size());
    }
    const Planted planted(first);

    Manifest manifest;
    LedgerRecover(returned.path, manifest, "");
    for (const TimelineEvent& event : manifest.events)
        for (const std::string& pinned : event.pinnedFiles) FUZZ_CHECK(!IsOutside(pinned, planted));
    // A record from a sidecar answers for the returned file only when it
    // describes it.
    if (manifest.fromSidecar) {
        PrintIndexRow row;
        FUZZ_CHECK(LedgerHasPrintId(manifest.printId, row));
        FUZZ_CHECK((!row.pcmHash.empty() && row.pcmHash == returned.pcm) ||
                   (row.outputHash == returned.hash && (row.pcmHash.empty() || row.pcmHash == returned.pcm)));
    }
    FUZZ_CHECK(!RegistryHoldsOutside(planted));
    CheckChangedLedger(planted);
    ::unlink(sidecarPath.c_str());
    return 0;
}
