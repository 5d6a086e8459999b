// Track list import: track names grouped into busses with their formats, in
// session text and in plain lists, and the layout applied as one undo step.
#include "interchange/TrackListImport.h"
#include "model/FixedText.h"
#include "model/UndoHistory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Writes short track lists to a temporary file, runs ImportProToolsTrackLayout on them and
// compares the resulting busses as one line of text, then checks what ApplyTrackListLayout does to
// gDocument and the undo stack. Describe prints a slot as count x format, with ":label" when there
// is one, so a whole layout fits in one expected string. SessionText wraps names in a track
// listing and ends with a markers section holding one more TRACK NAME line, so its cases also
// prove that the listing's end is respected.
std::string Describe(const std::vector<TrackListBus>& busses) {
    std::string out;
    for (const TrackListBus& bus : busses) {
        out += bus.name + " {";
        for (const TrackSlot& slot : bus.slots)
            out += std::to_string(slot.n) + "x" + std::to_string(slot.fmt) + (slot.label[0] ? std::string(":") + slot.label : "") + " ";
        out += "} ";
    }
    return out;
}

std::string SessionText(const std::vector<std::string>& names) {
    std::string text = "SESSION NAME:\tS\n\nT R A C K  L I S T I N G\n";
    for (const std::string& name : names) text += "TRACK NAME:\t" + name + "\nCOMMENTS:\t\n";
    return text + "\nM A R K E R S  L I S T I N G\nTRACK NAME:\tNot A Track\n";
}

TEST(TrackListImport, NamesBecomeBusses) {
    struct Case {
        const char* name;
        std::string text;
        // Describe's exact output, trailing spaces included. Format 0 is mono, 1 stereo and 2 is
        // 5.1: "Dialog 1" and "Dialog 2" give "Dialog {2x0 } ", while twelve channel names forming
        // two 5.1 sets give "S {2x2 } ". Only neighbours merge, so Crowd appears twice around
        // Other.
        const char* busses;
    } cases[] = {
        {"mono, bracketed stereo, channel suffixes", SessionText({"Dialog 1", "Dialog 2", "FX (Stereo)", "Amb.L", "Amb.R"}),
         "Dialog {2x0 } FX {1x1 } Amb {1x1 } "},
        {"5.1 by channel suffixes", SessionText({"Surround.L", "Surround.R", "Surround.C", "Surround.Lfe", "Surround.Ls", "Surround.Rs"}),
         "Surround {1x2 } "},
        {"two 5.1 sets", SessionText({"S.L", "S.R", "S.C", "S.Lfe", "S.Ls", "S.Rs", "S.L", "S.R", "S.C", "S.Lfe", "S.Ls", "S.Rs"}),
         "S {2x2 } "},
        {"plain list", "Music\tstereo\n# comment\n", "Music {1x1 } "},
        {"suffix words", "Bed_Stereo\nBed_Mono\nFX (5.1)\nFX_5.1\n", "Bed_Stereo {1x0 } Bed {1x0 } FX {1x2 } FX_5 {1x0 } "},
        {"runs and labels", SessionText({"Crowd 1", "Other", "Crowd 2", "Music 5.1 Stems", "Music 5.1 Stems"}),
         "Crowd {1x0 } Other {1x0 } Crowd {1x0 } Music 5.1 {2x0:Stems } "},
        {"a spaced plug-ins title with a hyphen ends the section",
         "T R A C K  L I S T I N G\nTRACK NAME:\tA\nP L U G - I N S  L I S T I N G\nTRACK NAME:\tB\n", "A {1x0 } "},
    };
    for (const Case& c : cases) {
        ScopedTempDir dir("qf-tracks");
        const std::string path = dir / "list.txt";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the import reads it.
        std::ofstream(path, std::ios::binary) << c.text;
        std::vector<TrackListBus> busses;
        bool found = false;
        ImportProToolsTrackLayout(busses, path, found);
        EXPECT_EQ(Describe(busses), c.busses) << c.name;
        EXPECT_EQ(found, !busses.empty()) << c.name;
    }
}

TEST(TrackListImport, NineLabelledGroupsKeepEight) {
    std::vector<std::string> names;
    // Gives "Bus 1 La" to "Bus 1 Li": one bus with nine different labels, one more than the eight
    // slots it keeps.
    for (int i = 0; i < 9; ++i) names.push_back("Bus 1 L" + std::string(1, static_cast<char>('a' + i)));
    ScopedTempDir dir("qf-tracks");
    std::ofstream(dir / "list.txt", std::ios::binary) << SessionText(names);
    std::vector<TrackListBus> busses;
    bool found = false;
    ImportProToolsTrackLayout(busses, dir / "list.txt", found);
    ASSERT_EQ(busses.size(), 1u);
    EXPECT_EQ(busses[0].slots.size(), 8u);
    // Both arguments still hold the first import's results, so the call itself has to write false
    // for a file that does not exist.
    ImportProToolsTrackLayout(busses, dir / "missing.txt", found);
    EXPECT_FALSE(found);
}

TEST(TrackListImport, TheLayoutIsAppliedWithoutAStepOfItsOwn) {
    ClearUndoHistory();
    std::vector<TrackListBus> busses(2);
    busses[0].name = "Dialog";
    busses[0].slots.push_back({2, 0, {}});
    busses[1].name = "Music";
    busses[1].slots.push_back({1, 1, {}});
    const TrackLayout before = gDocument.trackLayout;
    // Starts at -1 so that the 0 expected later must have been written by the successful call.
    int32_t pins = -1;
    EXPECT_FALSE(ApplyTrackListLayout({}, "none", pins));
    EXPECT_FALSE(ApplyTrackListLayout(std::vector<TrackListBus>(17), "too many", pins));
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    ASSERT_TRUE(ApplyTrackListLayout(busses, "list", pins));
    EXPECT_EQ(pins, 0);
    EXPECT_EQ(gDocument.trackLayout.busCount, 2);
    EXPECT_EQ(FixedText(gDocument.trackLayout.groups[1].name), "Music");
    EXPECT_EQ(gDocument.trackLayout.groups[0].slots[0].n, 2);
    // The session's import command takes the undo step; the layout code
    // pushes none of its own.
    EXPECT_TRUE(gUndoHistory.undoStack.empty());
    // Guards against a starting document that already had two busses, which would let the count
    // check pass without any change.
    EXPECT_NE(gDocument.trackLayout.busCount, before.busCount);
}

} // namespace
