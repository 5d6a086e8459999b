// The settings tab: one scrolling column of preference sections. "Audio"
// (driver, device, buffer size, monitor format, output routing with a test
// tone per channel, video sync offset), then "Workflow", "Auto-Save",
// "Export Variations", "Demo Content" and "Updates". A control writes the
// preferences file as soon as its value changes.
#pragma once

#include "ui/UILayout.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AudioDeviceContext;
struct UIState;

// The tab's state between frames.
struct SettingsTabState {
    float deviceRefreshTimer = 0.0f;
    bool avSyncChanged = false;
    bool normalizeDbChanged = false;
    // The export history: print records and bytes under the ledger folder,
    // and the interface clock when they were counted.
    int64_t historyRecords = 0;
    uint64_t historyBytes = 0;
    bool historyWalked = false;
    double historyTakenAt = -1e9;
};
extern SettingsTabState gSettingsTab;

// The preference key of the open stream's channel map: the selected
// device's name, or "default", then "|" and the open channel count.
std::string ChannelMapKey(const AudioDeviceContext& ctx);

// "Export history: %d export%s, %.0f MB" (or "%.1f GB" from 1024 MB on).
void FormatExportHistory(int64_t records, uint64_t bytes, char* out, size_t outSize);


// The update section's dim lines at now (seconds since 1970), below the
// offer when one is shown (offerShown): the version line unless the last
// check failed, the failure and its reason when it did, and when the last
// successful check was.
std::vector<std::string> UpdateStatusLines(const UIState& ui, int64_t now, bool offerShown);

// Whether an address may be opened from the update record: https:// and
// no control characters or blanks.
bool IsOpenableUpdateAddress(const std::string& address);

// The auto-save interval's menu item for a stored interval: the first item
// within 1 second, else "5 min".
int32_t AutoSaveIntervalItem(float seconds);

// Draws into the main window's draw list within the layout's band. UI thread.
void DrawSettingsTab(ImDrawList* drawList, const UILayout& layout);
