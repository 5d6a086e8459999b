// Two programs writing one file: two processes save one library index and
// one project 200 times each while a third reads them; every read must be a
// complete file written by one of them, and every save reported as done must
// have been installed. Two processes naming a new library from two folders
// of the same name must get two names.
#include "documents/ProjectReader.h"
#include "documents/ProjectWriter.h"
#include "library/FolderScan.h"
#include "library/LibraryIndex.h"
#include "model/FixedText.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kSaves = 200;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counters shared with the child processes.
struct Shared {
    std::atomic<int> writersDone{0};
    std::atomic<int> failedSaves{0};
    std::atomic<int> lostSaves{0};    // reported done, but what followed was not a whole file
    std::atomic<int> reads{0};
    std::atomic<int> badReads{0};
    char badSample[256];
};

Shared* MapShared() {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    return new (memory) Shared();
}

template <class Body>
pid_t Spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

bool Reap(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int TempFilesIn(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp") != std::string::npos) ++count;
    return count;
}

// The index writer w saves on its seq-th save: 40 rows whose descriptions
// all carry "w<w>-<seq>".
SfxLibrary WriterLibrary(int w, int seq) {
    SfxLibrary library;
    library.folder = "/sfx/Writer" + std::to_string(w);
    for (int i = 0; i < 40; ++i) {
        AnalysedSound sound;
        sound.path = library.folder + "/" + std::to_string(i) + ".wav";
        sound.name = std::to_string(i);
        sound.mark = w + 1;
        sound.description = "w" + std::to_string(w) + "-" + std::to_string(seq);
        library.files.push_back(std::move(sound));
    }
    return library;
}

// A whole index of one writer's one save: every header count matches, every
// row is there and all carry the same writer and save.
bool IsWholeIndex(const std::string& text) {
    SfxLibrary library;
    LibraryIndexLoadReport report;
    if (!ParseLibraryIndexText(text, "index", library, &report) || report.damaged) return false;
    if (library.files.size() != 40 || report.rowsExpected != 40) return false;
    const std::string& tag = library.files[0].description;
    const std::string folder = "/sfx/Writer" + tag.substr(1, tag.find('-') - 1);
    if (library.folder != folder) return false;
    for (const AnalysedSound& sound : library.files)
        if (sound.description != tag) return false;
    return true;
}

void NoteBad(Shared& shared, const std::string& what) {
    if (shared.badReads.fetch_add(1) == 0) std::snprintf(shared.badSample, sizeof shared.badSample, "%s", what.c_str());
}

}  // namespace

TEST(ConcurrentWriters, TwoProcessesSavingOneIndexNeverMixIt) {
    ScopedTempDir dir("qf-writers");
    const std::string path = dir / "Doors.qflib";
    Shared* shared = MapShared();
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(SaveLibraryIndex(WriterLibrary(0, 0), path));

    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        writers.push_back(Spawn([&, w] {
            for (int seq = 1; seq <= kSaves; ++seq) {
                if (!SaveLibraryIndex(WriterLibrary(w, seq), path)) {
                    shared->failedSaves.fetch_add(1);
                    continue;
                }
                // Right after a save reported done the file is whole: this
                // save, or a later one of the other writer.
                if (!IsWholeIndex(ReadAll(path))) shared->lostSaves.fetch_add(1);
            }
            shared->writersDone.fetch_add(1);
        }));
    }
    const pid_t reader = Spawn([&] {
        while (shared->writersDone.load() < 2) {
            const std::string text = ReadAll(path);
            shared->reads.fetch_add(1);
            if (!IsWholeIndex(text)) NoteBad(*shared, text.substr(0, 200));
        }
    });
    for (pid_t pid : writers) EXPECT_TRUE(Reap(pid));
    EXPECT_TRUE(Reap(reader));

    EXPECT_EQ(shared->failedSaves.load(), 0);
    EXPECT_EQ(shared->lostSaves.load(), 0);
    EXPECT_GT(shared->reads.load(), 0);
    EXPECT_EQ(shared->badReads.load(), 0) << shared->badSample;
    // The last save installed is one writer's last save; nothing is left over.
    SfxLibrary last;
    ASSERT_TRUE(LoadLibraryIndex(path, last));
    ASSERT_EQ(last.files.size(), 40u);
    EXPECT_TRUE(last.files[0].description == "w0-200" || last.files[0].description == "w1-200")
        << last.files[0].description;
    EXPECT_EQ(TempFilesIn(dir.path()), 0);
    munmap(shared, sizeof(Shared));
}

