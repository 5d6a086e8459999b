// A delivery is whole or absent. The export job (the program's own export
// path) runs in a child process over an earlier delivery and is killed at
// random moments: after each kill, and after what the next export into the
// folder does first (CleanUpInterruptedExports), the folder holds the whole
// earlier delivery or the whole new one with its prints in the ledger, and
// no staged file is left. Leftovers of dead exports are removed while those
// of a running process are not, a commit journal finishes its delivery, and
// a journal that names anything but its own staged files moves nothing, a
// journal this program did not write is never obeyed, and two exports into
// one folder do not mix.
#include "export/DeliveryCommit.h"
#include "export/ExportJob.h"

#include "documents/Json.h"
#include "engine/AudioEngine.h"
#include "ledger/LedgerIndex.h"
#include "library/FileIdRegistry.h"
#include "model/AtomicWrite.h"
#include "model/Document.h"
#include "model/HexId.h"
#include "model/Sha256.h"
#include "model/UIState.h"
#include "platform/FileDescriptor.h"
#include "support/DeliveryFixtures.h"
#include "support/ProjectCommandFixture.h"
#include "support/TempDir.h"
#include "support/ToolRunner.h"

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

#include <fcntl.h>
#include <sys/stat.h>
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

// A pid that names no process: a child that has ended.
pid_t DeadPid() {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    return dead;
}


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
// report), the composition's essences are all there, and (when recorded)
// every print is in the ledger. why says what is missing.
bool IsWholeNewDelivery(const fs::path& out, const FolderState& earlier, size_t essences, std::string& why,
                        bool recorded = true) {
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
        if (recorded && LedgerFindByPrintRef(GetJsonString(record, "printToken")).size() != 1) {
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

    // The export job started in a child process, which exits 0 when it
    // delivered. The child's pid.
    pid_t ForkExport() {
        std::fflush(nullptr);
        ExportJobSettings settings = SnapshotExportSettings((out / "Reel").string(), gUIState, gDocument);
        const pid_t child = fork();
        if (child == 0) {
            if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
            const ExportJobOutcome outcome = RunExportJob(settings);
            _exit(outcome.failed ? 1 : 0);
        }
        return child;
    }

    // The export job in a child process; killed after delay unless it ends
    // first. The child's pid.
    pid_t ExportInChild(std::chrono::microseconds delay, bool* finished = nullptr) {
        const pid_t child = ForkExport();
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

    // The export job in a child process with its renames slowed, killed
    // right after the first `renames` of them: a delivery half put in place.
    // The child's pid.
    pid_t ExportKilledAfterRenames(size_t renames) {
        std::fflush(nullptr);
        ExportJobSettings settings = SnapshotExportSettings((out / "Reel").string(), gUIState, gDocument);
        const pid_t child = fork();
        if (child == 0) {
            setenv("QF_TEST_SLOW_DELIVERY_RENAMES", "500", 1);
            if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
            RunExportJob(settings);
            _exit(0);
        }
        const auto stagedLeft = [&] { return StagedFilesOf(child); };
        const std::string journal = DeliveryJournalPath(out.string(), child);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!fs::exists(journal) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t staged = stagedLeft();
        while (staged > renames && stagedLeft() > staged - renames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return child;
    }

    // The staged files of process pid in the output folder, by name only:
    // reading the files would take longer than a rename's pause.
    size_t StagedFilesOf(pid_t pid) const {
        const std::string prefix = ".qf-export-" + std::to_string(pid) + "-";
        size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            n += file.rfind(prefix, 0) == 0 && file.size() > 5 && file.substr(file.size() - 5) == ".part";
        }
        return n;
    }

    // The export job in a child process, killed once it has staged its
    // first file, long before it can reach its commit: a kill while the
    // delivery is being written, whatever the machine's speed. The child's
    // pid.
    pid_t ExportKilledWhileStaging() {
        const pid_t child = ForkExport();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        bool ended = false;
        while (StagedFilesOf(child) == 0 && !(ended = waitpid(child, nullptr, WNOHANG) == child) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return child;
    }

    // A commit journal as this program writes it for process pid, signed,
    // over the staged files as they stand (names relative to the output
    // folder; a name that is not there is listed with inode 0).
    std::string SignedJournal(pid_t pid, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string body = "#qf_export_commit\tv2\n#owner\t" + std::to_string(pid) + "\t1\t\n#committed\t" +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()) +
                           "\n";
        for (const auto& [staged, final] : files) {
            struct stat st {};
            const fs::path path = fs::path(staged).is_absolute() ? fs::path(staged) : out / staged;
            if (::lstat(path.c_str(), &st) != 0) st = {};
            const std::string sha = final.size() > 14 && final.substr(final.size() - 14) == ".qfprints.json"
                                        ? DigestHex(Sha256(ReadBytes(path)))
                                        : "-";
            const uint64_t mtime = uint64_t(st.st_mtim.tv_sec) * 1000000000 + uint64_t(st.st_mtim.tv_nsec);
            body += staged + "\t" + final + "\t" + std::to_string(st.st_ino) + "\t" + std::to_string(st.st_size) +
                    "\t" + std::to_string(mtime) + "\t" + sha + "\n";
        }
        return SignDeliveryJournal(body);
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
        // Most kills land at random moments of a delivery's span as the
        // first one took; every fifth waits for the export's first staged
        // file, so that some kill lands while the delivery is being written
        // however the machine's load changes the exports' pace.
        const std::chrono::microseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(random));
        const pid_t child = kill % 5 == 0 ? ExportKilledWhileStaging() : ExportInChild(delay);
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
    const pid_t dead = DeadPid();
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

// A journal of a dead export finishes its delivery; one of this program's
// that names files outside its folder, names a delivery does not write,
// files that are not its own staged files, or goes through a linked folder
// moves nothing and is dropped.
TEST_F(DeliveryCommitTest, AJournalFinishesOnlyItsOwnDelivery) {
    const pid_t dead = DeadPid();
    const std::string staged = ".qf-export-" + std::to_string(dead) + "-1.part";
    std::ofstream(out / staged) << "new mix";
    std::ofstream(out / "Reel.wav") << "old mix";
    const std::string journal = DeliveryJournalPath(out.string(), dead);
    ASSERT_TRUE(AtomicWriteFile(journal, SignedJournal(dead, {{staged, "Reel.wav"}})));
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadBytes(out / "Reel.wav"), "new mix") << log;
    EXPECT_NE(log.find("1 file put in place"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(out / staged));
    EXPECT_FALSE(fs::exists(journal));

    const fs::path outside = dir / "private";
    fs::create_directories(outside);
    std::ofstream(outside / "private.wav") << "private";
    fs::create_directory_symlink(outside, out / "Clips");
    const struct {
        const char* what;
        std::string stagedName, finalName;
    } hostile[] = {
        {"a final name outside the folder", staged, "../private-copy.wav"},
        {"a staged name that is not its own", "Mine.wav", "Reel.wav"},
        {"a staged file of another process", ".qf-export-1-1.part", "Reel.wav"},
        {"an absolute path", (outside / "private.wav").string(), "Reel.wav"},
        {"over the project file", staged, "MyProject.qfproj"},
        {"a kind a delivery never writes", staged, "Reel.wav.sh"},
        {"through a linked folder", "Clips/" + staged, "Clips/private.wav"},
    };
    for (const auto& h : hostile) {
        std::ofstream(out / staged) << "new mix";
        std::ofstream(outside / staged) << "new mix";
        std::ofstream(out / "Mine.wav") << "mine";
        std::ofstream(out / "MyProject.qfproj") << "project";
        const FolderState before = Snapshot(out, true);
        ASSERT_TRUE(AtomicWriteFile(journal, SignedJournal(dead, {{h.stagedName, h.finalName}})));
        testing::internal::CaptureStdout();
        CleanUpInterruptedExports(out.string());
        log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadBytes(out / "Reel.wav"), "new mix") << h.what;
        EXPECT_EQ(ReadBytes(out / "Mine.wav"), "mine") << h.what;
        EXPECT_EQ(ReadBytes(out / "MyProject.qfproj"), "project") << h.what;
        EXPECT_EQ(ReadBytes(outside / "private.wav"), "private") << h.what;
        EXPECT_FALSE(fs::exists(dir / "private-copy.wav")) << h.what;
        EXPECT_FALSE(fs::exists(journal)) << h.what;
        EXPECT_NE(log.find("commit journal was discarded"), std::string::npos) << h.what << log;
        EXPECT_EQ(log.find("put in place"), std::string::npos) << h.what << log;
        fs::remove(outside / staged);
    }

    // A staged file changed after the commit is not the file the journal
    // names: it stays where it is.
    std::ofstream(out / staged) << "new mix";
    ASSERT_TRUE(AtomicWriteFile(journal, SignedJournal(dead, {{staged, "Reel.wav"}})));
    fs::remove(out / staged);
    std::ofstream(out / staged) << "swapped!";
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadBytes(out / "Reel.wav"), "new mix") << log;
    EXPECT_NE(log.find("0 files put in place"), std::string::npos) << log;
}

// A journal finished through a folder held open reads its delivery's
// sidecar there too: with the output folder swapped for a link to a like
// folder elsewhere whose sidecar lists prints, the sidecar the journal put
// in place is the one read, and nothing of the other reaches the ledger's
// judgement.
TEST_F(DeliveryCommitTest, AFinishedJournalReadsItsOwnSidecarThroughTheFolderHeldOpen) {
    bool finished = false;
    ExportInChild(std::chrono::minutes(5), &finished);
    ASSERT_TRUE(finished) << "the delivery could not be made";
    const fs::path other = dir / "other", held = dir / "out.held";
    fs::create_directories(other / "Reel");
    fs::copy_file(out / "Reel/Reel.qfprints.json", other / "Reel/Reel.qfprints.json");
    ASSERT_NE(ReadBytes(other / "Reel/Reel.qfprints.json").find("printId"), std::string::npos);

    const pid_t dead = DeadPid();
    const std::string staged = "Reel/.qf-export-" + std::to_string(dead) + "-1.part";
    const std::string ownSidecar = "{\"records\": []}\n";
    std::ofstream(out / staged) << ownSidecar;
    ASSERT_TRUE(AtomicWriteFile(DeliveryJournalPath(out.string(), dead),
                                SignedJournal(dead, {{staged, "Reel/Reel.qfprints.json"}})));
    const FileDescriptor folder(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0);
    fs::rename(out, held);
    fs::create_directory_symlink(other, out);
    testing::internal::CaptureStdout();
    CleanUpInterruptedExportsAt(folder.fd, out.string());
    const std::string log = testing::internal::GetCapturedStdout();
    fs::remove(out);
    fs::rename(held, out);
    EXPECT_EQ(ReadBytes(out / "Reel/Reel.qfprints.json"), ownSidecar) << log;
    EXPECT_NE(log.find("1 file put in place, 0 prints recorded"), std::string::npos) << log;
    EXPECT_EQ(log.find("sidecar record"), std::string::npos) << "the other folder's sidecar was read: " << log;
    EXPECT_FALSE(fs::exists(DeliveryJournalPath(out.string(), dead)));
}


// Files planted at a journal's name were not written by this program: they
// move nothing, the ledger gains nothing, and they are left where they are
// (they may be the user's). A journal's sidecar reaches the ledger only for
// the files its own delivery put in place.
TEST_F(DeliveryCommitTest, PlantedJournalsMoveNothingAndTheLedgerGainsNothing) {
    const pid_t dead = DeadPid();
    const std::string staged = ".qf-export-" + std::to_string(dead) + "-1.part";
    const std::string sidecarStaged = ".qf-export-" + std::to_string(dead) + "-2.part";
    const fs::path foreign = dir / "elsewhere";
    fs::create_directories(foreign);
    const std::string record = R"({"printId":"0123456789abcdef0123456789abcdef","createdUTC":"2026-01-02T03:04:05Z",)"
                               R"("printToken":"QF12345678","operation":"export_mixdown","outputPath":")" +
                               (foreign / "Outside.wav").string() + R"("})";
    const std::string sidecarText = "{\"records\":[" + record + "]}";
    const int32_t recordsBefore = LedgerCountRecords().records;
    const std::string journal = DeliveryJournalPath(out.string(), dead);
    const std::string liveJournal = DeliveryJournalPath(out.string(), 1);  // init: runs, and is no export
    const struct {
        const char* what;
        std::string path, text;
    } planted[] = {
        {"unsigned, over the project file", journal,
         "#qf_export_commit\tv2\n#owner\t" + std::to_string(dead) + "\t1\t\n#committed\t1\n" + staged +
             "\tMyProject.qfproj\t1\t7\t1\t-\n#end\t" + std::string(64, '0') + "\n"},
        {"of an earlier version, over the project file", journal,
         "#qf_export_commit\tv1\n" + staged + "\tMyProject.qfproj\n#end\n"},
        {"unsigned, naming a sidecar with a foreign folder", journal,
         "#qf_export_commit\tv1\n" + sidecarStaged + "\tReel.qfprints.json\n#end\n"},
        {"of a live unrelated process", liveJournal,
         "#qf_export_commit\tv1\n.qf-export-1-1.part\tMyProject.qfproj\n#end\n"},
    };
    for (const auto& p : planted) {
        std::ofstream(out / "MyProject.qfproj") << "project";
        std::ofstream(out / staged) << "hostile";
        std::ofstream(out / sidecarStaged) << sidecarText;
        std::ofstream(out / ".qf-export-1-1.part") << "hostile";
        std::ofstream(p.path) << p.text;
        testing::internal::CaptureStdout();
        CleanUpInterruptedExports(out.string());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadBytes(out / "MyProject.qfproj"), "project") << p.what << log;
        EXPECT_FALSE(fs::exists(out / "Reel.qfprints.json")) << p.what;
        EXPECT_EQ(ReadBytes(p.path), p.text) << p.what << ": a file of the user's was touched";
        EXPECT_NE(log.find("left alone"), std::string::npos) << p.what << log;
        EXPECT_EQ(log.find("put in place"), std::string::npos) << p.what << log;
        EXPECT_EQ(LedgerCountRecords().records, recordsBefore) << p.what;
        fs::remove(p.path);
    }

    // Signed by this program, the sidecar is put in place with its delivery,
    // but a record of a file the delivery did not write stays out of the
    // ledger (a record of its own file goes in).
    std::ofstream(out / staged) << "mix";
    uint64_t mixHash = 0, mixSize = 0;
    ASSERT_TRUE(ComputeFileId((out / staged).string(), mixHash, mixSize));
    const std::string ownRecord =
        R"({"printId":"fedcba9876543210fedcba9876543210","createdUTC":"2026-01-02T03:04:05Z",)"
        R"("printToken":"QF87654321","operation":"export_mixdown","outputHash":")" + HexId64(mixHash) +
        R"(","outputPath":")" + (out / "Reel.wav").string() + R"("})";
    std::ofstream(out / sidecarStaged) << "{\"records\":[" + record + "," + ownRecord + "]}";
    ASSERT_TRUE(AtomicWriteFile(journal, SignedJournal(dead, {{staged, "Reel.wav"},
                                                               {sidecarStaged, "Reel.qfprints.json"}})));
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("2 files put in place, 1 print recorded"), std::string::npos) << log;
    EXPECT_NE(log.find("names a file this delivery did not write"), std::string::npos) << log;
    EXPECT_EQ(LedgerCountRecords().records, recordsBefore + 1);
    PrintIndexRow row;
    EXPECT_FALSE(LedgerHasPrintId("0123456789abcdef0123456789abcdef", row));
    EXPECT_TRUE(LedgerHasPrintId("fedcba9876543210fedcba9876543210", row));
}

