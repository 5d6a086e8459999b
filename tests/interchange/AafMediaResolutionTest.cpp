// Source mobs to files: locator URLs, the search near the AAF in its order
// and within its bounds, FIFOs and links that must not be followed, and
// embedded essence extracted once, under names that stay in the media folder.
#include "interchange/AafMediaResolver.h"
#include "interchange/AafSessionReader.h"
#include "platform/FileDescriptor.h"
#include "support/ReturnedAafFixtures.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Makes the folders on the way first, so a case may name a file several folders deep. The four
// bytes "RIFF" are enough for the resolver to take the file as audio; a .wav holding "hello" is
// refused further down.
void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "RIFF";
}

// A session of one clip on a source mob whose locator names url.
AafImportSession ReadOneClip(const ScopedTempDir& dir, const std::string& url) {
    // The chain runs composition, track "FX", sequence, a clip of length 10, master mob, source
    // mob. The url sits at its far end, so a path in the result shows that the reader followed
    // every link.
    ReturnedAafBuilder b(dir / "session.aaf");
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(b.MasterMob("Hit", b.SourceMob("hit.wav", url)), 10)})}});
    // EXPECT_* is used because ASSERT_* needs a function returning void. After a failed import the
    // session still comes back, so callers check clips.size() or use at(0).
    EXPECT_EQ(b.Save(), "");
    AafImportSession session;
    EXPECT_TRUE(ImportAafSession(dir / "session.aaf", dir / "extracted", session));
    return session;
}

TEST(AafMediaResolution, LocatorUrlsBecomePaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"file:///C:/Media/a%20b.wav", "C:/Media/a b.wav"},
        {"file://localhost/Volumes/X/a.wav", "/Volumes/X/a.wav"},
        {"FILE:///Users/x/a.wav", "/Users/x/a.wav"},
        {"file://C%3A/Delivery/Audio%20Files/a.wav", "/C:/Delivery/Audio Files/a.wav"},
        {"plain/a+b.wav", "plain/a+b.wav"},
        {"file:///a%2", "/a%2"},
        {"file:///a%zz%41", "/a%zzA"},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(LocatorUrlToPath(url), path) << url;
    EXPECT_EQ(LowerFileName("C:\\Media\\Hit.WAV"), "hit.wav");
    EXPECT_EQ(PathFolder("/a/b//c.aaf"), "/a/b");
    EXPECT_EQ(PathFolder("c.aaf"), ".");
}

TEST(AafMediaResolution, ExtractionsGoUnderThePerUserDataFolder) {
    ScopedUserFolders folders;
    // Each Unset below takes away the place just found, so the next result shows the fallback:
    // APPDATA first, then XDG_DATA_HOME, then .local/share in the home folder.
    EXPECT_EQ(ReconformMediaDir(), folders.appData() + "/Reconform Media");
    folders.Unset("APPDATA");
    EXPECT_EQ(ReconformMediaDir(), folders.root() + "/Xdg/Quillfen/Reconform Media");
    folders.Unset("XDG_DATA_HOME");
    EXPECT_EQ(ReconformMediaDir(), folders.home() + "/.local/share/Quillfen/Reconform Media");
}

TEST(AafMediaResolution, SearchesNearTheAafInOrder) {
    // Each of the first four rows lacks the winner of the row before, so together they fix the
    // order: the AAF's own folder, Audio Files, AAF Media, Media. The next two bound the deeper
    // search: a file four folders down is found, whatever the case of its name, and one five down
    // is not. The last shows that another extension does not match.
    struct Case {
        std::vector<std::string> files;  // relative to the AAF's folder
        std::string expected;            // "" unresolved
    } cases[] = {
        {{"hit.wav", "Audio Files/hit.wav"}, "hit.wav"},
        {{"Audio Files/hit.wav", "AAF Media/hit.wav", "Media/hit.wav"}, "Audio Files/hit.wav"},
        {{"AAF Media/hit.wav", "Media/hit.wav"}, "AAF Media/hit.wav"},
        {{"Media/hit.wav"}, "Media/hit.wav"},
        {{"x/y/z/w/HIT.wav"}, "x/y/z/w/HIT.wav"},
        {{"x/y/z/w/v/hit.wav"}, ""},
        {{"x/hit.txt"}, ""},
    };
    for (const Case& c : cases) {
        // A fresh folder for each row: a file left by an earlier row could otherwise satisfy a
        // later one.
        ScopedTempDir dir("qf-media");
        for (const std::string& file : c.files) Touch(dir / file);
        // The locator's folder does not exist, so a path can come only from the search by file
        // name.
        const AafImportSession session = ReadOneClip(dir, "file:///nowhere/at/all/hit.wav");
        ASSERT_EQ(session.clips.size(), 1u);
        EXPECT_EQ(session.clips[0].mediaPath, c.expected.empty() ? "" : dir / c.expected) << c.files[0];
        EXPECT_FALSE(session.clips[0].embedded);
    }
}

