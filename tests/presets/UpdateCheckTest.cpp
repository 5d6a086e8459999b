// The update check: the manifest's field rules and hostile manifests, version
// order, and whole checks against a loopback HTTPS server (a valid offer, a
// failure, a quit while the server hangs).
#include "presets/UpdateCheck.h"

#include "documents/ProjectWriter.h"
#include "presets/Preferences.h"
#include "presets/PrefsPath.h"
#include "support/LoopbackHttps.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

// Components compare as numbers, not as text, so 1.10 is above 1.9 because 10 is above 9. Missing
// components count as zero: "2" equals "2.0.0", and an empty version equals another empty one but
// is below "0.1". The result is exactly -1, 0 or 1, which the table compares directly.
TEST(CompareVersions, DottedDecimalOrder) {
    struct Case {
        const char* a;
        const char* b;
        int32_t expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},   {"1.9", "1.10", -1}, {"2.0", "2", 0},     {"2", "2.0.0", 0},
        {"", "", 0},          {"", "0.1", -1},     {"2026.9.1", "2026.9.1", 0},
        {"2026.10", "2026.9.1", 1},
        // Components too long for any integer saturate instead of wrapping.
        {"99999999999999999999999", "9", 1}, {"1.99999999999999999999999", "1.1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Builds one release entry with a Linux page. The extra text goes inside the release object after
// "files", so it has to bring its own leading comma. Nothing is escaped here, which lets a test
// place any JSON it likes.
std::string Release(const std::string& version, const std::string& extra = "") {
    return "{\"version\":\"" + version + "\",\"files\":{\"linux\":{\"url\":\"https://quillfen.app/r/" + version +
           "\"}}" + extra + "}";
}

// The head replaces the default members as a whole, so a caller that passes one has to include
// schemaVersion itself; the "no schema" case leaves it out by passing only "s". Several releases
// are joined with commas by the caller.
std::string Manifest(const std::string& releases, const std::string& head = "\"schemaVersion\":1") {
    return "{" + head + ",\"releases\":[" + releases + "]}";
}

TEST(UpdateManifest, FieldRules) {
    struct Case {
        const char* what;
        std::string body;
        // Understood and offering are separate: a manifest with only older releases is understood
        // and offers nothing, while a refused one must also say why.
        bool understood;
        const char* version; // the offer; "" when nothing newer is offered
    };
    const std::string winOnly = "{\"version\":\"9.0\",\"files\":{\"windows\":{}}}";
    // The highest release stands in the middle of the first row, so neither the first nor the last
    // entry wins by place. 1e999 is beyond a double's range, and infinity must be refused before
    // any conversion to an integer, which would be undefined. The huge body and the deep nesting
    // are well-formed JSON, so only limits on size and depth can refuse them. A version with
    // letters merely drops its release, but a page that is not https refuses the whole manifest,
    // also when it comes from the changelog address.
    const Case cases[] = {
        {"highest wins", Manifest(Release("2027.1") + "," + Release("2030.2") + "," + Release("2028")), true, "2030.2"},
        {"older only", Manifest(Release("2020.1")), true, ""},
        {"equal", Manifest(Release("2026.9.1")), true, ""},
        {"other platform only", Manifest(winOnly), true, ""},
        {"non-candidates skipped", Manifest("1,\"x\",{\"version\":3}," + winOnly + "," + Release("2027")), true,
         "2027"},
        {"future schema", Manifest(Release("2030"), "\"schemaVersion\":2"), false, ""},
        {"schema 1.5 truncates to 1", Manifest(Release("2030"), "\"schemaVersion\":1.5"), true, "2030"},
        {"no schema", Manifest(Release("2030"), "\"s\":1"), false, ""},
        {"schema as text", Manifest(Release("2030"), "\"schemaVersion\":\"1\""), false, ""},
        {"infinite schema", Manifest(Release("2030"), "\"schemaVersion\":1e999"), false, ""},
        {"negative infinite schema", Manifest(Release("2030"), "\"schemaVersion\":-1e999"), false, ""},
        {"NaN schema", Manifest(Release("2030"), "\"schemaVersion\":NaN"), false, ""},
        {"no releases", "{\"schemaVersion\":1}", false, ""},
        {"empty releases", Manifest(""), false, ""},
        {"array root", "[" + Release("2030") + "]", false, ""},
        {"cut short", Manifest(Release("2030")).substr(0, 40), false, ""},
        {"empty body", "", false, ""},
        {"huge body", Manifest(Release("2030")) + std::string(300 * 1024, ' '), false, ""},
        {"deep nesting", Manifest(Release("2030", ",\"x\":" + std::string(5000, '[') + std::string(5000, ']'))),
         false, ""},
        {"version with letters", Manifest(Release("2030a")), true, ""},
        {"javascript page", Manifest("{\"version\":\"2030\",\"files\":{\"linux\":{\"url\":\"javascript:alert(1)\"}}}"),
         false, ""},
        {"file page", Manifest("{\"version\":\"2030\",\"files\":{\"linux\":{\"url\":\"file:///etc/passwd\"}}}"),
         false, ""},
        {"http changelog", Manifest("{\"version\":\"2030\",\"files\":{\"linux\":{}}}",
                                    "\"schemaVersion\":1,\"changelogUrl\":\"http://x.org/\""),
         false, ""},
    };
    for (const Case& c : cases) {
        const ManifestReading r = ReadUpdateManifest(c.body, kAppVersionText);
        EXPECT_EQ(r.understood, c.understood) << c.what << ": " << r.why;
        // The first character of the expected version tells whether the row expects an offer, as
        // an empty text starts with its terminator.
        EXPECT_EQ(r.newer, *c.version != 0) << c.what;
        // This holds for refused manifests too: their offer has to stay empty, not half filled.
        EXPECT_EQ(r.offer.version, c.version) << c.what;
        if (!c.understood) {
            EXPECT_FALSE(r.why.empty()) << c.what;
        }
    }
}

TEST(UpdateManifest, OfferTextsAreDataCleanedAndCapped) {
    // The doubled backslashes leave JSON escapes in the body, so the line breaks and the zero
    // character appear only after parsing, where cleaning has to remove them. The bare 7 is no
    // text and is expected to be dropped, and the date and the last note are far longer than their
    // caps.
    const std::string notes = ",\"date\":\"2027-01-02\\n" + std::string(200, 'd') +
                              "\",\"notes\":[\"first %n%s\",7,\"line\\r\\nbreak\\u0000\"," + "\"" +
                              std::string(5000, 'n') + "\"]";
    const std::string body = Manifest("{\"version\":\"2030.1\",\"files\":{\"linux\":{}}" + notes + "}",
                                      "\"schemaVersion\":1,\"changelogUrl\":\"https://quillfen.app/c\"");
    const ManifestReading r = ReadUpdateManifest(body, kAppVersionText);
    ASSERT_TRUE(r.newer) << r.why;
    // The Linux entry has no page of its own, so the manifest's changelog address takes its place.
    EXPECT_EQ(r.offer.pageUrl, "https://quillfen.app/c");
    // The line break is removed, not replaced by a space, so the first d follows the day directly.
    EXPECT_EQ(r.offer.date.substr(0, 12), "2027-01-02dd");
    EXPECT_LE(r.offer.date.size(), 64u);
    ASSERT_EQ(r.offer.notes.size(), 3u);
    // The percent signs come through unchanged, as the note is plain text and never a format
    // string.
    EXPECT_EQ(r.offer.notes[0], "first %n%s");
    EXPECT_EQ(r.offer.notes[1], "linebreak");
    EXPECT_LE(r.offer.notes[2].size(), 500u);
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, and would
    // fail as if it were a control character.
    for (const std::string& text : {r.offer.date, r.offer.notes[0], r.offer.notes[1], r.offer.notes[2]})
        for (const char c : text)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
}

// [SECTION] Whole checks against a loopback server

class UpdateCheckServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok())
            GTEST_SKIP() << server_.why();
        const char* guard = std::getenv(kUpdateUrlVariable);
        // The value is copied at once, as a later setenv may invalidate the pointer getenv
        // returned.
        guardUrl_ = guard ? guard : "";
        // The check reads the certificate authority from this variable, which lets it accept the
        // certificate of the loopback server.
        setenv(kUpdateCaVariable, server_.caFile().c_str(), 1);
        LoadPrefs();  // a fresh user: the preferences may be written
    }
    void TearDown() override {
        // The check ends before the environment changes, since a setenv here could race with a
        // getenv on another thread.
        StopUpdateCheck();
        setenv(kUpdateUrlVariable, guardUrl_.c_str(), 1);
        unsetenv(kUpdateCaVariable);
    }
    // Serves frames until the check's result is applied (bounded: the
    // client's own time-outs end every request).
    static bool ServeUntilApplied(UIState& ui) {
        // 4000 rounds of 10 ms give a check at least 40 s. True means a result was applied to the
        // UI state, whether the check succeeded or failed, so callers look at the preferences to
        // tell which.
        for (int i = 0; i < 4000; ++i) {
            if (ServeUpdateCheck(ui))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Declared first, so the test's own user folders are in place before SetUp loads the
    // preferences and last until the server is gone.
    ScopedUserFolders user_;  // the preferences file a check may write
    LoopbackHttps server_;
    std::string guardUrl_;
};

TEST_F(UpdateCheckServer, ANewerReleaseBecomesTheOfferAndAFailureKeepsIt) {
    server_.PutFile("manifest.json", Manifest(Release("2030.1", ",\"notes\":[\"Faster\"]")));
    setenv(kUpdateUrlVariable, server_.Url("/files/manifest.json").c_str(), 1);
    UIState ui;
    CheckForUpdatesAsync();
    ASSERT_TRUE(ServeUntilApplied(ui));
    ASSERT_TRUE(ui.prefs.updateAvailable.has_value());
    EXPECT_EQ(ui.prefs.updateAvailable->version, "2030.1");
    // The page is the release's own Linux address, as Release() built it from the version.
    EXPECT_EQ(ui.prefs.updateAvailable->pageUrl, "https://quillfen.app/r/2030.1");
    EXPECT_EQ(ui.prefs.updateAvailable->notes, std::vector<std::string>{"Faster"});
    EXPECT_GT(ui.prefs.lastUpdateCheck, 0);
    // The edge is exact: one unit before the interval has passed no check is due, and at the full
    // interval it is.
    EXPECT_FALSE(UpdateCheckDue(ui, ui.prefs.lastUpdateCheck + kUpdateCheckInterval - 1));
    EXPECT_TRUE(UpdateCheckDue(ui, ui.prefs.lastUpdateCheck + kUpdateCheckInterval));

    // Kept to show that no failure below moves the time of the last successful check.
    const int64_t succeeded = ui.prefs.lastUpdateCheck;
    EXPECT_EQ(ui.prefs.updateCheckFailedAt, 0);

    // A failed attempt (a 404, no server at all, an answer that is no
    // manifest) is no update information: it is noted with its reason, the
    // last offer and the time of the last successful check stay, and the
    // preferences file is not rewritten.
    server_.PutFile("garbage.json", "<html>not a manifest</html>");
    const std::string closedPort = "https://127.0.0.1:1/manifest.json";
    // An empty reason accepts any text that is not empty, since the wording of a refused
    // connection is not fixed here.
    const struct {
        std::string url;
        const char* reason;
    } failures[] = {{server_.Url("/files/gone.json"), "HTTP status 404"},
                    {closedPort, ""},
                    {server_.Url("/files/garbage.json"), "the answer could not be read"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.url);
        // The successful check may have left this file, so it is removed before each attempt; if
        // it exists afterwards, the failed check wrote it.
        std::filesystem::remove(GetPrefsPath());
        setenv(kUpdateUrlVariable, f.url.c_str(), 1);
        CheckForUpdatesAsync();
        ASSERT_TRUE(ServeUntilApplied(ui));
        EXPECT_EQ(ui.prefs.lastUpdateCheck, succeeded);
        // Not strictly later, because the success and the failure may fall on the same clock
        // value.
        EXPECT_GE(ui.prefs.updateCheckFailedAt, succeeded);
        EXPECT_FALSE(ui.prefs.updateCheckFailure.empty());
        if (*f.reason) {
            EXPECT_EQ(ui.prefs.updateCheckFailure, f.reason);
        }
        ASSERT_TRUE(ui.prefs.updateAvailable.has_value());
        EXPECT_FALSE(std::filesystem::exists(GetPrefsPath())) << "a failed check saved the preferences";
    }

    // A manifest whose newest release is ours withdraws the offer.
    server_.PutFile("manifest.json", Manifest(Release(kAppVersionText)));
    // The variable still names the last failing address from the loop, so it has to be set back
    // before the next check.
    setenv(kUpdateUrlVariable, server_.Url("/files/manifest.json").c_str(), 1);
    CheckForUpdatesAsync();
    ASSERT_TRUE(ServeUntilApplied(ui));
    EXPECT_FALSE(ui.prefs.updateAvailable.has_value());
    // A successful check ends the failure and is saved.
    EXPECT_EQ(ui.prefs.updateCheckFailedAt, 0);
    EXPECT_TRUE(ui.prefs.updateCheckFailure.empty());
    // The loop removed the file before its last attempt and no failure wrote it again, so it can
    // only come from this successful check.
    EXPECT_TRUE(std::filesystem::exists(GetPrefsPath()));
}

TEST_F(UpdateCheckServer, StopEndsAHangingCheckAndNothingArrivesAfterIt) {
    // The server leaves this address unanswered, so the check is still running when it is stopped
    // and cannot have finished by itself.
    setenv(kUpdateUrlVariable, server_.Url("/silent").c_str(), 1);
    CheckForUpdatesAsync();
    EXPECT_TRUE(UpdateCheckRunning());
    CheckForUpdatesAsync(); // a second start while one runs is ignored
    StopUpdateCheck();
    EXPECT_FALSE(UpdateCheckRunning());
    UIState ui;
    // A stopped check leaves no result behind, neither a success nor a failure, so the fresh UI
    // state keeps its zero time.
    EXPECT_FALSE(ServeUpdateCheck(ui));
    EXPECT_EQ(ui.prefs.lastUpdateCheck, 0);
}

// The current time is passed in, so the edges can be tested with small made-up times, without a
// clock or a server.
TEST(UpdateCheckDue, FollowsTheSwitchAndTheDay) {
    UIState ui;
    ui.prefs.lastUpdateCheck = 1000;
    EXPECT_TRUE(UpdateCheckDue(ui, 1000 + kUpdateCheckInterval));
    EXPECT_FALSE(UpdateCheckDue(ui, 1000 + kUpdateCheckInterval - 1));
    // A failed attempt is not saved, but this run waits a day after it too.
    ui.prefs.updateCheckFailedAt = 5000;
    // This moment is well past the interval after the success at 1000, yet no check is due: the
    // wait counts from the later failure at 5000.
    EXPECT_FALSE(UpdateCheckDue(ui, 5000 + kUpdateCheckInterval - 1));
    EXPECT_TRUE(UpdateCheckDue(ui, 5000 + kUpdateCheckInterval));
    ui.prefs.updateCheckEnabled = false;
    EXPECT_FALSE(UpdateCheckDue(ui, 1000 + kUpdateCheckInterval));
}

} // namespace
