// Identifying delivered clips and the pieces of the plan builder: the names
// a workstation and a delivery give clips, what a media file carries (its
// own manifest, its recipe, nothing), the sign agreement that joins a host
// piece to its clip, the record defaults, one warning per missing original,
// and a plan that does not depend on the number of matching threads.
#include "reconform/ReconformPlan.h"

#include "export/IXmlDocuments.h"
#include "export/ManifestInjection.h"
#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintIdentity.h"
#include "ledger/PrintRecord.h"
#include "model/FixedText.h"
#include "support/LedgerFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <random>

namespace {

TEST(ReconformNamesTest, EditArtefactsReverbStemsStampsAndSuffixes) {
    // An artefact is the exact word "Fade", alone or followed by a number, with stray spaces
    // allowed, or the fixed text "Sample accurate edit". Case matters, and "Fader" is another
    // word, so a clip with such a name is kept as a real sound.
    const struct {
        const char* name;
        bool artefact;
    } artefacts[] = {{"Fade 12", true},   {"Fade", true},         {"Fade  3 ", true}, {"Sample accurate edit", true},
                     {"Fader 1", false},  {"fade 1", false},      {"Door", false}};
    for (const auto& c : artefacts) EXPECT_EQ(ReconformIsEditArtifact(c.name), c.artefact) << c.name;

    // After "Reverb" only a left or right channel mark and the .wav ending may follow. A number or
    // another channel makes it an ordinary clip name.
    const struct {
        const char* name;
        bool stem;
    } stems[] = {{"Reverb", true},     {"Reverb.L", true},      {"Reverb.R", true},   {"Reverb.wav", true},
                 {"Reverb.L.wav", true}, {"Reverb.R.wav", true}, {"Reverb 1.wav", false}, {"Reverb.C", false}};
    for (const auto& c : stems) EXPECT_EQ(ReconformIsReverbStem(c.name), c.stem) << c.name;

    // The stamp counts milliseconds in nine digits after "-t", so 000012345 is 12.345 s. Five
    // digits, or nine digits without the tag, are no stamp and give -1, which cannot be mistaken
    // for a time because a stamp has no sign.
    EXPECT_DOUBLE_EQ(DeliveredTimeStamp("FX A1_000_Door ~QF0123ABCD-t000012345"), 12.345);
    EXPECT_DOUBLE_EQ(DeliveredTimeStamp("FX A1_000_Door ~QF0123ABCD-t12345"), -1.0);
    EXPECT_DOUBLE_EQ(DeliveredTimeStamp("Door 000012345"), -1.0);

    // The suffix is what follows the delivered name once .wav is taken out, so a channel mark is
    // found on either side of the ending. ".R2" is no channel mark, and a name that does not begin
    // with the base has no suffix; both give an empty text.
    const std::string base = "FX A1_000_Door ~QF0123ABCD-t000012345";
    const struct {
        std::string name;
        const char* suffix;
    } suffixes[] = {{base + ".L.wav", ".L"},  {base + ".wav.R", ".R"}, {base + ".wav", ""},
                    {base + "-02.wav", "-02"}, {base + ".wav.R2", ""},  {"Other.wav", ""}};
    for (const auto& c : suffixes) EXPECT_EQ(ReconformNameSuffix(c.name, base), c.suffix) << c.name;

    EXPECT_EQ(ReconformTrackBaseName("Dialog 2"), "Dialog");
    EXPECT_EQ(ReconformTrackBaseName("Dialog 3"), "Dialog");
    // Endings come off in turn: the channel mark first, then the number, so "FX A 1.L" becomes "FX
    // A 1" and then "FX A". The "overlaps" ending, with or without its own number, goes the same
    // way.
    EXPECT_EQ(ReconformTrackBaseName("FX A 1.L"), "FX A");
    EXPECT_EQ(ReconformTrackBaseName("FX A 2 overlaps"), "FX A");
    EXPECT_EQ(ReconformTrackBaseName("FX A 2 overlaps 2"), "FX A");
    // A name that is only a number stays whole, as removing the number would leave no name at all.
    EXPECT_EQ(ReconformTrackBaseName("42"), "42");
}

// 98 of 100 loud samples agreeing in sign is the same audio, 97 is not;
// fewer than 16 loud samples cannot tell; a silent piece is anyone's.
TEST(ReconformHostPieceTest, SignAgreement) {
    // The first samples up to agree have the same sign in both signals and the rest are flipped.
    // Every third sample is negative, so both signs take part. The piece itself is always loud;
    // only the level of the reference varies.
    auto piece = [](int agree, int total, int32_t refLevel) {
        std::vector<int32_t> p(static_cast<size_t>(total)), ref(static_cast<size_t>(total));
        for (int k = 0; k < total; ++k) {
            const int32_t sign = (k % 3 == 0) ? -1 : 1;
            p[static_cast<size_t>(k)] = sign * 100000;
            ref[static_cast<size_t>(k)] = (k < agree ? sign : -sign) * refLevel;
        }
        return std::make_pair(p, ref);
    };
    // A result of 1 means the same audio, 0 different audio and -1 that it cannot be told. The
    // last row agrees in all 100 samples, but a reference level of 16000 does not count as loud
    // while 20000 does, so there are too few samples to judge by.
    const struct {
        const char* what;
        int agree, total;
        int32_t level;
        int result;
    } cases[] = {
        {"98 of 100", 98, 100, 20000, 1},
        {"97 of 100", 97, 100, 20000, 0},
        {"15 loud samples, all agreeing", 15, 15, 20000, -1},
        {"quiet neighbour", 100, 100, 16000, -1},
    };
    for (const auto& c : cases) {
        const auto [p, ref] = piece(c.agree, c.total, c.level);
        EXPECT_EQ(ReconformSignAgreement(p, ref), c.result) << c.what;
    }
    // A piece of pure silence matches even a loud reference. It has no loud samples either, so
    // this case must be decided before the rule about too few of them.
    EXPECT_EQ(ReconformSignAgreement(std::vector<int32_t>(500, 0), std::vector<int32_t>(500, 1 << 20)), 1);
}

TEST(ReconformRecordsTest, DefaultsAndTheMovedOutPlan) {
    const ReturnedClipMatch match;
    // The same kind that a readable file without any provenance gets, so a match nobody filled in
    // claims no origin.
    EXPECT_EQ(match.kind, 2u);
    EXPECT_FALSE(match.reauthored || match.fromAafExport || match.ownManifest);
    const ReconformFileInfo info;
    EXPECT_EQ(info.method, 0u);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.originalPosition, -1);
    const ReconformClipPlan clip;
    // A fade of -1 means not set, which is different from 0, a fade known to have no length.
    EXPECT_EQ(clip.fadeIn, -1.0f);
    EXPECT_EQ(clip.fadeOut, -1.0f);

