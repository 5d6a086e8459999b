// Files written on writer threads while the caller renders the next one: up
// to a fixed number of files at once (the copy into the page cache, not the
// render, is what a file waits for). Each write owns what it writes (the
// caller hands it its buffers), so the caller is free to change its own
// state for the next file meanwhile. The finishes run on the caller's thread
// in the order the files were submitted, every one of them, also after a
// failure, so a caller that stages or records files sees each of them.
#pragma once

#include "ledger/PrintIdentity.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>

class FileWritePipeline {
public:
    static constexpr size_t kFilesInFlight = 2;

    // filesInFlight 0 writes each file on the caller's thread as it is
    // submitted (and finishes it there and then).
    explicit FileWritePipeline(size_t filesInFlight = kFilesInFlight) : inFlight_(filesInFlight) {}
    FileWritePipeline(const FileWritePipeline&) = delete;
    FileWritePipeline& operator=(const FileWritePipeline&) = delete;
    ~FileWritePipeline() { Wait(); }

    // Every file in flight finished; false when one of them failed.
    bool Wait();
    // False (the file not started, its finish not called) when a file
    // submitted earlier failed or the export was asked to stop (the files in
    // flight finished first); with no file in flight, false also when this
    // one failed. A write that no thread can be started for runs on the
    // caller's thread when it is finished.
    bool Submit(std::function<bool()> write, std::function<void(bool)> finish);

private:
    struct Pending {
        std::future<bool> write;
        std::function<void(bool)> finish;
    };
    bool FinishOldest();
    std::deque<Pending> pending_;
    size_t inFlight_;
    bool failed_ = false;
};

// A write that arms the bext override of its print (SetCodingHistory with
// these arguments) on the writer thread that runs it, and disarms it after:
// the override is per thread.
std::function<bool()> ArmedPrintWrite(const PrintIdentity& identity, const char* operation, std::string appVersion,
                                      int32_t sampleRate, int32_t channels, std::function<bool()> write);
