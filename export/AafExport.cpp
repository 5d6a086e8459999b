// The AAF delivery driver. See AafExport.h.
#include "export/AafExport.h"

#include "export/BextStamp.h"
#include "export/BwfWriters.h"
#include "export/DeliveryCommit.h"
#include "engine/OfflineRender.h"
#include "export/ExportFailure.h"
#include "export/WavExport.h"
#include "library/MissingSources.h"

#include "model/ShapeType.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

// Folders this export made, removed again (deepest first) unless it commits.
struct CreatedFolders {
    // Outermost folder first, as MakeFolder appends them. The reverse walk in the destructor
    // relies on that order, because fs::remove refuses a folder that still holds another.
    std::vector<fs::path> made;
    bool committed = false;
    ~CreatedFolders() {
        if (committed) return;
        std::error_code ec;
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);  // only when empty
    }
};

// The temporary files of the export, deleted unless it commits.
struct PendingFiles {
    // ExportAafSession uses the length of this list as the index of the first run.written entry
    // not yet copied here, so any other path may be added only after the last of those copies.
    std::vector<std::string> paths;
    ~PendingFiles() {
        std::error_code ec;
        for (const std::string& path : paths) fs::remove(path, ec);
    }
};

// Arms the bext overrides for the export and clears them, and the pending
// iXML, on every return.
struct BextScope {
    BextScope(const PrintIdentity& identity, const std::string& appVersion, uint32_t rate) {
        SetCodingHistory(identity, "aaf essence", appVersion.c_str(), rate, 1);
    }
    ~BextScope() {
        ClearBwfOverrides();
        // The pointer is global, so it is dropped here to keep it from reaching into whatever
        // export comes next.
        gPendingMonoIxml = nullptr;
    }
};

// A folder that is already there returns true without being recorded, so a rollback leaves it
// alone. Only folders created by this call enter the list.
bool MakeFolder(const fs::path& folder, CreatedFolders& created) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    // Every missing parent is listed, so a rollback removes what it made.
    std::vector<fs::path> missing;
    // Climbs until a parent exists. With /a present and /a/b/c wanted, missing becomes /a/b/c,
    // /a/b. A relative path ends as an empty one; a root is its own parent, which the break
    // catches to avoid looping forever.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // create_directories also returns false when the folder already exists, so that alone is no
    // failure; only a folder that still isn't there afterwards is.
    if (!fs::create_directories(folder, ec) && !fs::is_directory(folder)) {
        NoteExportFailure("could not create the folder " + folder.string() + (ec ? " (" + ec.message() + ")" : ""));
        return false;
    }
    // Reversed, so parents are recorded before their children: /a/b, then /a/b/c.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        created.made.push_back(*it);
        NoteFolderMadeByExport(it->string());
    }
    return true;
}

std::string SessionNameOf(const AafExportOptions& in) {
    // A name from a shared project becomes a folder and a file name.
    if (!in.sessionName.empty()) return SanitizeEssenceNamePart(in.sessionName, 128);
    // The output folder's own name stands in for a missing session name. A path ending in a
    // separator has an empty filename, which leads to the fixed name below.
    const std::string last = fs::path(in.outputFolder).filename().string();
    return last.empty() ? "Quillfen" : SanitizeEssenceNamePart(last, 128);
}

// Moves every temporary file over its final name; false (with the reason)
// when one cannot be moved.
// A move that fails takes back the files this commit had already moved in
// under new names (an essence's name carries the export's print reference,
// so it never stood there before).
bool CommitFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    // Holds only names that did not exist before. A file that replaced an earlier one is not
    // listed, since removing it would leave neither version under that name.
    std::vector<std::string> added;
    for (const auto& [finalPath, temporary] : files) {
        std::error_code ec;
        // Has to be asked before the rename; afterwards the final name exists either way.
        const bool existed = fs::exists(finalPath, ec);
        fs::rename(temporary, finalPath, ec);
        if (ec) {
            NoteExportFailure("could not move " + finalPath + " into place (" + ec.message() + ")");
            // The message above is built first because this loop reuses ec. Temporaries not yet
            // moved are still listed in the caller's PendingFiles, which deletes them.
            for (const std::string& path : added) fs::remove(path, ec);
            return false;
        }
        if (!existed) added.push_back(finalPath);
    }
    return true;
}

