// Export failure reasons and the disk-full wording (see ExportFailure.h).
#include "export/ExportFailure.h"

#include "export/BextStamp.h"
#include "export/DeliveryCommit.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>

// Keeps the first failure recorded until it is cleared, with recording and clearing under one
// mutex, and beside it an atomic stop flag that turns into a failure only when ExportStopped polls
// it. DescribeDiskFull just builds wording and stores nothing, so its text counts as the reason
// only once passed to NoteExportFailure.
std::string gExportFailureReason;
VolumeQuery gExportVolumeQuery = &::statvfs;

namespace {

std::mutex gFailureMutex;
std::atomic<bool> gExportStop{false};

} // namespace

void RequestExportStop() { gExportStop.store(true); }

void ClearExportStop() { gExportStop.store(false); }

const std::atomic<bool>& ExportStopFlag() { return gExportStop; }

bool ExportStopped() {
    // The flag stays set until ClearExportStop, so later polls also return true; an earlier
    // failure remains the reason.
    if (!gExportStop.load()) return false;
    NoteExportFailure(kExportStoppedReason);
    return true;
}

void NoteExportFailure(std::string_view reason) {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    // Tested under the lock, so two writers failing together cannot both find it empty.
    if (!gExportFailureReason.empty() || reason.empty()) return;
    gExportFailureReason.assign(reason);
    std::printf("[Export] failure reason: %s\n", gExportFailureReason.c_str());
}

// Leaves the stop flag alone: a stop asked before the job clears its reason still ends it.
void ClearExportFailure() {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    gExportFailureReason.clear();
}

namespace {

// " - <file name>: <reason>" for a failed system call, "" without one. The
// name is cut (whole characters) so the reason still fits a status line.
std::string FileAndSystemReason(const std::string& path, int systemError) {
    if (systemError == 0) return {};
    std::string name = std::filesystem::path(DeliveredNameOf(path)).filename().string();
    // 57 bytes at most plus three dots keeps a cut name within 60.
    if (name.size() > 60) name = name.substr(0, Utf8PrefixLength(name, 57)) + "...";
    return " - " + name + ": " + std::strerror(systemError);
}

} // namespace

std::string DescribeDiskFull(const std::string& path, const char* fallback, int systemError) {
    constexpr uint64_t kNearlyFull = uint64_t(256) << 20;
    const std::string parent = std::filesystem::path(path).parent_path().string();
    const std::string folder = parent.empty() ? std::string(".") : parent;
    struct statvfs volume {};
    char text[96];
    if (gExportVolumeQuery && gExportVolumeQuery(folder.c_str(), &volume) == 0) {
        // Blocks open to unprivileged users times the fragment size: 25600 of 4096 bytes reads
        // "100 MB free".
        const uint64_t available = static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_frsize);
        if (available < kNearlyFull) {
            std::snprintf(text, sizeof text, "disk full (%.0f MB free)", static_cast<double>(available) / 1048576.0);
            return text + FileAndSystemReason(path, systemError);
        }
    }
    std::snprintf(text, sizeof text, "%s", fallback ? fallback : "");
    return text + FileAndSystemReason(path, systemError);
}