namespace {

// The project writer w saves on its seq-th save: w + 2 events, each with
// keywords "w<w>", and the description "w<w>-<seq>".
std::string WriterProjectDescription(int w, int seq) { return "w" + std::to_string(w) + "-" + std::to_string(seq); }

bool SaveWriterProject(const std::string& path, int w, int seq) {
    auto doc = std::make_unique<Document>();
    for (int i = 0; i < w + 2; ++i) {
        TimelineEvent e;
        e.time = float(i);
        e.duration = 1.0f;
        SetFixedText(e.keywords, ("w" + std::to_string(w)).c_str());
        doc->events.push_back(e);
    }
    const std::string description = WriterProjectDescription(w, seq);
    ProjectSaveContext ctx;
    ctx.document = doc.get();
    ctx.projectDescription = &description;
    return SaveProject(path, ctx);
}

// A whole project of one writer's one save.
bool IsWholeProject(const std::string& path) {
    auto doc = std::make_unique<Document>();
    ProjectLoadResult result = LoadProject(path, *doc);
    if (!result.ok) return false;
    const std::string& description = result.projectDescription;
    if (description.size() < 4 || description[0] != 'w') return false;
    const int w = description[1] - '0';
    if (w < 0 || w > 1 || doc->events.size() != size_t(w + 2)) return false;
    for (const TimelineEvent& e : doc->events)
        if (std::string(e.keywords) != "w" + std::to_string(w)) return false;
    return true;
}

}  // namespace

TEST(ConcurrentWriters, TwoProcessesSavingOneProjectNeverLoseASave) {
    ScopedTempDir dir("qf-writers");
    const std::string path = dir / "P/P.qfproj";
    Shared* shared = MapShared();
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(SaveWriterProject(path, 0, 0));
    // The writers' log lines would drown the test output.
    std::fflush(stdout);

    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        writers.push_back(Spawn([&, w] {
            if (!std::freopen("/dev/null", "w", stdout)) return;
            for (int seq = 1; seq <= kSaves; ++seq) {
                if (!SaveWriterProject(path, w, seq)) {
                    shared->failedSaves.fetch_add(1);
                    continue;
                }
                if (!IsWholeProject(path)) shared->lostSaves.fetch_add(1);
            }
            shared->writersDone.fetch_add(1);
        }));
    }
    const pid_t reader = Spawn([&] {
        while (shared->writersDone.load() < 2) {
            shared->reads.fetch_add(1);
            if (!IsWholeProject(path)) NoteBad(*shared, ReadAll(path).substr(0, 200));
        }
    });
    for (pid_t pid : writers) EXPECT_TRUE(Reap(pid));
    EXPECT_TRUE(Reap(reader));

    EXPECT_EQ(shared->failedSaves.load(), 0);
    EXPECT_EQ(shared->lostSaves.load(), 0);
    EXPECT_GT(shared->reads.load(), 0);
    EXPECT_EQ(shared->badReads.load(), 0) << shared->badSample;
    auto doc = std::make_unique<Document>();
    ProjectLoadResult last = LoadProject(path, *doc);
    ASSERT_TRUE(last.ok);
    EXPECT_TRUE(last.projectDescription == "w0-200" || last.projectDescription == "w1-200")
        << last.projectDescription;
    EXPECT_EQ(TempFilesIn(dir / "P"), 0);
    munmap(shared, sizeof(Shared));
}

// Two programs scanning two folders both called "Doors" at the same moment
// used to both name their library "Doors", and one index overwrote the
// other. The name is now reserved by creating its index file exclusively.
TEST(ConcurrentWriters, TwoProcessesNamingLibrariesOfTheSameNameGetTwoNames) {
    ScopedTempDir dir("qf-writers");
    for (int round = 0; round < 8; ++round) {
        const std::string libraries = dir / ("libs" + std::to_string(round));
        fs::create_directories(libraries);
        const std::string folders[2] = {dir / ("a" + std::to_string(round) + "/Doors"),
                                        dir / ("b" + std::to_string(round) + "/Doors")};
        for (const std::string& folder : folders) fs::create_directories(folder);
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int c = 0; c < 2; ++c) {
            children.push_back(Spawn([&, c] {
                close(gate[1]);
                char go = 0;
                if (read(gate[0], &go, 1) < 0) _exit(2);  // 0: the gate was closed, go
                LibraryManager manager;
                manager.librariesFolder = libraries;
                const std::string name = LibraryNameForFolder(manager, folders[c]);
                std::ofstream(libraries + "/name" + std::to_string(c) + ".txt") << name;
            }));
        }
        close(gate[0]);
        // Both wait on the pipe; closing it releases them at once.
        close(gate[1]);
        for (pid_t pid : children) EXPECT_TRUE(Reap(pid));
        const std::string a = ReadAll(libraries + "/name0.txt");
        const std::string b = ReadAll(libraries + "/name1.txt");
        SCOPED_TRACE(round);
        EXPECT_NE(a, b);
        EXPECT_TRUE((a == "Doors" && b == "Doors 2") || (a == "Doors 2" && b == "Doors")) << a << " / " << b;
        // Each name's index file names its own folder.
        std::string owner;
        ASSERT_TRUE(ReadLibraryIndexFolder(LibraryIndexPath(libraries, a), owner));
        EXPECT_EQ(owner, folders[0]);
        ASSERT_TRUE(ReadLibraryIndexFolder(LibraryIndexPath(libraries, b), owner));
        EXPECT_EQ(owner, folders[1]);
    }
}