// The wet reverb of the range as two essences, on one two-channel track or
// on two mono tracks after the layers' tracks. A render that gives nothing
// adds no track.
void AddReverbTrack(AafExportRun& run) {
    const AafExportOptions& in = *run.in;
    // Without a valid range the reverb covers the whole session from 0. With in 10 and out 25, it
    // starts at 10 and lasts 15 seconds.
    const float start = run.rangeValid ? in.inPoint : 0.0f;
    const float length = run.rangeValid ? in.outPoint - in.inPoint : in.sessionDuration;
    SampleBuffer left, right;
    // The engine is checked here, but reverb and blocks are dereferenced unchecked;
    // ExportAafSession makes sure of both before calling.
    if (!in.engine || !RenderReverbStem(*in.engine, *in.reverb, static_cast<int32_t>(in.sampleRate), length, start, left,
                                        right, nullptr, in.blocks) ||
        left.empty())
        return;
    // The writer is told the left side's frame count for both sides, so a shorter right side is
    // padded with silence to keep the read inside its buffer.
    if (right.size() < left.size()) right.resize(left.size(), 0.0f);
    int32_t track = 0;
    // The first track after the highest one holding a clip: clips on tracks 0, 1 and 4 put the
    // reverb on 5, and no clips at all would put it on 0.
    for (int32_t t : run.clips.tracks) track = std::max(track, t + 1);
    const int64_t position = SnapToFrame(run, static_cast<int64_t>(static_cast<double>(in.sampleRate) * start));
    // Taken from the snapped position rather than from start, so the time given to the essence
    // writer agrees with where the clip is placed.
    const double startSeconds = TimelineSeconds(run, position);
    const auto frames = static_cast<int64_t>(left.size());
    const std::string names[2] = {"Reverb.L.wav", "Reverb.R.wav"};
    const char* descriptions[2] = {"Reverb L", "Reverb R"};
    const SampleBuffer* sides[2] = {&left, &right};
    bool written[2] = {false, false};
    gPendingMonoIxml = nullptr;
    for (int c = 0; c < 2; ++c) {
        const std::string path = run.essenceFolder + "/" + names[c];
        const std::string temporary = StagedExportPath(path);
        written[c] = gAafEssenceWriter(temporary, sides[c]->data(), frames, static_cast<int32_t>(in.sampleRate),
                                       startSeconds, descriptions[c]);
        // Only a side that was written is listed; the caller copies these entries to its pending
        // files and later commits them.
        if (written[c]) run.written.emplace_back(path, temporary);
    }
    // One two-channel track needs both sides. If either write failed, the other goes on a mono
    // track of its own.
    const bool combined = in.multichannelTracks && written[0] && written[1];
    std::vector<std::string>& trackNames = run.plan.aafTrackNames;
    trackNames.resize(static_cast<size_t>(track) + (combined ? 1 : 2));
    if (combined) {
        trackNames[static_cast<size_t>(track)] = "Reverb";
        run.plan.combine.trackChannels[track] = 2;
        // The plan leaves this off when none of its own tracks were combined, so a combined reverb
        // has to turn it on.
        run.plan.combine.enabled = true;
    }
    // A key shared by both sides, larger than any block index shifted the same way: with 3 blocks
    // it is 4 x 1048576 = 4194304.
    const int64_t group = static_cast<int64_t>(in.blocks->size() + 1) * (int64_t{1} << 20);
    for (int c = 0; c < 2; ++c) {
        if (!written[c]) continue;
        const int32_t at = combined ? track : track + c;
        if (!combined) trackNames[static_cast<size_t>(at)] = c == 0 ? "Reverb.L" : "Reverb.R";
        AafClipTable& t = run.clips;
        // The clip table is a set of parallel columns in which entry n of each describes clip n,
        // so a new clip must add one value to each. The path stored is the final one, not the
        // temporary, because the composition is read after the files are in place.
        t.essencePaths.push_back(run.essenceFolder + "/" + names[c]);
        t.essenceNames.push_back(names[c]);
        t.positions.push_back(position);
        t.lengths.push_back(frames);
        t.sourceInPoints.push_back(0);
        t.essenceLengths.push_back(frames);
        t.tracks.push_back(at);
        t.fadeIns.push_back(0);
        t.fadeOuts.push_back(0);
        t.envelopes.emplace_back();
        t.gains.push_back(1.0);
        // The -1 of an uncombined side is a placeholder; ExportAafSession later swaps it for a key
        // unique to the clip.
        run.plan.combine.groupKeys.push_back(combined ? group : -1);
        run.plan.combine.channels.push_back(c);
    }
}

} // namespace