    ReconformPlan plan;
    plan.clips.emplace_back();
    plan.warnings.push_back("w");
    plan.trackFormats["FX"].emplace_back(1u, 2u);
    plan.exactMoves = 3;
    ReconformPlan taken = std::move(plan);
    // Moving leaves the containers in an unspecified state and merely copies a plain number, so
    // exactMoves would still read 3. Assigning a fresh plan is what makes the old one empty and
    // ready for use again.
    plan = ReconformPlan{};
    EXPECT_TRUE(plan.clips.empty() && plan.warnings.empty() && plan.trackFormats.empty());
    EXPECT_EQ(plan.exactMoves, 0);
    EXPECT_EQ(taken.exactMoves, 3);
    EXPECT_EQ(taken.clips.size(), 1u);
}

class ReconformIdentifyTest : public testing::Test {
protected:
    // A delivered-looking file: noise with the given iXML.
    std::string Write(const std::string& name, const std::string& ixml, uint32_t seed = 1) {
        const std::string path = dir / name;
        SoundFixtureSpec spec;
        spec.signal = FixtureSignal::Noise;
        spec.seed = seed;
        // An empty text leaves the field unset, so the file is meant to carry no iXML at all
        // rather than an empty block.
        if (!ixml.empty()) spec.ixml = ixml;
        EXPECT_TRUE(WriteSoundFixture(path, spec));
        return path;
    }
    // A one-second Clip event. Only its time and keywords vary, which is enough to tell events
    // apart when they are read back.
    static TimelineEvent Event(float time, const char* keywords) {
        TimelineEvent e;
        e.shape = ShapeType::Clip;
        e.time = time;
        e.duration = 1.0f;
        SetFixedText(e.keywords, keywords);
        return e;
    }
    static Result Layer(const std::string& path, float start) {
        Result r;
        r.filepath = path;
        r.startTime = start;
        r.duration = 1.0f;
        // Each manifest built here has a single event, so its layer always belongs to index 0.
        r.eventIdx = 0;
        return r;
    }
    // The same t0 serves as the event's time, the layer's start and the start of the print, so the
    // event begins exactly where the file does. Without a recipe the host is a bare BWFXML
    // document, which leaves the manifest as the only provenance. Door.wav is merely named; this
    // helper does not create it.
    std::string ManifestIXml(const std::string& printId, float t0, bool withRecipe) {
        const std::vector<TimelineEvent> events{Event(t0, "Door")};
        const std::string host = withRecipe ? BuildRecipeIXml(events, "Door")
                                            : std::string("<?xml version=\"1.0\"?>\n<BWFXML>\n</BWFXML>\n");
        return InjectIxmlManifest(host, events, {Layer(dir / "Door.wav", t0)}, {}, t0, printId, {0});
    }

