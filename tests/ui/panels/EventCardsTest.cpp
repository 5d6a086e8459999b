// The inspector's cards against the real engine state. The Clip card: a
// generated Broadcast Wave file with bext and iXML read once off the UI
// thread, its format line, missing, unreadable and hostile files (a 1 MB
// iXML chunk, control bytes, invalid UTF-8) shown with a note and never a
// crash, names shortened at character boundaries, a replaced file rebuilt.
// The Bed card: reorder (also by dragging a row), loop, remove and replace
// with one undo step each, and removal refused while a busy task runs. The
// recipe panel: applying a recipe keeps the event's time, and on a Clip is
// refused while a busy task runs without an undo step.
#include "ui/panels/BedLayersCard.h"
#include "ui/panels/ClipSourceCard.h"
#include "ui/panels/EventsTab.h"
#include "ui/panels/RecipePanel.h"

#include "model/Document.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/Selection.h"
#include "model/UIState.h"
#include "model/UndoHistory.h"
#include "session/RenderQueue.h"
#include "support/PanelDriver.h"
#include "support/ProjectCommandFixture.h"
#include "support/SoundFixtures.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests work on the global document, UI state and undo history that the base fixture sets up,
// and write sound files under its `dir`. Undo is judged by the height of the undo stack, so a
// helper that pushed a step of its own would upset the counts asserted below.
class EventCardsTest : public ProjectCommandTest {
protected:
    // The tab's state is a global too, so it is put back to its defaults or one test's leftovers
    // would be drawn in the next.
    void SetUp() override {
        ProjectCommandTest::SetUp();
        gEventsTab = EventsTabState{};
    }
    // Time and duration are written straight into the new record, so the event holds exactly the
    // values given whatever creation chose. The selection is what makes the inspector draw this
    // event's card.
    int32_t AddSelected(ShapeType shape, float time = 1.0f, float duration = 2.0f) {
        const int32_t i = AddEvent(gDocument, time, shape, 0.5f);
        gDocument.events[static_cast<size_t>(i)].time = time;
        gDocument.events[static_cast<size_t>(i)].duration = duration;
        SelectEvent(gUIState, i);
        return i;
    }
    // The reference points into the events vector, so adding an event can leave it dangling. Fetch
    // it again after an edit instead of holding it.
    TimelineEvent& Event(int32_t i) { return gDocument.events[static_cast<size_t>(i)]; }
    size_t UndoSteps() const { return gUndoHistory.undoStack.size(); }
    std::string Path(const char* name) { return dir / name; }
};

// ---- Clip card --------------------------------------------------------------

TEST(ClipFactsTest, FormatTexts) {
    // The form follows the length: 75.3 s is 1 min 15.3 s with one decimal, 3725 s is 3600 + 2 *
    // 60 + 5 and drops the decimals, and under a minute two decimals and a unit are shown.
    EXPECT_EQ(ClipDurationText(75.3f), "1:15.3");
    EXPECT_EQ(ClipDurationText(3725.0f), "1:02:05");
    EXPECT_EQ(ClipDurationText(2.5f), "2.50s");
    EXPECT_EQ(ClipRateText(44100.0f), "44.1k");
    EXPECT_EQ(ClipRateText(48000.0f), "48k");
    EXPECT_EQ(ClipRateText(800.0f), "800");
    // Three channels have no layout name of their own, so the card's text falls back to the count,
    // while the plain layout name for the same number is "multi".
    EXPECT_EQ(ClipChannelsText(3), "3ch");
    EXPECT_EQ(ClipChannelsText(1), "mono");
    EXPECT_EQ(ClipChannelsText(6), "5.1");
    EXPECT_STREQ(ChannelLayoutName(0), "?");
    EXPECT_STREQ(ChannelLayoutName(3), "multi");
    EXPECT_STREQ(ChannelLayoutName(8), "7.1");
}