// Goes through all events without testing them against the range. With markers off or no event
// list, the result is empty.
std::vector<AafMarker> BuildAafMarkers(const AafExportOptions& in, const AafExportRun& run) {
    std::vector<AafMarker> markers;
    if (!in.markers || !in.events) return markers;
    for (const TimelineEvent& event : *in.events) {
        std::string name;
        // A valid user shape index takes precedence over the built-in kind. If neither index is in
        // bounds the name stays empty and the comment starts at the comma, as in ",2.5".
        if (in.userShapes && event.userShapeIdx >= 0 && static_cast<size_t>(event.userShapeIdx) < in.userShapes->size())
            name = (*in.userShapes)[static_cast<size_t>(event.userShapeIdx)].name;
        else if (const int32_t kind = static_cast<int32_t>(event.shape); kind >= 0 && kind < kShapeTypeCount)
            name = kShapeTypeNames[kind];
        char duration[32];
        std::snprintf(duration, sizeof duration, ",%.1f", static_cast<double>(event.duration));
        std::string comment = name + duration;
        if (event.keywords[0]) {
            comment += ',';
            // The keywords sit in a fixed array, so the length is bounded by its size in case the
            // text fills it without a terminator.
            comment.append(event.keywords, strnlen(event.keywords, sizeof event.keywords));
        }
        // Seconds to samples, then to a frame boundary: 1.5 s at 48000 is sample 72000 before
        // snapping.
        const int64_t position = static_cast<int64_t>(static_cast<double>(in.sampleRate) * event.time);
        markers.push_back({SnapToFrame(run, position), comment});
    }
    return markers;
}

