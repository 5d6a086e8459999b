// Sample memory: a rebuild renders into the memory of the blocks it dropped,
// the samples are exactly those of a render into fresh memory (longer or
// shorter layers than before included, so nothing of the old audio
// survives); a buffer behaves as a vector of floats whatever memory it took
// (zeros where it grows, whatever the memory held before); zeros on fresh
// memory take no pages; and the pool gives pages back when it holds far more
// than the program has needed lately, and all of them once idle, but not at
// the end of each pass.
#include "engine/LayerRender.h"
#include "engine/RenderPass.h"
#include "engine/SampleBuffer.h"
#include "engine/SourceReading.h"
#include "platform/PageMemory.h"
#include "model/UIState.h"
#include "support/ChildProcess.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

class SampleBufferRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        gUIState.project.projectSampleRate = 48000;
        ClearDecodedAudioCache();
        // 44.1 kHz sources, so a layer goes through the resampler, and
        // sources at the project's rate, which the channel fold writes into
        // the block itself; one mono, one stereo of each.
        ASSERT_TRUE(WriteNoise(mono_, 8.0, 1, 44100, 3));
        ASSERT_TRUE(WriteNoise(stereo_, 8.0, 2, 44100, 4));
        ASSERT_TRUE(WriteNoise(monoAtProjectRate_, 8.0, 1, 48000, 5));
        ASSERT_TRUE(WriteNoise(stereoAtProjectRate_, 8.0, 2, 48000, 6));
    }

    // Plain layers of the given lengths (seconds), alternating the sources.
    void SetLayers(const std::vector<float>& seconds, bool atProjectRate = false) {
        doc_.results.clear();
        for (size_t i = 0; i < seconds.size(); ++i) {
            Result r;
            r.filepath = atProjectRate ? (i % 2 ? stereoAtProjectRate_ : monoAtProjectRate_) : (i % 2 ? stereo_ : mono_);
            r.fmt = i % 2 ? 1 : 0;
            r.procMode = 2;
            r.sourceOffset = 0.25f * static_cast<float>(i);
            r.sourceDuration = r.duration = seconds[i];
            r.startTime = static_cast<float>(i);
            r.weight = 0.5f;
            r.serial = static_cast<uint32_t>(i + 1);
            doc_.results.push_back(r);
        }
        doc_.layerCount.store(static_cast<int32_t>(doc_.results.size()));
    }

    static std::vector<SampleBuffer> SamplesOf(const AudioEngine& engine) {
        std::vector<SampleBuffer> out;
        for (const CacheBlock& b : engine.blocks) {
            out.push_back(b.left);
            out.push_back(b.right);
        }
        return out;
    }

    static std::set<const float*> BuffersOf(const AudioEngine& engine) {
        std::set<const float*> out;
        for (const CacheBlock& b : engine.blocks)
            for (const SampleBuffer* v : {&b.left, &b.right})
                if (!v->empty()) out.insert(v->data());
        return out;
    }

    // The same layers rendered by a pass on an engine of its own.
    std::vector<SampleBuffer> FreshRender() {
        AudioEngine fresh;
        Document copy = doc_;
        RebuildCache(fresh, copy, false);
        return SamplesOf(fresh);
    }

    ScopedTempDir dir_{"qf-recycle"};
    std::string mono_ = dir_ / "mono.wav";
    std::string stereo_ = dir_ / "stereo.wav";
    std::string monoAtProjectRate_ = dir_ / "mono48.wav";
    std::string stereoAtProjectRate_ = dir_ / "stereo48.wav";
    Document doc_;
    AudioEngine engine_;
};

} // namespace

