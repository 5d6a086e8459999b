// What a save would write (see WrittenState.h).
#include "session/WrittenState.h"

#include "documents/ProjectWriter.h"
#include "model/Document.h"
#include "model/Fnv1a.h"
#include "model/UIState.h"
#include "session/ProjectCommands.h"

#include <mutex>
#include <optional>

namespace {

// The fingerprint of the state last saved, opened or made new; none before
// the first.
std::optional<uint64_t> gWrittenFingerprint;

} // namespace

void LeaveOutMeasuredValues(Document& copy) {
    std::vector<Result>& layers = copy.results.Mutable();
    for (TimelineEvent& event : copy.events.Mutable()) {
        event.pinnedFileId.clear();
        for (std::string& id : event.pinnedFileIds) id.clear();
        event.clipWeight = -1.0f;
        for (float& weight : event.bedLayerWeight) weight = -1.0f;
        // A Clip's recipe is read from its file in the background after the
        // drop; the file still holds it when a save did not.
        if (event.shape == ShapeType::Clip) event.bounceSource.clear();
    }
    for (Result& layer : layers) {
        layer.fileId = SharedText();
        layer.alloyMid.fileId = SharedText();
        layer.alloyHigh.fileId = SharedText();
        layer.alloyEnv.fileId = SharedText();
        layer.normGain = 1.0f;
        layer.fillChunks.clear();
        const bool measuredWeight = layer.eventIdx >= 0 && layer.eventIdx < static_cast<int32_t>(copy.events.size()) &&
                                    (copy.events[static_cast<size_t>(layer.eventIdx)].shape == ShapeType::Clip ||
                                     copy.events[static_cast<size_t>(layer.eventIdx)].shape == ShapeType::Bed);
        if (measuredWeight) layer.weight = 0.0f;
    }
    for (std::string& id : copy.bannedFileIds) id.clear();
}

void WriteMeasuredValues(Document& document, const std::function<void()>& write) {
    std::lock_guard<std::recursive_mutex> layers(document.layersMutex);
    write();
}

uint64_t WrittenStateFingerprint() {
    Document copy;
    {
        std::lock_guard<std::recursive_mutex> layers(gDocument.layersMutex);
        copy = gDocument;
    }
    LeaveOutMeasuredValues(copy);
    ProjectSaveState state;
    FillProjectSaveState(state);
    state.context.document = &copy;
    state.context.scenes = &copy.scenes;
    // A video still opening in the background is the project's already.
    const UIState& ui = gUIState;
    const std::string& video = ui.video.videoPath.empty() ? ui.video.pendingVideoPath : ui.video.videoPath;
    const std::string text = BuildProjectJson(state.context, ProjectPaths{}, video);
    return Fnv1a64(text.data(), text.size());
}

void NoteStateWritten() { gWrittenFingerprint = WrittenStateFingerprint(); }

bool DiffersFromWrittenState() {
    return gWrittenFingerprint.has_value() && WrittenStateFingerprint() != *gWrittenFingerprint;
}
