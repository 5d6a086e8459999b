// Recipes and sound references without the registry: the recipe record's
// defaults, name lookups, putting back an earlier pick, collecting file ids,
// resolving stored paths against the project folder, and shape names.
#include "model/EventRecipe.h"

#include "model/FixedText.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(EventRecipeTest, DefaultRecipeHoldsTheDocumentedValues) {
    EventPreset p;
    // The recipe keeps its shape as a plain int32_t, whereas an event holds the enum, hence the
    // cast.
    EXPECT_EQ(p.shape, static_cast<int32_t>(ShapeType::Bloom));
    EXPECT_EQ(p.duration, 2.0f);
    EXPECT_EQ(p.spread, 0.3f);
    EXPECT_EQ(p.weightCenter, 0.5f);
    EXPECT_EQ(p.reverbSend, -1.0f);
    EXPECT_EQ(p.groupOverride, -1);
    EXPECT_EQ(p.fmtOverride, -1);
    EXPECT_EQ(p.clipFadeIn, -1.0f);
    EXPECT_EQ(p.clipWeight, -1.0f);
    EXPECT_EQ(p.clipPitchRate, 1.0f);
    // The last sample stands for the whole curve: it must start zeroed, not uninitialised.
    EXPECT_EQ(p.weight[255], 0.0f);
    EXPECT_EQ(FixedText(p.name), "");

    // Copies and moves carry every field (the saved list is sorted by name).
    SetFixedText(p.name, "Whoosh");
    p.pinnedFiles = {"/a.wav"};
    p.intensity[7] = 0.25f;
    // Goes through the copy constructor and then move assignment, the operations sorting a vector
    // depends on. The values must arrive in moved; copy is not read again.
    EventPreset copy(p);
    EventPreset moved;
    moved = std::move(copy);
    EXPECT_EQ(FixedText(moved.name), "Whoosh");
    EXPECT_EQ(moved.pinnedFiles, std::vector<std::string>{"/a.wav"});
    EXPECT_EQ(moved.intensity[7], 0.25f);
}

TEST(EventRecipeTest, NameListsCompareExactBytes) {
    TimelineEvent e;
    e.pinnedFiles = {"/snd/Hit.wav", "/snd/b.wav"};
    Document d;
    // The same path goes into both lists so that one table can drive both lookups. The event's
    // second pin is never looked up.
    d.bannedFiles = {"/snd/Hit.wav"};
    struct Case {
        const char* path;
        bool found;
    };
    // Matching is on the full byte string: a different letter case or a trailing space is already
    // another file, and an empty path is never found.
    const Case cases[] = {{"/snd/Hit.wav", true}, {"/snd/hit.wav", false}, {"/snd/Hit.wav ", false}, {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsNameInEventList(e, c.path), c.found) << c.path;
        EXPECT_EQ(IsBannedFile(d, c.path), c.found) << c.path;
    }
}

TEST(EventRecipeTest, ApplySoundRefPutsTheEarlierPickBackAndUnmutes) {
    Result layer;
    layer.muted = true;
    // Placement on the timeline is not part of a sound reference, so this value has to survive the
    // call.
    layer.startTime = 4.0f;
    // Every number is different, so two fields swapped in the copy would be noticed.
    SoundHistoryEntry entry{"Old", "/snd/old.wav", "00000000000000aa", 1.0f, 2.0f, 0.1f, 0.2f, 0.3f};
    ApplySoundRef(layer, entry);
    EXPECT_EQ(layer.name, "Old");
    EXPECT_EQ(layer.filepath, "/snd/old.wav");
    EXPECT_EQ(layer.fileId, "00000000000000aa");
    EXPECT_EQ(layer.sourceOffset, 1.0f);
    EXPECT_EQ(layer.sourceDuration, 2.0f);
    EXPECT_EQ(layer.fadeIn, 0.1f);
    EXPECT_EQ(layer.fadeOut, 0.2f);
    EXPECT_EQ(layer.audioSyncOffset, 0.3f);
    EXPECT_FALSE(layer.muted);
    EXPECT_EQ(layer.startTime, 4.0f);
}