TEST_F(SampleBufferRenderTest, ARebuildRendersIntoTheMemoryOfTheBlocksItDropped) {
    for (const bool atProjectRate : {false, true}) {
        AudioEngine engine;
        SetLayers({2.0f, 2.0f, 3.0f, 3.0f}, atProjectRate);
        RebuildCache(engine, doc_, false);
        ASSERT_EQ(engine.blocks.size(), 4u);
        const std::vector<SampleBuffer> first = SamplesOf(engine);
        // The next passes also keep each layer's decoded range (read twice
        // by then) and their workers' scratch: memory the program holds
        // more of, not memory it reuses.
        for (int pass = 0; pass < 2; ++pass) RebuildCache(engine, doc_, false);
        const std::set<const float*> before = BuffersOf(engine);
        const size_t freshBefore = SampleMemoryNow().freshTaken;

        RebuildCache(engine, doc_, false);
        EXPECT_EQ(SampleMemoryNow().freshTaken, freshBefore)
            << "the rebuild took fresh memory, sources at the project rate: " << atProjectRate;
        EXPECT_EQ(SamplesOf(engine), first) << atProjectRate;
        size_t reused = 0;
        for (const float* p : BuffersOf(engine)) reused += before.count(p);
        EXPECT_GT(reused, 0u);
    }
}

TEST_F(SampleBufferRenderTest, RecycledMemoryGivesExactlyTheFreshSamples) {
    // Each second pass renders layers longer or shorter than the blocks whose
    // memory it reuses: a reused buffer holds the old audio until it is
    // written, and none of it may show.
    const struct {
        std::vector<float> firstPass, secondPass;
    } cases[] = {
        {{3.0f, 3.0f, 3.0f, 3.0f}, {2.7f, 2.75f, 2.8f, 2.9f}},  // shorter, within the reuse margin
        {{2.6f, 2.6f, 2.6f, 2.6f}, {3.0f, 3.0f, 3.0f, 3.0f}},  // longer than any block it dropped
        {{2.0f, 3.0f, 2.0f, 3.0f}, {3.0f, 2.0f, 3.0f, 2.0f}},  // the same lengths on the other channel count
    };
    for (const bool atProjectRate : {false, true}) {
        for (const auto& c : cases) {
            AudioEngine engine;
            SetLayers(c.firstPass, atProjectRate);
            RebuildCache(engine, doc_, false);
            SetLayers(c.secondPass, atProjectRate);
            RebuildCache(engine, doc_, false);
            ClearDecodedAudioCache();
            EXPECT_EQ(SamplesOf(engine), FreshRender()) << c.secondPass[0] << " " << atProjectRate;
        }
    }
}

// Short layers' samples and their overviews are sample memory too. They are
// made on the render's workers and freed on another thread long after: in
// the C heap they would leave each worker's heap arena as large as its
// largest moment, long after the workers are gone.
TEST_F(SampleBufferRenderTest, ShortBlocksAndTheirOverviewsAreSampleMemory) {
    SetLayers({0.05f, 0.05f, 0.1f, 0.1f, 0.2f, 0.2f});
    size_t held = 0, inUseWithBlocks = 0;
    {
        AudioEngine engine;
        RebuildCache(engine, doc_, false);
        ASSERT_EQ(engine.blocks.size(), 6u);
        for (const CacheBlock& b : engine.blocks) {
            ASSERT_LT(b.left.size() * sizeof(float), size_t(64) << 10) << "a short block";
            ASSERT_EQ(b.overviewRms.size(), static_cast<size_t>(kOverviewBins));
            for (const SampleBuffer* v : {&b.left, &b.right, &b.overviewRms}) held += v->capacity() * sizeof(float);
        }
        inUseWithBlocks = SampleMemoryNow().inUse;
    }
    ASSERT_GT(held, 0u);
    EXPECT_GE(inUseWithBlocks - SampleMemoryNow().inUse, held) << "bytes the blocks held went back to the pool";
}

