// Reading a placed Clip's sound file off the window thread (see
// ClipSoundReads.h).
//
// The lookup worker hands its finding over under `gRecipeLookups.mutex`; the
// frame takes it from there and writes the events itself, so the worker
// never touches the document.
#include "session/ClipSoundReads.h"

#include "ledger/DeliveredProvenance.h"
#include "library/DecodedAudioCache.h"
#include "library/SoundReadQueue.h"
#include "model/BusyTask.h"
#include "model/FixedText.h"
#include "session/EditScope.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// A file's lookup key: its path and its content's id (a file replaced at the
// same path is another file).
std::string LookupKey(const TimelineEvent& event) {
    return std::string(FixedText(event.pinnedFile)) + '\n' + event.pinnedFileId;
}

std::string PathOfKey(const std::string& key) { return key.substr(0, key.find('\n')); }

struct RecipeLookups {
    std::mutex mutex;
    // Finished lookups: the recipe's events, empty when the file carries
    // none. Under mutex.
    std::map<std::string, std::vector<TimelineEvent>> found;
};
RecipeLookups gRecipeLookups;

void LookUpRecipe(const std::string& key) {
    TimelineEvent scratch;
    TryReadRecipeFromFile(scratch, PathOfKey(key));
    std::lock_guard<std::mutex> lock(gRecipeLookups.mutex);
    gRecipeLookups.found[key] = std::move(scratch.bounceSource);
}

SoundReadQueue& LookupQueue() {
    static SoundReadQueue queue(LookUpRecipe);
    return queue;
}

} // namespace

void ReadClipSoundLater(TimelineEvent& event) {
    const std::string path(FixedText(event.pinnedFile));
    if (event.shape != ShapeType::Clip || path.empty()) return;
    event.soundReading = true;
    RequestFileWaveform(path);
    LookupQueue().Ask(LookupKey(event));
}

std::vector<int32_t> ApplyClipSoundReads(Document& document, UIState& ui) {
    std::vector<int32_t> filled;
    if (JobOwnsProject(ui)) return filled;
    const TrackedList<TimelineEvent>& events = document.events;
    std::vector<int32_t> ready;
    std::vector<std::vector<TimelineEvent>> recipes;
    std::vector<std::string> lost;
    {
        std::lock_guard<std::mutex> lock(gRecipeLookups.mutex);
        for (size_t i = 0; i < events.size(); ++i) {
            const TimelineEvent& event = events[i];
            if (!event.soundReading) continue;
            std::string key = LookupKey(event);
            const auto found = gRecipeLookups.found.find(key);
            if (found != gRecipeLookups.found.end()) {
                ready.push_back(static_cast<int32_t>(i));
                recipes.push_back(found->second);
            } else {
                lost.push_back(std::move(key));
            }
        }
    }
    // Asked again only when nothing reads it now (Ask passes over those).
    for (const std::string& key : lost) {
        RequestFileWaveform(PathOfKey(key));
        LookupQueue().Ask(key);
    }
    if (ready.empty()) return filled;
    EditScope edit(ReadByProgram{}, ready);
    for (size_t k = 0; k < ready.size(); ++k) {
        TimelineEvent& event = document.events[static_cast<size_t>(ready[k])];
        event.soundReading = false;
        if (event.bounceSource.empty() && !recipes[k].empty()) event.bounceSource = std::move(recipes[k]);
        filled.push_back(ready[k]);
    }
    return filled;
}

bool ClipSoundBeingRead(const TimelineEvent& event) {
    if (event.shape != ShapeType::Clip) return false;
    return event.soundReading || FileWaveformPending(std::string(FixedText(event.pinnedFile)));
}

bool WaitForClipSoundReads(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    const bool looked = LookupQueue().Wait(timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return WaitForFileWaveforms(std::max(left, std::chrono::milliseconds(0))) && looked;
}

void StopClipSoundReads() {
    LookupQueue().Stop();
    StopFileWaveformWorker();
    std::lock_guard<std::mutex> lock(gRecipeLookups.mutex);
    gRecipeLookups.found.clear();
}
