// Sound references that use the file identity registry: applying recipes,
// pinning sounds, adding Bed sounds (identity, duplicates, library weights,
// the layer rebuild), banning files, and refreshing an event's ids.
#include "documents/EventSounds.h"

#include "library/FileIdRegistry.h"
#include "library/LibraryManager.h"
#include "model/FixedText.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the bytes unchanged, and truncation lets a second call replace the content.
// The stream closes on return, so the bytes are on disk before a test asks for the file's id. The
// folder must already exist.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Event indices in the order the updater received them. It is a global because RecordBedUpdate is
// a free function with no fixture object to reach.
std::vector<int32_t> gUpdatedEvents;
// Takes the place of the layer rebuild and leaves the document untouched, so a test sees how often
// and for which event a rebuild was requested.
void RecordBedUpdate(Document&, int32_t event) { gUpdatedEvents.push_back(event); }

class EventSoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list outlives each test, so it is emptied before the recorder is installed;
        // otherwise the exact comparisons below would include calls from earlier tests.
        gUpdatedEvents.clear();
        SetBedLayersUpdater(RecordBedUpdate);
    }
    // The updater is set process-wide, so it is removed again to keep later tests from calling
    // into this recorder.
    void TearDown() override { SetBedLayersUpdater(nullptr); }
    ScopedTempDir dir_;
};

// Offset, source duration, both fades and pitch rate all differ from one another, so a mix-up
// among them would fail the clip test.
EventPreset ClipRecipe() {
    EventPreset p;
    SetFixedText(p.name, "Door Clip");
    SetFixedText(p.keywords, "door");
    // The recipe stores its shape as a plain integer, which is why it can also hold a number that
    // matches no ShapeType, such as the 99 used further down.
    p.shape = static_cast<int32_t>(ShapeType::Clip);
    p.duration = 3.0f;
    p.spread = 0.1f;
    p.gain = 0.25f;
    p.groupOverride = 5;
    p.fmtOverride = 0;
    SetFixedText(p.pinnedFile, "/recipe/door.wav");
    p.pinnedFileId = "0000000000000d00";
    p.clipSourceOffset = 1.5f;
    p.clipSourceDuration = 2.5f;
    p.clipFadeIn = 0.1f;
    p.clipFadeOut = 0.2f;
    p.clipPitchRate = 1.25f;
    p.clipReverse = true;
    p.clipWeight = 0.6f;
    // A flat curve, so a single sample is enough to recognise it. The clip test reads index 100,
    // so kCurvePoints must stay above 100.
    for (int i = 0; i < kCurvePoints; ++i) p.weight[i] = 0.25f;
    return p;
}

// ---- ApplyPreset ---------------------------------------------------------------

TEST_F(EventSoundsTest, ASpotRecipeUnlocksAClipAndKeepsTimeAndGain) {
    TimelineEvent e;
    // Starting as a locked clip makes the unlocking visible; the time, gain, hero, folder and link
    // set next are the values that must survive.
    e.shape = ShapeType::Clip;
    e.locked = true;
    e.time = 7.0f;
    e.gain = 0.4f;
    e.hero = true;
    SetFixedText(e.folder, "Hits");
    e.sceneLink = 1;
    EventPreset spot;
    spot.shape = static_cast<int32_t>(ShapeType::Spot);
    spot.gain = 0.9f;
    spot.duration = 1.25f;
    // Two paths but one id, so applying the recipe has to pad the id list to keep both lists the
    // same length.
    spot.pinnedFiles = {"/a.wav", "/b.wav"};
    spot.pinnedFileIds = {"00000000000000a1"};
    // 80 characters do not fit the name: 63 are expected on the event, which matches a 64-byte
    // field that keeps its last byte for the terminator.
    SetFixedText(spot.name, std::string(80, 'n'));
    ApplyPreset(e, spot);
    EXPECT_EQ(e.shape, ShapeType::Spot);
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(e.time, 7.0f);
    EXPECT_EQ(e.gain, 0.4f);
    EXPECT_TRUE(e.hero);
    EXPECT_EQ(FixedText(e.folder), "Hits");
    EXPECT_EQ(e.sceneLink, 1);
    EXPECT_EQ(e.duration, 1.25f);
    EXPECT_EQ(FixedText(e.presetName).size(), 63u);
    EXPECT_TRUE(e.usePinned);
    // The ids follow the paths: the missing second one stays empty (no file).
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"00000000000000a1", ""}));
}

