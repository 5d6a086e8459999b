// Keeping memory bounded on long projects: blocks far from the playhead give
// up their samples (as a render makes them, and on every idle frame) and get
// them back, nearest first, when the playhead comes near. A delivery makes
// each evicted block's audio again as it takes the block, once for all its
// kinds (DeliveryAudio); a bounce restores the blocks of the events it
// bounces.
#pragma once

#include "engine/AudioEngine.h"
#include "model/Result.h"
#include "platform/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The one eviction rule: a block of [start, start + duration) seconds
// keeps its samples while it overlaps playhead ± window (its end after
// playhead - window and its start before playhead + window).
bool FarFromPlayhead(double start, double duration, double playhead, double window);

// Whether a block just rendered into `engine` gives up its samples at once
// (evictAsRendered and far from the playhead).
bool EvictsAsRendered(const AudioEngine& engine, const CacheBlock& block);

// Once per frame (UI thread, no busy task): evicts the blocks outside
// playhead ± evictWindow and hands the evicted blocks inside it, nearest
// first, to the engine's BlockRestorer, which makes them on its own thread.
// The frame only walks the blocks (the engine's mutex held a few dozen
// blocks at a time, never long enough for the audio thread to give up its
// try-lock) and copies the layers of the next few blocks to make; the
// samples it evicts are freed after the mutex is let go. Returns at once
// while the cache is not ready.
void RunEvictPass(AudioEngine& engine, const std::vector<Result>& results, int32_t resultCount);

// Whether every block that sounds in [seconds, seconds + ahead) holds its
// samples: playback started there plays every layer from its first buffer.
bool SoundReadyAt(const AudioEngine& engine, double seconds, double ahead = 2.0);

// Whether the restorer has nothing left to do (nothing queued, nothing in
// the making, no evicted samples left to free): the blocks the last pass
// asked for are all back.
bool RestoresSettled(const AudioEngine& engine);

// One evicted block to bring back, with a copy of its layer (the restorer
// reads no document).
struct RestoreJob {
    size_t index = 0;  // in engine.blocks when asked for
    int32_t result = -1;
    uint32_t serial = 0;
    float duration = 0.0f;
    double distance = 0.0;  // seconds from the playhead
    bool queued = false;    // asked for before: its layer is there already
    uint32_t revision = 0;  // the engine's revision when asked for
    Result layer;
};

// Makes evicted blocks again on a thread of its own, nearest to the playhead
// first: each block's audio is made without any lock and moved into its
// block under the engine's mutex (a few pointer moves), so neither the
// window's frame nor the audio callback waits for a render.
class BlockRestorer {
public:
    explicit BlockRestorer(AudioEngine& engine);
    ~BlockRestorer();
    BlockRestorer(const BlockRestorer&) = delete;
    BlockRestorer& operator=(const BlockRestorer&) = delete;

    // The blocks to make next, nearest first, in place of those asked for
    // before (a seek makes the old ones far). A job marked `queued` carries
    // no layer: it takes the one its earlier ask carried (and is dropped
    // when that was taken meanwhile). A block in the making now is
    // finished, not asked for again.
    void Ask(std::vector<RestoreJob> jobs);
    // Where the block of this layer version stands.
    enum class State { None, Queued, Making };
    State StateOf(uint32_t serial, size_t index) const;
    bool Settled() const;
    size_t Queued() const;
    // What the window's pass saw at its last walk over the blocks (its own
    // thread only).
    struct Walk {
        double playhead = 0.0;
        uint32_t revision = 0, blocks = 0;
        std::chrono::steady_clock::time_point at{};
        int32_t pending = 0;  // evicted blocks near the playhead
    };
    Walk lastWalk;
    // Blocks brought back since the last call.
    int32_t TakeRestoredCount();
    // Samples an eviction took out of their blocks, freed on this thread.
    void Discard(std::vector<SampleBuffer> samples);
    // While held (a delivery reading the blocks without the lock), nothing
    // is made or moved: Hold drops the queue and waits for the block in the
    // making; Ask is ignored until the last Release.
    void Hold();
    void Release();

private:
    void Run();

