// Files written while the next renders (see FileWritePipeline.h).
#include "export/FileWritePipeline.h"

#include "export/BextStamp.h"
#include "export/ExportFailure.h"

#include <exception>
#include <string>
#include <system_error>

bool FileWritePipeline::Wait() {
    bool ok = true;
    while (!pending_.empty()) ok = FinishOldest() && ok;
    return ok;
}

bool FileWritePipeline::Submit(std::function<bool()> write, std::function<void(bool)> finish) {
    if (failed_) return false;
    if (ExportStopped()) {
        // Latches the stop, so later calls are refused at the first test.
        failed_ = true;
        Wait();
        return false;
    }
    // Makes room before starting the new write: with two allowed, a third file first blocks on the
    // oldest. The empty test matters when inFlight_ is 0, where the size test alone is true with
    // nothing to finish.
    while (!pending_.empty() && pending_.size() >= inFlight_)
        if (!FinishOldest()) {
            Wait();
            return false;
        }
    std::future<bool> started;
    if (inFlight_ > 0) {
        try {
            // Passes a copy, because write is needed again below when no thread starts.
            started = std::async(std::launch::async, write);
        } catch (const std::system_error&) {
            // no thread to be had: the write runs when it is finished
        }
    }
    if (!started.valid()) started = std::async(std::launch::deferred, std::move(write));
    pending_.push_back({std::move(started), std::move(finish)});
    // With nothing allowed in flight the deferred write runs here, inside FinishOldest.
    return inFlight_ > 0 || FinishOldest();
}

bool FileWritePipeline::FinishOldest() {
    Pending oldest = std::move(pending_.front());
    pending_.pop_front();
    bool ok = false;
    try {
        // Blocks until the write is done, or runs a deferred one now; an exception thrown by the
        // write comes out here and counts as a failed file.
        ok = oldest.write.get();
    } catch (const std::exception& e) {
        NoteExportFailure(std::string("a file could not be written: ") + e.what());
    }
    if (oldest.finish) oldest.finish(ok);
    failed_ = failed_ || !ok;
    return ok;
}

std::function<bool()> ArmedPrintWrite(const PrintIdentity& identity, const char* operation, std::string appVersion,
                                      int32_t sampleRate, int32_t channels, std::function<bool()> write) {
    // The identity and version are copied into the closure, but operation is kept as a bare
    // pointer, so its text must outlive the write.
    return [identity, operation, appVersion = std::move(appVersion), sampleRate, channels, write = std::move(write)] {
        SetCodingHistory(identity, operation, appVersion.c_str(), static_cast<uint32_t>(sampleRate), channels);
        const bool ok = write();
        ClearBwfOverrides();
        return ok;
    };
}