TEST_F(EventSoundsTest, AClipRecipeLocksAndCopiesItsClipSettings) {
    TimelineEvent e;
    // The event begins with its own file and id, so the checks show that the recipe's source
    // replaces both together.
    SetFixedText(e.pinnedFile, "/own/clip.wav");
    e.pinnedFileId = "0000000000000c00";
    e.gain = 0.8f;
    ApplyPreset(e, ClipRecipe());
    EXPECT_EQ(e.shape, ShapeType::Clip);
    EXPECT_TRUE(e.locked);
    EXPECT_TRUE(e.usePinned);
    EXPECT_EQ(FixedText(e.pinnedFile), "/recipe/door.wav");
    EXPECT_EQ(e.pinnedFileId, "0000000000000d00");
    EXPECT_EQ(e.clipSourceOffset, 1.5f);
    EXPECT_EQ(e.clipSourceDuration, 2.5f);
    EXPECT_EQ(e.clipFadeIn, 0.1f);
    EXPECT_EQ(e.clipFadeOut, 0.2f);
    EXPECT_EQ(e.clipPitchRate, 1.25f);
    EXPECT_TRUE(e.clipReverse);
    EXPECT_EQ(e.clipWeight, 0.6f);
    EXPECT_EQ(e.groupOverride, 5);
    EXPECT_EQ(e.fmtOverride, 0);
    EXPECT_EQ(e.gain, 0.8f);  // the recipe's gain is not applied
    EXPECT_EQ(e.weight[100], 0.25f);
    EXPECT_EQ(FixedText(e.keywords), "door");
}

TEST_F(EventSoundsTest, AClipRecipeWithoutSourceKeepsTheEventsOwnFile) {
    TimelineEvent e;
    SetFixedText(e.pinnedFile, "/own/clip.wav");
    e.pinnedFileId = "0000000000000c00";
    EventPreset p = ClipRecipe();
    // Path and id are cleared as a pair, because an id left behind would describe a file the
    // recipe no longer names.
    p.pinnedFile[0] = '\0';
    p.pinnedFileId.clear();
    ApplyPreset(e, p);
    EXPECT_TRUE(e.locked);
    EXPECT_EQ(FixedText(e.pinnedFile), "/own/clip.wav");
    EXPECT_EQ(e.pinnedFileId, "0000000000000c00");
    // Keeping the event's own file does not stop the rest of the recipe: the 1.5 offset now
    // applies to /own/clip.wav.
    EXPECT_EQ(e.clipSourceOffset, 1.5f);
}

TEST_F(EventSoundsTest, ARecipeShapeOutsideTheTableBecomesASpot) {
    TimelineEvent e;
    EventPreset p;
    p.shape = 99;
    ApplyPreset(e, p);
    EXPECT_EQ(e.shape, ShapeType::Spot);
}

// ---- pinning and identities ----------------------------------------------------

TEST_F(EventSoundsTest, PinningTheSamePathTwiceLeavesOneEntry) {
    std::string path = dir_ / "pin.wav";
    WriteBytes(path, "pinned sound bytes");
    TimelineEvent e;
    PinSoundToEvent(e, path, "");
    // Another well-formed id for the same path must not add a second entry, so the path alone is
    // enough to recognise a repeat.
    PinSoundToEvent(e, path, "0000000000000001");
    ASSERT_EQ(e.pinnedFiles.size(), 1u);
    ASSERT_EQ(e.pinnedFileIds.size(), 1u);
    EXPECT_TRUE(IsValidFileId(e.pinnedFileIds[0]));  // acquired from the file
    EXPECT_TRUE(e.usePinned);

    // Nothing can be read at this path, so the id given by the caller is the one stored.
    PinSoundToEvent(e, "/missing.wav", "00000000000000ee");
    EXPECT_EQ(e.pinnedFileIds.back(), "00000000000000ee");
}

TEST_F(EventSoundsTest, PinnedIdsStayBesideTheirPathsWhenTheIdListWasShort) {
    TimelineEvent e;
    e.pinnedFiles = {"/a.wav", "/b.wav"};
    // The missing id of /b.wav must be filled with an empty text before the new one is appended.
    // Without that step c1 would land at index 1 and identify /b.wav instead of /c.wav.
    e.pinnedFileIds = {"00000000000000a1"};
    PinSoundToEvent(e, "/c.wav", "00000000000000c1");
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"00000000000000a1", "", "00000000000000c1"}));
}