TEST(EventRecipeTest, CollectSourceFileIdsGathersEveryReferenceOnceInByteOrder) {
    // Layers contribute their own file id and those of their mid, high and env parts. The id b7
    // appears on two layers and again inside a nested event, yet may come out only once.
    std::vector<Result> layers(3);
    layers[0].fileId = "b7";
    layers[1].fileId = "b7";
    layers[1].alloyMid.fileId = "m1";
    layers[1].alloyHigh.fileId = "m2";
    layers[2].alloyEnv.fileId = "m3";
    std::vector<TimelineEvent> events(2);
    events[0].pinnedFileId = "0a";
    // The empty id between the two real ones must be skipped, as must the unset ids of the layers.
    events[1].pinnedFileIds = {"p1", "", "p2"};
    // Bounce sources carry pinned files of their own, at any depth; their
    // ids need file references as much as the top-level ones.
    TimelineEvent deeper;
    deeper.pinnedFileIds = {"zz-deep", "b7"};
    TimelineEvent nested;
    nested.pinnedFileId = "zz-nested";
    nested.bounceSource.push_back(deeper);
    // Two levels of nesting, so a search that stops at the direct bounce sources would miss
    // zz-deep.
    events[1].bounceSource.push_back(nested);
    // The third argument adds ids from elsewhere; it goes through the same filtering, with an
    // empty entry and a repeat of 0a.
    FileIdSet ids = CollectSourceFileIds(layers, events, {"x9", "", "0a"});
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
              (std::vector<std::string>{"0a", "b7", "m1", "m2", "m3", "p1", "p2", "x9", "zz-deep", "zz-nested"}));
}

TEST(EventRecipeTest, ResolveProjectPathJoinsAndCanonicalisesRelativePaths) {
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.path() / "Proj/Audio");
    std::ofstream(dir / "Proj/Audio/a.wav") << "x";
    std::filesystem::create_symlink(dir.path() / "Proj/Audio/a.wav", dir.path() / "Proj/link.wav");
    // The target is never created, so the link exists but cannot be canonicalised.
    std::filesystem::create_symlink(dir.path() / "Proj/nowhere.wav", dir.path() / "Proj/dangling.wav");
    // Left uncanonicalised on purpose: paths that fail to resolve are expected as a plain join
    // with this text.
    const std::string base = dir / "Proj";
    // Computed rather than spelled out, since the temporary folder may itself lie behind a
    // symbolic link.
    const std::string real = std::filesystem::canonical(dir.path() / "Proj/Audio/a.wav").string();

    struct Case {
        std::string path;
        std::string expected;
    };
    // Empty and absolute paths come back as given. A relative path that exists, file or folder,
    // becomes canonical, with links and dot segments resolved; one that does not exist, or a
    // dangling link, is only joined to the folder.
    const Case cases[] = {
        {"", ""},
        {"/abs/elsewhere.wav", "/abs/elsewhere.wav"},
        {"Audio/a.wav", real},
        {"Audio/../Audio/./a.wav", real},
        {"link.wav", real},
        {"Audio", std::filesystem::canonical(dir.path() / "Proj/Audio").string()},
        {"Audio/missing.wav", base + "/Audio/missing.wav"},
        {"dangling.wav", base + "/dangling.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveProjectPath(c.path, base), c.expected) << c.path;
    // A trailing separator on the folder does not double it.
    EXPECT_EQ(ResolveProjectPath("Audio/missing.wav", base + "/"), base + "/Audio/missing.wav");
}

TEST(EventRecipeTest, ShapeNameUsesAValidUserShapeElseTheShapeTypeName) {
    Document d;
    // Valid indices are 0 and 1. A user shape in range wins over the event's own type, so Swell is
    // returned although the shape is Bed.
    d.userShapes.resize(2);
    SetFixedText(d.userShapes[1].name, "Swell");
    TimelineEvent e;
    e.shape = ShapeType::Bed;
    e.userShapeIdx = 1;
    EXPECT_EQ(ShapeName(d, e), "Swell");
    // Past the end of the two user shapes: the index is ignored and the type name is used, just as
    // for -1 below.
    e.userShapeIdx = 3;
    EXPECT_EQ(ShapeName(d, e), "Bed");
    e.userShapeIdx = -1;
    e.shape = ShapeType::Scatter;
    EXPECT_EQ(ShapeName(d, e), "Scatter");
}

}  // namespace
