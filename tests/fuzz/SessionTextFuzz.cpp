// Fuzzes the session-text readers: the input is written as a file and read
// as a returned session, as markers (with and without a scene list and a
// recipe) and as a track list. Seeds are session texts of the shapes the
// workstations export (timecode, samples, min:sec and feet+frames rows,
// markers, drop-frame starts, a plain track list).
#include "interchange/MarkerImport.h"
#include "interchange/SessionTextReader.h"
#include "interchange/TrackListImport.h"

#include "FuzzScratch.h"

#include <cstring>

namespace {

// Ends in a bare newline while the header lines and clip rows end in CR LF, so each session seed
// mixes both line endings.
const char* kTable = "CHANNEL \tEVENT   \tCLIP NAME\tSTART TIME    \tEND TIME      \tDURATION      \tSTATE\n";
// The second marker row leaves its time reference and its comment empty and has commas inside its
// name, so the seeds hold empty columns as well as filled ones.
const char* kMarkers = "M A R K E R S  L I S T I N G\n#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\tTRACK NAME\tTRACK TYPE\tCOMMENTS\n"
                       "1\t01:00:00:00\t0\tSamples\tbloom high rain\tMarkers\tRuler\tnight\n"
                       "2\t01:00:01:12\t\tSamples\tscene, Chase, fast\tMarkers\tRuler\t\n";

// Only the first track's rows come from the caller. They must bring their own line ending, because
// the next "TRACK NAME:" is joined straight onto them. The Amb.L and Amb.R rows stay in timecode
// whatever units the caller uses, and the Amb.R clip ends where it starts although its duration
// column says one second.
std::string Session(const char* fps, const char* start, const char* row) {
    return std::string("SESSION NAME:\tSeed\r\nSAMPLE RATE:\t48000.000000\r\nSESSION START TIMECODE:\t") + start +
           "\r\nTIMECODE FORMAT:\t" + fps + "\r\n\r\nT R A C K  L I S T I N G\r\nTRACK NAME:\tDialog 1\r\n" + kTable + row +
           "TRACK NAME:\tAmb.L\r\n" + kTable + "1\t1\tA\t01:00:01:00\t01:00:02:00\t00:00:01:00\tUnmuted\r\n"
           "TRACK NAME:\tAmb.R\r\n" + kTable + "1\t1\tB\t01:00:01:00\t01:00:01:00\t00:00:01:00\tUnmuted\r\n" + kMarkers;
}

void WriteSeeds(const std::string& dir) {
    // Two events share one channel and the same times, and the session starts off a whole second:
    // at 25 frames the clip lies 9 seconds and 13 frames after 00:59:50:12.
    WriteSeed(dir, "timecode.txt", Session("25 Frame", "00:59:50:12", "1\t1\tLine\t01:00:00:00\t01:00:02:00\t00:00:02:00\tUnmuted\r\n2\t1\tLine\t01:00:00:00\t01:00:02:00\t00:00:02:00\tUnmuted\r\n"));
    WriteSeed(dir, "dropframe.txt", Session("29.97 Drop Frame", "01:00:00;00", "1\t1\tLine\t01:00:10;15\t01:00:12;00\t00:00:01;15\tUnmuted\r\n"));
    // At 48000 samples a second the clip runs from 5 s to 7 s, which agrees with its 96000-sample
    // duration.
    WriteSeed(dir, "samples.txt", Session("23.976 Frame", "01:00:00:00", "1\t1\tLine\t240000\t336000\t96000\tUnmuted\r\n"));
    WriteSeed(dir, "minsec.txt", Session("30 Frame", "00:00:00:00", "1\t1\tLine\t1:04.500\t1:05.000\t0:00.500\tUnmuted\r\n"));
    // The end carries half a frame that the duration column leaves out: from 56+08 to 57+00.50 is
    // 0+08.50 at sixteen frames to the foot.
    WriteSeed(dir, "feet.txt", Session("24 Frame", "01:00:00:00", "1\t1\tLine\t56+08\t57+00.50\t0+08\tUnmuted\r\n"));
    WriteSeed(dir, "subframes.txt", Session("29.97 Frame", "01:00:00:00.00", "1\t1\tLine\t01:00:08:00.00\t01:00:08:12.50\t00:00:00:12.50\tUnmuted\r\n"));
    WriteSeed(dir, "tracklist.txt", "Music\tstereo\nFX (5.1)\nBed_Mono\n# note\nSurround.L\nSurround.R\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = FuzzSeedDir();
    if (!dir.empty()) WriteSeeds(dir);
    return 0;
}

// One file goes through all three readers whatever it resembles. What they return is ignored, so
// the checks must hold for whatever a reader leaves in its output, even after a refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzFile("session.txt", data, size);
    AafImportSession session;
    ReadProToolsSessionText(path, session);
    for (const ReturnedClip& clip : session.clips) {
        FUZZ_CHECK(clip.length >= 0);
        FUZZ_CHECK(clip.trackIndex >= 0 && static_cast<size_t>(clip.trackIndex) < session.trackNames.size());
        // A clip has both a channel index and a channel group, or neither; one negative value
        // without the other fails.
        FUZZ_CHECK((clip.channelIndex < 0) == (clip.channelGroup < 0));
    }
    // At most one clip for each input byte, so a short text cannot grow into a huge session and an
    // empty one gives no clips.
    FUZZ_CHECK(session.clips.size() <= size);

    std::vector<ProToolsMarker> markers;
    std::vector<ProToolsScene> scenes;
    ParseProToolsMarkers(path, 25.0f, markers, &scenes, {"Rain Heavy"});
    for (const ProToolsMarker& marker : markers) {
        // The last byte of each text must be zero, so a name cut to fit still ends. The test
        // relies on both members being arrays, since sizeof a pointer would look at the wrong
        // byte.
        FUZZ_CHECK(marker.keywords[sizeof marker.keywords - 1] == 0 && marker.text[sizeof marker.text - 1] == 0);
        FUZZ_CHECK(marker.shape == 0 || marker.shape == 1);
    }
    // The vector still holds the first pass's markers here, and the frame rate is zero. Nothing is
    // checked afterwards: the call only has to return.
    ParseProToolsMarkers(path, 0.0f, markers, nullptr, {});

    std::vector<TrackListBus> busses;
    bool found = false;
    ImportProToolsTrackLayout(busses, path, found);
    // Holds in both directions only because the list starts empty; busses left from an earlier
    // call would break it.
    FUZZ_CHECK(found == !busses.empty());
    for (const TrackListBus& bus : busses) {
        FUZZ_CHECK(!bus.slots.empty() && bus.slots.size() <= kBusSlots);
        for (const TrackSlot& slot : bus.slots) FUZZ_CHECK(slot.n >= 1 && slot.fmt >= 0 && slot.fmt <= 3);
    }
    return 0;
}
