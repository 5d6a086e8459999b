// The update check (see UpdateCheck.h).
//
// The manifest: an object with "schemaVersion" (a number, at most
// kUpdateSchemaSupported), an optional "changelogUrl" and "releases", an
// array of objects with "version" (dotted decimal), "files" → <platform> →
// "url", "date" and "notes" (an array whose strings are kept). The highest
// version wins; of equal versions the first. Everything in it came from the
// network: texts lose control bytes and are capped before they can reach the
// preferences file, numbers must be finite before they become integers, and
// a page address that is not https refuses the whole offer.
#include "presets/UpdateCheck.h"

#include "documents/Json.h"
#include "documents/ProjectWriter.h"
#include "platform/HttpClient.h"
#include "model/TestSeams.h"
#include "presets/Preferences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr size_t kMaxManifestBytes = 256 * 1024;
constexpr size_t kMaxVersionChars = 32;
constexpr size_t kMaxDateChars = 64;
constexpr size_t kMaxUrlChars = 1024;
constexpr size_t kMaxNoteChars = 500;
constexpr size_t kMaxNotes = 50;
constexpr size_t kMaxReleases = 1000;

// Control bytes and DEL removed, then cut to at most max bytes without
// splitting a UTF-8 sequence.
std::string CleanText(const std::string& text, size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max));
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            out += c;
    if (out.size() > max) {
        size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

bool IsDottedDecimal(const std::string& v) {
    if (v.empty() || v.size() > kMaxVersionChars)
        return false;
    for (const char c : v)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return true;
}

// The release's own platform entry, or null when it is not a candidate.
const JsonValue* Candidate(const JsonValue& release, const char* platform) {
    if (!release.IsObject() || !release["version"].IsString() || !IsDottedDecimal(release["version"].text()))
        return nullptr;
    const JsonValue& files = release["files"];
    if (!files.IsObject() || !files[platform].IsObject())
        return nullptr;
    return &files[platform];
}

ManifestReading Refuse(std::string why) {
    ManifestReading r;
    r.why = std::move(why);
    return r;
}

} // namespace