TEST(AafMediaResolution, TheLocatorsOwnFileComesFirst) {
    ScopedTempDir dir("qf-media");
    Touch(dir / "elsewhere/hit.wav");
    Touch(dir / "hit.wav");
    const AafImportSession session = ReadOneClip(dir, "file://" + (dir / "elsewhere/hit.wav"));
    EXPECT_EQ(session.clips.at(0).mediaPath, dir / "elsewhere/hit.wav");
}

// A hostile returned session cannot reach files outside the returned file's
// folder and the media roots it is given (the deliveries' and the libraries'
// folders): not a system file, not a WAV elsewhere, not through a relative
// path, a link or the working folder. Each refused locator says why.
TEST(AafMediaResolution, ExternalMediaStayInsideTheAllowedFolders) {
    struct Case {
        const char* what;
        std::string url;            // "<dir>" stands for the test's folder
        bool outsideIsRoot = false; // the outside folder is a media root
        std::string expected;       // relative to <dir>; "" unresolved
        std::string reason;         // part of the refusal diagnostic; "" none
    } cases[] = {
        {"system file", "file:///etc/passwd", false, "", "/etc/passwd lies outside the returned file's folder"},
        {"process file", "file:///proc/self/environ", false, "", "lies outside the returned file's folder"},
        {"a WAV elsewhere", "file://<dir>/outside/hit.wav", false, "", "outside/hit.wav lies outside"},
        {"relative escape", "../outside/hit.wav", false, "", "lies outside"},
        {"link to outside", "file://<dir>/returned/link.wav", false, "", "link.wav ("},
        {"found by name: a link to outside", "file:///elsewhere/link.wav", false, "", "returned/link.wav ("},
        {"a text as audio", "file://<dir>/returned/notes.wav", false, "", "notes.wav is not an audio file"},
        // Not from the working folder; the name search meets the linked
        // folder and says it refused it.
        {"working folder", "hit.wav", false, "", "Audio Files/hit.wav ("},
        {"a delivery's folder", "file://<dir>/outside/hit.wav", true, "outside/hit.wav", ""},
        {"inside, with dots", "file://<dir>/returned/../returned/Media/in.wav", false, "returned/../returned/Media/in.wav", ""},
    };
    const std::string cwd = fs::current_path().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir("qf-media");
        Touch(dir / "outside/hit.wav");
        Touch(dir / "returned/Media/in.wav");
        std::ofstream(dir / "returned/notes.wav") << "hello";
        fs::create_symlink(dir / "outside/hit.wav", dir / "returned/link.wav");
        // The name search must not reach outside through a linked folder.
        fs::create_directory_symlink(dir / "outside", dir / "returned/Audio Files");
        std::string url = c.url;
        if (const size_t at = url.find("<dir>"); at != std::string::npos) url.replace(at, 5, dir.str());
        ReturnedAafBuilder b(dir / "returned/session.aaf");
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(b.MasterMob("Hit", b.SourceMob("hit.wav", url)), 10)})}});
        ASSERT_EQ(b.Save(), "");
        // A relative locator never counts from the working folder.
        fs::current_path(dir / "outside");
        AafImportSession session;
        // The folder elsewhere is not created, so as a root it lets in none of the test's files.
        // With outside as the root, the same URL that was refused above is accepted.
        const std::vector<std::string> roots{c.outsideIsRoot ? dir / "outside" : dir / "elsewhere"};
        // The result is kept and checked only after the working folder is set back: an ASSERT
        // leaves the test at once, and later tests would then start in this case's temporary
        // folder.
        const bool read = ImportAafSession(dir / "returned/session.aaf", dir / "extracted", session, roots);
        fs::current_path(cwd);
        ASSERT_TRUE(read);
        ASSERT_EQ(session.clips.size(), 1u);
        // An accepted locator path is reported as written: the case with dots keeps
        // "returned/../returned", though it is judged to lie inside.
        EXPECT_EQ(session.clips[0].mediaPath, c.expected.empty() ? "" : dir / c.expected);
        std::string refusal;
        for (const std::string& line : session.diagnostics)
            if (line.rfind("external media for \"hit.wav\" refused: ", 0) == 0) refusal = line;
        if (c.reason.empty()) EXPECT_EQ(refusal, "");
        else EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        // A refusal does not replace the general line: an unresolved clip gets both, the reason
        // for the refusal and the statement that nothing was found.
        if (c.expected.empty()) {
            EXPECT_NE(std::find(session.diagnostics.begin(), session.diagnostics.end(),
                                "external media for \"hit.wav\" not found near its locator path or the AAF"),
                      session.diagnostics.end());
        }
    }
}

