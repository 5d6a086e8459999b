// The audio diagnostics log: the first pass only snapshots, one line a
// second at most, no line for a second without buffers, the line's fields,
// and the file rolled over at its cap.
#include "engine/AudioDiag.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Times handed to the log are nanoseconds chosen by the test, so no case has to sleep.
constexpr int64_t kSecond = 1'000'000'000;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Status(std::string& out) { out = "av[proj=48000 dev=48000]"; }

TEST(AudioDiagTest, OneLineASecondOnlyWhileTheAudioThreadRuns) {
    ScopedUserFolders folders;
    std::filesystem::create_directories(std::getenv("HOME"));
    AudioEngine engine;
    AudioDiagState state;
    state.statusFormatter = &Status;
    // This snapshot becomes time zero: the line written at 17 s reads t=12.00s.
    MaybeWriteAudioDiag(engine, state, 5 * kSecond);
    engine.callbacks.store(94);
    engine.blocksRestored.store(3);
    engine.lastEvictMs = 1.25;
    engine.longestEvictMs = 4.1;
    MaybeWriteAudioDiag(engine, state, 5 * kSecond + kSecond / 2);  // under a second: nothing
    EXPECT_FALSE(std::filesystem::exists(AudioDiagPath()));
    MaybeWriteAudioDiag(engine, state, 17 * kSecond);
    EXPECT_EQ(ReadAll(AudioDiagPath()),
              "t=12.00s buffers=94 dropouts=0 (0.00%) restores=3 evictPass[last=1.25ms max=4.10ms] "
              "pendingRestores=0 av[proj=48000 dev=48000]\n");
    // The counter still stands at 94, as at the last line.
    MaybeWriteAudioDiag(engine, state, 19 * kSecond);  // no buffers since: no line
    engine.callbacks.store(194);
    engine.dropouts.store(50);
    MaybeWriteAudioDiag(engine, state, 20 * kSecond);
    const std::string text = ReadAll(AudioDiagPath());
    // Counts are differences since the last line: 194 - 94 = 100 buffers, 50 of them dropouts, and
    // restores is 0 because the 3 were already reported.
    EXPECT_NE(text.find("\nt=15.00s buffers=100 dropouts=50 (50.00%) restores=0"), std::string::npos) << text;
}

TEST(AudioDiagTest, AFullLogIsRolledOverAndKeptSmall) {
    ScopedUserFolders folders;
    std::filesystem::create_directories(std::getenv("HOME"));
    AudioEngine engine;
    AudioDiagState state;
    state.maxBytes = 300;
    MaybeWriteAudioDiag(engine, state, 0);
    for (int i = 1; i <= 20; ++i) {
        // The counter has to advance each second, or no line would be written and the log would
        // never reach its cap.
        engine.callbacks.fetch_add(10);
        MaybeWriteAudioDiag(engine, state, i * kSecond);
    }
    // A line is roughly 100 bytes, so twenty far exceed the 300-byte cap; 400 leaves room for one
    // line past it.
    EXPECT_LE(std::filesystem::file_size(AudioDiagPath()), 400u);
    EXPECT_TRUE(std::filesystem::exists(AudioDiagPath() + ".1"));
    EXPECT_LE(std::filesystem::file_size(AudioDiagPath() + ".1"), 400u);
}

} // namespace
