// Reading a delivered file's provenance (see DeliveredProvenance.h).
#include "ledger/DeliveredProvenance.h"

#include "ledger/LedgerRecover.h"
#include "ledger/RecipeBlock.h"
#include "library/IXmlChunk.h"
#include "library/SoundReadQueue.h"
#include "model/FixedText.h"
#include "model/Paths.h"

#include <map>
#include <mutex>
#include <set>
#include <sndfile.h>

namespace {

// The iXML of a regular file, or "" (a FIFO or device never reaches
// libsndfile, which would block on it).
std::string FileIXml(const std::string& path) {
    if (!FileExists(path)) return {};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::string ixml = ReadIXMLChunk(file);
    sf_close(file);
    return ixml;
}

// The context menu's cache, filled by a read queue's worker.
class ManifestProbe {
public:
    ~ManifestProbe() { Stop(); }

    // The cached answer; otherwise queues the path and returns false.
    bool Ask(const std::string& path, bool& has, std::string* why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = answers_.find(path); found != answers_.end()) {
            has = found->second.has;
            if (why) *why = found->second.why;
            return true;
        }
        if (reads_.Pending(path)) askedAgain_.insert(path);
        reads_.Ask(path);
        return false;
    }

    bool Wait(std::chrono::milliseconds timeout) { return reads_.Wait(timeout); }

    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.clear();
        askedAgain_.clear();
        ++generation_;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            askedAgain_.clear();
        }
        reads_.Stop();
    }

private:
    // On the queue's worker. An answer worked out from before a Forget is
    // dropped; a file asked about again since is looked at afresh, never
    // left unanswered while a waiter counts it answered.
    void Read(const std::string& path) {
        for (;;) {
            uint64_t generation;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                generation = generation_;
            }
            Manifest manifest;
            Answer answer;
            answer.has = ReadManifest(path, manifest, &answer.why);
            std::lock_guard<std::mutex> lock(mutex_);
            const bool askedAgain = askedAgain_.erase(path) != 0;
            if (generation == generation_) {
                answers_[path] = std::move(answer);
                return;
            }
            if (!askedAgain)
                return;
        }
    }

    struct Answer {
        bool has = false;
        std::string why; // why not, when the ledger could say
    };
    std::mutex mutex_; // the answers and what was asked again; never held while reading
    std::map<std::string, Answer> answers_;
    std::set<std::string> askedAgain_; // asked while queued or read, since the last Forget
    uint64_t generation_ = 0;
    SoundReadQueue reads_{[this](const std::string& path) { Read(path); }};
};

ManifestProbe& Probe() {
    static ManifestProbe probe;
    return probe;
}

} // namespace

bool ReadManifest(const std::string& path, Manifest& manifest, std::string* why) {
    if (why) why->clear();
    if (path.empty()) return false;
    const std::string ixml = FileIXml(path);
    if (ixml.find("<QUILLFEN_MANIFEST") != std::string::npos && ParseManifest(ixml, manifest)) return true;
    // A half-read embedded manifest is not mixed with the ledger's record.
    Manifest recovered;
    const bool found = LedgerRecover(path, recovered, std::string(), why);
    if (found || recovered.version != 0) manifest = std::move(recovered);
    return found;
}

bool TryReadRecipeFromFile(TimelineEvent& event, const std::string& path) {
    if (!event.bounceSource.empty() || path.empty()) return false;
    const std::string ixml = FileIXml(path);
    if (ixml.find("<QUILLFEN_RECIPE>") != std::string::npos) {
        std::vector<TimelineEvent> events;
        if (ParseRecipeBlock(ixml, events)) {
            event.bounceSource = std::move(events);
            return true;
        }
    }
    if (ixml.find("<QUILLFEN_MANIFEST") != std::string::npos) {
        Manifest embedded;
        if (ParseManifest(ixml, embedded) && !embedded.events.empty()) {
            event.bounceSource = std::move(embedded.events);
            return true;
        }
    }
    Manifest recovered;
    if (LedgerRecover(path, recovered, std::string()) && !recovered.events.empty()) {
        event.bounceSource = std::move(recovered.events);
        return true;
    }
    return false;
}

bool ClipHasManifest(const TimelineEvent& event, bool* known, std::string* why) {
    if (known) *known = true;
    if (why) why->clear();
    const std::string path(FixedText(event.pinnedFile));
    if (event.shape != ShapeType::Clip || path.empty()) return false;
    bool has = false;
    const bool settled = Probe().Ask(path, has, why);
    if (known) *known = settled;
    return settled && has;
}

bool WaitForClipManifests(std::chrono::milliseconds timeout) { return Probe().Wait(timeout); }

void ForgetClipManifests() { Probe().Forget(); }

void StopClipManifestWorker() { Probe().Stop(); }