// A locator outside the allowed folders is judged before anything it names
// is looked at: no file outside is opened, not even to see whether it is
// there, whether the locator names it, a link beside the AAF leads to it,
// or the name search meets a linked folder.
TEST(AafMediaResolution, NothingOutsideIsOpenedBeforeItIsJudged) {
    const char* const urls[] = {"file://<dir>/outside/hit.wav", "file://<dir>/returned/link.wav",
                                "file:///elsewhere/link.wav", "hit.wav", "../outside/hit.wav"};
    for (const char* text : urls) {
        SCOPED_TRACE(text);
        ScopedTempDir dir("qf-media");
        Touch(dir / "outside/hit.wav");
        // With this file in place, a name search for link.wav that entered the linked "Audio
        // Files" folder would find something to open, and the watch would show it.
        Touch(dir / "outside/link.wav");
        fs::create_directories(dir / "returned");
        fs::create_symlink(dir / "outside/hit.wav", dir / "returned/link.wav");
        fs::create_directory_symlink(dir / "outside", dir / "returned/Audio Files");
        std::string url = text;
        if (const size_t at = url.find("<dir>"); at != std::string::npos) url.replace(at, 5, dir.str());
        ReturnedAafBuilder b(dir / "returned/session.aaf");
        b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(b.MasterMob("Hit", b.SourceMob("hit.wav", url)), 10)})}});
        ASSERT_EQ(b.Save(), "");
        // Every open in the outside folder, of it or of a file in it.
        FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(watch.fd, 0);
        ASSERT_GE(::inotify_add_watch(watch.fd, (dir / "outside").c_str(), IN_OPEN | IN_ACCESS), 0);
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(dir / "returned/session.aaf", dir / "extracted", session, {dir / "elsewhere"}));
        ASSERT_EQ(session.clips.size(), 1u);
        EXPECT_EQ(session.clips[0].mediaPath, "");
        alignas(inotify_event) char events[4096];
        // With no events this is -1, the loop below is skipped and opened stays empty.
        const ssize_t got = ::read(watch.fd, events, sizeof events);
        std::string opened;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opened += std::string(event->len ? event->name : "(the folder)") + " ";
            // Records vary in size: len counts the name with its padding, so the next record
            // starts after the fixed part plus len bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        EXPECT_EQ(opened, "") << "opened outside";
    }
}

