// A delivery is whole or absent. The export job (the program's own export
// path) runs in a child process over an earlier delivery and is killed at
// random moments: after each kill, and after what the next export into the
// folder does first (CleanUpInterruptedExports), the folder holds the whole
// earlier delivery or the whole new one with its prints in the ledger, and
// no staged file is left. Leftovers of dead exports are removed while those
// of a running process are not, a commit journal finishes its delivery, and
// a journal that names anything but its own staged files moves nothing.
#include "export/DeliveryCommit.h"
#include "export/ExportJob.h"

#include "documents/Json.h"
#include "engine/AudioEngine.h"
#include "ledger/LedgerIndex.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/Document.h"
#include "model/HexId.h"
#include "model/UIState.h"
#include "support/DeliveryFixtures.h"
#include "support/ProjectCommandFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using FolderState = std::map<std::string, std::string>;  // relative path -> bytes

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsStagingName(const std::string& name) { return name.rfind(".qf-export-", 0) == 0; }

// Every file under folder; staged files and journals only when asked.
FolderState Snapshot(const fs::path& folder, bool withStaging) {
    FolderState state;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (!withStaging && IsStagingName(it->path().filename().string())) continue;
        state[fs::relative(it->path(), folder).generic_string()] = ReadBytes(it->path());
    }
    return state;
}

// The new delivery is whole: its sidecar differs from the earlier one, every
// file it lists stands with the content hash its print recorded, every
// visible file outside "Audio Files" is one of them (or the sidecar or the
// report), the composition's essences are all there, and every print is in
// the ledger. why says what is missing.
bool IsWholeNewDelivery(const fs::path& out, const FolderState& earlier, size_t essences, std::string& why) {
    const std::string sidecarPath = (out / "Reel/Reel.qfprints.json").string();
    const std::string text = ReadBytes(sidecarPath);
    const auto old = earlier.find("Reel/Reel.qfprints.json");
    if (text.empty() || (old != earlier.end() && old->second == text)) {
        why = "no new sidecar";
        return false;
    }
    bool whole = false;
    const JsonValue sidecar = ParseJsonText(text, &whole);
    if (!whole || !sidecar.IsObject()) {
        why = "the sidecar does not read";
        return false;
    }
    std::set<std::string> listed{"Reel/Reel.qfprints.json", "Reel/Reel delivery.txt"};
    std::string aafRef;
    for (const JsonValue& record : sidecar["records"].elements()) {
        const std::string path = GetJsonString(record, "outputPath");
        uint64_t hash = 0, size = 0;
        if (!ComputeFileId(path, hash, size) || HexId64(hash) != GetJsonString(record, "outputHash")) {
            why = "not the delivered file: " + path;
            return false;
        }
        listed.insert(fs::relative(path, out).generic_string());
        if (GetJsonString(record, "operation") == "export_aaf") aafRef = GetJsonString(record, "printToken");
        if (LedgerFindByPrintRef(GetJsonString(record, "printToken")).size() != 1) {
            why = "not in the ledger: " + path;
            return false;
        }
    }
    size_t essencesFound = 0;
    for (const auto& [name, bytes] : Snapshot(out, false)) {
        if (name.find("/Audio Files/") != std::string::npos) {
            essencesFound += !aafRef.empty() && name.find(aafRef) != std::string::npos;
            continue;
        }
        if (!listed.count(name)) {
            why = "a file of no delivery: " + name;
            return false;
        }
    }
    if (essencesFound != essences) {
        why = "essences " + std::to_string(essencesFound) + " of " + std::to_string(essences);
        return false;
    }
    return true;
}

