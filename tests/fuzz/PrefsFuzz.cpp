// Fuzzes the preferences reader: any text, read into fresh state, must give
// values inside every key's range, and the file written from that state must
// be lines of "key=value" without control bytes, and rewriting it settles
// into a fixed point. A file as SavePrefs writes it reads as whole, and any
// text cut from a whole file is flagged; the seeds include such cuts and
// one-byte damages.
#include "presets/Preferences.h"

#include "FuzzScratch.h"

#include <cstring>

namespace {

std::string ReadAndWrite(const std::string& text, PrefsReadNotes& notes) {
    UIState ui;
    Document doc;
    ApplyPrefsText(text, ui, doc, notes);
    ApplySpatialFixup(ui, notes);
    FUZZ_CHECK(ui.project.exportSettings.handleDuration >= 0.01f && ui.project.exportSettings.handleDuration <= 60.0f);
    FUZZ_CHECK(ui.prefs.varCount >= 1 && ui.prefs.varCount <= 999);
    FUZZ_CHECK(ui.prefs.theme >= 0 && ui.prefs.theme <= 6);
    FUZZ_CHECK(ui.prefs.monitorGain >= 0.0f && ui.prefs.monitorGain <= 10.0f);
    FUZZ_CHECK(ui.prefs.audioBufferFrames >= 32 && ui.prefs.audioBufferFrames <= 2048);
    FUZZ_CHECK(doc.scaleType >= 0 && doc.scaleType <= 16);
    for (const auto& [device, channels] : ui.prefs.channelMaps) FUZZ_CHECK(!channels.empty() && channels.size() <= 12);
    // The libraries the file named, as the loaded list the writer reads.
    std::vector<SfxLibrary> libraries;
    for (const PrefsReadNotes::Library& entry : notes.libraries) {
        SfxLibrary lib;
        lib.folder = entry.folder;
        lib.enabled = entry.enabled;
        lib.userTag = entry.userTag;
        libraries.push_back(std::move(lib));
    }
    return FormatPrefsText(ui, doc, libraries);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (dir.empty()) return 0;
    UIState ui;
    Document doc;
    ui.project.recentProjects = {"/p/a.qfproj"};
    ui.prefs.channelMaps["Dev|2"] = {1, 0};
    ui.prefs.updateAvailable = UpdateAvailable{"2.0", "https://x", "2026", {"note"}};
    ui.prefs.traceModel.valid = true;
    const std::string lines = FormatPrefsText(ui, doc, {}) + "libraryEx=/sfx|0|3\nlibrary=/old\nspatialEnhanced=1\n";
    WriteSeed(dir, "full", lines);
    const std::string file = PrefsFileText(lines);
    WriteSeed(dir, "checked", file);
    WriteSeed(dir, "checked-cut-line", file.substr(0, file.find("libraryEx=/sfx") + 12));
    WriteSeed(dir, "checked-cut-whole-line", file.substr(0, file.find("library=/old")));
    std::string damaged = file;
    damaged[damaged.find("autoSaveInterval")] = 'A';
    WriteSeed(dir, "checked-damaged-key", damaged);
    damaged = file;
    damaged[damaged.find("\nmaxBackups")] = ' ';
    WriteSeed(dir, "checked-joined-lines", damaged);
    WriteSeed(dir, "odd", "weightColorMid=#12ab3\naudioBufferFrames=768\ntheme=-3\nchmap.=,,\n=\nx\r\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A NUL ends no line here: the text is read as the bytes it holds.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A whole file stays whole only as it is: any shorter start of it is
    // flagged (the check line counts the bytes after it).
    if (size > 0 && PrefsTextIsWhole(text) && text.compare(0, 11, "prefsCheck=") == 0)
        FUZZ_CHECK(!PrefsTextIsWhole(text.substr(0, size - 1)));
    PrefsReadNotes notes;
    const std::string first = ReadAndWrite(text, notes);
    FUZZ_CHECK(PrefsTextIsWhole(PrefsFileText(first)));
    size_t start = 0;
    while (start < first.size()) {
        const size_t end = first.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = first.substr(start, end - start);
        FUZZ_CHECK(line.find('=') != std::string::npos);
        for (char c : line) FUZZ_CHECK(c == '\t' || static_cast<unsigned char>(c) >= 0x20);
        start = end + 1;
    }
    // The first rewrite may still move a value across a rounding edge (a
    // spatial amount of 0.00012 is written as 0.0001, which then counts as
    // off); from the second on the file is stable.
    PrefsReadNotes again, third;
    const std::string second = ReadAndWrite(first, again);
    const std::string last = ReadAndWrite(second, third);
    if (last != second) {
        std::fprintf(stderr, "second:\n%s\nthird:\n%s\n", second.c_str(), last.c_str());
        FUZZ_CHECK(last == second);
    }
    return 0;
}
