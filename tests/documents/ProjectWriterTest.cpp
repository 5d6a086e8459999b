// Project writer: key order and layout of the file, the round trip of a rich
// project (save, open, save again gives the same bytes), and saves that fail
// without harming the previous file.
#include "documents/ProjectWriter.h"

#include "documents/Json.h"
#include "documents/ProjectReader.h"
#include "library/FileIdRegistry.h"
#include "support/ProjectFixtures.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Returns the member names in the order members() gives them. The matchers used on the result
// compare position by position, so they check the order of keys as well as their presence.
std::vector<std::string> Keys(const JsonValue& object) {
    std::vector<std::string> keys;
    for (const JsonMember& m : object.members()) keys.push_back(m.first);
    return keys;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed save
// it therefore carries on and returns whatever the path holds.
std::string SaveAndRead(const std::string& path, const ProjectSaveContext& ctx) {
    EXPECT_TRUE(SaveProject(path, ctx));
    return ReadTextFile(path);
}

TEST(ProjectWriter, RichProjectWritesEveryKeyInFileOrder) {
    ScopedTempDir dir;
    std::string project = dir / "Door";
    auto f = std::make_unique<ProjectFixture>();
    FillRichProject(*f, dir / "sources", project);
    std::string text = SaveAndRead(project + "/Door.qfproj", f->Context());
    JsonValue root = ParseJsonText(text);
    ASSERT_TRUE(root.IsObject());

    // The list is complete and ordered: a key that is added, dropped or moved in the writer fails
    // here until the list follows. Gains 0 to 4 go with group0 to group4 in the track layout
    // below.
    std::vector<std::string> expected = {
        "format", "version", "minReaderVersion", "savedBy", "videoPath", "videoStartTime", "totalDuration", "fps",
        "projectSampleRate", "startTC", "masterGain", "refGain", "groupGain0", "groupGain1", "groupGain2",
        "groupGain3", "groupGain4", "projectDescription", "maxEventDuration", "scaleType", "scaleRoot",
        "pitchShiftProb", "freqShiftIntensity", "reverseProb", "normalizeLUFS", "alloyAlgorithm",
        "alloyTransferDepth", "alloyAttackGraft", "alloyMicroPitch", "alloyFilterBands", "libraryPaths",
        "trackLayout", "bannedFiles", "bannedFileIds", "fileRefs", "linkedGroups", "userShapes", "events",
        "results", "exportWithHandles", "handleDuration", "handleFullSource", "fadeInDuration", "fadeOutDuration",
        "snapToFrames", "exportAAFMarkers", "exportAAFVolAuto", "exportFillVirtual", "exportFormatAAF",
        "exportFormatWAV", "exportWavMixdown", "exportWavStems", "exportWavTracks", "exportWavClips",
        "exportReverbStem", "exportAAFSourceChannels", "workAreaIn", "workAreaOut", "scenes", "reverb", "optical"};
    EXPECT_THAT(Keys(root), ElementsAreArray(expected));

    EXPECT_THAT(Keys(root["trackLayout"]), ElementsAreArray({"busCount", "nextBusId", "busOrder", "shapeHome",
                                                             "group0", "group1", "group2", "group3", "group4"}));
    EXPECT_THAT(Keys(root["trackLayout"]["group0"]),
                ElementsAreArray({"name", "busId", "colorIdx", "targetLUFS", "slots"}));
    // The label is optional. The first slot has one and the second does not, and the key is then
    // left out rather than written empty.
    EXPECT_THAT(Keys(root["trackLayout"]["group0"]["slots"][0]), ElementsAreArray({"n", "fmt", "label"}));
    EXPECT_THAT(Keys(root["trackLayout"]["group0"]["slots"][1]), ElementsAreArray({"n", "fmt"}));
    EXPECT_THAT(Keys(root["userShapes"][0]),
                ElementsAreArray({"name", "keywords", "defaultDuration", "spread", "weightCenter", "intensityScale",
                                  "weightOffset", "syncOffset", "weight", "intensity"}));
    EXPECT_THAT(Keys(root["scenes"][0]), ElementsAreArray({"name", "inTime", "outTime", "keywords"}));
    EXPECT_THAT(Keys(root["reverb"]), ElementsAreArray({"enabled", "size", "decay", "damping", "preDelay",
                                                        "diffusion", "modulation", "groupSends"}));
    EXPECT_THAT(Keys(root["optical"]),
                ElementsAreArray({"duration", "fps", "numFrames", "maxCompositeEnergy", "opticalDetail",
                                  "traceKeepAbove", "spatialAmount", "spatialDiffuse", "frameStride", "frames",
                                  "events"}));
    EXPECT_THAT(Keys(root["optical"]["events"][0]),
                ElementsAreArray({"time", "type", "confidence", "tier", "suggestedDuration", "suggestedShape",
                                  "intensity", "suggestedGain", "suggestedSyncOffset", "suggestedWeightCenter",
                                  "suggestedSpread", "intensityCurve", "keywords", "presetName", "accepted",
                                  "peelLayer"}));
    // The second event lacks intensityCurve, keywords and presetName, which the first one has; the
    // keys around them keep their order.
    EXPECT_THAT(Keys(root["optical"]["events"][1]),
                ElementsAreArray({"time", "type", "confidence", "tier", "suggestedDuration", "suggestedShape",
                                  "intensity", "suggestedGain", "suggestedSyncOffset", "suggestedWeightCenter",
                                  "suggestedSpread", "accepted", "peelLayer"}));

    EXPECT_EQ(root["format"].text(), "Quillfen");
    EXPECT_EQ(root["version"].number(), 9);
    EXPECT_EQ(root["minReaderVersion"].number(), 1);
    EXPECT_EQ(root["savedBy"].text(), "2026.9.1");
    EXPECT_EQ(root["videoPath"].text(), "Picture/ref.mp4");
    // Frames are stored as one flat array of numbers, so 33 numbers at a stride of 11 make three
    // frames.
    EXPECT_EQ(root["optical"]["frames"].elements().size(), 33u);
    EXPECT_EQ(root["optical"]["frameStride"].number(), 11);
    // Fixed values of the save command.
    EXPECT_TRUE(root["exportWithHandles"].boolean());
    EXPECT_FALSE(root["snapToFrames"].boolean());
    EXPECT_TRUE(root["exportFillVirtual"].boolean());
}

// Saves a project, loads it into a second fixture and saves that to the same path. Any value the
// reader or writer drops or changes shows up as a difference in the text.
TEST(ProjectWriter, SaveOpenSaveIsByteIdentical) {
    ScopedTempDir dir;
    std::string project = dir / "Door";
    std::string path = project + "/Door.qfproj";
    auto first = std::make_unique<ProjectFixture>();
    FillRichProject(*first, dir / "sources", project);
    std::string saved = SaveAndRead(path, first->Context());

    auto second = std::make_unique<ProjectFixture>();
    ProjectSettings settings;
    ProjectLoadResult loaded = LoadProject(path, second->doc, &settings);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_TRUE(loaded.missingFiles.empty());
    // The load fills the second document directly, but the settings arrive in a separate object.
    // Both results have to be applied to the fixture before its context is saved again.
    second->Apply(loaded, settings);
    std::string resaved = SaveAndRead(path, second->Context());
    // Comparing bytes is stricter than comparing parsed values, as it also catches changes in key
    // order, number formatting and spacing.
    EXPECT_EQ(saved, resaved);

    // Everything that was outside the project folder now has a copy inside.
    for (const char* name : {"Hit.wav", "Hit_2.wav", "Clip.wav", "Bed1.wav", "Bed2.wav", "Mid.wav", "High.wav",
                             "Env.wav", "Bounce.wav"})
        EXPECT_TRUE(fs::is_regular_file(project + "/Audio/" + name)) << name;
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Saves write into a text kept from the save before: whatever a larger or a
// smaller project left there, each file holds only its own project's text,
// the same bytes as a text built afresh; saves from two threads at once
// each write their own; closing the project hands the kept text back.
TEST(ProjectWriter, EachSaveWritesItsOwnTextWhateverTheSaveBeforeLeft) {
    ScopedTempDir dir;
    const std::string project = dir / "Door";
    const std::string richPath = project + "/Door.qfproj", emptyPath = dir / "Empty/Empty.qfproj";
    auto rich = std::make_unique<ProjectFixture>();
    FillRichProject(*rich, dir / "sources", project);
    auto empty = std::make_unique<ProjectFixture>();

    // These two texts are the reference for all later saves. The order small, large, small, large
    // makes the kept text both grow and shrink between saves.
    const std::string emptyFirst = SaveAndRead(emptyPath, empty->Context());
    const std::string richFirst = SaveAndRead(richPath, rich->Context());
    // The sizes must differ clearly, or the leftover end of a larger text might not show in the
    // smaller file.
    ASSERT_GT(richFirst.size(), 4 * emptyFirst.size());
    EXPECT_EQ(SaveAndRead(emptyPath, empty->Context()), emptyFirst);  // after a larger text
    EXPECT_EQ(SaveAndRead(richPath, rich->Context()), richFirst);     // after a smaller one
    EXPECT_EQ(emptyFirst, BuildProjectJson(empty->Context(), ProjectPaths{}, ""));

    // This form of the builder writes into the caller's string. It must replace what is there, not
    // append to it.
    std::string kept = "stale text a previous build left behind";
    BuildProjectJson(empty->Context(), ProjectPaths{}, "", kept);
    EXPECT_EQ(kept, emptyFirst);

    // Each thread saves its own project to its own path, so the two share only what SaveProject
    // keeps between calls. Repeating the round gives the saves more chances to overlap.
    for (int round = 0; round < 20; ++round) {
        std::thread other([&] { EXPECT_TRUE(SaveProject(emptyPath, empty->Context())); });
        EXPECT_TRUE(SaveProject(richPath, rich->Context()));
        // Joining comes before the ASSERT lines because they can return early, and destroying a
        // std::thread that is still joinable ends the process. It also makes sure both files are
        // finished before they are read.
        other.join();
        ASSERT_EQ(ReadTextFile(richPath), richFirst) << "round " << round;
        ASSERT_EQ(ReadTextFile(emptyPath), emptyFirst) << "round " << round;
    }

    // Closing the project hands the kept text back, once; the next save
    // builds a text afresh with the same bytes.
    EXPECT_GE(ReleaseKeptSaveText(), richFirst.size());
    EXPECT_EQ(ReleaseKeptSaveText(), 0u);
    EXPECT_EQ(SaveAndRead(richPath, rich->Context()), richFirst);
}

// The project folder is what users copy to another machine: opened there by
// a program that has never seen its sources (an empty identity registry),
// with the original sources gone, every id the file stores, nested bounce
// sources' included, must still lead to its copy in the Audio folder, and
// saving again must give the same bytes.
TEST(ProjectWriter, MovedProjectOpensWithEveryIdKnownAndSavesTheSameBytes) {
    ScopedTempDir dir;
    std::string project = dir / "Door";
    auto first = std::make_unique<ProjectFixture>();
    FillRichProject(*first, dir / "sources", project);
    std::string saved = SaveAndRead(project + "/Door.qfproj", first->Context());

    {
        // Empties the three registry tables and raises the generation under one lock, so no other
        // thread can see them half cleared. The block ends before the project is loaded, which
        // leaves the mutex free by then.
        std::lock_guard<std::mutex> lock(gFileIdRegistry.mutex);
        gFileIdRegistry.identities.clear();
        gFileIdRegistry.aliases.clear();
        gFileIdRegistry.contentIndex.clear();
        ++gFileIdRegistry.generation;
    }
    // Renaming both folders makes every old path invalid, so an id that still led to a source or
    // to the old project folder could not pass the checks below.
    fs::rename(dir / "sources", dir / "sources-gone");
    std::string moved = dir / "Moved";
    fs::rename(project, moved);

    auto second = std::make_unique<ProjectFixture>();
    ProjectSettings settings;
    ProjectLoadResult loaded = LoadProject(moved + "/Door.qfproj", second->doc, &settings);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_TRUE(loaded.missingFiles.empty());

    // Every pinned id of every event, at every bounce depth, resolves into
    // the moved Audio folder.
    std::vector<std::pair<const TimelineEvent*, int>> pending;  // event, bounce depth
    for (const TimelineEvent& event : second->doc.events) pending.push_back({&event, 0});
    size_t nestedIds = 0;
    while (!pending.empty()) {
        // The pair is copied out before the pop; a reference to the last element would dangle
        // after it.
        auto [event, depth] = pending.back();
        pending.pop_back();
        for (const std::string& id : event->pinnedFileIds) {
            ASSERT_FALSE(id.empty());
            EXPECT_THAT(gFileIdRegistry.Resolve(id), ::testing::StartsWith(moved + "/Audio/")) << id;
            if (depth > 0) ++nestedIds;
        }
        for (const TimelineEvent& source : event->bounceSource) pending.push_back({&source, depth + 1});
    }
    // Makes sure the walk met at least one id below the top level, as otherwise the nested case
    // would pass without being tested.
    EXPECT_GT(nestedIds, 0u);

    second->Apply(loaded, settings);
    // The save now goes to another folder yet must give the same text, so nothing in the file may
    // depend on where the project folder lies.
    EXPECT_EQ(SaveAndRead(moved + "/Door.qfproj", second->Context()), saved);
}

// Only the document is set in the context, so the writer has to cope with everything else at its
// default. Some lists are then written as empty arrays while other keys are left out, and a reader
// can rely on that difference.
TEST(ProjectWriter, EmptyProjectWritesEmptyArraysAndLeavesOptionalKeysOut) {
    ScopedTempDir dir;
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    std::string text = SaveAndRead(dir / "P/P.qfproj", ctx);
    JsonValue root = ParseJsonText(text);
    for (const char* key : {"events", "results", "userShapes", "scenes", "bannedFiles", "libraryPaths"}) {
        EXPECT_TRUE(root[key].IsArray()) << key;
        EXPECT_TRUE(root[key].elements().empty()) << key;
    }
    for (const char* key : {"bannedFileIds", "fileRefs", "linkedGroups", "projectDescription", "optical"})
        EXPECT_FALSE(root.Has(key)) << key;
    // Three busses: three gains and three groups although the context holds 16.
    EXPECT_TRUE(root.Has("groupGain2"));
    EXPECT_FALSE(root.Has("groupGain3"));
    EXPECT_TRUE(root["trackLayout"].Has("group2"));
    EXPECT_FALSE(root["trackLayout"].Has("group3"));
    // The number of sends follows the bus count, like the gains and groups.
    EXPECT_EQ(root["reverb"]["groupSends"].elements().size(), 3u);
    // The text starts and ends with the braces of the root object, with no newline after the last
    // one, and its lines never end in a carriage return.
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_THAT(text, Not(HasSubstr("\r")));
}

// Checks exact spacing, which a parser would ignore. The text is built in memory, so no folder or
// file is involved.
TEST(ProjectWriter, FixedLayoutOfStringListsSlotsAndFrames) {
    auto doc = std::make_unique<Document>();
    doc->bannedFiles = {"/a/x.wav", "/b/y.wav"};
    doc->trackLayout.groups[0].slotCount = 1;
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    std::vector<std::string> libraries = {"/lib/One"};
    ctx.libraryPaths = &libraries;
    TraceResult trace;
    trace.valid = true;
    TraceFrame frame;
    frame.time = 0.5f;
    // JSON has no way to write NaN, so the writer has to put a number in its place.
    frame.brightness = std::nanf("");
    trace.frames = {frame, frame};
    ctx.trace = &trace;
    std::string text = BuildProjectJson(ctx, ProjectPaths(), "");

    EXPECT_THAT(text, HasSubstr("\n  \"libraryPaths\": [\n  \"/lib/One\"\n],\n"));
    EXPECT_THAT(text, HasSubstr("\n  \"bannedFiles\": [\n  \"/a/x.wav\",\n  \"/b/y.wav\"\n],\n"));
    // The space after the opening brace and the line break after the key are part of the layout.
    // Tidying them in the writer would change the bytes of saved projects.
    EXPECT_THAT(text, HasSubstr("\"slots\": \n      [\n        { \n        \"n\": 2,\n        \"fmt\": 1 }\n      ]"));
    // The NaN brightness is written as 0; one frame per line.
    EXPECT_THAT(text, HasSubstr("\"frames\": [\n      0.5,0,0,0,0,0,0,0,0,0,0,\n      0.5,0,0,0,0,0,0,0,0,0,0\n    ]"));
    JsonValue root = ParseJsonText(text);
    // Two frames of 11 numbers each, with the time first: 2 x 11 = 22.
    EXPECT_EQ(root["optical"]["frames"].elements().size(), 22u);
}

// Each trace meets just one of the two conditions: the first is valid but has no frames, the
// second has two frames but is never marked valid. Either gap must leave out the whole optical
// block.
TEST(ProjectWriter, OpticalNeedsAValidTraceWithFrames) {
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    TraceResult validNoFrames;
    validNoFrames.valid = true;
    TraceResult framesNotValid;
    framesNotValid.frames.resize(2);
    for (const TraceResult* trace : {&validNoFrames, &framesNotValid}) {
        ctx.trace = trace;
        EXPECT_FALSE(ParseJsonText(BuildProjectJson(ctx, ProjectPaths(), "")).Has("optical"));
    }
}

TEST(ProjectWriter, VideoInsideTheProjectFolderIsStoredRelative) {
    ScopedTempDir dir;
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    std::string inside = dir / "P/Picture/cut 1.mp4";
    std::string outside = dir / "Elsewhere/cut.mp4";
    WriteTextFile(inside, "x");
    // A video under the folder of the project file loses that prefix and keeps the rest, including
    // the space in its name. One outside keeps its full path, and an empty path stays empty. The
    // outside file is not created here, so a missing video must not make the save fail.
    struct Case {
        std::string video;
        std::string stored;
    } cases[] = {{inside, "Picture/cut 1.mp4"}, {outside, outside}, {"", ""}};
    for (const Case& c : cases) {
        // The context holds a pointer, not a copy, so the string has to live until the save
        // returns; the cases array outlives the loop.
        ctx.videoPath = &c.video;
        std::string text = SaveAndRead(dir / "P/P.qfproj", ctx);
        EXPECT_EQ(ParseJsonText(text)["videoPath"].text(), c.stored) << c.video;
    }
}

// None of the folders a, b and c exist beforehand, so the save has to create the whole chain and
// not just the last one.
TEST(ProjectWriter, SaveCreatesMissingFolders) {
    ScopedTempDir dir;
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    std::string path = dir / "a/b/c/P.qfproj";
    EXPECT_TRUE(SaveProject(path, ctx));
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(ProjectWriter, FailedRenameKeepsThePreviousFileAndNoTemporary) {
    ScopedTempDir dir;
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    // A non-empty folder under the target name makes the rename fail.
    std::string path = dir / "P/P.qfproj";
    // Writing a file below the target path turns the path itself into a folder, which a rename
    // cannot replace with a plain file.
    WriteTextFile(path + "/keep.txt", "previous");
    EXPECT_FALSE(SaveProject(path, ctx));
    EXPECT_EQ(ReadTextFile(path + "/keep.txt"), "previous");
    // The temporary file is already written when the rename fails, so the save has to remove it on
    // this way out too.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Simulates a full disk: the file-size limit makes the write of the
// temporary file fail part-way. In a child process, so the limit never
// reaches this one; the save must fail, say why, and keep the old file.
TEST(ProjectWriter, FailedWriteKeepsThePreviousFileSaysWhyAndLeavesNoTemporary) {
    ScopedTempDir dir;
    std::string path = dir / "P/P.qfproj";
    WriteTextFile(path, "previous project");
    auto doc = std::make_unique<Document>();
    // 200 entries of more than 40 characters each make over 8000 bytes, well past the 4096 byte
    // limit set below, so the write cannot finish.
    for (int i = 0; i < 200; ++i) doc->bannedFiles.push_back("/some/long/path/to/a/banned/file/number/" + std::to_string(i));
    ProjectSaveContext ctx;
    ctx.document = doc.get();

    const std::string reason = dir / "reason.txt";
    // Output still in the buffer would be copied into the child by fork and could then be printed
    // twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write returns an error instead and the save can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered. The hard limit stays as it was, which lets the child
        // raise the soft one again without special rights.
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = 4096;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        std::string why;
        const bool saved = SaveProject(path, ctx, why);
        limit.rlim_cur = hard;
        setrlimit(RLIMIT_FSIZE, &limit);
        // The child's memory is separate from the parent's, so the reason is passed back through a
        // file, written once the limit is lifted.
        WriteTextFile(reason, why);
        // Exit code 0 means the save failed as wanted, 1 that it wrongly succeeded, and 2 above
        // that the limit could not be set. _exit runs no destructors, so the child's copy of dir
        // cannot touch the folder the parent goes on to read.
        _exit(saved ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to compare, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadTextFile(reason), "File too large");
    EXPECT_EQ(ReadTextFile(path), "previous project");
    // Looks for ".tmp" anywhere in the names, so a temporary file with a longer or different name
    // is found as well.
    for (const auto& entry : fs::directory_iterator(dir / "P"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A link already stands where the temporary file goes. Opening that name in the ordinary way would
// follow the link and overwrite its target, so the save must succeed without writing to the victim
// file.
TEST(ProjectWriter, LeftoverTemporaryLinkIsNeverWrittenThrough) {
    ScopedTempDir dir;
    std::string victim = dir / "victim.txt";
    WriteTextFile(victim, "untouched");
    std::string path = dir / "P/P.qfproj";
    fs::create_directories(dir / "P");
    fs::create_symlink(victim, path + ".tmp");
    auto doc = std::make_unique<Document>();
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    EXPECT_TRUE(SaveProject(path, ctx));
    EXPECT_EQ(ReadTextFile(victim), "untouched");
    // Also shows that the link itself was not renamed into place: the path would then lead to the
    // text "untouched", which is not a JSON object.
    EXPECT_TRUE(ParseJsonText(ReadTextFile(path)).IsObject());
}

TEST(ProjectWriter, ReverbSendsOfEveryBusAreSaved) {
    auto doc = std::make_unique<Document>();
    doc->trackLayout.busCount = 7;
    ReverbParams reverb;
    // Each send gets its own value, from 0 for the first to 0.30 for the seventh, so a swapped or
    // shifted entry is noticed. All of them are filled, but only the seven that have a bus may be
    // written.
    for (int i = 0; i < kReverbSendCount; ++i) reverb.groupSends[i] = 0.05f * float(i);
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    ctx.reverb = &reverb;
    // Held by value, because the parsed root is a temporary that is gone at the end of this
    // statement.
    JsonValue sends = ParseJsonText(BuildProjectJson(ctx, ProjectPaths(), ""))["reverb"]["groupSends"];
    ASSERT_EQ(sends.elements().size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(float(sends[i].number()), 0.05f * float(i));
}

}  // namespace