class DeliveryCommitTest : public ProjectCommandTest {
protected:
    void SetUp() override {
        ProjectCommandTest::SetUp();
        ASSERT_TRUE(PlaceRenderedClips(dir.str(), {{"Knock.wav", 1.0f, 1.0, 330.0},
                                                   {"Creak.wav", 2.0f, 1.0, 550.0},
                                                   {"Slam.wav", 3.5f, 1.0, 770.0}}));
        gDocument.totalDuration = 6.0f;
        ExportSettings& ex = gUIState.project.exportSettings;
        ex.exportFormatAAF = true;
        ex.exportFormatWAV = true;
        ex.exportWavMixdown = ex.exportWavStems = ex.exportWavTracks = ex.exportWavClips = true;
        ex.exportReverbStem = false;
        ex.exportAAFSourceChannels = false;
        gUIState.prefs.embedPrintToken = false;
        out = dir / "out";
        fs::create_directories(out);
    }
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> lock(*gAudioEngine.mutex);
            gAudioEngine.blocks.clear();
            gAudioEngine.blockFadeIns.clear();
            gAudioEngine.blockFadeOuts.clear();
        }
        ProjectCommandTest::TearDown();
    }

    // The export job in a child process; killed after delay unless it ends
    // first. The child's pid.
    pid_t ExportInChild(std::chrono::microseconds delay, bool* finished = nullptr) {
        std::fflush(nullptr);
        const ExportJobSettings settings = SnapshotExportSettings((out / "Reel").string(), gUIState, gDocument);
        const pid_t child = fork();
        if (child == 0) {
            if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
            const ExportJobOutcome outcome = RunExportJob(settings);
            _exit(outcome.failed ? 1 : 0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) {
                if (finished) *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                return child;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        if (finished) *finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return child;
    }

    // The essences of one delivery, from a delivery made in full.
    size_t EssencesOf(const fs::path& folder) {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder / "Reel/Audio Files")) n += entry.is_regular_file();
        return n;
    }

    fs::path out;
};

TEST_F(DeliveryCommitTest, AKilledExportLeavesTheWholeEarlierDeliveryOrTheWholeNewOne) {
    // The earlier delivery, and how long a delivery takes.
    const auto start = std::chrono::steady_clock::now();
    bool finished = false;
    ExportInChild(std::chrono::minutes(5), &finished);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(finished) << "the earlier delivery could not be made";
    const size_t essences = EssencesOf(out);
    ASSERT_GE(essences, 3u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CleanUpInterruptedExports(out.string()), 0);
    testing::internal::GetCapturedStdout();
    FolderState earlier = Snapshot(out, true);
    ASSERT_GE(earlier.size(), 8u);

    std::mt19937 random(54);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(took * 11 / 10);
    int kept = 0, replaced = 0, rolledForward = 0;
    for (int kill = 0; kill < 20; ++kill) {
        const std::chrono::microseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(random));
        const pid_t child = ExportInChild(delay);
        const bool journal = fs::exists(DeliveryJournalPath(out.string(), child));
        std::string why;
        const FolderState visible = Snapshot(out, false);
        FolderState earlierVisible;
        for (const auto& [name, bytes] : earlier)
            if (!IsStagingName(fs::path(name).filename().string())) earlierVisible[name] = bytes;
        if (!journal) {
            // Before the commit point, or after the delivery was finished.
            EXPECT_TRUE(visible == earlierVisible || IsWholeNewDelivery(out, earlier, essences, why))
                << "kill " << kill << " after " << delay.count() << " us: a mixed delivery (" << why << ")";
        }
        // What the next export into the folder does first.
        testing::internal::CaptureStdout();
        CleanUpInterruptedExports(out.string());
        testing::internal::GetCapturedStdout();
        const FolderState after = Snapshot(out, true);
        for (const auto& [name, bytes] : after)
            EXPECT_FALSE(IsStagingName(fs::path(name).filename().string())) << "kill " << kill << " left " << name;
        if (after == earlier) {
            EXPECT_FALSE(journal) << "kill " << kill << ": a committed delivery was not finished";
            ++kept;
        } else {
            why.clear();
            EXPECT_TRUE(IsWholeNewDelivery(out, earlier, essences, why))
                << "kill " << kill << " after " << delay.count() << " us: " << why;
            ++(journal ? rolledForward : replaced);
        }
        earlier = after;
    }
    std::printf("20 kills: %d kept the earlier delivery, %d left the new one, %d finished from the journal\n",
                kept, replaced, rolledForward);
    EXPECT_GE(kept, 1) << "no kill landed while the delivery was being written";
}

