// The stream callback never touches the heap: a counting operator new and
// delete, armed only on this thread while the callback runs, watch it play
// rendered layers with the reverb on through stereo, 5.1, 7.1.4 and binaural
// monitoring, at the device's rate and through the rate converter, from the
// first buffer on and including a buffer longer than the one the stream
// opened with. The replacement allocator lives in this test executable only
// (AddressSanitizer lets a program replace operator new; the memory still
// comes from its malloc).
#include "engine/AudioDevice.h"
#include "engine/Playback.h"
#include "engine/RenderPass.h"
#include "library/LibraryManager.h"
#include "model/EventCreation.h"
#include "model/FixedText.h"
#include "model/UIState.h"
#include "support/PlaybackFixtures.h"
#include "support/SoundFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

thread_local bool tHeapWatched = false;
thread_local int64_t tHeapCalls = 0;

void* WatchedAlloc(size_t size, size_t align) noexcept {
    if (tHeapWatched) ++tHeapCalls;
    if (size == 0) size = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* WatchedAllocOrThrow(size_t size, size_t align) {
    void* p = WatchedAlloc(size, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void WatchedFree(void* p) noexcept {
    if (!p) return;
    if (tHeapWatched) ++tHeapCalls;
    std::free(p);
}

// Counts heap calls made on this thread while it lives.
class HeapWatch {
public:
    HeapWatch() : before_(tHeapCalls) { tHeapWatched = true; }
    ~HeapWatch() { tHeapWatched = false; }
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;
    int64_t Calls() const { return tHeapCalls - before_; }

private:
    int64_t before_;
};

}  // namespace

void* operator new(size_t n) { return WatchedAllocOrThrow(n, 0); }
void* operator new[](size_t n) { return WatchedAllocOrThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return WatchedAllocOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return WatchedAllocOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return WatchedAlloc(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return WatchedAlloc(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return WatchedAlloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return WatchedAlloc(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { WatchedFree(p); }
void operator delete[](void* p) noexcept { WatchedFree(p); }
void operator delete(void* p, size_t) noexcept { WatchedFree(p); }
void operator delete[](void* p, size_t) noexcept { WatchedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { WatchedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { WatchedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { WatchedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { WatchedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { WatchedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { WatchedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { WatchedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { WatchedFree(p); }

namespace {

constexpr uint32_t kOpenFrames = 256;
// Longer than the stream opened with: three whole pieces and a short one.
constexpr int32_t kLongFrames = 3 * static_cast<int32_t>(kOpenFrames) + 100;

// A playing engine with the reverb on, holding the blocks a full render
// pass left for a mono and a stereo clip, and one placed block of its own.
std::unique_ptr<AudioEngine> MakeRenderedEngine(const ScopedTempDir& dir) {
    const std::string mono = dir / "mono.wav", stereo = dir / "stereo.wav";
    EXPECT_TRUE(WriteSine(mono, 2.0, 1, 48000, 440.0));
    EXPECT_TRUE(WriteNoise(stereo, 2.0, 2, 48000, 7));
    gUIState.project.projectSampleRate = 48000;
    Document doc;
    doc.totalDuration = 10.0f;
    for (const auto& [time, path] : {std::pair{0.0f, mono}, std::pair{0.2f, stereo}}) {
        const int32_t e = AddEvent(doc, time, ShapeType::Clip, 0.3f);
        SetFixedText(doc.events[static_cast<size_t>(e)].pinnedFile, path);
    }
    auto engine = MakePlayingEngine(48000, true);
    LibraryManager library;
    std::atomic<bool> cancel{false};
    gRenderJob.cancel = &cancel;
    RenderAll(*engine, doc, library, -1.0f, -1.0f);
    gRenderJob.cancel = nullptr;
    EXPECT_EQ(engine->blocks.size(), 2u);
    CacheBlock placed = MakeBlock(SineSamples(96000, 300.0), 0.1f);
    placed.hasPlacement = 1;
    placed.spatialAmount = 1.0f;
    placed.azimuth = 2.0f;
    placed.elevation = 0.4f;
    AddBlock(*engine, std::move(placed));
    engine->cacheReady.store(true);
    engine->playing.store(true);
    engine->playFade.store(1.0f);
    return engine;
}

// A stream context as the device layer leaves it after opening a stream of
// kOpenFrames frames.
void OpenContext(AudioDeviceContext& ctx, AudioEngine& engine, int32_t channels, int32_t deviceRate) {
    AudioEngine* e = &engine;
    ctx.planarRender = [e](float* l, float* r, int32_t f) { e->Render(l, r, f); };
    ctx.interleavedRender = [e](float* o, int32_t c, int32_t f) { e->RenderInterleaved(o, c, f); };
    ctx.engineRate = 48000;
    ctx.deviceRate = deviceRate;
    ctx.channels = channels;
    ctx.bufferFrames = kOpenFrames;
    ResetDeviceResampler(ctx);
}

struct StreamCase {
    int32_t channels;
    int32_t monitorFormat;  // 0 stereo, 1 5.1, 2 7.1.4, 3 binaural
    int32_t deviceRate;
};

TEST(AudioCallbackAllocationTest, TheCallbackNeverAllocatesAndPlaysALongBufferInPieces) {
    ScopedTempDir dir("qf-callback-heap");
    const StreamCase cases[] = {{2, 0, 48000}, {2, 0, 44100}, {6, 1, 48000}, {12, 2, 44100}, {2, 3, 48000}};
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.monitorFormat << ", " << c.channels << " channels at "
                                        << c.deviceRate << " Hz");
        // Two engines alike: one gets the long buffer, the other the same
        // frames as buffers of the open size.
        auto engine = MakeRenderedEngine(dir);
        auto twin = MakeRenderedEngine(dir);
        ASSERT_EQ(engine->blocks.size(), 3u);
        ASSERT_EQ(twin->blocks.size(), 3u);
        for (AudioEngine* e : {engine.get(), twin.get()}) {
            if (c.monitorFormat == 3)
                EnableBinauralMonitoring(*e);
            else
                e->playback->monitorLayout.store(static_cast<uint32_t>(c.monitorFormat));
        }
        AudioDeviceContext ctx, twinCtx;
        OpenContext(ctx, *engine, c.channels, c.deviceRate);
        OpenContext(twinCtx, *twin, c.channels, c.deviceRate);
        const size_t width = static_cast<size_t>(c.channels);
        std::vector<float> out(width * kLongFrames), twinOut(width * kLongFrames);

        // From the first buffer on: the monitor layout, the panners and the
        // speaker gain memo are made or filled without the heap as well.
        int64_t calls = 0;
        {
            HeapWatch watch;
            for (int i = 0; i < 8; ++i) AudioCallback(out.data(), nullptr, kOpenFrames, 0.0, 0, &ctx);
            AudioCallback(out.data(), nullptr, kLongFrames, 0.0, 0, &ctx);
            calls = watch.Calls();
        }
        EXPECT_EQ(calls, 0) << "heap calls on the audio thread";
        EXPECT_FALSE(ctx.callbackCrashed.load());

        for (int i = 0; i < 8; ++i) AudioCallback(twinOut.data(), nullptr, kOpenFrames, 0.0, 0, &twinCtx);
        for (int32_t done = 0; done < kLongFrames; done += static_cast<int32_t>(kOpenFrames)) {
            const int32_t n = std::min(static_cast<int32_t>(kOpenFrames), kLongFrames - done);
            AudioCallback(twinOut.data() + static_cast<size_t>(done) * width, nullptr, static_cast<unsigned>(n), 0.0,
                          0, &twinCtx);
        }
        float peak = 0.0f;
        for (float v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.01f) << "the layers sound";
        size_t differing = 0;
        for (size_t k = 0; k < out.size(); ++k) differing += out[k] != twinOut[k] ? 1 : 0;
        EXPECT_EQ(differing, 0u) << "the long buffer sounds as the same frames in buffers of the open size";
        EXPECT_EQ(engine->playhead.load(), twin->playhead.load());
    }
}

}  // namespace