namespace {

// Anonymous memory this process has mapped in, in KiB, counted page by page
// (the per-process counters lag behind by a few faults); -1 where unknown.
long ResidentAnonymousKiB() {
    std::FILE* status = std::fopen("/proc/self/smaps_rollup", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Anonymous: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// Resident anonymous memory in large pages, or -1 where the system does not
// say.
long AnonymousLargePagesKiB() {
    std::FILE* status = std::fopen("/proc/self/smaps_rollup", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "AnonHugePages: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

size_t NonZero(const SampleBuffer& b) {
    return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](float x) { return x != 0.0f; }));
}

// A buffer of `count` samples of 7 in pool memory, freed: the next buffer of
// about that size takes the same memory with the sevens still in it.
void LeaveSevens(size_t count) {
    SampleBuffer dirty;
    dirty.assign(count, 7.0f);
}

} // namespace

// Whatever the memory held, a buffer reads as a vector of floats would:
// zeros where resize and AssignZeros add samples, the kept samples where it
// grows or shrinks, values where they are inserted or assigned.
TEST(SampleBufferTest, ActsAsAVectorOverReusedMemory) {
    struct Case {
        const char* name;
        size_t count;  // samples of the dirty memory left in the pool first
    };
    for (const Case& c : {Case{"small, from malloc", 1000}, Case{"pooled", 300000}, Case{"large pages", 3u << 20}}) {
        SCOPED_TRACE(c.name);
        LeaveSevens(c.count);
        SampleBuffer zeros;
        zeros.AssignZeros(c.count);
        ASSERT_EQ(zeros.size(), c.count);
        EXPECT_EQ(NonZero(zeros), 0u);

        LeaveSevens(c.count);
        SampleBuffer grown(size_t(10), 1.0f);
        grown.resize(c.count);
        EXPECT_EQ(NonZero(grown), 10u) << "the ten ones and zeros after them";
        grown.resize(5);
        grown.resize(c.count);
        EXPECT_EQ(NonZero(grown), 5u) << "samples dropped and grown again are zeros";

        SampleBuffer written;
        written.ResizeForOverwrite(c.count);
        ASSERT_EQ(written.size(), c.count);
        for (size_t i = 0; i < c.count; ++i) written[i] = static_cast<float>(i % 97);
        SampleBuffer copy = written;
        EXPECT_TRUE(copy == written);
        copy.ResizeForOverwrite(c.count + 5);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), copy.begin())) << "growing keeps the samples";
    }
    SampleBuffer v{1.0f, 2.0f, 3.0f};
    const float more[] = {8.0f, 9.0f};
    v.insert(v.begin() + 1, std::begin(more), std::end(more));
    v.push_back(4.0f);
    v.erase(v.begin());
    EXPECT_TRUE((v == SampleBuffer{8.0f, 9.0f, 2.0f, 3.0f, 4.0f}));
    SampleBuffer moved(std::move(v));
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(moved.size(), 5u);
}

// Zeros on memory the system has just handed over are not written: a long
// buffer a few layers are added into costs what was added.
TEST(SampleBufferTest, ZerosOnFreshMemoryTakeNoPages) {
    constexpr size_t kCount = size_t(64) << 20;  // 256 MiB of samples, more than any test leaves idle
    const long before = ResidentAnonymousKiB();
    if (before < 0) GTEST_SKIP() << "this system does not report resident memory";
    SampleBuffer samples;
    samples.AssignZeros(kCount);
    std::fill(samples.data() + (kCount / 2), samples.data() + (kCount / 2) + (size_t(1) << 20), 0.25f);  // 4 MiB
    EXPECT_LT(ResidentAnonymousKiB() - before, 32L << 10) << "KiB resident after writing 4 MiB of a 256 MiB buffer";
    EXPECT_EQ(samples[0], 0.0f);
    EXPECT_EQ(samples[kCount - 1], 0.0f);
}

// Freed buffers stay in the pool through the passes that follow (the next
// Build takes them); once the program has held far less for a while, the
// pages beyond what it needs go back to the system, and once nothing has
// been taken for long, all of them. A buffer then made in given-back memory
// reads as zeros.
TEST(SampleBufferTest, MemoryGoesBackWhenThePoolHoldsFarMoreThanNeeded) {
    ReturnIdleSampleMemory();
    constexpr size_t kBuffers = 8, kSamples = size_t(8) << 20;  // 8 x 32 MiB
    const SampleMemoryUse start = SampleMemoryNow();
    const long residentAtStart = ResidentAnonymousKiB();
    std::vector<SampleBuffer> held(kBuffers);
    for (SampleBuffer& b : held) b.assign(kSamples, 0.5f);
    const long residentHeld = ResidentAnonymousKiB();
    held.resize(1);  // the program now needs one of the eight
    const size_t freed = (kBuffers - 1) * kSamples * sizeof(float);

    KeepSampleMemory();
    SampleMemoryUse now = SampleMemoryNow();
    EXPECT_GE(now.idle, freed) << "given back right after the buffers were freed";
    if (residentAtStart >= 0) {
        EXPECT_GE(ResidentAnonymousKiB() - residentAtStart, long(freed >> 10));
    }

    for (int i = 0; i < kSampleMemoryNeedPasses; ++i) KeepSampleMemory();
    now = SampleMemoryNow();
    EXPECT_LE(now.idle, kSampleMemorySlack);
    EXPECT_GE(now.returned, freed - kSampleMemorySlack);
    EXPECT_GE(now.inUse, start.inUse + kSamples * sizeof(float));
    if (residentAtStart >= 0) {
        const long gone = residentHeld - ResidentAnonymousKiB();
        EXPECT_GE(gone, long((freed - kSampleMemorySlack) >> 10) - 4096) << "KiB handed back";
    }
    EXPECT_EQ(held[0][kSamples - 1], 0.5f);

    for (int i = 0; i < kSampleMemoryIdlePasses; ++i) KeepSampleMemory();
    EXPECT_EQ(SampleMemoryNow().idle, 0u) << "an idle program keeps no idle pages";

    SampleBuffer again(kSamples);
    EXPECT_EQ(NonZero(again), 0u);
}