// Staged files of a dead export are removed by the next export into the
// folder (also in its "Clips", "Tracks" and AAF session folders); those of a
// running process, the user's own files that merely look alike, and
// anything in the user's other folders stay.
TEST_F(DeliveryCommitTest, LeftoversOfDeadExportsAndOnlyThoseAreRemoved) {
    // A pid that names no process: a child that has ended.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string deadPart = ".qf-export-" + std::to_string(dead) + "-7.part";
    const std::string livePart = ".qf-export-" + std::to_string(getpid()) + "-9.part";
    fs::create_directories(out / "Clips");
    fs::create_directories(out / "Reel/Audio Files");
    fs::create_directories(out / "Photos");
    // The last: a writer's own temporary file of a staged composition.
    const std::string deadTemp = deadPart + ".tmp-" + std::to_string(dead) + "-0";
    for (const fs::path& leftover :
         {out / deadPart, out / "Clips" / deadPart, out / "Reel/Audio Files" / deadPart, out / "Reel" / deadTemp})
        std::ofstream(leftover) << "staged audio";
    const std::vector<fs::path> kept = {out / livePart, out / "Clips/.qf-export-notes.part",
                                        out / "Reel/Audio Files/Door.wav.partial", out / "Mine.wav",
                                        out / "Photos" / deadPart};  // a folder of the user's own
    for (const fs::path& path : kept) std::ofstream(path) << "keep";

    testing::internal::CaptureStdout();
    EXPECT_EQ(CleanUpInterruptedExports(out.string()), 4);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Export] removed 4 files left by an interrupted export"), std::string::npos) << log;
    for (const fs::path& path :
         {out / deadPart, out / "Clips" / deadPart, out / "Reel/Audio Files" / deadPart, out / "Reel" / deadTemp})
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

    // A real export into the folder clears what a dead one left, too.
    std::ofstream(out / "Clips" / deadPart) << "staged audio";
    bool finished = false;
    ExportInChild(std::chrono::minutes(5), &finished);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(fs::exists(out / "Clips" / deadPart));
    std::set<std::string> staging;
    for (const auto& [name, bytes] : Snapshot(out, true))
        if (IsStagingName(fs::path(name).filename().string())) staging.insert(name);
    EXPECT_EQ(staging, (std::set<std::string>{livePart, "Clips/.qf-export-notes.part", "Photos/" + deadPart}));
}

// A journal of a dead export finishes its delivery; one that names files
// outside its folder, or files that are not its own staged files, moves
// nothing and is dropped.
TEST_F(DeliveryCommitTest, AJournalFinishesOnlyItsOwnDelivery) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string staged = ".qf-export-" + std::to_string(dead) + "-1.part";
    std::ofstream(out / staged) << "new mix";
    std::ofstream(out / "Reel.wav") << "old mix";
    const std::string journal = DeliveryJournalPath(out.string(), dead);
    ASSERT_TRUE(AtomicWriteFile(journal, "#qf_export_commit\tv1\n" + staged + "\tReel.wav\n#end\n"));
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadBytes(out / "Reel.wav"), "new mix") << log;
    EXPECT_FALSE(fs::exists(out / staged));
    EXPECT_FALSE(fs::exists(journal));

    const fs::path outside = dir / "private.txt";
    std::ofstream(outside) << "private";
    const struct {
        const char* what;
        std::string entry;
    } hostile[] = {
        {"a final name outside the folder", staged + "\t../private-copy.txt"},
        {"a staged name that is not its own", "Mine.wav\tReel.wav"},
        {"a staged file of another process", ".qf-export-1-1.part\tReel.wav"},
        {"an absolute path", outside.string() + "\tReel.wav"},
    };
    for (const auto& h : hostile) {
        std::ofstream(out / staged) << "new mix";
        std::ofstream(out / "Mine.wav") << "mine";
        ASSERT_TRUE(AtomicWriteFile(journal, "#qf_export_commit\tv1\n" + h.entry + "\n#end\n"));
        testing::internal::CaptureStdout();
        CleanUpInterruptedExports(out.string());
        log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadBytes(out / "Reel.wav"), "new mix") << h.what;
        EXPECT_EQ(ReadBytes(out / "Mine.wav"), "mine") << h.what;
        EXPECT_EQ(ReadBytes(outside), "private") << h.what;
        EXPECT_FALSE(fs::exists(dir / "private-copy.txt")) << h.what;
        EXPECT_FALSE(fs::exists(journal)) << h.what;
        EXPECT_NE(log.find("unreadable commit journal"), std::string::npos) << h.what << log;
    }
}

} // namespace