TEST_F(EventSoundsTest, SyncEventDerivedSizesTheIdsAndIdentifiesReadableFiles) {
    std::string a = dir_ / "a.wav";
    std::string clip = dir_ / "clip.wav";
    WriteBytes(a, "aaaa");
    WriteBytes(clip, "clip bytes");
    TimelineEvent e;
    // One readable file, one that does not exist and one empty path. The fourth id has no path
    // beside it and must be cut, which leaves three.
    e.pinnedFiles = {a, "/missing.wav", ""};
    e.pinnedFileIds = {"", "", "", "00000000000000ff"};
    SetFixedText(e.pinnedFile, clip);
    SyncEventDerived(e);
    ASSERT_EQ(e.pinnedFileIds.size(), 3u);
    EXPECT_TRUE(IsValidFileId(e.pinnedFileIds[0]));
    EXPECT_EQ(e.pinnedFileIds[1], "");
    EXPECT_EQ(e.pinnedFileIds[2], "");
    EXPECT_TRUE(IsValidFileId(e.pinnedFileId));
    // The two files hold different bytes, so sharing an id would mean that one identity was copied
    // to the other.
    EXPECT_NE(e.pinnedFileId, e.pinnedFileIds[0]);
}

// ---- Bed sounds ----------------------------------------------------------------

TEST_F(EventSoundsTest, AddBedSoundsSkipsDuplicatesByIdAndByPath) {
    std::string one = dir_ / "one.wav";
    std::string same = dir_ / "same-content.wav";
    std::string other = dir_ / "other.wav";
    WriteBytes(one, "identical bed content");
    WriteBytes(same, "identical bed content");
    WriteBytes(other, "a different bed sound");
    Document d;
    // The Bed sits at index 1, so an update reported for the wrong event cannot pass as the right
    // one.
    d.events.resize(2);
    d.events[1].shape = ShapeType::Bed;
    d.events[1].pinnedFiles = {"/already.wav"};

    // Of the five candidates, one and other are added. The file same has the bytes of one and
    // falls out by id, the empty path is skipped, and /already.wav, which has no id, falls out by
    // path.
    EXPECT_EQ(AddBedSounds(d, 1, {one, same, "", other, "/already.wav"}, nullptr), 2);
    const TimelineEvent& bed = d.events[1];
    EXPECT_EQ(bed.pinnedFiles, (std::vector<std::string>{"/already.wav", one, other}));
    EXPECT_EQ(bed.pinnedFileIds.size(), 3u);
    EXPECT_EQ(bed.pinnedFileIds[0], "");
    EXPECT_EQ(bed.bedLayerLoop, (std::vector<uint8_t>{0, 0, 0}));
    // Without a library each weight is -1, the value for a brightness that is not known.
    EXPECT_EQ(bed.bedLayerWeight, (std::vector<float>{-1.0f, -1.0f, -1.0f}));
    // Two sounds went in, yet the updater ran once: the rebuild belongs to the batch, not to each
    // sound.
    EXPECT_EQ(gUpdatedEvents, std::vector<int32_t>{1});

    // Nothing new: no rebuild.
    EXPECT_EQ(AddBedSounds(d, 1, {same, other}, nullptr), 0);
    EXPECT_EQ(gUpdatedEvents.size(), 1u);
}

TEST_F(EventSoundsTest, AddBedSoundsTakesWeightsFromLibraryBrightness) {
    std::string bright = dir_ / "bright.wav";
    std::string dull = dir_ / "dull.wav";
    std::string unknown = dir_ / "unknown.wav";
    WriteBytes(bright, "bright");
    WriteBytes(dull, "dull sound");
    WriteBytes(unknown, "no library has me");
    LibraryManager libraries;
    SfxLibrary lib;
    AnalysedSound a;
    a.path = bright;
    // Above 1 on purpose: the layer weight is expected to stop at 1.0. This sound carries no id,
    // so its path has to match.
    a.brightness = 1.3f;
    AnalysedSound b;
    b.path = "/renamed/elsewhere.wav";
    b.fileId = AcquireFileId(GetFileIdRegistry(), dull).fileId;  // found by id, not path
    b.brightness = 0.25f;
    // The sounds are copied into the library and the library into the manager, so their fields
    // must be filled in before these two steps.
    lib.files = {a, b};
    libraries.libraries.push_back(lib);

    Document d;
    d.events.resize(1);
    d.events[0].shape = ShapeType::Bed;
    EXPECT_EQ(AddBedSounds(d, 0, {bright, dull, unknown}, &libraries), 3);
    EXPECT_EQ(d.events[0].bedLayerWeight, (std::vector<float>{1.0f, 0.25f, -1.0f}));
}