// The owner of a journal is the process that wrote it, not whatever holds
// its pid now; and a journal older than the delivery standing in its place
// never goes over it.
TEST_F(DeliveryCommitTest, AStaleJournalIsDiscardedNotFinishedOverANewerDelivery) {
    const ProcessInstance self = ThisProcessInstance();
    EXPECT_TRUE(ProcessInstanceRuns(self));
    EXPECT_FALSE(ProcessInstanceRuns({self.pid, self.startTicks + 1, self.bootId})) << "the pid, taken again";
    EXPECT_FALSE(ProcessInstanceRuns({self.pid, self.startTicks, "another boot"}));
    EXPECT_FALSE(ProcessInstanceRuns({DeadPid(), self.startTicks, self.bootId}));

    // An export killed between its commit and its renames (the renames are
    // slowed so the kill lands there).
    std::ofstream(out / "Reel.wav") << "first delivery";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv("QF_TEST_SLOW_DELIVERY_RENAMES", "10000", 1);
        DeliveryTransaction delivery(out.string());
        std::string why;
        delivery.StageText((out / "Reel.wav").string(), "killed delivery", why);
        delivery.StageText((out / "Reel delivery.txt").string(), "killed report", why);
        delivery.Commit();
        _exit(0);
    }
    const std::string journal = DeliveryJournalPath(out.string(), child);
    while (!fs::exists(journal)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A later delivery went in meanwhile (its export took the killed one for
    // a running process).
    const fs::path probe = out / "Reel.wav";
    do {
        std::ofstream(probe) << "newer delivery";
    } while (fs::last_write_time(probe) <= fs::last_write_time(journal));
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadBytes(out / "Reel.wav"), "newer delivery") << log;
    EXPECT_FALSE(fs::exists(out / "Reel delivery.txt")) << log;
    EXPECT_NE(log.find("older than the delivery in its folder was discarded"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal));
    for (const auto& [name, bytes] : Snapshot(out, true)) EXPECT_FALSE(IsStagingName(name)) << name;
}