// Walks the string one character at a time: the lead byte gives the length, then each following
// byte must be a continuation byte. An empty string is valid.
bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // 0xC3 gives 2 and 0xE2 gives 3. A continuation byte such as 0xA9 in lead position gives
        // 0, as do 0xC0 and 0xC1, which could only start overlong forms.
        const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // This must come before the inner loop and the step: a length of 0 would never advance,
        // and a lone 0xC3 at the end would make the loop read past the string.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(ClipFactsTest, NamesAreShortenedInTheMiddleAtCharacterBoundaries) {
    // The panel draws nothing. The driver is here for its ImGui context and font, since fitting a
    // name to a width needs text measured inside a frame.
    PanelDriver driver([](const UILayout&) {});
    driver.Frame();
    // The literal is split before "al" because `a` is a hex digit and would be taken into the \xA9
    // escape. The same goes for the "c" after the ellipsis below.
    const std::string name = "\xC3\xA9t\xC3\xA9_p\xC3\xA9trichor_pluie_\xC3\xA0_Montr\xC3\xA9" "al_long.wav";
    driver.imgui().Frame([&] {
        // The name is too long for each of these widths, so the ellipsis must appear every time,
        // while the cut falls at different places among the two-byte characters.
        for (float width : {20.0f, 60.0f, 90.0f, 140.0f}) {
            const std::string shown = ShortenNameMiddle(name, width);
            EXPECT_TRUE(ValidUtf8(shown)) << width;
            EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos) << width;
        }
        // With next to no room the ellipsis and the last character still remain, so the result can
        // be wider than the width asked for. It is never cut down to nothing.
        EXPECT_EQ(ShortenNameMiddle("abc", 1.0f), "\xE2\x80\xA6" "c");
        EXPECT_EQ(ShortenNameMiddle("rain.wav", 1000.0f), "rain.wav");
    });
}

