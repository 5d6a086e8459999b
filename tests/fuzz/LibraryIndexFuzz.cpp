// Fuzzes the library index reader: ParseLibraryIndexText over the input, the
// same bytes through LoadLibraryIndex and ReadLibraryIndexFolder from a file,
// the column readers SafeStof/SafeStoi, and a write-and-read-back of what was
// loaded undamaged (texts, folder and previous names must survive exactly);
// what was loaded damaged is never written back.
#include "library/LibraryIndex.h"

#include "FuzzScratch.h"

#include <algorithm>

namespace {

void CheckLibrary(const SfxLibrary& library, const LibraryIndexLoadReport& report) {
    FUZZ_CHECK(report.opened);
    FUZZ_CHECK(report.rowsRead == static_cast<int32_t>(library.files.size()));
    FUZZ_CHECK(report.rowsDropped >= 0);
    FUZZ_CHECK((report.damaged || report.unfinished) == !report.message.empty());
    for (const AnalysedSound& sound : library.files) {
        FUZZ_CHECK(!sound.path.empty());
        FUZZ_CHECK(sound.channels >= 0 && sound.channels <= 64);
        FUZZ_CHECK(sound.fileId.empty() || IsValidFileId(sound.fileId));
        FUZZ_CHECK(sound.groupChannel >= -1 && sound.groupChannel < 12);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    SfxLibrary library;
    library.folder = "/sounds/Foley";
    library.scanned = 1700000000;
    library.paletteInterpret = 2;
    library.previousName = {"Old", "Line\nBreak"};
    const char* names[] = {"Rain_L", "Rain_R", "Door Creak", "Glass\tBreak"};
    for (int i = 0; i < 4; ++i) {
        AnalysedSound s;
        s.path = library.folder + "/" + names[i] + ".wav";
        s.name = names[i];
        s.duration = 1.5f;
        s.sampleRate = 48000.0f;
        s.channels = i < 2 ? 1 : 2;
        s.bitDepth = 24;
        s.fileId = i == 3 ? "" : std::string("0123456789abcde") + static_cast<char>('0' + i);
        s.hash = 0x1234 + static_cast<uint64_t>(i);
        s.size = 1000;
        s.description = "desc \\ with\rcr";
        s.keywords = "door, creak";
        library.files.push_back(s);
    }
    const std::string text = LibraryIndexText(library);
    WriteSeed(dir, "v10", text);
    // Older schemas: the version line rewritten, rows left as they are.
    for (const char* version : {"3", "4", "7", "9", "11"}) {
        std::string older = text;
        older.replace(0, older.find('\n'), std::string("# Quillfen SFX Library v") + version);
        WriteSeed(dir, std::string("v") + version, older);
    }
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    WriteSeed(dir, "crlf", crlf);
    WriteSeed(dir, "cut", text.substr(0, text.size() - 40));
    // Header damage: cut inside the version, folder and count lines, and a
    // first line damaged so the version no longer fits the rows.
    const size_t folderLine = text.find("# folder: ");
    const size_t filesLine = text.find("# files: ");
    WriteSeed(dir, "header-cut-version", text.substr(0, 14));
    WriteSeed(dir, "header-cut-folder", text.substr(0, folderLine + 14));
    WriteSeed(dir, "header-cut-files", text.substr(0, filesLine + 5));
    std::string firstLine = text;
    firstLine.replace(0, firstLine.find('\n'), "# Quillfen SFX Library v1o");
    WriteSeed(dir, "first-line-damaged", firstLine);
    WriteSeed(dir, "first-line-lost", text.substr(text.find('\n') + 1));
    // One byte in a row: a line feed splitting it, a TAB added, a TAB lost;
    // more rows than the count; a blank line; the last line end lost.
    const size_t row = text.find(library.folder + "/Rain_R");
    const size_t rowEnd = text.find('\n', row) + 1;
    const size_t tab = text.find('\t', row);
    std::string damaged = text;
    damaged[text.find("\t1.5\t", row) + 2] = '\n';
    WriteSeed(dir, "row-split", damaged);
    damaged = text;
    damaged.insert(tab + 1, "\t");
    WriteSeed(dir, "row-tab-added", damaged);
    damaged = text;
    damaged.erase(tab, 1);
    WriteSeed(dir, "row-tab-lost", damaged);
    damaged = text;
    damaged.insert(rowEnd, text.substr(row, rowEnd - row));
    WriteSeed(dir, "row-twice", damaged);
    damaged = text;
    damaged.insert(rowEnd, "\n");
    WriteSeed(dir, "blank-line", damaged);
    WriteSeed(dir, "last-line-end-lost", text.substr(0, text.size() - 1));
    // The folder line: its prefix, its '#', a letter of the folder, its line
    // end lost, and a line end inside it.
    const size_t folderValue = folderLine + 10;
    damaged = text;
    damaged[folderLine + 4] = 'u';
    WriteSeed(dir, "folder-prefix", damaged);
    damaged = text;
    damaged[folderLine] = 'x';
    WriteSeed(dir, "folder-hash", damaged);
    damaged = text;
    damaged[folderValue + 3] = 'X';
    WriteSeed(dir, "folder-letter", damaged);
    damaged = text;
    damaged.erase(filesLine - 1, 1);
    WriteSeed(dir, "folder-line-end-lost", damaged);
    damaged = text;
    damaged.insert(folderValue + 8, "\n");
    WriteSeed(dir, "folder-split", damaged);
    WriteSeed(dir, "placeholder", LibraryIndexPlaceholderText(library.folder));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetFileIdRegistry();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    SfxLibrary library;
    library.userTag = 7;
    LibraryIndexLoadReport report;
    const bool loaded = ParseLibraryIndexText(text, "fuzz", library, &report);
    CheckLibrary(library, report);
    FUZZ_CHECK(!report.headerDamaged || report.damaged);
    FUZZ_CHECK(library.userTag == 7);
    FUZZ_CHECK(loaded == (!library.files.empty() || !library.folder.empty()));

    // The same bytes from a file.
    const std::string path = WriteFuzzFile("fuzz.qflib", data, size);
    SfxLibrary fromFile;
    LibraryIndexLoadReport fileReport;
    FUZZ_CHECK(LoadLibraryIndex(path, fromFile, &fileReport) == loaded);
    FUZZ_CHECK(fromFile.files.size() == library.files.size() && fromFile.folder == library.folder);
    std::string folder;
    if (ReadLibraryIndexFolder(path, folder)) {
        FUZZ_CHECK(text.find("# folder") != std::string_view::npos);
    }

    // Written and read back: every text comes back byte for byte. Rows whose
    // path begins with '#' would read as header lines; the writer is only
    // given paths of scanned files, which are absolute.
    // A damaged index is never written back: the write is refused with its
    // reason and the file keeps every byte.
    FUZZ_CHECK(library.indexDamaged == report.damaged && fromFile.indexDamaged == report.damaged);
    if (report.damaged) {
        std::string why;
        FUZZ_CHECK(!SaveLibraryIndex(fromFile, path, why) && !why.empty());
        SfxLibrary unchanged;
        LibraryIndexLoadReport unchangedReport;
        LoadLibraryIndex(path, unchanged, &unchangedReport);
        FUZZ_CHECK(unchanged.folder == fromFile.folder && unchanged.files.size() == fromFile.files.size());
    }

    bool plainPaths = !report.damaged;
    for (const AnalysedSound& sound : library.files) plainPaths = plainPaths && sound.path[0] != '#';
    if (plainPaths) {
        const std::string written = LibraryIndexText(library);
        SfxLibrary again;
        LibraryIndexLoadReport againReport;
        ParseLibraryIndexText(written, "again", again, &againReport);
        // Rows outside the folder (an older file's, not held to its folder)
        // are reported on every read of the current layout, until a rescan
        // of the folder leaves them out.
        const bool rowsOutsideFolder =
            !library.folder.empty() &&
            std::any_of(library.files.begin(), library.files.end(),
                        [&](const AnalysedSound& s) { return !PathUnderFolder(s.path, library.folder); });
        FUZZ_CHECK(!againReport.damaged || rowsOutsideFolder);
        FUZZ_CHECK(again.folder == library.folder);
        FUZZ_CHECK(again.previousName == library.previousName);
        FUZZ_CHECK(again.files.size() == library.files.size());
        for (size_t i = 0; i < again.files.size(); ++i) {
            FUZZ_CHECK(again.files[i].path == library.files[i].path);
            FUZZ_CHECK(again.files[i].name == library.files[i].name);
            FUZZ_CHECK(again.files[i].description == library.files[i].description);
            FUZZ_CHECK(again.files[i].keywords == library.files[i].keywords);
            FUZZ_CHECK(again.files[i].fileId == library.files[i].fileId);
            FUZZ_CHECK(again.files[i].size == library.files[i].size);
            FUZZ_CHECK(again.files[i].hash == library.files[i].hash);
        }
    }

    // The column readers straight on the bytes.
    std::string_view row = text;
    for (int i = 0; i < 8 && !row.empty(); ++i) {
        const size_t before = row.size();
        float f = 0.0f;
        int32_t n = 0;
        if (i % 2 == 0) SafeStof(row, f);
        else SafeStoi(row, n);
        FUZZ_CHECK(row.size() < before);
    }
    return 0;
}