bool ExportAafSession(const AafExportOptions& in, AafExportResult* result) {
    ClearDeliveredNames(gDeliveredNames);
    // A copy, so that the fold comps can be dropped below without changing the caller's options.
    // run.in points at this copy, so it has to live as long as run does.
    AafExportOptions options = in;
    if (options.keepSourceChannels && options.foldComps && !options.foldComps->empty()) {
        std::printf("[Export] AAF: source-native channels is on - fold comps are not exported (design 5d). %d comp(s) ignored.\n",
                    static_cast<int>(options.foldComps->size()));
        options.foldComps = nullptr;
    }
    if (!options.blocks) {
        NoteExportFailure("no clips were written - nothing in range, or every essence write failed");
        return false;
    }
    AafExportRun run;
    run.in = &options;
    run.identity = MintPrintIdentity();
    BextScope bext(run.identity, options.appVersion, options.sampleRate);
    // An out point at or before the in point, or a negative in point, means no range, and the
    // whole session is exported.
    run.rangeValid = options.inPoint >= 0.0f && options.outPoint > options.inPoint;

    // Declared before pending on purpose: locals are destroyed in reverse, so the temporary files
    // go first and the folders are empty by the time they are removed.
    CreatedFolders created;
    PendingFiles pending;
    const std::string sessionName = SessionNameOf(options);
    const fs::path sessionFolder = fs::path(options.outputFolder) / sessionName;
    const fs::path essenceFolder = sessionFolder / "Audio Files";
    // From the outside in, which keeps parents ahead of children in created.made across the three
    // calls.
    if (!MakeFolder(options.outputFolder, created) || !MakeFolder(sessionFolder, created) ||
        !MakeFolder(essenceFolder, created)) {
        std::printf("[Export] AAF: aborting - %s\n", gExportFailureReason.c_str());
        return false;
    }
    if (!ExportCheckDiskSpace(sessionFolder.string(), "AAF export")) return false;
    run.essenceFolder = essenceFolder.string();
    // Samples per video frame, kept as a double because it need not be whole: 48000 / 24 is 2000,
    // but 48000 / 29.97 is about 1601.6. It is 0 when there is no frame rate.
    run.frameLength = options.frameRate > 0.0f ? options.sampleRate / static_cast<double>(options.frameRate) : 0.0;

    // The plan.
    AafPlanInputs planInputs;
    planInputs.blocks = options.blocks;
    planInputs.declaredLayout = options.declaredLayout;
    planInputs.busNames = &options.busNames;
    planInputs.keepSourceChannels = options.keepSourceChannels;
    planInputs.multichannelTracks = options.multichannelTracks;
    planInputs.rangeValid = run.rangeValid;
    planInputs.inPoint = options.inPoint;
    planInputs.outPoint = options.outPoint;
    planInputs.channelOrderFallback = options.channelOrderFallback;
    // Entry i belongs to block i, which is how BuildAafTrackPlan pairs the two; it skips entries
    // that are null.
    std::vector<const CacheBlock*> rendered(options.blocks->size());
    for (size_t i = 0; i < rendered.size(); ++i) rendered[i] = FindRenderedBlock(options, static_cast<int32_t>(i));
    run.plan = BuildAafTrackPlan(planInputs, rendered);

    // The blocks.
    for (size_t i = 0; i < options.blocks->size() && !ExportStopped(); ++i) {
        const bool plain = ExportBlock(run, static_cast<int32_t>(i));
        // Registered after each block rather than at the end, so leaving early at any later point
        // still deletes what was staged so far.
        for (size_t k = pending.paths.size(); k < run.written.size(); ++k) pending.paths.push_back(run.written[k].second);
        // A false return goes on to the next block even with a reason noted; the check after the
        // loop then aborts the export all the same.
        if (plain && !gExportFailureReason.empty()) break;
    }
    gPendingMonoIxml = nullptr;
    for (size_t k = pending.paths.size(); k < run.written.size(); ++k) pending.paths.push_back(run.written[k].second);
    if (!gExportFailureReason.empty()) {
        std::printf("[Export] AAF: aborting - %s\n", gExportFailureReason.c_str());
        ClearDeliveredNames(gDeliveredNames);
        return false;
    }
    if (run.clips.size() == 0) {
        NoteExportFailure("no clips were written - nothing in range, or every essence write failed");
        return false;
    }
    const std::vector<AafMarker> markers = BuildAafMarkers(options, run);
    if (options.reverbStem && options.reverb && options.reverb->enabled && options.sessionDuration > 0.0f) {
        AddReverbTrack(run);
        for (size_t k = pending.paths.size(); k < run.written.size(); ++k) pending.paths.push_back(run.written[k].second);
    }

    // The composition, under a temporary name.
    const fs::path aafPath = sessionFolder / (sessionName + ".aaf");
    const std::string aafTemporary = StagedExportPath(aafPath.string());
    std::error_code ec;
    std::printf("[AAF] writing '%s'  (essence clips=%d, handles=%d, fillVirtual=%d, aafDir exists=%d)\n",
                aafPath.string().c_str(), static_cast<int>(run.clips.size()), options.handles ? 1 : 0,
                options.virtualFill ? 1 : 0, fs::is_directory(sessionFolder, ec) ? 1 : 0);
    AafChannelGroups& groups = run.plan.combine;
    // Brings both lists to one entry per clip, filling in for clips that were given no group.
    groups.groupKeys.resize(run.clips.size(), -1);
    groups.channels.resize(run.clips.size(), 0);
    // Gives each ungrouped clip a negative key of its own, row 0 getting -1 and row 3 getting -4,
    // so that no two of them look like channels of one clip.
    for (size_t r = 0; r < groups.groupKeys.size(); ++r)
        if (groups.groupKeys[r] < 0) groups.groupKeys[r] = -1 - static_cast<int64_t>(r);
    if (groups.enabled)
        std::printf("[AAF] multichannel tracks: %d combined track(s)\n", static_cast<int>(groups.trackChannels.size()));
    AafSessionValues session;
    session.sampleRate = options.sampleRate;
    session.timecodeRate = options.frameRate;
    session.startSeconds = options.startTimecode;
    // Listed before the write, so a half-written composition is deleted too, and after the last
    // copy from run.written, whose index is this list's length.
    pending.paths.push_back(aafTemporary);
    const bool written = options.handles || options.virtualFill
                             ? WriteAafSessionSharedMedia(aafTemporary, run.clips, run.plan.aafTrackNames, session,
                                                          markers, &groups)
                             : WriteAafSession(aafTemporary, run.clips, run.plan.aafTrackNames, session, markers, &groups);
    if (!written) {
        NoteExportFailure("the AAF composition could not be written");
        std::printf("[Export] AAF: aborting - %s\n", gExportFailureReason.c_str());
        ClearDeliveredNames(gDeliveredNames);
        return false;
    }

    // Commit: the essences, then the composition that names them; within an
    // export job, with the rest of its delivery.
    std::vector<std::pair<std::string, std::string>> moves = run.written;
    moves.emplace_back(aafPath.string(), aafTemporary);
    if (options.delivery) {
        for (const auto& [finalPath, temporary] : moves) options.delivery->Add(temporary, finalPath);
        for (const fs::path& folder : created.made) options.delivery->AddFolder(folder.string());
    } else if (!CommitFiles(moves)) {
        std::printf("[Export] AAF: aborting - %s\n", gExportFailureReason.c_str());
        ClearDeliveredNames(gDeliveredNames);
        return false;
    }
    // Disarms both guards. With a delivery the temporaries have not been moved yet and are the
    // only copy, so leaving them listed would delete the export on return.
    pending.paths.clear();
    created.committed = true;
    if (result) {
        result->aafPath = aafPath.string();
        result->contentPath = options.delivery ? aafTemporary : std::string();
        result->identity = run.identity;
        result->clipCount = run.clips.size();
        result->compsLeftOut = run.compsLeftOut;
        // Several clips may name the same essence; the set reports each path once, in sorted
        // order.
        std::set<std::string> distinct(run.clips.essencePaths.begin(), run.clips.essencePaths.end());
        result->essencePaths.assign(distinct.begin(), distinct.end());
    }
    return true;
}