// Short buffers are cut from slabs mapped in large pages: the first write to
// one brings in the large page around it, its unused neighbours included.
// Once everything idle has gone back, none of that stays resident.
TEST(SampleBufferTest, ShortBuffersLeaveNothingResidentOnceIdleMemoryGoesBack) {
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow of every page written counts as resident";
    ReturnIdleSampleMemory();
    const long before = ResidentAnonymousKiB();
    if (before < 0) GTEST_SKIP() << "this system does not report resident memory";
    {
        // An odd size of fifteen pages, which nothing else here asks for:
        // the buffers come from a slab of their own.
        std::vector<SampleBuffer> shorts(8);
        for (SampleBuffer& b : shorts) b.assign(15 * PageBytes() / sizeof(float) - 3, 0.5f);
    }
    ReturnIdleSampleMemory();
    // A large page is 2048 KiB; what stays is the program's own bookkeeping.
    EXPECT_LT(ResidentAnonymousKiB() - before, 1024L) << "KiB still resident";
}

// Buffers smaller than a large page share large pages with their
// neighbours. Given back to the system together, those pages go whole and
// the next buffers fault in as large pages again; given back one by one,
// every large page is split and the memory comes back 4 KiB at a time for
// good (on a virtual machine each small page then costs a trap on first
// write, several times what resampling its samples does).
TEST(SampleBufferTest, BuffersGivenBackTogetherComeBackInLargePages) {
    constexpr size_t kBuffers = 48, kSamples = 300000;  // 1.2 MB each, a size no other test takes
    const auto writeAll = [&](std::vector<SampleBuffer>& buffers) {
        buffers.resize(kBuffers);
        for (size_t i = 0; i < kBuffers; ++i)
            WriteSamples(buffers[i], kSamples, [i](float* d, size_t, size_t count) {
                std::fill(d, d + count, static_cast<float>(i + 1));
            });
    };
    ReturnIdleSampleMemory();
    const long bytesKiB = long(kBuffers * kSamples * sizeof(float) >> 10);
    const long before = AnonymousLargePagesKiB();
    if (before < 0) GTEST_SKIP() << "this system does not report large pages";
    std::vector<SampleBuffer> buffers;
    writeAll(buffers);
    if (AnonymousLargePagesKiB() - before < bytesKiB / 2)
        GTEST_SKIP() << "the system gave these buffers no large pages (large pages off, or memory fragmented)";

    buffers.clear();
    ReturnIdleSampleMemory();
    const long given = AnonymousLargePagesKiB();
    EXPECT_LE(given, before + 4096) << "KiB in large pages once the buffers' memory went back";
    writeAll(buffers);
    EXPECT_GE(AnonymousLargePagesKiB() - given, bytesKiB / 2)
        << "KiB of " << bytesKiB << " faulted back in large pages";
    for (size_t i = 0; i < kBuffers; ++i) ASSERT_EQ(buffers[i][kSamples - 1], static_cast<float>(i + 1));
}