    ScopedUserFolders user;
    ScopedTempDir dir{"qf-reconform-id"};
};

TEST_F(ReconformIdentifyTest, WhatTheMediaCarries) {
    const std::string printId = "0123456789abcdef0123456789abcdef";
    const std::string both = Write("both.wav", ManifestIXml(printId, 2.0f, true));
    const std::string recipe = Write("recipe.wav", BuildRecipeIXml({Event(0.0f, "Wind")}, "Wind"));
    const std::string plain = Write("plain.wav", "");
    // Kind 0 is identified by a manifest, 1 by a recipe, 2 has media without provenance and 3 has
    // no media. The first file carries both a manifest and a recipe, which shows that the manifest
    // goes first. /dev/zero would deliver bytes without end, so it has to be turned away without
    // reading; it still counts as media with nothing to tell.
    const struct {
        const char* what;
        std::string path, clip;
        uint32_t kind;
        bool own;
        size_t events;
    } cases[] = {
        {"manifest and recipe: the manifest", both, "Door", 0, true, 1},
        {"recipe only", recipe, "Wind", 1, false, 1},
        {"no provenance", plain, "Plain", 2, false, 0},
        {"no media, no name", "", "", 3, false, 0},
        {"no media, a name the ledger does not know", "", "Door ~QF0123ABCD.wav", 3, false, 0},
        {"a device is never opened", "/dev/zero", "zero", 2, false, 0},
    };
    for (const auto& c : cases) {
        const ReturnedClipMatch m = ReconformDeliveredInfo(c.path, c.clip);
        EXPECT_EQ(m.kind, c.kind) << c.what;
        EXPECT_EQ(m.ownManifest, c.own) << c.what;
        EXPECT_EQ(m.events.size(), c.events) << c.what;
    }
    const ReturnedClipMatch own = ReconformDeliveredInfo(both, "Door");
    EXPECT_EQ(own.printKey, printId);
    EXPECT_NEAR(own.t0, 2.0f, 1e-6);
}