    AudioEngine& engine_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<RestoreJob> queue_;  // nearest last, taken from the back
    bool making_ = false;
    size_t makingIndex_ = 0;
    uint32_t makingSerial_ = 0;
    std::vector<SampleBuffer> discard_;
    bool freeing_ = false;  // discarded samples being freed now
    int32_t holds_ = 0;
    int32_t restored_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Hold and Release of the engine's restorer, if it has one.
void HoldRestores(const AudioEngine& engine);
void ReleaseRestores(const AudioEngine& engine);

// Releases a block's samples; it keeps every other field. Caller holds the
// engine's mutex.
void EvictBlockAudioLocked(AudioEngine& engine, CacheBlock& block);
// The same for a block not in the engine yet.
void EvictBlockAudio(CacheBlock& block);

// Restores every evicted block, or with events only those events' blocks
// (with its source channels, as its render made it). Renders without the
// engine mutex and swaps each block's samples in under it, so playback goes
// on meanwhile. Not to be called with the mutex held (the audio thread would
// wait for the whole call).
void RespawnEvictedBlocks(AudioEngine& engine, const std::vector<Result>& results,
                          const std::set<int32_t>* events = nullptr);

// engine.blocks[index] with its samples, for a reader that takes blocks
// one at a time and changes none (a delivery, a bounce): the block itself
// while it holds them; else `scratch`, made a copy of it whose audio (and
// source channels) are rendered again from layers[resultIndex], sample for
// sample as its render made them. Such a reader holds one block's audio,
// not the film's. While a delivery is made from the engine
// (DeliveryAudio), a block of the engine is made once for all its takes.
// A block whose layer is not in `layers` comes back as it is. Takes no
// lock: the caller keeps the blocks from changing.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, size_t index, const std::vector<Result>& layers,
                                 CacheBlock& scratch);
// The same for a block of the engine found by its reader.
const CacheBlock& BlockWithAudio(const AudioEngine& engine, const CacheBlock& block,
                                 const std::vector<Result>& layers, CacheBlock& scratch);

// scratch = an evicted block with its audio (and source channels) made
// again from layers[block.resultIndex], counted in deliveryRemakes.
void MakeBlockAudio(const AudioEngine& engine, const CacheBlock& block, const std::vector<Result>& layers,
                    CacheBlock& scratch);

// Whether a block has a second channel, holding its samples or not (an
// evicted block keeps its stereo flag).
bool BlockHasSecondChannel(const CacheBlock& block);

// Test seam, called on the respawning thread, without the engine mutex, just
// before each evicted block is rendered (block index at the time of the
// call). Null in the program; tests hold a render here to watch the lock.
using RespawnProbe = std::function<void(AudioEngine& engine, size_t blockIndex)>;
extern RespawnProbe gRespawnProbe;

// The space an export leaves free on its volume at the least: its
// free-space pre-check refuses to begin below it.
inline constexpr uint64_t kExportFreeFloorBytes = uint64_t(64) << 20;

// The one rule for a delivery's made-blocks file: how many bytes it may take
// on a volume with `available` bytes free, when the delivery's own files
// will take `deliveryBytes` there. A quarter of what is left once the
// delivery and the export's free floor are set aside; 0 (no file at all)
// when nothing is. So the file never takes space the delivery's files or
// its pre-checks need, however the writers go about their writing.
uint64_t DeliveryScratchBudget(uint64_t available, uint64_t deliveryBytes);

// The folder a delivery into `folder` makes its made-blocks file in:
// `folder`, or while it does not exist yet the nearest folder above it that
// does. On a volume without unnamed files the file has a name there for a
// moment, kDeliveryScratchPrefix and six characters of mkostemp's.
std::string DeliveryScratchFolder(const std::string& folder);
inline constexpr const char kDeliveryScratchPrefix[] = ".quillfen-delivery-";

// Test seam: true stands for a volume without unnamed files, so the
// made-blocks file is a named one unlinked at once, as there.
extern bool gDeliveryNamedScratchOnly;

// Records a pass's duration and counts.
void RecordEvictPass(AudioEngine& engine, std::chrono::steady_clock::time_point start, int32_t restored,
                     int32_t pending);