TEST_F(EventSoundsTest, AddBedSoundsRefusesBadIndicesAndOtherShapes) {
    Document d;
    d.events.resize(1);
    d.events[0].shape = ShapeType::Fill;
    EXPECT_EQ(AddBedSounds(d, 0, {"/x.wav"}, nullptr), 0);
    EXPECT_EQ(AddBedSounds(d, -1, {"/x.wav"}, nullptr), 0);
    // With one event, index 1 is the first past the end; together with -1 it covers both sides of
    // the valid range.
    EXPECT_EQ(AddBedSounds(d, 1, {"/x.wav"}, nullptr), 0);
    EXPECT_TRUE(d.events[0].pinnedFiles.empty());
    EXPECT_TRUE(gUpdatedEvents.empty());
}

TEST_F(EventSoundsTest, AddBedSoundsBringsShortListsToThePathsLength) {
    Document d;
    d.events.resize(1);
    d.events[0].shape = ShapeType::Bed;
    d.events[0].pinnedFiles = {"/p.wav", "/q.wav"};
    // Three flags for two paths: the surplus one is cut before the new sound adds its 0, giving 1,
    // 1, 0. If it stayed, /r.wav would inherit a loop flag that was never its own. The absent ids
    // and weights are padded instead.
    d.events[0].bedLayerLoop = {1, 1, 1};  // longer lists are cut
    EXPECT_EQ(AddBedSounds(d, 0, {"/r.wav"}, nullptr), 1);
    EXPECT_EQ(d.events[0].pinnedFileIds.size(), 3u);
    EXPECT_EQ(d.events[0].bedLayerLoop, (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(d.events[0].bedLayerWeight, (std::vector<float>{-1.0f, -1.0f, -1.0f}));
}

// ---- banning -------------------------------------------------------------------

TEST_F(EventSoundsTest, BanningAgainAddsNothingButMutesLayersAgain) {
    std::string path = dir_ / "noisy.wav";
    WriteBytes(path, "noisy");
    Document d;
    // Results 0 and 2 use the same file, so muting must go through the whole list and not stop at
    // the first match.
    d.results.resize(3);
    d.results[0].filepath = path;
    d.results[1].filepath = dir_ / "other.wav";
    d.results[2].filepath = path;
    BanFile(d, path, "");
    EXPECT_EQ(d.bannedFiles, std::vector<std::string>{path});
    ASSERT_EQ(d.bannedFileIds.size(), 1u);
    EXPECT_TRUE(IsValidFileId(d.bannedFileIds[0]));
    EXPECT_TRUE(d.results[0].muted);
    EXPECT_FALSE(d.results[1].muted);
    EXPECT_TRUE(d.results[2].muted);

    d.results[2].muted = false;
    // The path is already banned, so the different id adds no entry, but the muting still runs and
    // reaches the layer that was switched back on.
    BanFile(d, path, "0000000000000999");
    EXPECT_EQ(d.bannedFiles.size(), 1u);
    EXPECT_EQ(d.bannedFileIds.size(), 1u);
    EXPECT_TRUE(d.results[2].muted);
}

TEST_F(EventSoundsTest, BannedIdsStayBesideTheirPathsWhenTheIdListWasShort) {
    Document d;
    d.bannedFiles = {"/a.wav", "/b.wav"};
    // The same rule as for pinned ids: /b.wav gets an empty id first, so that c1 ends up at index
    // 2 beside /c.wav.
    d.bannedFileIds = {"00000000000000a1"};
    BanFile(d, "/c.wav", "00000000000000c1");
    EXPECT_EQ(d.bannedFileIds, (std::vector<std::string>{"00000000000000a1", "", "00000000000000c1"}));
}

}  // namespace