// Without this installation's journal key (lost, or the data folder is
// another), an export killed half way through putting its delivery in place
// is still finished by the next export into the folder: the disk bears out
// every file its journal lists, so the delivery ends whole; its prints are
// not recorded on an unsigned word. A record of a file that is not the one
// it names never reaches the ledger even with the key.
TEST_F(DeliveryCommitTest, AnInterruptedDeliveryEndsWholeWithoutTheJournalKey) {
    bool finished = false;
    ExportInChild(std::chrono::minutes(5), &finished);
    ASSERT_TRUE(finished) << "the earlier delivery could not be made";
    const size_t essences = EssencesOf(out);
    const FolderState earlier = Snapshot(out, true);
    const pid_t child = ExportKilledAfterRenames(3);
    const std::string journal = DeliveryJournalPath(out.string(), child);
    ASSERT_TRUE(fs::exists(journal));
    std::string why;
    ASSERT_FALSE(IsWholeNewDelivery(out, earlier, essences, why, false)) << "the kill left nothing mixed to mend";

    const ScopedTempDir otherHome("qf-other-data");
    user.Set("APPDATA", otherHome.str());
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(IsWholeNewDelivery(out, earlier, essences, why, false)) << why << "\n" << log;
    EXPECT_NE(log.find("its prints were not recorded, as its journal is not signed by this installation"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(journal)) << log;
    for (const auto& [name, bytes] : Snapshot(out, true)) EXPECT_FALSE(IsStagingName(name)) << name;
    EXPECT_EQ(LedgerCountRecords().records, 0) << "a print recorded on an unsigned journal";
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "") << "the journal is reported again";

    // An unsigned journal whose files are not as it lists them moves
    // nothing, keeps its staged files, and says which delivery holds what.
    const pid_t dead = DeadPid();
    auto stagedName = [dead](int n) { return ".qf-export-" + std::to_string(dead) + "-" + std::to_string(n) + ".part"; };
    std::ofstream(out / "Spare.wav") << "earlier spare";
    std::ofstream(out / stagedName(1)) << "new spare";
    std::ofstream(out / stagedName(2)) << "new report";
    const std::string text = SignedJournal(
        dead, {{stagedName(1), "Spare.wav"}, {stagedName(2), "Spare delivery.txt"}, {stagedName(3), "Spare Stem.wav"}});
    fs::rename(out / stagedName(2), out / "Spare delivery.txt");
    user.Set("APPDATA", otherHome / "again");
    const std::string unsignedJournal = DeliveryJournalPath(out.string(), dead);
    ASSERT_TRUE(AtomicWriteFile(unsignedJournal, text));
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("left alone"), std::string::npos) << log;
    EXPECT_NE(log.find("of the interrupted delivery: Spare delivery.txt; of another: Spare.wav\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadBytes(out / "Spare.wav"), "earlier spare");
    EXPECT_TRUE(fs::exists(out / stagedName(1))) << "a staged file of a journal left standing was removed";
    EXPECT_EQ(ReadBytes(unsignedJournal), text);
}

// A delivery restored from a copy that kept its files' times (cp -p) over
// a half-committed export is what the folder holds from then on: the
// journal, finished by the next export, never goes over it.
TEST_F(DeliveryCommitTest, ADeliveryRestoredWithItsOldTimesSurvivesAStaleJournal) {
    bool finished = false;
    ExportInChild(std::chrono::minutes(5), &finished);
    ASSERT_TRUE(finished) << "the earlier delivery could not be made";
    const FolderState earlier = Snapshot(out, false);
    const fs::path backup = dir / "backup";
    std::string output;
    ASSERT_EQ(RunProgram("cp", {"-pR", out.string(), backup.string()}, output), 0) << output;
    for (const size_t renames : {size_t(0), size_t(3)}) {
        SCOPED_TRACE(std::to_string(renames) + " files put in place before the kill");
        const pid_t child = ExportKilledAfterRenames(renames);
        const std::string journal = DeliveryJournalPath(out.string(), child);
        ASSERT_TRUE(fs::exists(journal));
        // The user puts the earlier delivery back from the copy.
        for (const auto& [name, bytes] : Snapshot(out, false))
            if (!earlier.count(name)) fs::remove(out / name);
        ASSERT_EQ(RunProgram("cp", {"-pR", backup.string() + "/.", out.string()}, output), 0) << output;
        ASSERT_EQ(Snapshot(out, false), earlier);
        testing::internal::CaptureStdout();
        CleanUpInterruptedExports(out.string());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Snapshot(out, false) == earlier) << "the restored delivery was overwritten\n" << log;
        EXPECT_NE(log.find("older than the delivery in its folder was discarded"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(journal));
        for (const auto& [name, bytes] : Snapshot(out, true)) EXPECT_FALSE(IsStagingName(name)) << name;
    }
}

// Only the program's own exact names are cleared, within a bound: the
// journal's temporary left by a kill goes; a user's look-alikes stay; a
// FIFO at a journal's name is never reported removed; a journal listing a
// million files costs nothing and moves nothing.
TEST_F(DeliveryCommitTest, CleanUpTouchesOnlyItsOwnExactNamesWithinABound) {
    const pid_t dead = DeadPid();
    const std::string d = std::to_string(dead);
    const fs::path journalTemp = out / (".qf-export-" + d + ".commit.tmp-" + d + "-3");
    std::ofstream(journalTemp) << "#qf_export_commit\tv2\n";
    const std::vector<fs::path> users = {out / (".qf-export-" + d + "-1.part.bak"),
                                         out / (".qf-export-" + d + "-1.part.tmp-notes"),
                                         out / (".qf-export-" + d + ".commit.old")};
    for (const fs::path& path : users) std::ofstream(path) << "the user's";
    const fs::path fifo = DeliveryJournalPath(out.string(), dead);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CleanUpInterruptedExports(out.string()), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(journalTemp)) << log;
    for (const fs::path& path : users) EXPECT_EQ(ReadBytes(path), "the user's") << path;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(log.find("was removed"), std::string::npos) << log;
    fs::remove(fifo);

    // Signed, yet more than any delivery lists.
    std::string body = "#qf_export_commit\tv2\n#owner\t" + d + "\t1\t\n#committed\t1\n";
    for (int i = 0; i < 65537; ++i)
        body += ".qf-export-" + d + "-" + std::to_string(i) + ".part\tT" + std::to_string(i) + ".wav\t1\t1\t1\t-\n";
    const std::string journal = DeliveryJournalPath(out.string(), dead);
    std::ofstream(journal, std::ios::binary) << SignDeliveryJournal(body);
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("put in place"), std::string::npos) << log;
    EXPECT_NE(log.find("commit journal was discarded"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal));
    // Larger than any journal: not even read (so its signature is not
    // even looked at).
    std::string huge = body;
    while (huge.size() <= (size_t(16) << 20)) huge += body;
    std::ofstream(journal, std::ios::binary) << huge << "#end\t" << std::string(64, '0') << "\n";
    testing::internal::CaptureStdout();
    CleanUpInterruptedExports(out.string());
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("larger than any journal"), std::string::npos) << log;
    EXPECT_EQ(log.find("put in place"), std::string::npos) << log;
}

