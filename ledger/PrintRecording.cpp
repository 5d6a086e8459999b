// Recording an export's prints (see PrintRecording.h).
#include "ledger/PrintRecording.h"

#include "ledger/LedgerFiles.h"
#include "ledger/LedgerIndex.h"
#include "ledger/LedgerIndexLock.h"
#include "ledger/LedgerRecording.h"
#include "ledger/PrintRecord.h"
#include "model/Document.h"
#include "model/NumberText.h"

#include <cstdio>
#include <filesystem>

static std::string FileStem(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

std::string PreparedExportPrints::SidecarPath() const {
    if (folder.empty() || baseName.empty() || prints.empty()) return {};
    return folder + "/" + baseName + ".qfprints.json";
}

std::vector<std::string> PreparedExportPrints::Texts() const {
    std::vector<std::string> texts;
    texts.reserve(prints.size());
    for (const PreparedPrint& print : prints) texts.push_back(print.text);
    return texts;
}

PreparedExportPrints PrepareExportPrints(const std::vector<WrittenFileRecord>& files, const std::string& operationName,
                                         const std::string& destFolder, const std::string& baseName) {
    PreparedExportPrints out;
    out.fileCount = files.size();
    if (files.empty()) return out;
    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    std::string aafFolder;
    for (const WrittenFileRecord& file : files) {
        if (file.path.empty() || !HasPrintId(file.identity)) continue;
        PrintOutputInfo info;
        FillPrintPaths(info);
        info.operation = operationName + "_" + file.kind;
        info.outputPath = file.path;
        info.contentPath = file.contentPath;
        info.outputName = FileStem(file.path);
        info.sampleRate = file.sampleRate;
        info.bitDepth = file.bitDepth;
        info.channels = file.channels;
        info.channelLayout = file.channelLayout;
        info.startTC = static_cast<float>(file.start);
        info.durationSec = static_cast<float>(file.duration);
        info.frames = DoubleToInt64(static_cast<double>(file.sampleRate) * file.duration, 0);
        info.events = &gDocument.events.Items();
        info.results = &gDocument.results.Items();
        info.bannedFileIds = &gDocument.bannedFileIds;
        info.session = &snapshot;
        if (file.kind == "aaf" && !gExportProvenance.deliveredClips.empty())
            info.deliveredClips = &gExportProvenance.deliveredClips;
        PreparedPrint print;
        if (!LedgerPreparePrint(file.identity, info, print)) continue;
        out.prints.push_back(std::move(print));
        if (file.kind == "aaf") aafFolder = std::filesystem::path(file.path).parent_path().string();
    }
    if (!destFolder.empty()) {
        out.folder = aafFolder.empty() ? destFolder : aafFolder;
        out.baseName = baseName;
        if (out.baseName.empty()) out.baseName = std::filesystem::path(destFolder).filename().string();
        if (out.baseName.empty()) out.baseName = "Quillfen";
    }
    return out;
}

int32_t InstallExportPrints(const PreparedExportPrints& prepared) {
    int32_t recorded = 0;
    for (const PreparedPrint& print : prepared.prints)
        if (!LedgerInstallPrint(print).empty()) ++recorded;
    // An index left short by a writer or a rebuild that was killed is made
    // whole here, not only by the next search that misses.
    if (const std::string dir = LedgerDir(); recorded > 0 && LedgerIndexNeedsRebuild(dir)) LedgerRebuildIndex();
    if (recorded != static_cast<int32_t>(prepared.fileCount))
        std::printf("[Ledger] recorded %d of %d written file(s)\n", recorded, static_cast<int>(prepared.fileCount));
    return recorded;
}

std::string RecordOutputPrint(const PrintIdentity& identity, const std::string& path, const std::string& operation,
                              const std::vector<TimelineEvent>& events, const std::vector<Result>& layers,
                              int32_t sampleRate, int32_t channels, int32_t bitDepth, double durationSec,
                              const std::string& parentPrintId, uint64_t pcmHash) {
    if (path.empty() || !HasPrintId(identity)) return {};
    const PrintSettingsSnapshot snapshot = BuildPrintSettingsSnapshot();
    PrintOutputInfo info;
    FillPrintPaths(info);
    info.operation = operation;
    info.outputPath = path;
    info.outputName = FileStem(path);
    info.sampleRate = sampleRate;
    info.bitDepth = bitDepth;
    info.channels = channels;
    info.channelLayout = channels > 1 ? "stereo" : "mono";
    info.durationSec = static_cast<float>(durationSec);
    info.frames = DoubleToInt64(static_cast<double>(sampleRate) * durationSec, 0);
    info.parentPrintId = parentPrintId;
    info.events = &events;
    info.results = &layers;
    info.bannedFileIds = &gDocument.bannedFileIds;
    info.session = &snapshot;
    info.pcmHash = pcmHash;
    return LedgerRecordPrint(identity, info);
}