// The audio of evicted blocks made again for one delivery, each block once.
//
// A delivery of several kinds takes every block once per kind (the
// mixdown, the stems, the tracks, the clips, the reverb stem, the AAF
// essences and fold comps), each kind in an order of its own: a stem takes
// its bus's blocks across the whole film before the next stem starts, a
// track its track's. So the audio made for the first kind that takes an
// evicted block could only be held for the others by holding most of the
// film's. Instead it is kept on the disk: in a file of the delivery's own
// volume that has no name (nothing is left behind, also when the program is
// killed), written once as the block is made and read back by every later
// take. The process holds one block per reader, as before; what the file
// holds sits in the system's page cache, which the system gives back to
// others as it needs.
//
// Helper threads make the blocks the delivery will take ahead of the
// writers, in block order, so the writers mostly read. A block a writer
// asks for while a helper makes it is waited for, never made twice; one no
// helper has reached yet is made by the writer itself. The file takes at
// most what DeliveryScratchBudget leaves it beside the delivery's own
// files, and is not made when that is nothing; a block that does not fit
// (or that the disk refuses) is made again at every take, as it would be
// without this.
//
// One instance per delivery, attached to its engine (AudioEngine::delivery)
// from construction to destruction; BlockWithAudio takes its
// evicted blocks through it. The engine's blocks must not change meanwhile.
class DeliveryAudio {
public:
    // For the evicted blocks of `engine` that overlap [rangeStart, rangeEnd)
    // seconds, whose layers are `layers` (aligned with the blocks'
    // resultIndex). The file goes in `folder` (or, until it exists, its
    // nearest folder that does), whose volume the delivery's files will
    // take `deliveryBytes` of. helpers: threads making blocks ahead, 0 for
    // none. Attaches itself to the engine.
    DeliveryAudio(const AudioEngine& engine, const std::vector<Result>& layers, const std::string& folder,
                  double rangeStart, double rangeEnd, int32_t helpers, uint64_t deliveryBytes);

    // The bytes the made-blocks file may take (0: it was not made).
    uint64_t Budget() const { return budget_; }
    ~DeliveryAudio();
    DeliveryAudio(const DeliveryAudio&) = delete;
    DeliveryAudio& operator=(const DeliveryAudio&) = delete;

    // engine.blocks[index] (evicted, its layer in `layers`) with its audio,
    // in `scratch`: read back when it was made before, else made now (and
    // kept for the next take).
    const CacheBlock& Take(size_t index, const std::vector<Result>& layers, CacheBlock& scratch);

    // Helpers a delivery uses: one per core but the writer's and one for
    // the files' writes, at least one.
    static int32_t DefaultHelpers();

private:
    enum class State : uint8_t { Waiting, Making, Kept, NotKept };
    struct Kept {
        State state = State::Waiting;
        uint64_t offset = 0;
        std::vector<uint64_t> counts;  // samples of left, right, then each source channel
        std::vector<uint32_t> roles;   // what the make set besides the samples
        int32_t frames = 0;
        uint8_t stereo = 0, hasSourceChannels = 0, sourceIsBFormat = 0;
    };

    void Help();
    // scratch = the block with its audio made from layers.
    void Make(size_t index, const std::vector<Result>& layers, CacheBlock& scratch) const;
    // Writes scratch's audio to the file; false when it does not fit or
    // the disk refuses it.
    bool Keep(size_t index, const CacheBlock& made);
    bool ReadBack(size_t index, CacheBlock& scratch);
    // The block is made: read back from now on, or made at every take.
    void Settle(size_t index, bool kept);
    // Make, Keep and Settle (also when the make throws, which it passes
    // on); whether the block was kept.
    bool MakeAndKeep(size_t index, const std::vector<Result>& layers, CacheBlock& scratch);

    const AudioEngine& engine_;
    const std::vector<Result>& layers_;
    FileDescriptor fd_;  // the unnamed file, -1 when there is none
    uint64_t budget_ = 0;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::vector<Kept> kept_;  // per engine block; under mutex_
    uint64_t end_ = 0;        // under mutex_: bytes of the file in use
    std::vector<size_t> ahead_;  // the blocks helpers make, in order
    size_t next_ = 0;            // under mutex_: the next of ahead_
    bool stopping_ = false;      // under mutex_
    std::vector<std::thread> helpers_;
};