// Clips grouped by the print reference in their names whose original
// delivery is nowhere: one warning for the print, their events restored
// from their edges (their take tags), the rest imported as plain clips.
TEST_F(ReconformIdentifyTest, OneWarningPerMissingOriginal) {
    AafImportSession session;
    // The folder "gone" is never created, so no original can be found beside the session file.
    session.sourcePath = dir / "gone/Returned.aaf";
    // The timeline starts at one hour and clip positions count from zero, so the plan has to
    // subtract these 3600 s.
    session.startSeconds = 3600.0;
    session.trackNames = {"FX 1", "FX 2"};
    const std::string ref = "~QF0123ABCD";
    for (int k = 0; k < 2; ++k) {
        const float t0 = 1.0f + 2.0f * k;
        // The times are 1 s and 3 s, so the milliseconds have four digits: "00000" and "1000" make
        // the nine-digit stamp 000001000. A time of 10 s or more would add a digit and break the
        // stamp.
        const std::string base = "FX A1_00" + std::to_string(k) + "_Door.wav " + ref + "-t00000" +
                                 std::to_string(static_cast<int>(t0 * 1000));
        ReturnedClip clip;
        clip.trackName = session.trackNames[static_cast<size_t>(k)];
        clip.trackIndex = k;
        clip.clipName = base + ".wav";
        // The two files carry different print ids but share one reference in their names, and they
        // are grouped by that name.
        clip.mediaPath = Write("m" + std::to_string(k) + ".wav", ManifestIXml(std::string(32, 'a' + k), t0, false),
                               static_cast<uint32_t>(k + 1));
        // Absolute samples at 48000 per second: the first clip stands at 3601 s, which is sample
        // 172848000.
        clip.position = static_cast<int64_t>((3600.0 + t0) * 48000);
        clip.length = 48000;
        session.clips.push_back(clip);
    }
    ReturnedClip plain;
    plain.trackName = "FX 1";
    plain.clipName = "Plain";
    plain.mediaPath = Write("plain.wav", "", 9);
    plain.position = static_cast<int64_t>(3610.0 * 48000);
    plain.length = 48000;
    session.clips.push_back(plain);

    const ReconformPlan plan = BuildReconformPlan(session, {});
    std::string text;
    for (const std::string& w : plan.warnings) text += w + "\n";
    ASSERT_EQ(plan.warnings.size(), 1u) << text;
    EXPECT_EQ(plan.warnings[0].rfind("the original delivery was not found (", 0), 0u) << text;
    ASSERT_EQ(plan.clips.size(), 2u);
    // The two clips of the print become one group and the plain clip stays by itself, which makes
    // two entries from three clips.
    EXPECT_TRUE(plan.clips[0].isPrintGroup);
    EXPECT_EQ(plan.edgeMoves, 2);
    EXPECT_EQ(plan.clips[0].eventMoves.size(), 2u);
    // The clips came back where their stamps say they were delivered, so the restored events do
    // not move.
    for (const ReconformEventMove& m : plan.clips[0].eventMoves) EXPECT_NEAR(m.moveSeconds, 0.0f, 1e-4);
    EXPECT_FALSE(plan.clips[1].isPrintGroup);
    // The clip stands at 3610 s on a timeline that starts at 3600 s.
    EXPECT_NEAR(plan.clips[1].startSeconds, 10.0, 1e-9);
    EXPECT_EQ(plan.trackFormats.size(), 1u); // "FX 1" and "FX 2" under "FX"
    EXPECT_EQ(plan.trackFormats.at("FX").front(), std::make_pair(0u, 2u));
}

