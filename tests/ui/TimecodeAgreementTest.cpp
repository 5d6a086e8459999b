// The window and the delivery agree on time: at film, PAL and NTSC rates and
// at starts on and off the second, the start field, the transport clock, the
// ruler and the event list read the label the AAF's timecode slot carries,
// and a time on the timeline reads the frame its delivered clip and bext sit
// on.
#include "export/AafExport.h"
#include "export/ExportFailure.h"
#include "interchange/AafFile.h"
#include "interchange/AafSessionReader.h"
#include "model/Timecode.h"
#include "support/ExportFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"
#include "ui/MainFrame.h"
#include "ui/panels/EventList.h"
#include "ui/panels/ProjectSettings.h"
#include "ui/timeline/TimelineGeometry.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRate = 48000;

int64_t TimeReference(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1;
    SF_BROADCAST_INFO bext{};
    int64_t out = -1;
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
        out = (int64_t{bext.time_reference_high} << 32) | bext.time_reference_low;
    sf_close(file);
    return out;
}

// The frame count of a "HH:MM:SS:FF" label at nominal rate n.
int64_t LabelFrames(const std::string& label, int64_t n) {
    long long h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(label.c_str(), "%lld:%lld:%lld:%lld", &h, &m, &s, &f) != 4) return -1;
    return ((h * 60 + m) * 60 + s) * n + f;
}

// Samples from timecode zero of frame `frames` at rate num/den, rounded.
int64_t FrameSamples(int64_t frames, int64_t num, int64_t den) {
    const __int128 scaled = static_cast<__int128>(frames) * kRate * den;
    return static_cast<int64_t>((scaled + num / 2) / num);
}

} // namespace

TEST(TimecodeAgreement, WindowAndDeliveryReadOneStart) {
    ScopedTempDir media{"qf-tc-media"};
    ScopedTempDir out{"qf-tc-out"};
    ASSERT_TRUE(WriteSine((media.path() / "mono.wav").string(), 4.0, 1, int(kRate), 440.0));
    Document document;
    AudioEngine engine;
    SessionLayer first, second;
    first.path = second.path = (media.path() / "mono.wav").string();
    second.startTime = 2.0f;
    RenderSession({first, second}, document, engine);
    ASSERT_EQ(document.events.size(), 2u);

    for (const float fps : {23.976f, 24.0f, 25.0f, 29.97f, 30.0f}) {
        for (const char* startLabel : {"01:00:00:00", "01:00:00:12"}) {
            SCOPED_TRACE(testing::Message() << fps << " fps from " << startLabel);
            document.fps = fps;
            // The start as the user types it into the start field, shown back.
            ASSERT_TRUE(ReadProjectStartTimecode(startLabel, fps, document.startTC));
            char field[32];
            FormatProjectStartTimecode(document.startTC, fps, field, sizeof field);
            EXPECT_STREQ(field, startLabel);

            UIState ui;
            ui.transport.playheadTime = 0.0f;
            EXPECT_EQ(TransportTimecode(ui, document), startLabel);
            EXPECT_EQ(RulerLabel(document, 0.0f), startLabel);
            EXPECT_EQ(EventRowTimecode(document, document.events[0]), startLabel);
            // Two nominal seconds of frames in: 2.002 s at the NTSC rates.
            const auto later = static_cast<float>(TimecodeFramesToSeconds(2 * TimecodeNominalRate(fps), fps));
            document.results[1].startTime = later;
            document.events[1].time = later;
            ui.transport.playheadTime = later;
            const std::string two = TransportTimecode(ui, document);
            EXPECT_EQ(RulerLabel(document, later), two);
            EXPECT_EQ(EventRowTimecode(document, document.events[1]), two);

            // The delivery of the same project.
            fs::remove_all(out.path() / "Deliveries");
            ClearExportFailure();
            AafExportOptions options;
            options.outputFolder = (out.path() / "Deliveries" / "Reel1").string();
            options.sessionName = "Reel1";
            options.blocks = &document.results.Items();
            options.engine = &engine;
            options.sampleRate = kRate;
            options.busNames = {"FX"};
            options.frameRate = document.fps;
            options.events = &document.events.Items();
            options.startTimecode = document.startTC;
            options.sessionDuration = document.totalDuration;
            options.appVersion = "1.0";
            options.handles = false;
            options.markers = false;
            ASSERT_TRUE(ExportAafSession(options)) << gExportFailureReason;
            const std::string aaf = (out.path() / "Deliveries" / "Reel1" / "Reel1" / "Reel1.aaf").string();
            AafFilePtr file;
            std::string why;
            ASSERT_EQ(AafFileOpenExistingRead(aaf, file, why), kAafOk) << why;
            const AafObject* tcSlot = AafGetSlots(AafGetMobs(*file, AafMobKind::Composition)[0])[0];
            AafRational rate;
            AafTimecodeValue tc;
            ASSERT_TRUE(AafGetEditRate(tcSlot, rate));
            ASSERT_TRUE(AafGetTimecode(AafGetSegment(tcSlot), tc));
            EXPECT_EQ(tc.startFrame, LabelFrames(startLabel, tc.fps));
            EXPECT_EQ(tc.fps, TimecodeNominalRate(fps));

            AafImportSession session;
            ASSERT_TRUE(ImportAafSession(aaf, "", session));
            ASSERT_EQ(session.clips.size(), 2u);
            for (const ReturnedClip& clip : session.clips) {
                const bool second = clip.sourceName.find("_001_") != std::string::npos;
                const std::string shown = second ? two : std::string(startLabel);
                // The clip and its essence's bext sit on the frame the window
                // shows for the layer's time.
                const int64_t expected = FrameSamples(LabelFrames(shown, tc.fps), rate.numerator, rate.denominator);
                EXPECT_EQ(clip.position, expected) << clip.sourceName << " shown " << shown;
                EXPECT_EQ(TimeReference(clip.mediaPath), expected) << clip.sourceName;
            }
        }
    }
}