// The folder for a returned file's extracted essence is named from its
// stem, made safe: no name leads out of "Reconform Media".
TEST(AafMediaResolution, TheMediaFolderIsNamedFromASafeStem) {
    ScopedUserFolders folders;
    const std::string root = folders.appData() + "/Reconform Media/";
    // The name is cut at its last dot and leading dots left over turn into underscores: "...aaf"
    // leaves ".." and gives "__". Where the only dot comes first nothing is cut, so ".aaf" gives
    // "_aaf". A newline is dropped, a colon becomes an underscore, a backslash separates folders,
    // and a path with no file name falls back to "Returned".
    const std::pair<const char*, const char*> cases[] = {
        {"/x/Cut 3.aaf", "Cut 3"},      {"/x/...aaf", "__"},          {"/x/.aaf", "_aaf"},
        {"/x/..", "_"},                 {"/x/a\nb:c.aaf", "ab_c"},    {"C:\\d\\e\\Reel 1.aaf", "Reel 1"},
        {"/x/", "Returned"},            {"/x/.hidden.txt", "_hidden"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(ReturnedMediaFolder(path), root + name) << path;
}

// A FIFO or a link loop must neither block the reader nor keep it walking.
TEST(AafMediaResolution, FifosAreSkippedAndLinksNotFollowed) {
    ScopedTempDir dir("qf-media");
    // Opening a FIFO for reading blocks until a writer comes, and none does, so a reader that
    // opened it would hang the test. The second FIFO sits where the name search looks, so both
    // routes have to check the file type.
    ASSERT_EQ(::mkfifo((dir / "hit.wav").c_str(), 0600), 0);
    fs::create_directories(dir / "Media");
    ASSERT_EQ(::mkfifo((dir / "Media/hit.wav").c_str(), 0600), 0);
    fs::create_directory_symlink(dir.path(), dir / "loop");
    fs::create_symlink("/dev/zero", dir / "zero.wav");
    Touch(dir / "deep/hit.wav");
    const AafImportSession session = ReadOneClip(dir, "file://" + (dir / "hit.wav"));
    EXPECT_EQ(session.clips.at(0).mediaPath, dir / "deep/hit.wav");
    // The source mob is still named hit.wav and deep/hit.wav is still there, yet nothing is found:
    // the search goes by the locator's file name. The link itself leads to a device, not to a
    // regular file.
    const AafImportSession device = ReadOneClip(dir, "file://" + (dir / "zero.wav"));
    EXPECT_EQ(device.clips.at(0).mediaPath, "");
}

TEST(AafMediaResolution, ExtractedNamesStayInTheMediaFolder) {
    // The literal is broken after \x01 because a hex escape takes in every hex digit that follows,
    // and c is one. The two long names are 300 and 400 bytes, over the usual limit of 255 for a
    // file name.
    const std::string hostile[] = {"../../escape", "/abs/path", "..", ".", ".hidden", "a\nb\x01" "c", "C:\\x\\y:z",
                                   std::string(300, 'n'), std::string(200, '\xC3') + std::string(200, '\xA9'), ""};
    ScopedTempDir dir("qf-media");
    ReturnedAafBuilder b(dir / "session.aaf");
    std::vector<AafObject*> components;
    for (const std::string& name : hostile) {
        AafObject* source = b.SourceMob(name, "", 100, {48000, 1}, false);
        b.EmbedEssence(source, std::vector<uint8_t>(600, 1));
        components.push_back(b.Clip(source, 100));
    }
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence(components)}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "session.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), std::size(hostile));
    std::set<std::string> paths;
    for (const ReturnedClip& clip : session.clips) {
        ASSERT_FALSE(clip.mediaPath.empty()) << clip.sourceName;
        EXPECT_TRUE(clip.embedded);
        const fs::path path(clip.mediaPath);
        EXPECT_EQ(path.parent_path(), fs::path(dir / "media")) << clip.sourceName;
        const std::string name = path.filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_NE(name[0], '.');
        // char may be signed, and a byte such as 0xC3 would then be negative and fail the
        // comparison without the cast.
        for (char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << clip.sourceName;
        EXPECT_TRUE(fs::is_regular_file(path));
        paths.insert(clip.mediaPath);
    }
    // The set drops duplicates, so names that come out alike once made safe must still get a file
    // each.
    EXPECT_EQ(paths.size(), std::size(hostile));
    // The unnamed mob is named after its material number, not the UMID label.
    EXPECT_EQ(fs::path(session.clips.back().mediaPath).filename().string().find("060a2b34"), std::string::npos);
}

TEST(AafMediaResolution, OneEmbeddedSourceIsExtractedOnceAndReused) {
    ScopedTempDir dir("qf-media");
    ReturnedAafBuilder b(dir / "session.aaf");
    AafObject* source = b.SourceMob("Shared Take", "", 4000, {48000, 1}, true);
    std::vector<uint8_t> pcm(12000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 13);
    b.EmbedEssence(source, pcm);
    AafObject* master = b.MasterMob("Take", source);
    std::vector<AafObject*> clips;
    // The ten clips share one master mob and through it one source mob, so the later ones must
    // reuse the file made for the first.
    for (int i = 0; i < 10; ++i) clips.push_back(b.Clip(master, 100, i * 10));
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence(clips)}});
    ASSERT_EQ(b.Save(), "");
    // The second run finds the first run's file already in the media folder. It must settle on the
    // same name and not add another copy, so the folder still holds one entry.
    for (int run = 0; run < 2; ++run) {
        AafImportSession session;
        ASSERT_TRUE(ImportAafSession(dir / "session.aaf", dir / "media", session));
        ASSERT_EQ(session.clips.size(), 10u);
        int embedded = 0;
        for (const ReturnedClip& clip : session.clips) {
            EXPECT_EQ(clip.mediaPath, dir / "media/Shared Take.wav");
            embedded += clip.embedded;
        }
        EXPECT_EQ(embedded, 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "media"), fs::directory_iterator()), 1) << "run " << run;
    }
    // The summary's sizes were set for this essence.
    std::ifstream in(dir / "media/Shared Take.wav", std::ios::binary);
    std::vector<uint8_t> head(44);
    in.read(reinterpret_cast<char*>(head.data()), 44);
    // The RIFF size counts what follows its own field: 36 more header bytes plus 12,000 of data
    // make 12,036, stored low byte first as 04 2F 00. The data size stands alone at byte 40, the
    // last field of the 44-byte header.
    EXPECT_EQ(head[4] | head[5] << 8 | head[6] << 16, static_cast<int>(12000 + 36));
    EXPECT_EQ(head[40] | head[41] << 8 | head[42] << 16, 12000);
    EXPECT_EQ(fs::file_size(dir / "media/Shared Take.wav"), 12044u);
}

