// Dropped sound files, placed or kept until the job that owns the document
// ends (see DroppedSounds.h).
#include "session/DroppedSounds.h"

#include "model/UIState.h"
#include "session/EditCommands.h"
#include "session/Placing.h"

#include <cstdio>
#include <utility>

namespace {

// The drops that came while a job owned the document, in drop order.
std::vector<SoundDrop> gWaitingDrops;

void Place(const SoundDrop& drop, UIState& ui) {
    if (drop.files.empty())
        return;
    // The first aim that is set wins, so a drop with both a scene and Alt goes to the scene.
    // Palette files are only appended to the panel's list.
    if (drop.makePalette)
        ui.panels.paletteFiles.insert(ui.panels.paletteFiles.end(), drop.files.begin(), drop.files.end());
    else if (drop.scene >= 0)
        PlaceFilesInScene(drop.scene, drop.files);
    else if (drop.intoBed)
        AddFilesToBed(drop.bed, drop.files);
    else if (drop.asBed)
        PlaceFilesAsBed(drop.files);
    else
        PlaceClipFiles(drop.files);
}

} // namespace

const char* DocumentOwner(const UIState& ui) {
    // Tested first, so the export is the one named when both flags are set.
    if (ui.workers.exportRunning.load())
        return "the export";
    if (ui.workers.busy.load())
        return "the Build";
    return nullptr;
}

bool PlaceOrKeepDrop(SoundDrop drop, UIState& ui) {
    if (drop.files.empty())
        return false;
    // Files that came earlier go first, so the last drop stays the
    // selection.
    if (EditsAllowed(ui) && gWaitingDrops.empty()) {
        Place(drop, ui);
        return true;
    }
    gWaitingDrops.push_back(std::move(drop));
    // Without an owner to name, the drop is kept with no message; it still waits for the first
    // frame on which edits are allowed.
    if (DocumentOwner(ui))
        SetStatus(ui, StatusKind::Info, WaitingDropsText(ui), 8.0f);
    return false;
}

int32_t PlaceWaitingDrops(UIState& ui) {
    if (gWaitingDrops.empty() || !EditsAllowed(ui))
        return 0;
    // The list is emptied before placing starts, so a drop kept meanwhile joins a fresh list and
    // cannot disturb this loop.
    const std::vector<SoundDrop> drops = std::exchange(gWaitingDrops, {});
    int32_t files = 0;
    for (const SoundDrop& drop : drops) {
        Place(drop, ui);
        files += static_cast<int32_t>(drop.files.size());
    }
    return files;
}

int32_t WaitingDropFiles() {
    int32_t files = 0;
    for (const SoundDrop& drop : gWaitingDrops)
        files += static_cast<int32_t>(drop.files.size());
    return files;
}

std::string WaitingDropsText(const UIState& ui) {
    const int32_t files = WaitingDropFiles();
    if (files == 0)
        return {};
    const char* owner = DocumentOwner(ui);
    char text[128];
    // "the job" stands in when files still wait but neither flag is set any more. snprintf cuts
    // the text to fit the buffer.
    std::snprintf(text, sizeof text, "%d dropped file%s will be placed when %s finishes", files,
                  files == 1 ? "" : "s", owner ? owner : "the job");
    return text;
}

void ClearWaitingDrops() { gWaitingDrops.clear(); }
