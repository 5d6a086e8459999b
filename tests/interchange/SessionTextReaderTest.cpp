// The session-text reader: the sample session of a returned mix (CRLF,
// spaced and plain titles, a fade row, channel groups, a clip whose end is
// its start), every time format an export may use, NTSC and drop-frame
// start times, the real exports in the shared data, and broken input.
#include "interchange/SessionTextReader.h"
#include "interchange/SessionTime.h"
#include "model/TextEncoding.h"
#include "support/SharedData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Binary mode keeps the bytes as given, so CRLF, NUL and UTF-16 content reaches the reader
// unchanged. The temporary stream closes at the end of its statement, so the file is complete
// before the path is returned.
std::string Write(const ScopedTempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Expects text with bare line feeds: a line that already ends in CRLF would come out with two
// carriage returns.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Some titles are padded with spaces and some are not, so a reader has to trim them before it
// compares. Rows in the tests below may leave out the last column, STATE.
const char* kTableHead = "CHANNEL \tEVENT   \tCLIP NAME                     \tSTART TIME    \tEND TIME      \tDURATION      \tSTATE\n";

// Dialog has a fade row between two clips, and Line B's end equals its start while its duration is
// 1:12. Amb has event 1 on channels 1 and 2 and event 2 on channel 2 alone. The marker row at the
// end also starts with a number and must not become a clip.
std::string SampleSession() {
    return std::string("SESSION NAME:\tReturn Mix\n"
                       "SAMPLE RATE:\t48000.000000\n"
                       "BIT DEPTH:\t24-bit\n"
                       "SESSION START TIMECODE:\t00:59:50:12\n"
                       "TIMECODE FORMAT:\t25 Frame\n"
                       "# OF AUDIO TRACKS:\t2\n\n\n"
                       "T R A C K  L I S T I N G\n"
                       "TRACK NAME:\tDialog\n"
                       "COMMENTS:\t\nUSER DELAY:\t0 Samples\nSTATE: \n") +
           kTableHead +
           "1       \t1       \tLine A                        \t   01:00:00:00\t   01:00:02:00\t   00:00:02:00\tUnmuted\n"
           "1       \t2       \t(fade in)                     \t   01:00:02:00\t   01:00:02:05\t   00:00:00:05\tUnmuted\n"
           "1       \t3       \tLine B                        \t   01:00:04:00\t   01:00:04:00\t   00:00:01:12\tUnmuted\n"
           "\n\nTRACK NAME:\tAmb\nCOMMENTS:\t\n" +
           kTableHead +
           "1\t1\tAmb.L\t01:00:10:00\t01:00:20:00\t00:00:10:00\tUnmuted\n"
           "2\t1\tAmb.R\t01:00:10:00\t01:00:20:00\t00:00:10:00\tUnmuted\n"
           "2\t2\tSolo\t01:00:30:00\t01:00:31:00\t00:00:01:00\tUnmuted\n"
           "\n\nMARKERS LISTING\n"
           "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME\n"
           "1\t01:00:00:00\t0\tSamples\tStart\n";
}

// Flattens each clip to "track|track index|clip|position|length|channel index|channel group", so
// that a single vector comparison checks all seven fields and a failure prints whole rows.
std::vector<std::string> Rows(const AafImportSession& session) {
    std::vector<std::string> rows;
    for (const ReturnedClip& c : session.clips)
        rows.push_back(c.trackName + "|" + std::to_string(c.trackIndex) + "|" + c.clipName + "|" + std::to_string(c.position) +
                       "|" + std::to_string(c.length) + "|" + std::to_string(c.channelIndex) + "|" +
                       std::to_string(c.channelGroup));
    return rows;
}

// Positions are absolute, counted from timecode zero and not from the session start: Line A at
// 01:00:00:00 is 3600 * 48000 = 172800000. Line B's length comes from its duration column, 1:12 at
// 25 fps = 1.48 s = 71040 samples, as its end equals its start.
TEST(SessionTextReader, ReadsTheSampleSession) {
    ScopedTempDir dir("qf-ptext");
    const std::string path = Write(dir, "mix.txt", Crlf(SampleSession()));
    AafImportSession session;
    ASSERT_TRUE(ReadProToolsSessionText(path, session));
    EXPECT_EQ(session.sessionName, "Return Mix");
    EXPECT_EQ(session.sourcePath, path);
    // The start comes before its rate in the file: still read at 25 fps.
    EXPECT_NEAR(session.startSeconds, 3590.48, 1e-9);
    EXPECT_EQ(session.trackNames, (std::vector<std::string>{"Dialog", "Amb"}));
    // The fade row leaves no clip. Amb.L and Amb.R share a group and take channel indexes 0 and 1;
    // Solo, alone in its event, has -1 for both although it sits on channel 2.
    EXPECT_EQ(Rows(session), (std::vector<std::string>{
                                 "Dialog|0|Line A|172800000|96000|-1|-1",
                                 "Dialog|0|Line B|172992000|71040|-1|-1",
                                 "Amb|1|Amb.L|173280000|480000|0|3",
                                 "Amb|1|Amb.R|173280000|480000|1|3",
                                 "Amb|1|Solo|174240000|48000|-1|-1",
                             }));
    // The table has no column for a source name, a source offset or a gain, so these are fixed
    // values: the clip's own name, 0 and 1.0.
    for (const ReturnedClip& clip : session.clips) {
        EXPECT_EQ(clip.editRate, 48000.0);
        EXPECT_EQ(clip.sourceName, clip.clipName);
        EXPECT_EQ(clip.sourceOffset, 0);
        EXPECT_EQ(clip.gain, 1.0);
    }
    // Comparing the whole list also proves that neither the dropped fade row nor the clip with
    // equal start and end adds a line of its own.
    EXPECT_EQ(session.diagnostics, (std::vector<std::string>{"session info: 2 track(s), 5 clip(s), 25 fps"}));
}

TEST(SessionTextReader, TimecodesAsTheWorkstationCountsThem) {
    struct Case {
        const char* text;
        double fps;
        // -1 marks text that is no timecode: three fields, letters, a minute of 61 or an empty
        // string. Sub-frames are hundredths of a frame, so 08:01.50 at 25 fps is 8 + 1.5 / 25 =
        // 8.06 s.
        double seconds;
    } cases[] = {
        {"01:00:10;15", 30.0, 3610.5},      // ";" at an integer rate is only a separator
        {"00:59:50:12", 25.0, 3590.48},
        {"01:00:00;00", 29.97, 3599.9964},  // drop-frame
        {"01:00:00:00", 29.97, 3603.6},     // NTSC non-drop
        {"00:10:00;00", 29.97, 599.9994},   // 17,982 frames: the tenth minute drops nothing
        {"01:00:00;00", 59.94, 3599.9964},
        {"01:00:00:12", 0.0, 3600.5},       // no rate: 24
        {"01:00:08:00.00", 25.0, 3608.0},   // sub-frames
        {"01:00:08:01.50", 25.0, 3608.06},
        {"01:00:00:00.00", 29.97, 3603.6},
        {" 00:00:01:00 ", 24.0, 1.0},
        {"01:00:00", 25.0, -1.0},
        {"aa:00:00:00", 25.0, -1.0},
        {"01:61:00:00", 25.0, -1.0},
        {"", 25.0, -1.0},
    };
    // One frame at 59.94 fps lasts about 0.0167 s, so a tolerance of 1e-4 s cannot hide a count
    // that is off by a single frame.
    for (const Case& c : cases) EXPECT_NEAR(SmpteToSeconds(c.text, c.fps), c.seconds, 1e-4) << c.text << " @ " << c.fps;
}

// One session exported in four time formats gives the same positions: a
// clip 5 s after a start of 01:00:00:00 (150 frames at 29.97).
TEST(SessionTextReader, EveryTimeFormatGivesTheSamePositions) {
    // The three times fill the START, END and DURATION columns of one row. Timecode is absolute,
    // while samples, min:sec and feet+frames count from the session start.
    struct Format {
        const char* name;
        const char* start;
        const char* end;
        const char* duration;
    };
    // Feet hold 16 frames: 7+13 is 7 * 16 + 13 = 125 frames, 5 s at 25 fps. Under 29.97 the same
    // column counts at 23.976, so 7+08 is 120 frames or 5.005 s, the same moment as timecode
    // 01:00:05:00.
    struct Rate {
        const char* header;
        std::vector<Format> formats;
        // In samples from timecode zero, with the session start included. At 29.97 non-drop each
        // timecode second lasts 1.001 s, hence the factor: 3605 * 1.001 * 48000 = 173213040.
        int64_t position;
        int64_t length;
    } rates[] = {
        {"25 Frame",
         {{"timecode", "01:00:05:00", "01:00:07:00", "00:00:02:00"},
          {"samples", "240000", "336000", "96000"},
          {"min:sec", "0:05.000", "0:07.000", "0:02.000"},
          {"feet+frames", "7+13", "10+15", "3+02"}},
         3605 * 48000, 96000},
        {"29.97 Frame",
         {{"timecode", "01:00:05:00", "01:00:07:00", "00:00:02:00"},
          {"samples", "240240", "336336", "96096"},
          {"min:sec", "0:05.005", "0:07.007", "0:02.002"},
          {"timecode with sub-frames", "01:00:05:00.00", "01:00:07:00.00", "00:00:02:00.00"},
          // Feet+frames count the film rate under the timecode: 23.976.
          {"feet+frames", "7+08", "10+08", "3+00"}},
         std::llround((3600 + 5) * 1.001 * 48000), 96096},
        {"25 Frame",
         {{"timecode with sub-frames", "01:00:05:00.00", "01:00:07:00.00", "00:00:02:00.00"}},
         3605 * 48000, 96000},
    };
    for (const Rate& rate : rates) {
        for (const Format& f : rate.formats) {
            ScopedTempDir dir("qf-ptext");
            // The start stands before the format line, so it can only be converted once the rate
            // is known: 3600 s at 25 fps but 3603.6 s at 29.97. The relative formats reach the
            // expected position only if that start is added.
            const std::string text = std::string("SESSION NAME:\tFormats\nSAMPLE RATE:\t48000\nSESSION START TIMECODE:\t01:00:00:00\n") +
                                     "TIMECODE FORMAT:\t" + rate.header + "\nT R A C K  L I S T I N G\nTRACK NAME:\tFX\n" + kTableHead +
                                     "1\t1\tHit\t" + f.start + "\t" + f.end + "\t" + f.duration + "\tUnmuted\n";
            AafImportSession session;
            ASSERT_TRUE(ReadProToolsSessionText(Write(dir, "s.txt", text), session)) << f.name;
            // Stops the test before clips[0] is used on an empty list.
            ASSERT_EQ(session.clips.size(), 1u) << f.name << " " << rate.header;
            // To the sample.
            EXPECT_EQ(session.clips[0].position, rate.position) << f.name << " " << rate.header;
            EXPECT_EQ(session.clips[0].length, rate.length) << f.name << " " << rate.header;
        }
    }
}

// The header here has neither a sample rate nor a start timecode; its session name is enough for
// the read to succeed, even in the cases where no clip is left.
TEST(SessionTextReader, SectionsRowsAndGroups) {
    struct Case {
        const char* name;
        std::string body;  // after the header, listing title and one track
        // "Crowd Listing" expects 0 because the section it seems to open also swallows row B after
        // it. "Track Listing" names the section already being read, so both rows stay.
        size_t clips;
        const char* diagnostic;  // "" none beyond the summary
    } cases[] = {
        {"fade, empty name, non-digit, short rows dropped",
         std::string(kTableHead) + "1\t1\t(Fade Out)\t00:00:01:00\t00:00:02:00\t00:00:01:00\n1\t2\t\t00:00:01:00\t00:00:02:00\t00:00:01:00\n"
                                   "x\t3\tA\t00:00:01:00\t00:00:02:00\t00:00:01:00\n1\t4\tB\t00:00:01:00\n",
         0, ""},
        {"a clip named like a section title ends the listing",
         std::string(kTableHead) + "1\t1\tCrowd Listing\t00:00:01:00\t00:00:02:00\t00:00:01:00\n1\t2\tB\t00:00:03:00\t00:00:04:00\t00:00:01:00\n",
         0, "reads as a section title and ends the track listing"},
        {"Track Listing as a clip name does not end it",
         std::string(kTableHead) + "1\t1\tTrack Listing\t00:00:01:00\t00:00:02:00\t00:00:01:00\n1\t2\tB\t00:00:03:00\t00:00:04:00\t00:00:01:00\n",
         2, ""},
        {"an unreadable start leaves a line",
         std::string(kTableHead) + "1\t1\tBroken\t00:xx:01:00\t00:00:02:00\t00:00:01:00\n", 0, "has a start time that cannot be read"},
        {"an unreadable length is 0 with a line",
         std::string(kTableHead) + "1\t1\tZero\t00:00:01:00\t00:00:01:00\tnever\n", 1, "has no readable length"},
    };
    for (const Case& c : cases) {
        ScopedTempDir dir("qf-ptext");
        const std::string text = "SESSION NAME:\tS\nTIMECODE FORMAT:\t25 Frame\nT R A C K  L I S T I N G\nTRACK NAME:\tFX\n" + c.body;
        AafImportSession session;
        ASSERT_TRUE(ReadProToolsSessionText(Write(dir, "s.txt", text), session)) << c.name;
        EXPECT_EQ(session.clips.size(), c.clips) << c.name;
        // A case without an expected diagnostic passes only if the summary is the sole line. The
        // loop must then skip the search, since an empty string is found in every line and would
        // turn the case into a pass.
        bool found = std::string(c.diagnostic).empty() ? session.diagnostics.size() == 1 : false;
        for (const std::string& line : session.diagnostics)
            if (*c.diagnostic && line.find(c.diagnostic) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.name;
    }
}

// Both tracks hold the same event number at the same times, so only the change of track can keep
// their groups apart. The track "Before" stands ahead of the listing title, and neither its name
// nor its clip may appear.
TEST(SessionTextReader, GroupsNeverMeetAcrossTracksAndFramesDefaultTo24) {
    ScopedTempDir dir("qf-ptext");
    const std::string text = std::string("SESSION NAME:\tS\nTRACK NAME:\tBefore\n") + kTableHead +
                             "1\t1\tEarly\t00:00:01:00\t00:00:02:00\t00:00:01:00\n"
                             "TRACKLISTING\nTRACK NAME:\tA\n" + kTableHead +
                             "1\t1\tL\t00:00:00:12\t00:00:01:00\t00:00:00:12\n2\t1\tR\t00:00:00:12\t00:00:01:00\t00:00:00:12\n"
                             "TRACK NAME:\tB\n" + kTableHead +
                             "1\t1\tL\t00:00:00:12\t00:00:01:00\t00:00:00:12\n2\t1\tR\t00:00:00:12\t00:00:01:00\t00:00:00:12\n";
    AafImportSession session;
    ASSERT_TRUE(ReadProToolsSessionText(Write(dir, "s.txt", text), session));
    ASSERT_EQ(session.clips.size(), 4u);
    EXPECT_EQ(session.trackNames, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(session.clips[0].channelGroup, session.clips[1].channelGroup);
    EXPECT_NE(session.clips[0].channelGroup, session.clips[2].channelGroup);
    // With no SAMPLE RATE line either, the position also shows the default of 48000: 12 / 24 *
    // 48000 = 24000.
    EXPECT_EQ(session.clips[0].position, 24000);  // 12 frames at 24
    // The summary is the last diagnostic, after the lines about single rows.
    EXPECT_EQ(session.diagnostics.back(), "session info: 2 track(s), 4 clip(s), 24 fps");
}

// The missing name makes the read fail, but the clip parsed on the way stays in the session. A
// caller has to go by the return value and not by whether there are clips.
TEST(SessionTextReader, NoSessionNameIsNotASessionText) {
    ScopedTempDir dir("qf-ptext");
    const std::string text = std::string("T R A C K  L I S T I N G\nTRACK NAME:\tA\n") + kTableHead +
                             "1\t1\tL\t00:00:00:12\t00:00:01:00\t00:00:00:12\n";
    AafImportSession session;
    EXPECT_FALSE(ReadProToolsSessionText(Write(dir, "s.txt", text), session));
    EXPECT_EQ(session.clips.size(), 1u);
    EXPECT_FALSE(ReadProToolsSessionText(dir / "missing.txt", session));
}

// The forms a workstation writes its text in: each reads as the plain file.
TEST(SessionTextReader, ByteOrderMarksAndUtf16ReadAsThePlainFile) {
    ScopedTempDir dir("qf-ptext");
    // The added line holds a two-byte and a four-byte UTF-8 character, so the text goes beyond
    // ASCII and beyond the range of a single UTF-16 unit.
    const std::string plain = Crlf(SampleSession()) + "TRACK NAME:\tM\xC3\xBCsik \xF0\x9F\x8E\xBB\n";
    AafImportSession reference;
    ASSERT_TRUE(ReadProToolsSessionText(Write(dir, "plain.txt", plain), reference));
    // UTF-16 of the plain text (the violin is a surrogate pair).
    const std::wstring wide = Utf8ToWide(plain);
    // Encodes the text in either byte order, with or without a leading byte order mark.
    auto utf16 = [&](bool big, bool mark) {
        std::string out = mark ? (big ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) : std::string();
        // The braces build the string from a list of two characters, which keeps the zero byte
        // that each ASCII character has in UTF-16.
        auto unit = [&](uint32_t u) {
            const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += big ? std::string{hi, lo} : std::string{lo, hi};
        };
        // Where wchar_t has 32 bits, a character above 0xFFFF arrives whole and must be split. The
        // violin, 0x1F3BB, leaves 0xF3BB after the subtraction and becomes 0xD83C and 0xDFBB.
        for (wchar_t w : wide) {
            const uint32_t c = static_cast<uint32_t>(w);
            if (c < 0x10000) {
                unit(c);
            } else {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        return out;
    };
    // The last two forms have no mark, so the reader must tell the byte order from the content:
    // the first "S" is 53 00 in little-endian and 00 53 in big-endian.
    const std::pair<const char*, std::string> forms[] = {
        {"utf8-bom", "\xEF\xBB\xBF" + plain},
        {"utf16le-bom", utf16(false, true)},
        {"utf16be-bom", utf16(true, true)},
        {"utf16le", utf16(false, false)},
        {"utf16be", utf16(true, false)},
    };
    for (const auto& [name, bytes] : forms) {
        AafImportSession session;
        EXPECT_TRUE(ReadProToolsSessionText(Write(dir, std::string(name) + ".txt", bytes), session)) << name;
        EXPECT_EQ(session.sessionName, "Return Mix") << name;
        EXPECT_EQ(session.trackNames, reference.trackNames) << name;
        EXPECT_EQ(Rows(session), Rows(reference)) << name;
    }
}

// A refused file says why, as the reader's first diagnostic; a file past
// the cap is refused from its size, without being read.
TEST(SessionTextReader, RefusalsGiveTheirReason) {
    ScopedTempDir dir("qf-ptext");
    const std::string huge = dir / "huge.txt";
    {
        std::ofstream(huge) << "SESSION NAME:\tHuge\n";
    }
    // The extended size is 2^30 bytes, the 1024.0 MB named in the expected reason. The added part
    // reads as zeros and takes up hardly any disk space.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);  // sparse: one line of a gigabyte
    const std::string noName = Write(dir, "noname.txt", std::string("T R A C K  L I S T I N G\nTRACK NAME:\tA\n") + kTableHead +
                                                            "1\t1\tL\t00:00:00:12\t00:00:01:00\t00:00:00:12\n");
    // Reasons are compared word for word, including the system's own text for a file that does not
    // exist.
    const std::pair<std::string, const char*> cases[] = {
        {huge, "not read as session text: the file is 1024.0 MB; a session text export is read up to 64 MB"},
        {noName, "not read as session text: it has no \"SESSION NAME:\" line"},
        {Write(dir, "empty.txt", ""), "not read as session text: the file is empty"},
        {dir / "missing.txt", "not read as session text: the file cannot be opened: No such file or directory"},
        {dir.path().string(), "not read as session text: it is not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        AafImportSession session;
        EXPECT_FALSE(ReadProToolsSessionText(path, session)) << path;
        // front() on an empty list is undefined, so the test must stop here if a refusal gave no
        // reason.
        ASSERT_FALSE(session.diagnostics.empty()) << path;
        EXPECT_EQ(session.diagnostics.front(), reason) << path;
    }
}

// Nothing is said here about which texts are accepted. The reader only has to return, and the
// clips it leaves must not have negative lengths.
TEST(SessionTextReader, HostileInputEndsWithoutACrashOrABlock) {
    ScopedTempDir dir("qf-ptext");
    std::string nul = SampleSession();
    // Offset 40 falls inside the digits of the sample rate, which cuts the number in two.
    nul[40] = '\0';
    // The explicit length is needed because a string built from the bare literal would end at its
    // first zero byte.
    nul.insert(300, std::string("\0\0\t\0", 4));
    // A name of 1,048,576 characters, then a line of as many tabs, which splits into over a
    // million empty fields.
    const std::string longLine = "SESSION NAME:\t" + std::string(1 << 20, 'x') + "\n" + std::string(1 << 20, '\t') + "\n";
    // Pairs a timecode with fields out of range, a negative frame rate and a sample rate that is
    // not a number with rows of malformed times. The start of row B, nineteen nines, is larger
    // than a 64-bit signed integer can hold.
    const std::string brokenTimes = std::string("SESSION NAME:\tS\nSESSION START TIMECODE:\t99:99:99:99\nTIMECODE FORMAT:\t-5\n"
                                                "SAMPLE RATE:\tnan\nTRACKLISTING\nTRACK NAME:\tA\n") +
                                    kTableHead + "1\t1\tA\t+\t:\t;;;\n1\t1\tB\t9999999999999999999\t1.2.3\t1:2:3:4:5\n";
    // The rate is a finite double of about 7.8e39, but even one second at that rate is far more
    // samples than int64_t can hold.
    const std::string absurdRate = std::string("SESSION NAME:\tS\nSAMPLE RATE:\t") + std::string(40, '7') +
                                   "\nTRACKLISTING\nTRACK NAME:\tA\n" + kTableHead + "1\t1\tA\t01:00:00:00\t01:00:01:00\t00:00:01:00\n";
    for (const std::string& text : {nul, longLine, brokenTimes, absurdRate, std::string("\n\n\n"), std::string()}) {
        AafImportSession session;
        ReadProToolsSessionText(Write(dir, "h.txt", text), session);
        for (const ReturnedClip& clip : session.clips) EXPECT_GE(clip.length, 0);
    }
    // A FIFO is refused at once instead of waiting for a writer.
    const std::string fifo = dir / "fifo.txt";
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. A reader that waited would show up as a test that hangs, not as a failed
    // expectation.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    AafImportSession session;
    EXPECT_FALSE(ReadProToolsSessionText(fifo, session));
}

// Runs on real exports and is skipped, with the reason, where the shared data is not installed.
TEST(SessionTextReader, ReadsTheWorkstationsOwnExports) {
    if (auto why = SharedDataMissing("data/pt-session-text")) GTEST_SKIP() << *why;
    const std::string folder = SharedDataPath("data/pt-session-text").string() + "/";
    AafImportSession robin;
    ASSERT_TRUE(ReadProToolsSessionText(folder + "robin-hood-spotting.txt", robin));
    EXPECT_EQ(robin.sessionName, "Robin Hood Spotting");
    EXPECT_NEAR(robin.startSeconds, 3603.6, 1e-9);  // 01:00:00:00 at 29.97 non-drop
    EXPECT_EQ(robin.trackNames.size(), 14u);
    EXPECT_EQ(robin.clips.size(), 91u);
    AafImportSession hamlet;
    ASSERT_TRUE(ReadProToolsSessionText(folder + "markers-and-tracks.txt", hamlet));
    ASSERT_EQ(hamlet.clips.size(), 2u);
    EXPECT_EQ(hamlet.clips[1].clipName, "Test Line 2 $QN=T1002");
    // Four timecode seconds of 1.001 s each: 4 * 1.001 * 48000 = 192192 samples.
    EXPECT_EQ(hamlet.clips[1].position, std::llround(4 * 1.001 * 48000));  // 96 frames at 23.976
}

} // namespace

// A start timecode with sub-frames is the session's start, not zero.
TEST(SessionTextReader, AStartWithSubFramesIsRead) {
    ScopedTempDir dir("qf-ptext");
    const std::string text = std::string("SESSION NAME:\tSub\nSAMPLE RATE:\t48000\nSESSION START TIMECODE:\t01:00:00:00.00\n"
                                         "TIMECODE FORMAT:\t29.97 Frame\nT R A C K  L I S T I N G\nTRACK NAME:\tFX\n") +
                             kTableHead + "1\t1\tHit\t0:05.005\t0:07.007\t0:02.002\tUnmuted\n";
    AafImportSession session;
    ASSERT_TRUE(ReadProToolsSessionText(Write(dir, "s.txt", text), session));
    EXPECT_NEAR(session.startSeconds, 3603.6, 1e-9);
    ASSERT_EQ(session.clips.size(), 1u);
    // The row gives 5.005 s after the start, so the position depends on the start being read:
    // 3603.6 + 5.005 = 3608.605 s, or 173213040 samples. A start taken as zero would give 240240.
    EXPECT_EQ(session.clips[0].position, std::llround((3600 + 5) * 1.001 * 48000));
}