// Two exports into one folder at once, their renames slowed so that they
// would overlap: the folder holds one whole delivery, and the export that
// did not deliver says why.
TEST_F(DeliveryCommitTest, TwoExportsIntoOneFolderDeliverOneWholeAndTheOtherSaysWhy) {
    ExportJobSettings settings = SnapshotExportSettings((out / "Reel").string(), gUIState, gDocument);
    std::fflush(nullptr);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = fork();
        if (children[k] == 0) {
            if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
            setenv("QF_TEST_SLOW_DELIVERY_RENAMES", "20", 1);
            const ExportJobOutcome outcome = RunExportJob(settings);
            std::ofstream(dir / ("status-" + std::to_string(k))) << outcome.status;
            _exit(outcome.failed ? 1 : 0);
        }
    }
    int delivered = 0;
    std::string refusal;
    for (int k = 0; k < 2; ++k) {
        int status = 0;
        waitpid(children[k], &status, 0);
        const std::string said = ReadBytes(dir / ("status-" + std::to_string(k)));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++delivered;
        else refusal = said;
    }
    ASSERT_EQ(delivered, 1) << refusal;
    EXPECT_NE(refusal.find("Export FAILED - no files were written - another export is delivering into"),
              std::string::npos)
        << refusal;
    std::string why;
    EXPECT_TRUE(IsWholeNewDelivery(out, {}, EssencesOf(out), why)) << why;
    for (const auto& [name, bytes] : Snapshot(out, true))
        EXPECT_FALSE(IsStagingName(fs::path(name).filename().string())) << name;
}

} // namespace