TEST(AafMediaResolution, RawEssenceIsWrappedAndBigEndianRefused) {
    ScopedTempDir dir("qf-media");
    ReturnedAafBuilder b(dir / "session.aaf");
    AafObject* raw = b.SourceMob("", "", 100, {44100, 1}, false);
    // 100 samples in 200 bytes come to two bytes a sample, which agrees with the 16 bits checked
    // below.
    b.EmbedEssence(raw, std::vector<uint8_t>(200, 3));
    AafObject* aifc = b.SourceMob("Big Endian", "", 100, {48000, 1}, false);
    AafObject* aifcDescriptor = AafCreateInstance(b.file(), kAafClassAIFCDescriptor);
    // The descriptor's class is what marks these samples as big-endian; the bytes have no header
    // of their own to go by.
    AafSetStrongRef(aifc, kPidSourceMobEssenceDescription, aifcDescriptor);
    b.EmbedEssence(aifc, std::vector<uint8_t>(200, 4));
    AafObject* whole = b.SourceMob("Whole", "", 100, {48000, 1}, false);
    // The smallest AIFF shell: "FORM", a big-endian size of 4, then "AIFF". Essence that starts
    // with such a header is a whole file already, so it needs no wrapping and takes the extension
    // .aif.
    std::vector<uint8_t> aiff = {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'F'};
    b.EmbedEssence(whole, aiff);
    AafObject* missing = b.SourceMob("Missing", "", 100, {48000, 1}, false);
    b.Composition("Edit", {{"FX", {48000, 1}, b.Sequence({b.Clip(raw, 10), b.Clip(aifc, 10), b.Clip(whole, 10), b.Clip(missing, 10)})}});
    ASSERT_EQ(b.Save(), "");
    AafImportSession session;
    ASSERT_TRUE(ImportAafSession(dir / "session.aaf", dir / "media", session));
    ASSERT_EQ(session.clips.size(), 4u);
    std::ifstream in(session.clips[0].mediaPath, std::ios::binary);
    std::vector<uint8_t> head(44);
    in.read(reinterpret_cast<char*>(head.data()), 44);
    EXPECT_EQ(head[22], 1);                              // channels from the descriptor
    EXPECT_EQ(head[24] | head[25] << 8, 44100);          // rate
    EXPECT_EQ(head[34], 16);                             // bits
    EXPECT_EQ(session.clips[1].mediaPath, "");
    EXPECT_EQ(fs::path(session.clips[2].mediaPath).filename(), "Whole.aif");
    EXPECT_EQ(session.clips[3].mediaPath, "");
    // The whole list is compared, so order and count matter too: the lines come in clip order and
    // "Whole" adds none.
    const std::vector<std::string> expected = {
        "embedded \"\": no RIFF summary - wrapped raw PCM from the sound descriptor",
        "embedded \"Big Endian\": big-endian AIFC samples without their own header - skipped",
        "no essence data for embedded mob \"Missing\"",
    };
    EXPECT_EQ(session.diagnostics, expected);
}

} // namespace