TEST_F(EventCardsTest, ABroadcastWaveWithIXmlShowsItsFactsAndTexts) {
    SoundFixtureSpec spec;
    spec.channels = 2;
    spec.sampleRate = 44100;
    // 132300 frames at 44100 per second make the 3.0 s checked below.
    spec.frames = 44100 * 3;
    spec.bextDescription = "Door slam, heavy wooden";
    spec.ixml = "<BWFXML><USER><Description>Old barn</Description><Keywords>door wood</Keywords></USER></BWFXML>";
    ASSERT_TRUE(WriteSoundFixture(Path("DOORWood_slam.wav"), spec));
    // The reader is first called directly on this thread, so a parsing failure shows apart from
    // one in the worker or the card.
    const SourceFileInfo info = ReadSourceFileInfo(Path("DOORWood_slam.wav"));
    ASSERT_TRUE(info.valid) << info.note;
    EXPECT_EQ(info.channels, 2);
    EXPECT_FLOAT_EQ(info.sampleRate, 44100.0f);
    EXPECT_NEAR(info.duration, 3.0f, 1e-4);
    EXPECT_EQ(info.bitDepth, 16);
    EXPECT_NE(info.description.find("Door slam"), std::string::npos) << info.description;
    EXPECT_NE(info.keywords.find("door"), std::string::npos) << info.keywords;

    // Drawn in the inspector: the read runs on a worker and is kept.
    const int32_t e = AddSelected(ShapeType::Clip);
    SetFixedText(Event(e).pinnedFile, Path("DOORWood_slam.wav"));
    PanelDriver tab([](const UILayout& layout) { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    // The first frame asks for the file and starts the read, the wait lets the worker finish, and
    // the second frame draws the result. Without the wait the second frame could still find
    // nothing to show.
    tab.Frame();
    WaitForSourceFileReads();
    tab.Frame();
    const SourceFileInfo* shown = SourceFileInfoFor(Path("DOORWood_slam.wav"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->valid);
    bool metadataBox = false;
    // ImGui keeps windows in this list after they stop being drawn, so the active flags are
    // checked as well. The name is searched for a part because a child window's full name also
    // holds its parent's name and an id.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        metadataBox |= (w->Active || w->WasActive) && std::strstr(w->Name, "##clipmeta") != nullptr;
    EXPECT_TRUE(metadataBox) << "the description and keywords are shown";
}

// A file name that is not UTF-8 (a Latin-1 "Caf\xE9_Door.wav") is shown
// with one replacement sign for its broken byte, and Dear ImGui's own
// decoding of the drawn text keeps every character beside it ("_D" was
// swallowed): in the Clip source card, the Bed layers card (its missing
// file's path too), the event list's layer row and another layer's "Fold
// into…" menu alike.
TEST_F(EventCardsTest, ALatin1FileNameShowsOneReplacementSignAndLosesNoNeighbour) {
    // Each row names a place that draws the file name and the shape that leads there. `foldMenu`
    // has a default, so only the last row sets it.
    const struct {
        const char* where;
        ShapeType shape;
        bool missing;
        bool foldMenu = false;  // the name as another layer's fold menu lists it
    } cases[] = {// first, before another case writes the file
                 {"Bed layers card, missing file", ShapeType::Bed, true},
                 {"Clip source card", ShapeType::Clip, false}, {"Bed layers card", ShapeType::Bed, false},
                 {"layer row", ShapeType::Spot, false},
                 {"another layer's fold menu", ShapeType::Spot, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // One test runs five cases, so each starts from a fresh project. Tearing down first closes
        // the set-up gtest has already run, and the last set-up is left for gtest's own tear-down.
        TearDown();
        SetUp();
        gEventsTab = EventsTabState{};
        // In UTF-8, 0xE9 announces a three-byte character, so a decoder that trusts it takes the
        // next two bytes along with it. That is why the characters after the broken byte are
        // checked too.
        const std::string latin1 = Path("Caf\xE9_Door.wav");
        if (!c.missing) {
            ASSERT_TRUE(WriteSine(latin1, 1.0));
        }
        const int32_t e = AddSelected(c.shape);
        if (c.shape == ShapeType::Clip) {
            SetFixedText(Event(e).pinnedFile, latin1);
        } else if (c.shape == ShapeType::Bed) {
            Event(e).pinnedFiles = {latin1};
            // The ids run parallel to the files, so one file gets one id, here an empty one.
            Event(e).pinnedFileIds = {""};
        } else {
            Result layer;
            layer.eventIdx = e;
            layer.name = "Caf\xE9_Door.wav";
            layer.filepath = latin1;
            layer.duration = 1.0f;
            gDocument.results.push_back(layer);
            // A layer can only be folded into another one, so this case needs a second. The same
            // record is reused, which keeps the event and duration and changes only the name and
            // path.
            if (c.foldMenu) {
                ASSERT_TRUE(WriteSine(Path("other.wav"), 1.0));
                layer.name = "other.wav";
                layer.filepath = Path("other.wav");
                gDocument.results.push_back(layer);
            }
            // The layers were pushed straight into the vector, so the count and the generation
            // that go with it are brought into line by hand.
            gDocument.layerCount.store(static_cast<int32_t>(gDocument.results.size()));
            ++gDocument.layersGeneration;
            // Layer rows are drawn only under the expanded event. The index is put back to -1 at
            // the end of the case, as the next case has a document of its own.
            gUIState.editing.expandedEvent = e;
        }
        PanelDriver tab([](const UILayout& layout) { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
        tab.captureText = true;
        tab.Frame();
        WaitForSourceFileReads();
        tab.Frame();
        if (c.shape == ShapeType::Bed) {
            // The row draws its name on the draw list; resting on it shows
            // the same name whole, as text.
            const auto row = tab.Find("##bedfiles", {0, "##bedcard"});
            ASSERT_TRUE(row);
            // The pointer rests on the row for several frames, because a tooltip appears only once
            // the hover has been seen.
            for (int i = 0; i < 3; ++i)
                tab.Frame(*row);
        }
        const std::string shownName = "Caf\xEF\xBF\xBD_Door.wav";
        if (c.foldMenu) {
            // The second layer's menu, its "Delivery", then "Fold into…":
            // the first layer is listed by the name its row shows.
            const auto menu = tab.Find("##evscroll", {e, 1001, "\xef\x85\x82##lm1"});
            ASSERT_TRUE(menu.has_value());
            tab.Click(*menu);
            tab.Frame();
            const auto delivery = tab.Find("##Popup", "Delivery", 2.0f);
            ASSERT_TRUE(delivery.has_value());
            tab.Click(*delivery);
            // One more frame with the pointer on the entry lets its submenu open before anything
            // is looked up in it.
            tab.Frame(*delivery);
            const auto fold = tab.Find("##Menu", "Fold into\xE2\x80\xA6", 2.0f);
            ASSERT_TRUE(fold.has_value());
            tab.Click(*fold);
            tab.Frame(*fold);
            // Entries are found by their label, so finding the repaired name and not the raw one
            // tells which of the two the menu was given.
            EXPECT_TRUE(tab.Find("##Menu_01", {0, shownName.c_str()}, 2.0f).has_value());
            EXPECT_FALSE(tab.Find("##Menu_01", {0, "Caf\xE9_Door.wav"}, 2.0f).has_value()) << "the broken byte is drawn";
            gUIState.editing.expandedEvent = -1;
            continue;
        }
        const size_t at = tab.shownText().find(shownName);
        EXPECT_NE(at, std::string::npos) << tab.shownText();
        EXPECT_EQ(tab.shownText().find("Caf\xE9"), std::string::npos) << "the broken byte is never drawn";
        // The shown name is 15 bytes but 13 characters: "Caf", one replacement sign of three
        // bytes, and the nine of "_Door.wav". A swallowed neighbour would make the count smaller.
        ImWchar decoded[32] = {};
        const int count = ImTextStrFromUtf8(decoded, 32, shownName.c_str(), nullptr);
        const std::u16string expected = u"Caf\uFFFD_Door.wav";
        ASSERT_EQ(count, static_cast<int>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(decoded[i], expected[i]) << i;
        gUIState.editing.expandedEvent = -1;
    }
}

struct BadFileCase {
    // The name is relative to the test's folder, and "missing.wav" is deliberately never written.
    const char* name;
    const char* note;  // expected in the note, or "" when the file reads
};

TEST_F(EventCardsTest, BadFilesShowANoteAndNeverCrash) {
    // A hundred letters and no RIFF header, so the extension is the only thing that makes this
    // look like a sound file.
    ASSERT_TRUE(WriteBytes(Path("text.wav"), std::vector<uint8_t>(100, 'x')));
    ASSERT_TRUE(WriteRiffWithIXml(Path("huge_ixml.wav"), 1u << 20));
    SoundFixtureSpec spec;
    // Holds control bytes, a terminal colour sequence and 0xFF 0xFE, which occur nowhere in UTF-8.
    // The description read back must have none of these left.
    spec.bextDescription = std::string("bell\x01\x02\x1b[31m \xff\xfe tone");
    ASSERT_TRUE(WriteSoundFixture(Path("control.wav"), spec));
    const BadFileCase cases[] = {{"missing.wav", "File not found"},
                                 {"text.wav", ""},
                                 {"huge_ixml.wav", ""},
                                 {"control.wav", ""}};
    for (const BadFileCase& c : cases) {
        const SourceFileInfo info = ReadSourceFileInfo(Path(c.name));
        EXPECT_TRUE(ValidUtf8(info.description)) << c.name;
        // The cast matters: where `char` is signed, the bytes of a multi-byte character are
        // negative and would fail the comparison. The check also rules out tabs and line breaks.
        for (char ch : info.description)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
        // An empty expected note only skips the exact comparison. "text.wav" has one and is still
        // invalid, so the next check asks for some note from it.
        if (*c.note) {
            EXPECT_EQ(info.note, c.note) << c.name;
        }
        if (!info.valid) {
            EXPECT_FALSE(info.note.empty()) << c.name;
        }
    }
    // Only these two outcomes are fixed. The file with the 1 MB chunk may be read or refused, as
    // long as its description is well formed and a refusal comes with a note.
    EXPECT_FALSE(ReadSourceFileInfo(Path("text.wav")).valid);
    EXPECT_TRUE(ReadSourceFileInfo(Path("control.wav")).valid);
}

TEST_F(EventCardsTest, ReplacingAClipsFileRebuildsItsLayer) {
    ASSERT_TRUE(WriteSine(Path("one.wav"), 1.0));
    ASSERT_TRUE(WriteSine(Path("two.wav"), 2.5));
    const int32_t e = AddSelected(ShapeType::Clip);
    SetFixedText(Event(e).pinnedFile, Path("one.wav"));
    // The event was added with 2.0 s, and building the layer takes the length of the file, 1.0 s.
    RebuildClipLayer(e);
    EXPECT_NEAR(Event(e).duration, 1.0f, 1e-3);
    // Later counts are relative to this one, so steps from the preparation don't matter.
    const size_t steps = UndoSteps();

    // The refusal must leave everything alone: the file, the undo stack and the return value are
    // all checked before the flag is cleared and the same call is let through.
    gUIState.workers.busy = true;
    EXPECT_FALSE(ReplaceClipFile(e, Path("two.wav")));
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
    EXPECT_EQ(UndoSteps(), steps) << "a refused edit records no undo step";
    EXPECT_EQ(std::string(FixedText(Event(e).pinnedFile)), Path("one.wav"));
    gUIState.workers.busy = false;

    ASSERT_TRUE(ReplaceClipFile(e, Path("two.wav")));
    EXPECT_EQ(std::string(FixedText(Event(e).pinnedFile)), Path("two.wav"));
    EXPECT_NEAR(Event(e).duration, 2.5f, 1e-3);
    EXPECT_EQ(UndoSteps(), steps + 1);
    int layers = 0;
    // The new layer has to take the old one's place. A rebuild that only added a layer would leave
    // two for this event.
    for (const Result& r : gDocument.results)
        layers += r.eventIdx == e ? 1 : 0;
    EXPECT_EQ(layers, 1);
}

// ---- Bed card ---------------------------------------------------------------

TEST(MoveBedEntryTest, MovesOneEntry) {
    // `to` is the entry's index after the move: 0 to 2 turns {0, 1, 2} into {1, 2, 0}. A target
    // past the end, 9, is held to the last place, and a source outside the list, 5, changes
    // nothing.
    struct Case {
        int from, to;
        std::vector<int> expected;
    } cases[] = {
        {0, 2, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {1, 1, {0, 1, 2}}, {0, 9, {1, 2, 0}}, {5, 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<int> list = {0, 1, 2};
        MoveBedEntry(c.from, c.to, list);
        EXPECT_EQ(list, c.expected) << c.from << " -> " << c.to;
    }
}

TEST_F(EventCardsTest, BedLayersAreReorderedLoopedRemovedAndReplaced) {
    ASSERT_TRUE(WriteSine(Path("a.wav"), 1.0));
    ASSERT_TRUE(WriteSine(Path("b.wav"), 1.0));
    ASSERT_TRUE(WriteSine(Path("c.wav"), 1.0));
    ASSERT_TRUE(WriteNoise(Path("d.wav"), 1.0));
    const int32_t bed = AddSelected(ShapeType::Bed, 0.0f, 4.0f);
    TimelineEvent& e = Event(bed);
    // Files, ids, loop flags and weights are parallel lists. The three weights differ, so it can
    // be seen whether each one moves with its file.
    e.pinnedFiles = {Path("a.wav"), Path("b.wav"), Path("c.wav")};
    e.pinnedFileIds = {"", "", ""};
    e.bedLayerLoop = {1};  // shorter than the file list
    e.bedLayerWeight = {-1.0f, 0.5f, 0.25f};

    ASSERT_TRUE(MoveBedLayer(bed, 0, 2));
    EXPECT_EQ(Event(bed).pinnedFiles, (std::vector<std::string>{Path("b.wav"), Path("c.wav"), Path("a.wav")}));
    EXPECT_EQ(Event(bed).bedLayerWeight, (std::vector<float>{0.5f, 0.25f, -1.0f}));

    // After the move index 1 is c.wav, which had no loop entry and so counted as 0. Toggling it
    // gives 1.
    ASSERT_TRUE(ToggleBedLayerLoop(bed, 1));
    EXPECT_EQ(Event(bed).bedLayerLoop.size(), 3u) << "extended with zeros first";
    EXPECT_EQ(Event(bed).bedLayerLoop[1], 1);

    ASSERT_TRUE(ReplaceBedLayer(bed, 0, Path("d.wav")));
    EXPECT_EQ(Event(bed).pinnedFiles[0], Path("d.wav"));
    EXPECT_EQ(Event(bed).pinnedFileIds.size(), 3u);

    // Index 2 is a.wav since the move. An entry left behind in any one list would give the
    // remaining files the wrong id or weight.
    ASSERT_TRUE(RemoveBedLayer(bed, 2));
    EXPECT_EQ(Event(bed).pinnedFiles.size(), 2u);
    EXPECT_EQ(Event(bed).pinnedFileIds.size(), 2u);
    EXPECT_EQ(Event(bed).bedLayerWeight.size(), 2u);
    // One step each for the move, the loop toggle, the replacement and the removal.
    EXPECT_EQ(UndoSteps(), 4u);
    EXPECT_TRUE(gUIState.project.projectDirty);
    EXPECT_EQ(QueuedLayersRender(), bed) << "the cache renders the Bed's layers as a busy task";

    gUIState.workers.busy = true;
    EXPECT_FALSE(RemoveBedLayer(bed, 0));
    EXPECT_EQ(Event(bed).pinnedFiles.size(), 2u);
    EXPECT_EQ(UndoSteps(), 4u);
    EXPECT_EQ(gUIState.project.statusText, "Busy \xE2\x80\x94 try again");
    gUIState.workers.busy = false;
}

TEST_F(EventCardsTest, DraggingARowReordersTheBed) {
    const int32_t bed = AddSelected(ShapeType::Bed, 0.0f, 4.0f);
    // The sound files are never written, since only the order of the list matters here.
    Event(bed).pinnedFiles = {Path("a.wav"), Path("b.wav"), Path("c.wav")};
    PanelDriver tab([](const UILayout& layout) { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    const auto first = tab.Find("##bedfiles", {0, "##bedcard"});
    const auto third = tab.Find("##bedfiles", {2, "##bedcard"});
    ASSERT_TRUE(first && third);
    // The drop is 20 pixels below the point found for the third row, so the dragged row passes
    // both others and lands last.
    tab.Drag(*first, ImVec2(third->x, third->y + 20));
    tab.Frame();
    EXPECT_EQ(Event(bed).pinnedFiles, (std::vector<std::string>{Path("b.wav"), Path("c.wav"), Path("a.wav")}));
    // The drag crosses more than one row but must count as a single edit.
    EXPECT_EQ(UndoSteps(), 1u);
}

// ---- recipes ----------------------------------------------------------------

TEST_F(EventCardsTest, ApplyingARecipeKeepsTheEventsTime) {
    const int32_t e = AddSelected(ShapeType::Spot, 7.25f, 1.0f);
    // The recipe differs from the event in shape and duration, so the kept time stands out as the
    // one value that is not taken over.
    EventPreset recipe;
    SetFixedText(recipe.name, "Whoosh");
    recipe.shape = static_cast<int32_t>(ShapeType::Bloom);
    recipe.duration = 3.0f;
    SetFixedText(recipe.keywords, "whoosh air");
    ASSERT_TRUE(ApplyRecipeToEvent(e, recipe));
    EXPECT_FLOAT_EQ(Event(e).time, 7.25f);
    EXPECT_EQ(Event(e).shape, ShapeType::Bloom);
    EXPECT_STREQ(Event(e).presetName, "Whoosh");
    EXPECT_STREQ(Event(e).keywords, "whoosh air");
    EXPECT_EQ(UndoSteps(), 1u);

    // The first event's step is the only one on the stack, and adding the Clip pushes none, so the
    // count must still be 1 after the refusal.
    const int32_t clip = AddSelected(ShapeType::Clip, 2.0f, 1.0f);
    gUIState.workers.busy = true;
    EXPECT_FALSE(ApplyRecipeToEvent(clip, recipe));
    EXPECT_EQ(Event(clip).shape, ShapeType::Clip);
    EXPECT_EQ(UndoSteps(), 1u);
    gUIState.workers.busy = false;
}

} // namespace