// A returned session whose clips the ledger knows: the plan finds each
// clip's print, and the open logs the recoveries once, with their count.
TEST_F(ReconformIdentifyTest, RecoveriesAreLoggedOncePerOpen) {
    // The cached index can outlive a test, so it is dropped here and again at the end. Otherwise a
    // lookup could answer with rows from another test's ledger.
    LedgerForgetIndexCache();
    LedgerSessionFixture ledgerSession;
    AafImportSession session;
    session.sourcePath = dir / "Returned.aaf";
    session.trackNames = {"FX 1"};
    std::vector<std::string> printIds;
    for (uint8_t k = 0; k < 3; ++k) {
        // The start bytes 0x50, 0x60 and 0x70 give three distinct identities. The cast is needed
        // because the sum is computed as an int.
        const PrintIdentity id = CountingIdentity(static_cast<uint8_t>(0x50 + 0x10 * k));
        const std::string delivered = Write("Delivered" + std::to_string(k) + ".wav", "", 20u + k);
        PrintOutputInfo info;
        FillPrintPaths(info);
        info.operation = "bounce";
        info.outputPath = delivered;
        info.outputName = "Delivered" + std::to_string(k);
        info.durationSec = 0.1f;
        // The print info only points at the document's lists and copies nothing, so the document
        // has to stay unchanged until the print is recorded.
        info.events = &gDocument.events.Items();
        info.results = &gDocument.results.Items();
        info.bannedFileIds = &gDocument.bannedFileIds;
        // What recording prints is captured and dropped, so that only the output of building the
        // plan is counted further down.
        testing::internal::CaptureStdout();
        printIds.push_back(LedgerRecordPrint(id, info));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(printIds.back(), id.printId);
        for (int copy = 0; copy < 2; ++copy) { // a print used twice is looked up once
            ReturnedClip clip;
            clip.trackName = "FX 1";
            // The clips have no media path, so the print reference in the name is all that can
            // lead to the ledger.
            clip.clipName = "Door " + id.printRef + ".L";
            // Prints lie 10 s apart and the two copies of one print 4 s apart, so no two clips
            // overlap; the last one starts at 24 s, sample 1152000.
            clip.position = static_cast<int64_t>((10.0 * k + 4.0 * copy) * 48000);
            clip.length = 48000;
            session.clips.push_back(clip);
        }
    }

    testing::internal::CaptureStdout();
    const ReconformPlan plan = BuildReconformPlan(session, {});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(plan.clips.empty(), false);
    size_t lines = 0;
    // The search resumes one character after each hit, so a line printed for each clip or each
    // print would be counted as well.
    for (size_t at = log.find("[Ledger] recovered"); at != std::string::npos; at = log.find("[Ledger] recovered", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    // Six clips refer to three prints, and the number counts prints. The line break in the
    // expected text makes sure nothing follows on that line.
    EXPECT_NE(log.find("[Ledger] recovered 3 prints from the ledger\n"), std::string::npos) << log;
    LedgerForgetIndexCache();
}

// Media that cannot be read are never identified by the print reference in
// a clip's name alone when only a record imported from a sidecar carries it
// (any record may borrow a reference): nothing is restored from it, and the
// plan counts the clip as one that cannot be checked.
TEST_F(ReconformIdentifyTest, UnreadableMediaAreNotIdentifiedByABorrowedReference) {
    LedgerForgetIndexCache();
    LedgerSessionFixture ledgerSession;
    const PrintIdentity id = CountingIdentity(0x90);
    const std::string delivered = Write("Delivered.wav", "", 40u);
    PrintOutputInfo info;
    FillPrintPaths(info);
    info.operation = "bounce";
    info.outputPath = delivered;
    info.outputName = "Delivered";
    info.durationSec = 0.1f;
    info.events = &gDocument.events.Items();
    info.results = &gDocument.results.Items();
    info.bannedFileIds = &gDocument.bannedFileIds;
    testing::internal::CaptureStdout();
    // The print is recorded the ordinary way first, and its file is then moved to where an
    // imported record would lie.
    ASSERT_EQ(LedgerRecordPrint(id, info), id.printId);
    // Kept as a record imported from a delivery's sidecar.
    const std::vector<PrintIndexRow> rows = LedgerFindByPrintRef(id.printRef);
    ASSERT_EQ(rows.size(), 1u);
    // An imported record is told by its path, which is made from the print's id and creation time.
    const std::string imported = LedgerSidecarRecordPath(rows[0].printId, rows[0].createdUTC);
    // The target folder has to exist first, as a rename does not create it.
    std::filesystem::create_directories(std::filesystem::path(LedgerDir() + "/" + imported).parent_path());
    std::filesystem::rename(LedgerDir() + "/" + rows[0].recordPath, LedgerDir() + "/" + imported);
    // The index still names the old path after the rename, so it is rebuilt from the files. Only
    // then is the cache dropped, which makes the next lookup read the rebuilt index.
    LedgerRebuildIndex();
    LedgerForgetIndexCache();
    testing::internal::GetCapturedStdout();

    const std::string name = "Door " + id.printRef + ".L";
    // The file name carries the reference as well, so a name match on either the media or the clip
    // could tempt the lookup. The file itself does not exist.
    const std::string gone = dir / ("gone/Door " + id.printRef + ".wav");
    // Two ways for media to be unreadable: a path that leads nowhere, and no path at all.
    for (const std::string& media : {gone, std::string()}) {
        SCOPED_TRACE(media);
        testing::internal::CaptureStdout();
        const ReturnedClipMatch match = ReconformDeliveredInfo(media, name);
        testing::internal::GetCapturedStdout();
        EXPECT_NE(match.kind, 0u);
        EXPECT_TRUE(match.events.empty());
        // The match says openly that it could not be checked, so the plan can count the clip
        // instead of passing it off as an ordinary one.
        EXPECT_TRUE(match.unverifiable);
    }
    AafImportSession session;
    session.sourcePath = dir / "Returned.aaf";
    session.trackNames = {"FX 1"};
    ReturnedClip clip;
    clip.trackName = "FX 1";
    clip.clipName = name;
    clip.mediaPath = gone;
    clip.position = 10 * 48000;
    clip.length = 48000;
    session.clips.push_back(clip);
    testing::internal::CaptureStdout();
    const ReconformPlan plan = BuildReconformPlan(session, {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(plan.uncheckableClips, 1);
    // The clip may still stand in the plan as a plain one, but no entry may restore events from
    // the borrowed reference.
    for (const ReconformClipPlan& entry : plan.clips) EXPECT_TRUE(entry.eventMoves.empty());
    LedgerForgetIndexCache();
}

// A "Sample accurate edit" right after a plain clip, carrying that clip's
// audio at the same alignment, widens the clip; the same piece one sample
// away from it stays a clip of its own.
TEST_F(ReconformIdentifyTest, HostPieceJoinsTheClipWhoseAudioItCarries) {
    const std::string clipPath = Write("take.wav", "", 5); // 1 s of noise
    std::vector<short> samples(48000);
    {
        // libsndfile expects the info to be zeroed before a file is opened for reading; it fills
        // in the format itself.
        SF_INFO info{};
        SNDFILE* in = sf_open(clipPath.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(sf_read_short(in, samples.data(), 48000), 48000);
        sf_close(in);
    }
    // The piece renders the clip's last 0.1 s again.
    const std::string piecePath = dir / "edit.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* out = sf_open(piecePath.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        // Samples 43200 to 47999 are the last 4800, which is 0.1 s at 48000 per second.
        ASSERT_EQ(sf_write_short(out, samples.data() + 43200, 4800), 4800);
        // Closing completes the file and its header, so it has to happen before the plan reads the
        // piece.
        sf_close(out);
    }
    for (int64_t gap : {int64_t{0}, int64_t{1}}) {
        SCOPED_TRACE(gap);
        AafImportSession session;
        session.trackNames = {"FX"};
        ReturnedClip clip;
        clip.trackName = "FX";
        clip.clipName = "Take";
        clip.mediaPath = clipPath;
        clip.position = 48000;
        // The clip shows only the first 0.9 s of its file, from sample 48000 to 91200 on the
        // timeline. The remaining 0.1 s is the audio the piece carries.
        clip.length = 43200;
        ReturnedClip piece = clip;
        piece.clipName = "Sample accurate edit";
        piece.mediaPath = piecePath;
        // With no gap the piece starts at 91200, exactly where the clip would play its own sample
        // 43200, so the audio lines up. A gap of 1 moves it a single sample off.
        piece.position = 48000 + 43200 + gap;
        piece.length = 4800;
        session.clips = {clip, piece};
        const ReconformPlan plan = BuildReconformPlan(session, {});
        std::string text;
        for (const std::string& d : plan.details) text += d + "\n";
        if (gap == 0) {
            ASSERT_EQ(plan.clips.size(), 1u) << text;
            EXPECT_EQ(plan.piecesAttached, 1);
            EXPECT_NEAR(plan.clips[0].startSeconds, 1.0, 1e-9);
            // The clip's 43200 samples and the piece's 4800 make 48000, a full second.
            EXPECT_NEAR(plan.clips[0].durationSeconds, 1.0, 1e-9);
            // Joining sets the fade to a known 0 in place of the default -1.
            EXPECT_EQ(plan.clips[0].fadeOut, 0.0f);
        } else {
            ASSERT_EQ(plan.clips.size(), 2u) << text;
            EXPECT_EQ(plan.piecesKept, 1);
            ASSERT_EQ(plan.details.size(), 1u);
            // The piece starts at sample 91201, about 1.90002 s, which prints as 1.9000. One
            // sample of distance is enough for the clip not to count as a neighbour, so the
            // message names no clip on either side.
            EXPECT_EQ(plan.details[0], "kept \"Sample accurate edit\" at 1.9000 s on \"FX\" as a clip - the clip "
                                       "before it: no clip; after it: no clip");
        }
    }
}

} // namespace