int32_t CompareVersions(const char* a, const char* b) {
    while (*a || *b) {
        uint64_t x = 0, y = 0;
        for (const char** p : {&a, &b}) {
            uint64_t& v = p == &a ? x : y;
            for (; **p && **p != '.'; ++*p)
                if (**p >= '0' && **p <= '9')
                    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(**p - '0');
            if (**p == '.')
                ++*p;
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

ManifestReading ReadUpdateManifest(std::string_view body, const char* ownVersion, const char* platform) {
    if (body.empty())
        return Refuse("[Update] empty manifest - skipping.");
    if (body.size() > kMaxManifestBytes)
        return Refuse("[Update] manifest too large - skipping.");
    bool whole = false;
    const JsonValue root = ParseJsonText(std::string(body), &whole);
    if (!whole || !root.IsObject())
        return Refuse("[Update] manifest is not a JSON object - skipping.");
    const JsonValue& schema = root["schemaVersion"];
    if (!schema.IsNumber())
        return Refuse("[Update] manifest missing schemaVersion - skipping.");
    if (!std::isfinite(schema.number()))
        return Refuse("[Update] manifest schemaVersion is not a finite number - skipping.");
    if (schema.number() >= kUpdateSchemaSupported + 1) {
        char line[96];
        std::snprintf(line, sizeof line, "[Update] manifest schemaVersion %d > supported %d - skipping.",
                      GetJsonInt(schema, 0), kUpdateSchemaSupported);
        return Refuse(line);
    }
    const JsonValue& releases = root["releases"];
    if (!releases.IsArray() || releases.elements().empty())
        return Refuse("[Update] manifest lists no releases - skipping.");

    const JsonValue* best = nullptr;
    const JsonValue* bestFiles = nullptr;
    const size_t count = std::min(releases.elements().size(), kMaxReleases);
    for (size_t i = 0; i < count; ++i) {
        const JsonValue& release = releases.elements()[i];
        const JsonValue* files = Candidate(release, platform);
        if (!files)
            continue;
        if (!best || CompareVersions(release["version"].text().c_str(), (*best)["version"].text().c_str()) == 1) {
            best = &release;
            bestFiles = files;
        }
    }
    ManifestReading r;
    r.understood = true;
    if (!best) {
        r.why = std::string("[Update] no release found for platform \"") + platform + "\".";
        return r;
    }
    const std::string& version = (*best)["version"].text();
    if (CompareVersions(version.c_str(), ownVersion) != 1)
        return r;
    std::string page = (*bestFiles)["url"].IsString() ? (*bestFiles)["url"].text() : std::string();
    if (page.empty() && root["changelogUrl"].IsString())
        page = root["changelogUrl"].text();
    if (!page.empty() && (page.size() > kMaxUrlChars || !IsHttpsAddress(page)))
        return Refuse("[Update] release page address is not https - skipping.");
    r.newer = true;
    r.offer.version = version;
    r.offer.pageUrl = page;
    if ((*best)["date"].IsString())
        r.offer.date = CleanText((*best)["date"].text(), kMaxDateChars);
    for (const JsonValue& note : (*best)["notes"].elements()) {
        if (r.offer.notes.size() == kMaxNotes)
            break;
        if (note.IsString())
            r.offer.notes.push_back(CleanText(note.text(), kMaxNoteChars));
    }
    return r;
}

// [SECTION] The worker

namespace {

struct CheckResult {
    int64_t checkedAt = 0;
    ManifestReading reading;
    std::string failure; // the network's error or status when nothing was read
};

std::mutex gUpdateMutex;
std::optional<CheckResult> gFinished; // guarded by gUpdateMutex
std::atomic<bool> gUpdateRunning{false};
std::atomic<bool> gUpdateCancel{false};

// A process that ends without StopUpdateCheck (a test driving frames) still
// cancels and joins the worker; declared last, so destroyed first.
struct UpdateWorker {
    std::thread thread;
    ~UpdateWorker() {
        gUpdateCancel = true;
        if (thread.joinable())
            thread.join();
    }
};
UpdateWorker gUpdateWorker; // UI thread only

void RunCheck(std::string url, HttpLimits limits) {
    const HttpResult answer = HttpGet(url, limits);
    CheckResult result;
    result.checkedAt = static_cast<int64_t>(std::time(nullptr));
    if (!answer.error.empty())
        result.failure = answer.error;
    else if (answer.status < 200 || answer.status > 299)
        result.failure = "HTTP status " + std::to_string(answer.status);
    else
        result.reading = ReadUpdateManifest(answer.body, kAppVersionText);
    if (!gUpdateCancel.load()) {
        std::lock_guard<std::mutex> lock(gUpdateMutex);
        gFinished = std::move(result);
    }
    gUpdateRunning = false;
}

} // namespace

void CheckForUpdatesAsync() {
    if (gUpdateRunning.exchange(true))
        return;
    if (gUpdateWorker.thread.joinable())
        gUpdateWorker.thread.join(); // the last check has finished: it cleared the flag
    gUpdateCancel = false;
    std::string url = kUpdateManifestUrl;
    HttpLimits limits;
    limits.cancel = &gUpdateCancel;
    if (const char* test = TestSeamValue(kUpdateUrlVariable); test && *test)
        url = test;
    if (const char* ca = TestSeamValue(kUpdateCaVariable); ca && *ca)
        limits.caFile = ca;
    gUpdateWorker.thread = std::thread(RunCheck, std::move(url), std::move(limits));
}

bool UpdateCheckDue(const UIState& ui, int64_t now) {
    // A failed attempt of this run waits its day too: the check is not asked
    // again on every frame.
    const int64_t lastAttempt = std::max(ui.prefs.lastUpdateCheck, ui.prefs.updateCheckFailedAt);
    return ui.prefs.updateCheckEnabled && now - lastAttempt >= kUpdateCheckInterval;
}

bool UpdateCheckRunning() {
    return gUpdateRunning.load();
}

bool ServeUpdateCheck(UIState& ui) {
    std::optional<CheckResult> result;
    {
        std::lock_guard<std::mutex> lock(gUpdateMutex);
        result.swap(gFinished);
    }
    if (!result)
        return false;
    const ManifestReading& reading = result->reading;
    if (!result->failure.empty())
        std::fprintf(stderr, "[Update] no update information: %s\n", result->failure.c_str());
    else if (!reading.why.empty())
        std::fprintf(stderr, "%s\n", reading.why.c_str());
    if (!result->failure.empty() || !reading.understood) {
        // A failed attempt is said as one and changes nothing saved: the
        // last successful check and the offer stay as they were.
        ui.prefs.updateCheckFailedAt = result->checkedAt;
        ui.prefs.updateCheckFailure =
            !result->failure.empty() ? result->failure : std::string("the answer could not be read");
        return true;
    }
    ui.prefs.lastUpdateCheck = result->checkedAt;
    ui.prefs.updateCheckFailedAt = 0;
    ui.prefs.updateCheckFailure.clear();
    if (reading.newer)
        ui.prefs.updateAvailable = reading.offer;
    else if (reading.understood)
        ui.prefs.updateAvailable.reset(); // an offer the manifest no longer makes is withdrawn
    SavePrefs();
    return true;
}

void StopUpdateCheck() {
    gUpdateCancel = true;
    if (gUpdateWorker.thread.joinable())
        gUpdateWorker.thread.join();
}
