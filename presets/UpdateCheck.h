// The update check: asks the maker's server, over HTTPS only, whether a newer
// release exists for this platform, on a worker thread of its own that never
// blocks a frame. The answer is data: nothing downloaded is run or installed,
// and the offer is only shown (settings panel, title-bar bell) and saved.
//
// Threads: CheckForUpdatesAsync, ServeUpdateCheck and StopUpdateCheck belong
// to the UI thread. The worker never touches gUIState; it publishes one
// finished result under a mutex, which ServeUpdateCheck applies on a frame.
#pragma once

#include "model/UIState.h"

#include <cstdint>
#include <string>
#include <string_view>

// Where the release manifest lives.
inline constexpr const char* kUpdateManifestUrl = "https://quillfen.app/releases/changelog.json";
// The manifest's "files" member that names this build's platform.
inline constexpr const char* kUpdatePlatformKey = "linux";
// The highest manifest "schemaVersion" this build understands.
inline constexpr int32_t kUpdateSchemaSupported = 1;
// An automatic check runs at most this often (seconds).
inline constexpr int64_t kUpdateCheckInterval = 86400;
// Tests only (a test build's seams, TestSeams.h): another manifest address
// and a CA file for it. Data only; the address must still be https and
// verification stays on.
inline constexpr const char* kUpdateUrlVariable = "QF_TEST_UPDATE_MANIFEST_URL";
inline constexpr const char* kUpdateCaVariable = "QF_TEST_UPDATE_CA_FILE";

// -1 when a is lower, 1 when higher, 0 when equal; components are dotted
// decimal numbers ("1.10" > "1.9", "2.0" == "2"), each saturating.
int32_t CompareVersions(const char* a, const char* b);

// What a manifest says to a program of version ownVersion.
struct ManifestReading {
    bool understood = false; // the manifest was read; false: no update information
    bool newer = false;      // offer holds a release newer than ownVersion
    UpdateAvailable offer;   // every text cleaned of control bytes and capped
    std::string why;         // the log line when not understood or nothing was found
};
ManifestReading ReadUpdateManifest(std::string_view body, const char* ownVersion,
                                   const char* platform = kUpdatePlatformKey);

// Starts a check unless one is under way.
void CheckForUpdatesAsync();
// The automatic check: when enabled and the last successful check, and a
// failed attempt of this run, are at least kUpdateCheckInterval old at now
// (seconds since 1970).
bool UpdateCheckDue(const UIState& ui, int64_t now);
// Applies a finished check to ui: a successful one sets "lastUpdateCheck"
// and the offer and saves the preferences; a failed one (no answer, an
// error status, an answer that cannot be read) only notes when and why
// (updateCheckFailedAt, updateCheckFailure) and saves nothing. True when a
// result was applied.
bool ServeUpdateCheck(UIState& ui);
// True while a check is under way.
bool UpdateCheckRunning();
// Cancels a running check and joins its worker; returns within about a
// second whatever the server does. A cancelled check publishes nothing; one
// that had already finished is still there for ServeUpdateCheck, which
// shutdown calls next.
void StopUpdateCheck();