// Buffers cut from slabs of every kind of size (a slab holds whole buffers
// over whole large pages, so its count of buffers depends on their size)
// each keep their own samples when their neighbours are freed, given back to
// the system and taken again, and memory taken again after it went back
// reads as zeros where a buffer grows into it.
TEST(SampleBufferTest, SlabBuffersKeepTheirOwnSamplesAcrossAGiveBack) {
    const size_t page = PageBytes() / sizeof(float);
    const size_t counts[] = {
        page,                // one page
        7 * page - 5,        // an odd count of pages
        100003,              // between pooled sizes
        240000,              // a five-second block at 48 kHz
        480000 - 17,         // just under a large page
    };
    for (const size_t count : counts) {
        SCOPED_TRACE(count);
        ReturnIdleSampleMemory();
        constexpr size_t kBuffers = 40;  // more than one slab of the longest
        std::vector<SampleBuffer> buffers(kBuffers);
        const auto fill = [&](size_t i, float base) {
            WriteSamples(buffers[i], count, [&](float* d, size_t first, size_t n) {
                for (size_t k = 0; k < n; ++k) d[k] = base + static_cast<float>(i) + static_cast<float>((first + k) % 7);
            });
        };
        const auto holds = [&](size_t i, float base) {
            const SampleBuffer& b = buffers[i];
            if (b.size() != count) return false;
            for (size_t k = 0; k < count; ++k)
                if (b[k] != base + static_cast<float>(i) + static_cast<float>(k % 7)) return false;
            return true;
        };
        for (size_t i = 0; i < kBuffers; ++i) fill(i, 1000.0f);
        // Every other buffer goes and its memory goes back to the system.
        for (size_t i = 0; i < kBuffers; i += 2) buffers[i] = SampleBuffer{};
        ReturnIdleSampleMemory();
        for (size_t i = 1; i < kBuffers; i += 2) ASSERT_TRUE(holds(i, 1000.0f)) << "kept buffer " << i;
        // Taken again: half written over, half grown as zeros.
        for (size_t i = 0; i < kBuffers; i += 4) fill(i, 2000.0f);
        for (size_t i = 2; i < kBuffers; i += 4) {
            buffers[i].assign(size_t(3), 5.0f);
            buffers[i].resize(count);
        }
        for (size_t i = 0; i < kBuffers; ++i) {
            if (i % 2) {
                EXPECT_TRUE(holds(i, 1000.0f)) << "kept buffer " << i;
            } else if (i % 4 == 0) {
                EXPECT_TRUE(holds(i, 2000.0f)) << "rewritten buffer " << i;
            } else {
                ASSERT_EQ(buffers[i].size(), count);
                EXPECT_EQ(NonZero(buffers[i]), 3u) << "grown buffer " << i;
            }
        }
    }
}

// A process forked while another thread is inside the pool (a render's
// workers taking and giving buffers, the upkeep thread waiting for its next
// pass) can still take and give buffers: the child never waits for a lock
// or a signal held by a thread it does not have.
TEST(SampleBufferTest, AForkedChildTakesBuffersWhileOtherThreadsUseThePool) {
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            SampleBuffer b(size_t(64) << 10);
            b[0] = 1.0f;
        }
    });
    int hung = 0;
    for (int round = 0; round < 40 && hung == 0; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Taken and given back three times: the first give starts the
            // child's own upkeep thread, the later ones signal it while it
            // waits for its next pass.
            bool ok = true;
            for (int i = 0; i < 3; ++i) {
                SampleBuffer b(size_t(256) << 10);
                b[0] = 2.0f;
                ok = ok && b[0] == 2.0f;
                b = SampleBuffer();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 500 && done == 0; ++waited) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ++hung;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(hung, 0) << "a child waited for the pool's lock";
}

// A process that can start no thread still takes and gives buffers back:
// the pool's upkeep thread is started when memory is given, and a give runs
// in destructors, where a failure to start it must not end the process.
TEST(SampleBufferTest, BuffersComeAndGoWhereNoThreadCanStart) {
    const int status = InChild([] {
        ScopedNoNewThreads noThreads;
        if (!noThreads.ok()) return 77;
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            SampleBuffer b(size_t(300) << 10);
            b[0] = 3.0f;
            ok = ok && b[0] == 3.0f;
        }
        return ok ? 0 : 1;
    });
    if (status == 77) GTEST_SKIP() << "this system cannot keep a process from starting threads";
    EXPECT_EQ(status, 0);
}
